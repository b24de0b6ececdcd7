// The XML profiles an operator set up for the Debian 12 service (Fast DDS
// 2.9's names) still apply once the library runs on Fast DDS 3, which reads
// other names, when the new names are absent. Each case runs in a child
// process: the profiles are loaded once per process.
#include "Krellix.h"

#include "RtpsIsolation.h"
#include "TestSupport.h"

#include <fastdds/dds/domain/DomainParticipantFactory.hpp>
#include <fastdds/dds/domain/qos/DomainParticipantQos.hpp>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

namespace fdds = eprosima::fastdds::dds;

struct ProfileCase {
    const char* name;
    bool old_variable;     // FASTRTPS_DEFAULT_PROFILES_FILE names the profile
    bool old_file_in_cwd;  // DEFAULT_FASTRTPS_PROFILES.xml in the working directory
};

void PrintTo(const ProfileCase& c, std::ostream* os)
{
    *os << c.name;
}

const ProfileCase kCases[] = {
    {"OldVariable", true, false},
    {"OldFileInWorkingDirectory", false, true},
};

class OldProfileNames : public ::testing::TestWithParam<ProfileCase> { };

// Exits 0 when a participant made by the library, with only the old names
// set up, used the profile (this process's port base), 1 when not; by
// _exit, so that the parent's profile (removed at exit) stays.
void run_with_old_names(const ProfileCase& c, const std::string& profile, const std::string& dir)
{
    ::unsetenv("FASTDDS_DEFAULT_PROFILES_FILE");
    ::unsetenv("FASTRTPS_DEFAULT_PROFILES_FILE");
    if (c.old_variable) {
        ::setenv("FASTRTPS_DEFAULT_PROFILES_FILE", profile.c_str(), 1);
    }
    if (::chdir(dir.c_str()) != 0) {
        ::_exit(2);
    }
    std::string failure;
    {
        Krellix bus(0, 3000, "krellix-test-profiles", [&](const std::string& line) {
            if (line.find("profiles") != std::string::npos) {
                std::fprintf(stderr, "%s\n", line.c_str());
            }
        });
        failure = bus.failure();
    }
    fdds::DomainParticipantQos qos;
    fdds::DomainParticipantFactory::get_instance()->get_default_participant_qos(qos);
    const int base = static_cast<int>(qos.wire_protocol().port.portBase);
    std::fprintf(stderr, "port base %d (want %d) %s\n", base, tavik_test::rtps_port_base(), failure.c_str());
    ::_exit(base == tavik_test::rtps_port_base() && failure.empty() ? 0 : 1);
}

}  // namespace

TEST_P(OldProfileNames, TheProfileAppliesWhenTheNewNamesAreAbsent)
{
    const ProfileCase& c = GetParam();
    const char* isolated = std::getenv("FASTRTPS_DEFAULT_PROFILES_FILE");
    ASSERT_NE(isolated, nullptr) << "the test main isolates the bus with a profile";
    char dir[] = "/tmp/krellix-profiles-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string in_cwd = std::string(dir) + "/DEFAULT_FASTRTPS_PROFILES.xml";
    if (c.old_file_in_cwd) {
        tavik_test::write_isolated_profile(isolated, in_cwd);
    }
    EXPECT_EXIT(run_with_old_names(c, isolated, dir), ::testing::ExitedWithCode(0), "");
    std::remove(in_cwd.c_str());
    ::rmdir(dir);
}

INSTANTIATE_TEST_SUITE_P(Cases, OldProfileNames, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });
