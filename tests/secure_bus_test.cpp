// A bus secured by DDS-Security through Fast DDS profiles only: the peer with
// credentials is served; a participant without them can neither command the
// service nor read what it publishes.
#include "RtpsIsolation.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

namespace {

using tavik_test::Child;
using tavik_test::FakeUnit;
using tavik_test::Octets;
using tavik_test::Pty;
using tavik_test::TempDir;

TEST(SecureBus, OnlyTheAuthenticatedPeerIsServedAndCanRead)
{
    TempDir dir;
    const std::string creds = dir.path() + "/credentials";
    ASSERT_EQ(std::system((std::string(TAVIK_MAKE_CREDENTIALS) + " '" + creds + "' 2 >/dev/null").c_str()), 0);

    // The profiles as make-credentials wrote them, on this test's own bus.
    const std::string service_profile = dir.path() + "/service.xml";
    const std::string peer_profile = dir.path() + "/peer.xml";
    tavik_test::write_isolated_profile(creds + "/service.xml", service_profile);
    tavik_test::write_isolated_profile(creds + "/peer.xml", peer_profile);

    Pty telecontrol, telemetry;
    dir.write_file("Tavik.json",
                   "\"telecontrol_port\": \"" + telecontrol.path() + "\"\n\"telemetry_port\": \"" + telemetry.path() +
                       "\"\n");
    FakeUnit unit(telemetry, telecontrol, [](const Octets& r) { return tavik_test::healthy_unit_answer(r); });
    Child service(TAVIK_SERVICE_PATH, {}, dir.path(), tavik_test::profiles_file_environment(service_profile));
    ASSERT_TRUE(service.wait_output("S_COMM UART initialized", 5000)) << service.err();

    // At the same time: the authenticated peer asks for telemetry until it is
    // answered; a participant without credentials sends device commands and
    // another listens for what the service publishes to the peer.
    Child eavesdropper(BUS_PROBE_PATH, {"listen", "8"}, dir.path());
    Child intruder(BUS_PROBE_PATH, {"command", "6"}, dir.path());
    Child peer(BUS_PROBE_PATH, {"probe", "8"}, dir.path(), tavik_test::profiles_file_environment(peer_profile));
    EXPECT_EQ(peer.wait_exit(20000), 0) << peer.out() << peer.err();
    EXPECT_EQ(intruder.wait_exit(20000), 0) << intruder.err();
    EXPECT_EQ(eavesdropper.wait_exit(20000), 1) << eavesdropper.out() << "read a publication of the service";
    bool telemetry_queried = false;
    for (const Octets& request : unit.requests()) {
        EXPECT_NE(request[2], 0x1E) << "a command without credentials reached the unit";
        telemetry_queried |= request[2] == 0x0F;
    }
    EXPECT_TRUE(telemetry_queried) << "the authenticated peer's request did not reach the unit";

    service.signal(SIGTERM);
    EXPECT_EQ(service.wait_exit(5000), 0);
}

}  // namespace
