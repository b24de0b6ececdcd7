// tavik-peer in-process: its command line, and what its live view makes of
// the messages and journal lines it is given.
#include "LinkView.h"
#include "peer/Options.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using tavik_peer::LinkView;
using tavik_tools::BusMessage;
using Clock = LinkView::Clock;
using std::chrono::milliseconds;

// ------------------------------------------------------------ options

struct OptionCase {
    // Becomes the suffix of the parameterised test's name, so it has to be unique in the table and
    // made of letters, digits and underscores only.
    const char* name;
    // The words after the program name; the test puts "tavik-peer" in front.
    std::vector<std::string> args;
    int status;  // of parse_options
    // Compared only in rows that expect kOk.
    std::string command;
};

// The numeric rows sit at or past a limit: 3600001 ms is one more than an hour, and the 20-digit
// count does not fit even 64 bits, so a parser that wrapped or clamped it would fail here. In
// "follow_not_with_echo" and "pattern_not_with_command" the option comes before the command, so
// whether the two go together can be settled only once both are known.
const OptionCase kOptionCases[] = {
    {"request", {"--timeout", "20000", "--count", "3", "request-telemetry"}, tavik_peer::kOk, "request-telemetry"},
    {"options_after_the_command", {"request-command", "--json", "--timeout=5"}, tavik_peer::kOk, "request-command"},
    {"command_octets", {"command", "0A", "0B", "0C"}, tavik_peer::kOk, "command"},
    {"pattern", {"telemetry", "--pattern"}, tavik_peer::kOk, "telemetry"},
    {"watch", {"--json", "watch", "--follow", "-", "--interval", "200"}, tavik_peer::kOk, "watch"},
    {"help", {"--help"}, -1, ""},
    {"no_command", {"--json"}, tavik_peer::kUsage, ""},
    {"unknown_command", {"frobnicate"}, tavik_peer::kUsage, ""},
    {"unknown_option", {"--frob", "echo"}, tavik_peer::kUsage, "echo"},
    {"timeout_zero", {"--timeout", "0", "echo"}, tavik_peer::kUsage, "echo"},
    {"timeout_not_a_number", {"--timeout", "3000x", "echo"}, tavik_peer::kUsage, "echo"},
    {"timeout_above_an_hour", {"--timeout", "3600001", "echo"}, tavik_peer::kUsage, "echo"},
    {"count_beyond_int", {"--count", "99999999999999999999", "echo"}, tavik_peer::kUsage, "echo"},
    {"timeout_without_value", {"echo", "--timeout"}, tavik_peer::kUsage, "echo"},
    {"interval_too_short", {"watch", "--interval", "10"}, tavik_peer::kUsage, "watch"},
    {"command_without_octets", {"command"}, tavik_peer::kUsage, "command"},
    {"telemetry_without_frame", {"telemetry"}, tavik_peer::kUsage, "telemetry"},
    {"argument_to_echo", {"echo", "extra"}, tavik_peer::kUsage, "echo"},
    {"pattern_not_with_command", {"--pattern", "command", "01"}, tavik_peer::kUsage, "command"},
    {"follow_not_with_echo", {"--follow", "x", "echo"}, tavik_peer::kUsage, "echo"},
    {"two_commands", {"echo", "watch"}, tavik_peer::kUsage, "echo"},
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in failure
// messages; it must stay in the namespace of OptionCase.
void PrintTo(const OptionCase& c, std::ostream* os)
{
    *os << c.name;
}

class Options : public ::testing::TestWithParam<OptionCase> { };

// Each outcome has its own output contract: success leaves stderr empty, a usage error puts one
// prefixed line on stderr, and help (-1) prints the usage on stdout.
TEST_P(Options, ParseAsDocumented)
{
    const OptionCase& c = GetParam();
    // Owns the characters argv points to: adding or changing a word after the pointers are taken
    // could leave them dangling.
    std::vector<std::string> words{"tavik-peer"};
    words.insert(words.end(), c.args.begin(), c.args.end());
    std::vector<char*> argv;
    // By reference, because a pointer into a loop copy would be dead after its iteration.
    for (std::string& w : words) {
        argv.push_back(w.data());
    }
    // The null that ends argv in main as well; argc is taken from words, so it is not counted.
    argv.push_back(nullptr);
    tavik_peer::Options o;
    // Both streams are captured around the one call, and both captures are ended before the first
    // check, so failure messages are not swallowed.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int status = tavik_peer::parse_options(static_cast<int>(words.size()), argv.data(), o);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, c.status) << err;
    if (c.status == tavik_peer::kOk) {
        EXPECT_EQ(o.command, c.command);
        EXPECT_EQ(err, "");
    } else if (c.status == tavik_peer::kUsage) {
        // rfind from position 0 can match only at the start, so 0 means "begins with".
        EXPECT_EQ(err.rfind("tavik-peer: ", 0), 0u) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << "one line: " << err;
    } else {
        EXPECT_EQ(out.rfind("usage: tavik-peer", 0), 0u) << out;
    }
}

INSTANTIATE_TEST_SUITE_P(Peer, Options, ::testing::ValuesIn(kOptionCases),
                         [](const ::testing::TestParamInfo<OptionCase>& info) { return info.param.name; });

TEST(PeerOptions, ValuesAreTaken)
{
    // Options stand on both sides of the command, and --pattern takes the place of the frame that
    // "telemetry" otherwise requires.
    std::vector<std::string> words{"tavik-peer", "--timeout",  "20000",     "--count",  "7",
                                   "--json",     "--no-probe", "telemetry", "--pattern"};
    std::vector<char*> argv;
    for (std::string& w : words) {
        argv.push_back(w.data());
    }
    tavik_peer::Options o;
    ASSERT_EQ(tavik_peer::parse_options(static_cast<int>(argv.size()), argv.data(), o), tavik_peer::kOk);
    EXPECT_EQ(o.timeout_ms, 20000);
    EXPECT_EQ(o.count, 7);
    EXPECT_TRUE(o.json);
    EXPECT_FALSE(o.probe);
    EXPECT_TRUE(o.pattern);
}

// ------------------------------------------------------------ the view

BusMessage to_service(const char* topic, const char* type)
{
    // Vorhal_Node is the service's end: in third place here, in second place in from_service. The
    // directions the tests expect follow from that place.
    return {topic, "Quenta_Node", "Vorhal_Node", type, "", "", {0xFF}};
}

BusMessage from_service(const char* topic, const char* type, std::vector<uint8_t> payload = {})
{
    return {topic, "Vorhal_Node", "Quenta_Node", type, "", "", std::move(payload)};
}

// Returns a reference into the snapshot, so pass a named snapshot that outlives the result's use,
// not a temporary. A missing row is recorded as a failure without ending the test, and the default
// row returned lets the remaining checks run.
const LinkView::Row& row(const LinkView::Snapshot& s, const std::string& topic, const std::string& type,
                         LinkView::Direction d)
{
    for (const LinkView::Row& r : s.rows) {
        if (r.key.topic == topic && r.key.type == type && r.key.direction == d) {
            return r;
        }
    }
    // Static, so that the reference is still valid after the return.
    static const LinkView::Row none;
    ADD_FAILURE() << "no row " << topic << " " << type;
    return none;
}

TEST(LinkView, CountsByTypeAndDirectionWithRatesOverTheLastRefresh)
{
    LinkView view;
    const Clock::time_point t0 = Clock::now();
    // Sets the start of the rate interval: the next snapshot is 500 ms later, so 10 messages make
    // 10 / 0.5 s = 20 per second.
    view.snapshot(t0);
    for (int i = 0; i < 10; ++i) {
        view.note(to_service("Telemetry", "request_telemetry"), t0);
        view.note(from_service("Telemetry", "telemetry", std::vector<uint8_t>(40)), t0);
    }
    view.note({"Command", "Quenta_Node", "Vorhal_Node", "command", "", "", {1}}, t0);
    // Neither end is Vorhal_Node, so this must land in a row of its own and leave the to_service
    // row of the same type at 0.
    view.note({"Command", "Console_3", "Console_3", "request_command", "", "", {0}}, t0);
    const LinkView::Snapshot s = view.snapshot(t0 + milliseconds(500));
    using D = LinkView::Direction;
    EXPECT_EQ(row(s, "Telemetry", "request_telemetry", D::to_service).total, 10u);
    EXPECT_DOUBLE_EQ(row(s, "Telemetry", "request_telemetry", D::to_service).per_second, 20.0);
    EXPECT_EQ(row(s, "Telemetry", "telemetry", D::from_service).total, 10u);
    EXPECT_EQ(row(s, "Command", "command", D::to_service).total, 1u);
    EXPECT_EQ(row(s, "Command", "request_command", D::other).total, 1u) << "neither to nor from the service";
    EXPECT_EQ(row(s, "Command", "request_command", D::to_service).total, 0u) << "the protocol's rows are always there";
    EXPECT_EQ(s.rows.front().key.type, "request_telemetry") << "the protocol's exchanges first";

    // One second after the previous snapshot with nothing noted in between: the totals stay, the
    // rate falls to 0. A rate taken since the start would not.
    const LinkView::Snapshot later = view.snapshot(t0 + milliseconds(1500));
    EXPECT_EQ(row(later, "Telemetry", "request_telemetry", D::to_service).total, 10u);
    EXPECT_DOUBLE_EQ(row(later, "Telemetry", "request_telemetry", D::to_service).per_second, 0.0);
}

TEST(LinkView, RepliesPairWithTheOldestOpenRequestOfTheirKind)
{
    LinkView view;
    const Clock::time_point t0 = Clock::now();
    // Requests at 0 and 1 ms, replies at 4 and 9 ms. Oldest first gives 4 and 8 ms, so last and
    // maximum are both 8. Pairing with the newest request would give 3 and 9 ms.
    view.note(to_service("Telemetry", "request_telemetry"), t0);
    view.note(to_service("Telemetry", "request_telemetry"), t0 + milliseconds(1));
    view.note(from_service("Telemetry", "telemetry", std::vector<uint8_t>(40)), t0 + milliseconds(4));
    view.note(from_service("Telemetry", "telemetry", std::vector<uint8_t>(40)), t0 + milliseconds(9));
    // A request_command nobody answers (empty uplink queue), then one answered
    // after the first expired.
    view.note(to_service("Command", "request_command"), t0);
    // Sent 10 ms after the first request's time ran out. If that one were still open, the reply 2
    // ms later would go to it and show a round trip of kAnswerWithin + 12 ms instead of 2 ms.
    view.note(to_service("Command", "request_command"), t0 + LinkView::kAnswerWithin + milliseconds(10));
    view.note(from_service("Command", "command", {1, 2, 3, 4, 5}), t0 + LinkView::kAnswerWithin + milliseconds(12));
    const LinkView::Snapshot s = view.snapshot(t0 + LinkView::kAnswerWithin + milliseconds(20));
    ASSERT_EQ(s.round_trips.size(), 2u);
    const LinkView::RoundTrips& tm = s.round_trips[0];
    EXPECT_EQ(tm.request, "request_telemetry");
    EXPECT_EQ(tm.answered, 2u);
    EXPECT_EQ(tm.unanswered, 0u);
    EXPECT_DOUBLE_EQ(tm.last_ms, 8.0);
    EXPECT_DOUBLE_EQ(tm.max_ms, 8.0);
    const LinkView::RoundTrips& cmd = s.round_trips[1];
    EXPECT_EQ(cmd.answered, 1u);
    EXPECT_EQ(cmd.unanswered, 1u);
    EXPECT_DOUBLE_EQ(cmd.last_ms, 2.0);
}

TEST(LinkView, KeepsTheLastUnitTelemetryAndStatisticsLine)
{
    LinkView view;
    const Clock::time_point t0 = Clock::now();
    std::vector<uint8_t> hk(40, 0);
    hk[3] = 42;  // uptime, s
    view.note(from_service("Telemetry", "telemetry", hk), t0);
    // One octet short of the 40 of the message before it: it must not replace the telemetry kept.
    view.note(from_service("Telemetry", "telemetry", std::vector<uint8_t>(39)), t0);  // not housekeeping
    // A journal line without statistics: it must not raise the count of statistics lines, which
    // stays at 2.
    view.journal_line("Dec 24 12:00:00 obc tavik-service[812]: S_COMM UART initialized: telec=a telem=b baud=1", t0);
    // No journal prefix here, a prefix on the next one: both forms have to be recognised.
    view.journal_line("Link statistics: sendCmderCnt=3 sendCmderSuccessCnt=6 scommResIDErrCnt=0", t0);
    view.journal_line("Dec 24 12:00:01 obc tavik-service[812]: Link statistics: sendCmderCnt=4 sendTelemCnt=1",
                      t0 + milliseconds(100));
    const LinkView::Snapshot s = view.snapshot(t0 + milliseconds(600));
    ASSERT_TRUE(s.has_telemetry);
    EXPECT_EQ(s.telemetry, hk);
    EXPECT_DOUBLE_EQ(s.telemetry_age_s, 0.6);
    EXPECT_EQ(s.statistics_lines, 2u);
    // The later line replaces the earlier one whole. Counters it does not name, such as
    // sendCmderSuccessCnt, are gone, not carried over.
    const std::vector<std::pair<std::string, std::string>> expected = {{"sendCmderCnt", "4"}, {"sendTelemCnt", "1"}};
    EXPECT_EQ(s.statistics, expected);
    // Counted from the second statistics line: 600 - 100 = 500 ms.
    EXPECT_DOUBLE_EQ(s.statistics_age_s, 0.5);
}

// ------------------------------------------------------------ the journal

class JournalFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A writable array, because mkstemp replaces the X's in place. It also creates the file,
        // which keeps the name unique between tests running at the same time.
        char name[] = "/tmp/tavik-journal-XXXXXX";
        const int fd = ::mkstemp(name);
        ASSERT_GE(fd, 0);
        ::close(fd);
        path_ = name;
    }
    void TearDown() override { std::remove(path_.c_str()); }
    // The temporary stream is closed at the end of the statement, so the text is in the file
    // before the next poll. Append mode creates the file if it is missing.
    void append(const std::string& text) const { std::ofstream(path_, std::ios::app) << text; }
    std::string path_;
};

TEST_F(JournalFile, LinesAreHandedOverWhenCompleteAndAgainAfterATruncation)
{
    // "second" has no newline yet: it is held back until the rest arrives, then handed over joined
    // as "second half".
    append("first\nsecond");
    tavik_peer::JournalFollower journal(path_);
    EXPECT_EQ(journal.poll(), std::vector<std::string>{"first"});
    EXPECT_EQ(journal.poll(), std::vector<std::string>{});
    append(" half\nthird\n");
    EXPECT_EQ(journal.poll(), (std::vector<std::string>{"second half", "third"}));
    // The file shrinks from 24 octets, all read, to 4. A follower that kept its old position would
    // find nothing there.
    std::ofstream(path_, std::ios::trunc) << "new\n";
    EXPECT_EQ(journal.poll(), std::vector<std::string>{"new"}) << "a journal cut short is read from its start";
    EXPECT_EQ(journal.problem(), "");
}

TEST_F(JournalFile, AMissingJournalIsSaidOnceAndReadOnceItIsThere)
{
    // Removes the file SetUp made but keeps its name, so the follower starts on a path that does
    // not exist.
    std::remove(path_.c_str());
    tavik_peer::JournalFollower journal(path_);
    EXPECT_TRUE(journal.poll().empty());
    EXPECT_NE(journal.problem().find("cannot read " + path_), std::string::npos);
    EXPECT_TRUE(journal.poll().empty());
    EXPECT_EQ(journal.problem(), "") << "said once";
    // Creates the file. Its first line must be handed over, so a follower that began at the end of
    // a newly found journal would fail here.
    append("Link statistics: a=1\n");
    EXPECT_EQ(journal.poll(), std::vector<std::string>{"Link statistics: a=1"});
}

}  // namespace
