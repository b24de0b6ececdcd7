#include "RtpsIsolation.h"

#include "Text.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tavik_test {

namespace {

constexpr int kFirstPortBase = 10000;
constexpr int kSlotPorts = 250;  // a domain's ports: offsets 0..11 plus 2 per participant
constexpr int kSlots = 90;       // up to 32500, below the kernel's ephemeral ports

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
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            return kFirstPortBase + slot * kSlotPorts;  // fd stays open: the claim lasts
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
