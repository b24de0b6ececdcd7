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

#include <unistd.h>

#include <cctype>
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
