// The isolation every bus test relies on: a profile rewritten with the
// process's port base must still load, and every participant profile in it
// must carry that port base. Fast DDS falls back to its defaults (port base
// 7400, shared with everything on the machine) when a profile does not load,
// without failing, so a broken rewrite would silently join tests together.
#include "RtpsIsolation.h"
#include "TestSupport.h"

// libkrellix's names for what differs between Fast DDS versions (ok()).
#include "FastDds.h"

#include <fastdds/dds/domain/DomainParticipantFactory.hpp>
#include <fastdds/dds/domain/qos/DomainParticipantQos.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cstddef>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

namespace fdds = eprosima::fastdds::dds;
using krellix_detail::ok;

namespace {

std::vector<std::string> participant_profiles(const std::string& xml)
{
    std::vector<std::string> names;
    const std::regex re("<participant\\s+profile_name=\"([^\"]+)\"");
    for (auto it = std::sregex_iterator(xml.begin(), xml.end(), re); it != std::sregex_iterator(); ++it) {
        names.push_back((*it)[1]);
    }
    return names;
}

// In a child process (the profile manager is process-wide): exits 0 when
// `path` loads and each participant profile in it has `base`.
void check_loads_with_base(const std::string& path, int base)
{
    auto* factory = fdds::DomainParticipantFactory::get_instance();
    if (!ok(factory->load_XML_profiles_file(path))) {
        std::fprintf(stderr, "%s does not load\n", path.c_str());
        std::exit(1);
    }
    const auto names = participant_profiles(tavik_test::file_text(path));
    if (names.empty()) {
        std::exit(2);
    }
    for (const auto& name : names) {
        fdds::DomainParticipantQos qos;
        if (!ok(factory->get_participant_qos_from_profile(name, qos))) {
            std::exit(3);
        }
        if (static_cast<int>(qos.wire_protocol().port.portBase) != base) {
            std::fprintf(stderr, "%s: port base %u\n", name.c_str(), qos.wire_protocol().port.portBase);
            std::exit(4);
        }
    }
    std::exit(0);
}

class IsolatedProfile : public ::testing::TestWithParam<const char*> { };

// The slots of RtpsIsolation.cpp: port base 10000 + 250 * slot, 90 of them.
constexpr int kSlots = 90;
int slot_port_base(int slot)
{
    return 10000 + 250 * slot;
}

// A descriptor holding `address` bound, or -1.
int bound(int family, int type, const sockaddr* address, socklen_t length)
{
    const int fd = ::socket(family, type | SOCK_CLOEXEC, 0);
    if (fd >= 0 && ::bind(fd, address, length) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The port base a program under rtps-isolate is given, or -1.
int port_base_under_rtps_isolate()
{
    const tavik_test::TempDir dir;
    tavik_test::Child child(RTPS_ISOLATE_PATH,
                            {"sh", "-c", "grep -o '<portBase>[0-9]*' \"$FASTRTPS_DEFAULT_PROFILES_FILE\""}, dir.path());
    if (child.wait_exit(10000) != 0) {
        return -1;
    }
    const std::string out = child.out();
    const size_t at = out.find("<portBase>");
    return at == std::string::npos ? -1 : std::atoi(out.c_str() + at + 10);
}

}  // namespace

// Each shipped profile, and each rewritten once more as when a test program
// runs under rtps-isolate and isolates itself again.
TEST_P(IsolatedProfile, LoadsAndCarriesThePortBaseInEveryParticipantProfile)
{
    const std::string source = GetParam()[0] == '\0' ? "" : std::string(TAVIK_PROFILES_DIR) + "/" + GetParam();
    char dir[] = "/tmp/tavik-isolation-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string once = std::string(dir) + "/once.xml";
    const std::string twice = std::string(dir) + "/twice.xml";
    tavik_test::write_isolated_profile(source, once);
    tavik_test::write_isolated_profile(once, twice);
    const int base = tavik_test::rtps_port_base();
    EXPECT_EXIT(check_loads_with_base(once, base), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(check_loads_with_base(twice, base), ::testing::ExitedWithCode(0), "");
    std::remove(once.c_str());
    std::remove(twice.c_str());
    ::rmdir(dir);
}

INSTANTIATE_TEST_SUITE_P(Profiles, IsolatedProfile,
                         ::testing::Values("", "udp-only.xml", "udp-multicast.xml", "shm-only.xml", "fixed-peers.xml",
                                           "discovery-client.xml", "discovery-server.xml"),
                         [](const auto& info) {
                             std::string name = info.param[0] == '\0' ? "none" : info.param;
                             for (char& c : name) {
                                 c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             }
                             return name;
                         });

// A process of a root with a /tmp of its own on this machine's network
// claims its slot by the abstract name alone (its lock files are elsewhere);
// a bus on a port base claimed some other way holds its discovery ports.
// Neither slot is taken: every slot named here (even ones) or with its first
// discovery port bound here (one more than a multiple of 4) is passed over.
TEST(PortBaseClaim, PassesOverSlotsNamedOnThisNetworkOrWithTheirPortsBound)
{
    std::vector<int> held;
    for (int slot = 0; slot < kSlots; ++slot) {
        int fd = -1;
        if (slot % 2 == 0) {
            sockaddr_un name{};
            name.sun_family = AF_UNIX;
            const std::string text = "tavik-rtps-slot-" + std::to_string(slot);
            std::memcpy(name.sun_path + 1, text.data(), text.size());
            fd = bound(AF_UNIX, SOCK_STREAM, reinterpret_cast<const sockaddr*>(&name),
                       static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + text.size()));
        } else if (slot % 4 == 1) {
            sockaddr_in port{};
            port.sin_family = AF_INET;
            port.sin_addr.s_addr = htonl(INADDR_ANY);
            port.sin_port = htons(static_cast<uint16_t>(slot_port_base(slot) + 10));
            fd = bound(AF_INET, SOCK_DGRAM, reinterpret_cast<const sockaddr*>(&port), sizeof port);
        }
        if (fd >= 0) {
            held.push_back(fd);
        }
    }
    const int base = port_base_under_rtps_isolate();
    for (const int fd : held) {
        ::close(fd);
    }
    ASSERT_GE(base, slot_port_base(0));
    const int slot = (base - slot_port_base(0)) / 250;
    EXPECT_EQ((base - slot_port_base(0)) % 250, 0) << base;
    EXPECT_EQ(slot % 4, 3) << "port base " << base << " of slot " << slot;
}
