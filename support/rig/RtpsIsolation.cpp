#include "RtpsIsolation.h"

#include "Text.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tavik_test {

namespace {

constexpr int kFirstPortBase = 10000;
constexpr int kSlotPorts = 250;  // a domain's ports: offsets 0..11 plus 2 per participant
constexpr int kSlots = 90;       // up to 32500, below the kernel's ephemeral ports

// Ports collide within a network namespace, and /tmp is not always one
// with it: a chroot or a root of another release (a Debian 13 root on this
// machine's network) has a /tmp of its own, whose lock files this process
// never sees. Both sides then took the same slot and answered each other's
// requests. So a slot is also claimed by a name in the abstract socket
// namespace, which is the network namespace's own, and released with the
// process like the lock.
int claim_abstract_name(int slot)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string name = "tavik-rtps-slot-" + std::to_string(slot);
    std::memcpy(address.sun_path + 1, name.data(), name.size());  // sun_path[0] 0: abstract
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A bus already on the port base whose processes claimed it some other way
// (older test programs, left over from a run that was killed): the unicast
// discovery ports of its first participants, which every participant sends
// its announcements to, are bound.
bool discovery_ports_free(int port_base)
{
    for (int participant = 0; participant < 4; ++participant) {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            return true;  // nothing to tell by
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        address.sin_port = htons(static_cast<uint16_t>(port_base + 10 + 2 * participant));
        const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        if (!bound) {
            return false;
        }
    }
    return true;
}

int claim_slot()
{
    const std::string dir = "/tmp/tavik-rtps-slots";
    ::mkdir(dir.c_str(), 01777);
    ::chmod(dir.c_str(), 01777);  // shared by every user's test runs
    const int first = static_cast<int>(::getpid() % kSlots);
    for (int i = 0; i < kSlots; ++i) {
        const int slot = (first + i) % kSlots;
        const std::string path = dir + "/" + std::to_string(slot) + ".lock";
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0) {
            continue;
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            ::close(fd);
            continue;
        }
        const int name = claim_abstract_name(slot);
        const int port_base = kFirstPortBase + slot * kSlotPorts;
        if (name >= 0 && discovery_ports_free(port_base)) {
            return port_base;  // both descriptors stay open: the claim lasts
        }
        if (name >= 0) {
            ::close(name);
        }
        ::close(fd);
    }
    throw std::runtime_error("no free RTPS port base slot in /tmp/tavik-rtps-slots");
}

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read profile " + path);
    }
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace

int rtps_port_base()
{
    static const int base = claim_slot();
    return base;
}

void write_isolated_profile(const std::string& source, const std::string& target)
{
    const std::string port = "<port><portBase>" + std::to_string(rtps_port_base()) + "</portBase></port>";
    std::string xml;
    if (source.empty()) {
        xml = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n"
              "<profiles xmlns=\"http://www.eprosima.com/XMLSchemas/fastRTPS_Profiles\">\n"
              "  <participant profile_name=\"isolated\" is_default_profile=\"true\">\n"
              "    <rtps>" +
            port +
            "</rtps>\n"
            "  </participant>\n"
            "</profiles>\n";
    } else {
        xml = read_file(source);
        // Every participant profile gets the port base as the first element
        // of its <rtps>; one without <rtps> gets one; one with a port base
        // gets this one instead.
        size_t at = 0;
        bool any = false;
        while ((at = xml.find("<participant", at)) != std::string::npos) {
            const size_t open_end = xml.find('>', at);
            const size_t close = xml.find("</participant>", at);
            if (open_end == std::string::npos || close == std::string::npos) {
                break;
            }
            const size_t rtps = xml.find("<rtps>", open_end);
            const size_t base = xml.find("<portBase>", open_end);
            const size_t base_end = xml.find("</portBase>", open_end);
            if (base != std::string::npos && base_end != std::string::npos && base_end < close) {
                // Already isolated (a test run under rtps-isolate): Fast DDS
                // refuses a second <port>, so the value is replaced.
                xml.replace(base + 10, base_end - base - 10, std::to_string(rtps_port_base()));
            } else if (rtps != std::string::npos && rtps < close) {
                xml.insert(rtps + 6, port);
            } else {
                xml.insert(open_end + 1, "<rtps>" + port + "</rtps>");
            }
            any = true;
            at = open_end;
        }
        if (!any) {
            throw std::runtime_error("no participant profile in " + source);
        }
    }
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    out << xml;
    if (!out) {
        throw std::runtime_error("cannot write profile " + target);
    }
}

void isolate_process_bus()
{
    static std::string dir;
    if (!dir.empty()) {
        return;
    }
    char name[] = "/tmp/tavik-bus-XXXXXX";
    if (::mkdtemp(name) == nullptr) {
        throw std::runtime_error(std::string("mkdtemp: ") + tavik_tools::error_text(errno));
    }
    dir = name;
    // Before the first participant and before the process's other threads
    // (test_main, rtps-isolate): nothing reads or writes the environment meanwhile.
    // Fast DDS 3 reads FASTDDS_DEFAULT_PROFILES_FILE, 2.x FASTRTPS_...: the
    // profile named by either is isolated, and both name the copy.
    // NOLINTNEXTLINE(concurrency-mt-unsafe)
    const char* inherited = std::getenv("FASTDDS_DEFAULT_PROFILES_FILE");
    if (inherited == nullptr || *inherited == '\0') {
        // NOLINTNEXTLINE(concurrency-mt-unsafe)
        inherited = std::getenv("FASTRTPS_DEFAULT_PROFILES_FILE");
    }
    const std::string target = dir + "/profiles.xml";
    write_isolated_profile(inherited != nullptr ? inherited : "", target);
    ::setenv("FASTDDS_DEFAULT_PROFILES_FILE", target.c_str(), 1);   // NOLINT(concurrency-mt-unsafe): as getenv above
    ::setenv("FASTRTPS_DEFAULT_PROFILES_FILE", target.c_str(), 1);  // NOLINT(concurrency-mt-unsafe): as getenv above
    std::atexit([] {
        ::unlink((dir + "/profiles.xml").c_str());
        ::rmdir(dir.c_str());
    });
}

std::vector<std::string> profiles_file_environment(const std::string& path, std::vector<std::string> more)
{
    more.push_back("FASTDDS_DEFAULT_PROFILES_FILE=" + path);
    more.push_back("FASTRTPS_DEFAULT_PROFILES_FILE=" + path);
    return more;
}

}  // namespace tavik_test
