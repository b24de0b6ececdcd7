// Krellix against real Fast DDS participants on domain 0.
#include "Krellix.h"
#include "Process.h"
#include "RtpsIsolation.h"
#include "TestSupport.h"

#include <fastdds/dds/log/Log.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr uint16_t kSettleMs = 3000;  // what the service passes
constexpr auto kTimeout = 20s;        // failure bound only, never a performance goal

class LogCapture {
public:
    Krellix::LogSink sink()
    {
        return [this](const std::string& line) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                lines_.push_back(line);
            }
            cv_.notify_all();
        };
    }

    size_t count(const std::string& needle) const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        size_t n = 0;
        for (const auto& l : lines_) {
            n += l.find(needle) != std::string::npos ? 1 : 0;
        }
        return n;
    }

    bool wait_for(const std::string& line)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, kTimeout, [&] {
            for (const auto& l : lines_) {
                if (l == line) {
                    return true;
                }
            }
            return false;
        });
    }

    std::string dump() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::string all;
        for (const auto& l : lines_) {
            all += l + "\n";
        }
        return all;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> lines_;
};

struct Received {
    std::string source, dest, type, extra1, extra2;
    std::vector<uint8_t> payload;
};

class Inbox {
public:
    Krellix::MessageHandler handler()
    {
        return [this](std::string source, std::string dest, std::string type, std::string extra1, std::string extra2,
                      std::vector<uint8_t>& payload) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                // Taking the buffer also shows the handler owns a modifiable copy.
                messages_.push_back({source, dest, type, extra1, extra2, std::move(payload)});
            }
            cv_.notify_all();
        };
    }

    bool wait_for(const std::string& type, std::chrono::milliseconds timeout = kTimeout)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, timeout, [&] {
            for (const auto& m : messages_) {
                if (m.type == type) {
                    return true;
                }
            }
            return false;
        });
    }

    // Waits for n messages of the type.
    // Waits for a message of the type with extra1 `tag`.
    bool wait_for_tagged(const std::string& type, const std::string& tag, std::chrono::milliseconds timeout)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, timeout, [&] {
            for (const auto& m : messages_) {
                if (m.type == type && m.extra1 == tag) {
                    return true;
                }
            }
            return false;
        });
    }

    bool wait_for_count(const std::string& type, size_t n, std::chrono::milliseconds timeout = kTimeout)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, timeout, [&] {
            size_t seen = 0;
            for (const auto& m : messages_) {
                seen += m.type == type ? 1 : 0;
            }
            return seen >= n;
        });
    }

    Received get(const std::string& type) const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& m : messages_) {
            if (m.type == type) {
                return m;
            }
        }
        return {};
    }

    // Message types in arrival order, without the link probes.
    std::vector<std::string> types() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::string> out;
        for (const auto& m : messages_) {
            if (m.type != "probe") {
                out.push_back(m.type);
            }
        }
        return out;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Received> messages_;
};

// Topics are volatile: a reader gets only what is written after it matched the
// writer. Probe until every inbox has seen a probe, so each test starts linked.
bool link(const std::function<void()>& send_probe, const std::vector<Inbox*>& inboxes)
{
    const auto deadline = std::chrono::steady_clock::now() + kTimeout;
    while (std::chrono::steady_clock::now() < deadline) {
        send_probe();
        bool all = true;
        for (auto* inbox : inboxes) {
            all = inbox->wait_for("probe", 200ms) && all;
        }
        if (all) {
            return true;
        }
    }
    return false;
}

TEST(KrellixFilter, DestFilterSelectsOnlyItsDestOnItsTopic)
{
    struct Sub {
        std::string topic, filter;
        std::vector<std::string> params;
        std::string wanted_dest;  // empty: every message of the topic
    };
    const std::vector<Sub> subs = {
        {"FilterCommand", "dest = 'Vorhal_Node'", {}, "Vorhal_Node"},
        {"FilterCommand", "dest = 'Quenta_Node'", {}, "Quenta_Node"},
        {"FilterCommand", "dest = %0", {"'Vorhal_Node'"}, "Vorhal_Node"},
        {"FilterCommand", "\tdest='Quenta_Node'  ", {}, "Quenta_Node"},
        {"FilterCommand", "dest= %1", {"'x'", " 'Vorhal_Node' "}, "Vorhal_Node"},
        // Not the dest-equality form: the standard SQL filter, on the same writers.
        {"FilterCommand", "dest = 'Vorhal_Node' OR dest = 'none'", {}, "Vorhal_Node"},
        {"FilterCommand", "", {}, ""},
        {"FilterTelemetry", "dest = 'Vorhal_Node'", {}, "Vorhal_Node"},
    };
    struct Sent {
        std::string topic, dest, type;
    };
    const std::vector<Sent> sent = {
        {"FilterCommand", "Vorhal_Node", "c1"},
        {"FilterCommand", "Quenta_Node", "c2"},
        {"FilterTelemetry", "Vorhal_Node", "t3"},
        {"FilterTelemetry", "Quenta_Node", "t4"},
        {"FilterCommand", "vorhal_node", "c5"},
        {"FilterCommand", "Vorhal_Node_2", "c6"},
        {"FilterCommand", "", "c7"},
        {"FilterCommand", "Vorhal_Node", "c8"},
    };

    LogCapture log;
    std::vector<std::unique_ptr<Inbox>> inboxes;
    for (size_t i = 0; i < subs.size(); ++i) {
        inboxes.push_back(std::make_unique<Inbox>());
    }
    Krellix receiver(0, kSettleMs, "krellix-test-receiver", log.sink());
    for (size_t i = 0; i < subs.size(); ++i) {
        receiver.create_sub(subs[i].topic, inboxes[i]->handler(), subs[i].filter, subs[i].params);
    }
    Krellix sender(0, kSettleMs, "krellix-test-sender", log.sink());
    sender.create_pub("FilterCommand");
    sender.create_pub("FilterTelemetry");
    auto to_every_dest = [&](const std::string& type) {
        for (const char* topic : {"FilterCommand", "FilterTelemetry"}) {
            for (const char* dest : {"Vorhal_Node", "Quenta_Node"}) {
                sender.publish(topic, "Test_Node", dest, type, nullptr, 0, "", "");
            }
        }
    };
    std::vector<Inbox*> all;
    for (auto& i : inboxes) {
        all.push_back(i.get());
    }
    ASSERT_TRUE(link([&] { to_every_dest("probe"); }, all)) << log.dump();

    for (const auto& s : sent) {
        sender.publish(s.topic, "Test_Node", s.dest, s.type, nullptr, 0, "", "");
    }
    // Messages to one destination travel in order, through a writer of their
    // own; messages to two destinations need not. So an "end" to every
    // destination of the table: once a subscription has each "end" it
    // takes, nothing of the table can follow.
    std::set<std::pair<std::string, std::string>> ends;
    for (const auto& s : sent) {
        ends.emplace(s.topic, s.dest);
    }
    for (const auto& e : ends) {
        sender.publish(e.first, "Test_Node", e.second, "end", nullptr, 0, "", "");
    }

    for (size_t i = 0; i < subs.size(); ++i) {
        SCOPED_TRACE(subs[i].topic + " filter \"" + subs[i].filter + "\"");
        const auto taken = std::count_if(ends.begin(), ends.end(), [&](const std::pair<std::string, std::string>& e) {
            return e.first == subs[i].topic && (subs[i].wanted_dest.empty() || e.second == subs[i].wanted_dest);
        });
        ASSERT_TRUE(inboxes[i]->wait_for_count("end", static_cast<size_t>(taken)));
        std::vector<std::string> expected;
        for (const auto& s : sent) {
            if (s.topic == subs[i].topic && (subs[i].wanted_dest.empty() || s.dest == subs[i].wanted_dest)) {
                expected.push_back(s.type);
            }
        }
        std::vector<std::string> got;
        for (const auto& t : inboxes[i]->types()) {
            if (t != "end") {
                got.push_back(t);
            }
        }
        // In order per destination; destinations among themselves need not be.
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, expected);
    }
    // Nothing on FilterTelemetry takes Quenta_Node: the probes to it went to
    // nobody, said once.
    EXPECT_EQ(log.count("krellix:"),
              log.count("krellix: no reader on topic FilterTelemetry after 2000 ms: message sent to nobody"))
        << log.dump();
    EXPECT_EQ(log.count("krellix:"), 1u) << log.dump();
}

TEST(KrellixDelivery, FieldsAndPayloadArriveIntact)
{
    struct Row {
        uint64_t size;
        std::string source, dest, type, extra1, extra2;
    };
    const std::vector<Row> rows = {
        {0, "", "", "empty", "", ""},
        {1, "Quenta_Node", "Vorhal_Node", "one", "e1", "e2"},
        {252, "Quenta_Node", "Vorhal_Node", "frame", "\xc3\xa9t\xc3\xa9", "key=value; other"},
        {500, std::string(255, 's'), std::string(255, 'd'), "long-strings", std::string(255, '1'),
         std::string(255, '2')},
        {262144, "Quenta_Node", "Vorhal_Node", "bound", "", "x"},
    };

    LogCapture log;
    Inbox inbox;
    Krellix receiver(0, kSettleMs, "krellix-test-receiver", log.sink());
    receiver.create_sub("PayloadTopic", inbox.handler(), "", {});
    Krellix sender(0, kSettleMs, "krellix-test-sender", log.sink());
    sender.create_pub("PayloadTopic");
    ASSERT_TRUE(link([&] { sender.publish("PayloadTopic", "", "", "probe", nullptr, 0, "", ""); }, {&inbox}));

    for (const auto& row : rows) {
        SCOPED_TRACE(row.type);
        std::vector<uint8_t> original(row.size);
        for (size_t i = 0; i < original.size(); ++i) {
            original[i] = static_cast<uint8_t>(i * 7 + row.size);
        }
        std::vector<uint8_t> buffer = original;
        sender.publish("PayloadTopic", row.source, row.dest, row.type, row.size ? buffer.data() : nullptr, row.size,
                       row.extra1, row.extra2);
        std::fill(buffer.begin(), buffer.end(), 0xA5);  // the caller's buffer is free once publish returns

        ASSERT_TRUE(inbox.wait_for(row.type));
        const Received got = inbox.get(row.type);
        EXPECT_EQ(got.source, row.source);
        EXPECT_EQ(got.dest, row.dest);
        EXPECT_EQ(got.extra1, row.extra1);
        EXPECT_EQ(got.extra2, row.extra2);
        EXPECT_TRUE(got.payload == original) << "payload of " << got.payload.size() << " octets differs";
    }
    EXPECT_EQ(log.count("krellix:"), 0u) << log.dump();
}

// A keep-latest writer keeps its latest messages after every reader has
// them on Fast DDS 2.9 (transient-local, so that no acknowledgment removes
// one), none on 3.1: either way a volatile reader that joins later is sent
// none of them, only what is published after it matched (LatestHistory has
// the transient-local reader).
TEST(KrellixDelivery, AReaderThatJoinsALatestWriterGetsNothingPublishedBefore)
{
    LogCapture log;
    Inbox early, late;
    Krellix sender(0, kSettleMs, "krellix-test-sender", log.sink());
    sender.create_pub("LatestTopic", Krellix::Flow::latest);
    Krellix first(0, kSettleMs, "krellix-test-early", log.sink());
    first.create_sub("LatestTopic", early.handler(), "", {});
    ASSERT_TRUE(link([&] { sender.publish("LatestTopic", "", "", "probe", nullptr, 0, "", ""); }, {&early}));
    for (const char* type : {"old-1", "old-2", "old-3"}) {
        sender.publish("LatestTopic", "", "", type, nullptr, 0, "", "");
        ASSERT_TRUE(early.wait_for(type));
    }
    Krellix second(0, kSettleMs, "krellix-test-late", log.sink());
    second.create_sub("LatestTopic", late.handler(), "", {});
    ASSERT_TRUE(link([&] { sender.publish("LatestTopic", "", "", "probe", nullptr, 0, "", ""); }, {&late}));
    sender.publish("LatestTopic", "", "", "new", nullptr, 0, "", "");
    ASSERT_TRUE(late.wait_for("new"));
    for (const std::string& type : late.types()) {
        EXPECT_TRUE(type == "probe" || type == "new") << "the late reader was sent " << type;
    }
}

TEST(KrellixDelivery, HandlerCanPublishAnswer)
{
    LogCapture log;
    Inbox replies;
    Krellix requester(0, kSettleMs, "krellix-test-requester", log.sink());
    requester.create_pub("EchoRequest");
    requester.create_sub("EchoReply", replies.handler(), "", {});

    Krellix echo(0, kSettleMs, "krellix-test-echo-inproc", log.sink());
    echo.create_pub("EchoReply");
    echo.create_sub("EchoRequest",
                    [&echo](std::string source, std::string, std::string type, std::string extra1, std::string extra2,
                            std::vector<uint8_t>& payload) {
                        echo.publish("EchoReply", "Echo_Node", source, type, payload.data(), payload.size(), extra1,
                                     extra2);
                    },
                    "", {});

    ASSERT_TRUE(link([&] { requester.publish("EchoRequest", "Req_Node", "Echo_Node", "probe", nullptr, 0, "", ""); },
                     {&replies}));
    const int n = 20;
    for (int i = 0; i < n; ++i) {
        const uint8_t octet = static_cast<uint8_t>(i);
        requester.publish("EchoRequest", "Req_Node", "Echo_Node", "m" + std::to_string(i), &octet, 1, std::to_string(i),
                          "");
    }
    ASSERT_TRUE(replies.wait_for("m" + std::to_string(n - 1)));
    std::vector<std::string> expected;
    for (int i = 0; i < n; ++i) {
        expected.push_back("m" + std::to_string(i));
        const Received r = replies.get(expected.back());
        EXPECT_EQ(r.source, "Echo_Node");
        EXPECT_EQ(r.dest, "Req_Node");
        EXPECT_EQ(r.extra1, std::to_string(i));
        EXPECT_EQ(r.payload, std::vector<uint8_t>{static_cast<uint8_t>(i)});
    }
    EXPECT_EQ(replies.types(), expected);
    EXPECT_EQ(log.count("krellix:"), 0u) << log.dump();
}

// Five times the history depth to a handler slower than the writer: the writer
// must be held back, never lose or reorder a message.
TEST(KrellixDelivery, FloodOnSlowHandlerIsBackPressuredNotDropped)
{
    LogCapture log;
    Inbox inbox;
    Krellix receiver(0, kSettleMs, "krellix-test-receiver", log.sink());
    auto record = inbox.handler();
    receiver.create_sub("FloodTopic",
                        [&record](std::string source, std::string dest, std::string type, std::string e1,
                                  std::string e2, std::vector<uint8_t>& payload) {
                            std::this_thread::sleep_for(1ms);
                            record(source, dest, type, e1, e2, payload);
                        },
                        "", {});
    Krellix sender(0, kSettleMs, "krellix-test-sender", log.sink());
    sender.create_pub("FloodTopic");
    ASSERT_TRUE(link([&] { sender.publish("FloodTopic", "", "", "probe", nullptr, 0, "", ""); }, {&inbox}));

    const int n = 320;
    std::vector<uint8_t> payload(1000, 0x5A);
    std::vector<std::string> expected;
    for (int i = 0; i < n; ++i) {
        expected.push_back("f" + std::to_string(i));
        sender.publish("FloodTopic", "", "", expected.back(), payload.data(), payload.size(), "", "");
    }
    ASSERT_TRUE(inbox.wait_for(expected.back())) << log.dump();
    EXPECT_EQ(inbox.types(), expected);
    EXPECT_EQ(log.count("krellix:"), 0u) << log.dump();
}

// Publishers on several threads share one writer (and the sample it
// reuses): every message arrives once, each field and payload its own.
TEST(KrellixDelivery, PublishersOnSeveralThreadsShareOneWriterIntact)
{
    struct Case {
        const char* topic;
        Krellix::Flow flow;
        int per_thread;  // keep-latest: all threads' together within kLatestDepth
    };
    const Case cases[] = {
        {"SharedWriterBackPressure", Krellix::Flow::back_pressure, 150},
        {"SharedWriterLatest", Krellix::Flow::latest, 60},
    };
    constexpr int kThreads = 4;
    const auto payload_of = [](int thread, int seq) {
        std::vector<uint8_t> p(static_cast<size_t>((seq * 37 + thread * 11) % 600));
        for (size_t i = 0; i < p.size(); ++i) {
            p[i] = static_cast<uint8_t>(thread * 31 + seq + i);
        }
        return p;
    };
    // Longer than a string's inline buffer, so that the moved strings own memory.
    const auto type_of = [](int thread) { return "shared-writer-message-of-thread-" + std::to_string(thread); };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.topic);
        LogCapture log;
        std::mutex mutex;
        std::condition_variable cv;
        std::map<std::pair<int, int>, int> seen;  // (thread, seq) -> times
        int damaged = 0;
        bool probed = false;
        Krellix receiver(0, kSettleMs, "krellix-test-receiver", log.sink());
        receiver.create_sub(c.topic,
                            [&](std::string source, std::string dest, std::string type, std::string extra1,
                                std::string extra2, std::vector<uint8_t>& payload) {
                                std::lock_guard<std::mutex> lock(mutex);
                                if (type == "probe") {
                                    probed = true;
                                } else {
                                    const int thread = std::stoi(extra1);
                                    const int seq = std::stoi(extra2);
                                    damaged += source != "Sender_" + extra1 || dest != "Shared_Node" ||
                                            type != type_of(thread) || payload != payload_of(thread, seq)
                                        ? 1
                                        : 0;
                                    ++seen[{thread, seq}];
                                }
                                cv.notify_all();
                            },
                            "", {});
        Krellix sender(0, kSettleMs, "krellix-test-sender", log.sink());
        sender.create_pub(c.topic, c.flow);
        bool linked = false;
        const auto deadline = std::chrono::steady_clock::now() + kTimeout;
        while (!linked && std::chrono::steady_clock::now() < deadline) {
            sender.publish(c.topic, "", "Shared_Node", "probe", nullptr, 0, "", "");
            std::unique_lock<std::mutex> lock(mutex);
            linked = cv.wait_for(lock, 200ms, [&] { return probed; });
        }
        ASSERT_TRUE(linked);

        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                for (int seq = 0; seq < c.per_thread; ++seq) {
                    const std::vector<uint8_t> p = payload_of(t, seq);
                    sender.publish(c.topic, "Sender_" + std::to_string(t), "Shared_Node", type_of(t), p.data(),
                                   p.size(), std::to_string(t), std::to_string(seq));
                }
            });
        }
        for (auto& th : threads) {
            th.join();
        }
        std::unique_lock<std::mutex> lock(mutex);
        EXPECT_TRUE(cv.wait_for(lock, kTimeout, [&] { return seen.size() == size_t{kThreads} * c.per_thread; }))
            << seen.size() << " of " << kThreads * c.per_thread << " arrived\n"
            << log.dump();
        EXPECT_EQ(damaged, 0);
        for (const auto& entry : seen) {
            EXPECT_EQ(entry.second, 1) << "thread " << entry.first.first << " message " << entry.first.second;
        }
        lock.unlock();
        // Only a probe sent before the receiver was discovered may be said.
        EXPECT_EQ(log.count("krellix:"), log.count("krellix: no reader on topic " + std::string(c.topic)))
            << log.dump();
    }
}

TEST(KrellixLifecycle, DestructorWaitsForRunningHandler)
{
    LogCapture log;
    std::atomic<bool> started{false};
    std::atomic<bool> finished{false};
    auto receiver = std::make_unique<Krellix>(0, kSettleMs, "krellix-test-receiver", log.sink());
    receiver->create_sub("SlowTopic",
                         [&](std::string, std::string, std::string, std::string, std::string, std::vector<uint8_t>&) {
                             started = true;
                             std::this_thread::sleep_for(500ms);  // a serial reply wait
                             finished = true;
                         },
                         "", {});
    Krellix sender(0, kSettleMs, "krellix-test-sender", log.sink());
    sender.create_pub("SlowTopic");
    const auto deadline = std::chrono::steady_clock::now() + kTimeout;
    while (!started && std::chrono::steady_clock::now() < deadline) {
        sender.publish("SlowTopic", "", "", "probe", nullptr, 0, "", "");
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(started);
    receiver.reset();
    EXPECT_TRUE(finished);
}

TEST(KrellixReporting, FailuresAreReportedAndBusStaysUsable)
{
    LogCapture log;
    Inbox never;  // subscriptions whose creation failed must never deliver
    Inbox inbox;
    Krellix bus(0, kSettleMs, "krellix-test-misuse", log.sink());
    const std::vector<uint8_t> big(262145, 1);

    struct Case {
        const char* what;
        std::function<void()> act;
        const char* report;
    };
    const std::vector<Case> cases = {
        {"publish without create_pub", [&] { bus.publish("NoWriter", "a", "b", "t", big.data(), 4, "", ""); },
         "krellix: publish on topic NoWriter without create_pub"},
        {"malformed filter", [&] { bus.create_sub("Misuse", never.handler(), "dest = = 'x'", {}); },
         "krellix: create_contentfilteredtopic failed for topic Misuse"},
        {"filter on unknown field", [&] { bus.create_sub("Misuse", never.handler(), "destination = 'x'", {}); },
         "krellix: create_contentfilteredtopic failed for topic Misuse"},
        {"filter parameter missing", [&] { bus.create_sub("Misuse", never.handler(), "dest = %0", {}); },
         "krellix: create_contentfilteredtopic failed for topic Misuse"},
        {"payload over the bound", [&] { bus.publish("Misuse", "a", "x", "t", big.data(), big.size(), "", ""); },
         "refused: payload of 262145 octets exceeds 262144"},
        {"string over the bound", [&] { bus.publish("Misuse", "a", "x", "t", nullptr, 0, std::string(256, 'e'), ""); },
         "refused: a string field exceeds 255"},
        {"null data with a size", [&] { bus.publish("Misuse", "a", "x", "t", nullptr, 4, "", ""); },
         "refused: null data with size 4"},
    };
    bus.create_pub("Misuse");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t before = log.count(c.report);
        c.act();
        EXPECT_EQ(log.count(c.report), before + 1) << log.dump();
    }

    // Still usable, and a throwing handler is reported without stopping its deliveries.
    auto record = inbox.handler();
    bus.create_sub("Misuse",
                   [&record](std::string source, std::string dest, std::string type, std::string e1, std::string e2,
                             std::vector<uint8_t>& payload) {
                       if (type == "throw") {
                           throw std::runtime_error("boom");
                       }
                       record(source, dest, type, e1, e2, payload);
                   },
                   "dest = 'x'", {});
    ASSERT_TRUE(link([&] { bus.publish("Misuse", "a", "x", "probe", nullptr, 0, "", ""); }, {&inbox}));
    bus.publish("Misuse", "a", "x", "throw", nullptr, 0, "", "");
    bus.publish("Misuse", "a", "x", "after", nullptr, 0, "", "");
    ASSERT_TRUE(inbox.wait_for("after"));
    EXPECT_EQ(log.count("krellix: handler on topic Misuse threw: boom"), 1u) << log.dump();
    EXPECT_TRUE(never.types().empty());

    // No participant (domain ids stop at 232 with the default ports): inert, and the process lives on.
    LogCapture broken_log;
    Krellix broken(300, kSettleMs, "krellix-test-broken", broken_log.sink());
    broken.create_pub("Misuse");
    broken.create_sub("Misuse", never.handler(), "dest = 'x'", {});
    broken.publish("Misuse", "a", "x", "t", nullptr, 0, "", "");
    EXPECT_EQ(broken_log.count("krellix: create_participant refused: domain 300"), 1u) << broken_log.dump();
    EXPECT_EQ(broken_log.count("krellix: create_pub for topic Misuse ignored: no participant"), 1u);
    EXPECT_EQ(broken_log.count("krellix: create_sub for topic Misuse ignored: no participant"), 1u);
    EXPECT_EQ(broken_log.count("krellix: publish on topic Misuse without create_pub"), 1u);
}

TEST(KrellixReporting, FastDdsLogEntriesReachEveryLiveSinkAsOneLine)
{
    using eprosima::fastdds::dds::Log;
    LogCapture first_log;
    LogCapture second_log;
    Krellix first(0, kSettleMs, "krellix-test-first", first_log.sink());
    auto second = std::make_unique<Krellix>(0, kSettleMs, "krellix-test-second", second_log.sink());

    Log::QueueLog("first line\nsecond line", Log::Context{__FILE__, __LINE__, __func__, "KRELLIX_TEST"},
                  Log::Kind::Error);
    const std::string line = "[fastdds Error] KRELLIX_TEST: first line second line";
    EXPECT_TRUE(first_log.wait_for(line)) << first_log.dump();
    EXPECT_TRUE(second_log.wait_for(line)) << second_log.dump();

    second.reset();
    Log::QueueLog("after", Log::Context{__FILE__, __LINE__, __func__, "KRELLIX_TEST"}, Log::Kind::Warning);
    EXPECT_TRUE(first_log.wait_for("[fastdds Warning] KRELLIX_TEST: after")) << first_log.dump();
    EXPECT_EQ(second_log.count("after"), 0u);
}

// A peer process on the test's own standard streams, for its log. A test
// that aborts (sanitizer, timeout) must not leave a peer on the bus
// answering the next tests' messages: the spawner sees to that.
struct ChildProcess : tavik_tools::Process {
    explicit ChildProcess(const char* path, std::vector<std::string> args = {})
        : Process(path, args, Options{"", {}, Streams::inherit, "", ""})
    {
    }
    // SIGTERM, then the exit status (128 + N if signal N ended it, -1 if
    // it did not end in time).
    int terminate() { return stop(static_cast<int>(std::chrono::milliseconds(kTimeout).count())); }
};

TEST(KrellixProcesses, PeerInSecondProcessAnswers)
{
    LogCapture log;
    Inbox replies;
    ChildProcess echo(KRELLIX_TEST_ECHO);
    ASSERT_GT(echo.pid(), 0);
    {
        Krellix bus(0, kSettleMs, "krellix-test-client", log.sink());
        bus.create_pub("Command");
        bus.create_sub("Command", replies.handler(), "dest = 'Quenta_Node'", {});
        ASSERT_TRUE(link([&] { bus.publish("Command", "Quenta_Node", "Vorhal_Node", "probe", nullptr, 0, "", ""); },
                         {&replies}))
            << log.dump();

        std::vector<uint8_t> payload(252);
        for (size_t i = 0; i < payload.size(); ++i) {
            payload[i] = static_cast<uint8_t>(255 - i);
        }
        bus.publish("Command", "Quenta_Node", "Vorhal_Node", "hello", payload.data(), payload.size(), "x1", "x2");
        ASSERT_TRUE(replies.wait_for("hello"));
        const Received r = replies.get("hello");
        EXPECT_EQ(r.source, "Vorhal_Node");
        EXPECT_EQ(r.dest, "Quenta_Node");
        EXPECT_EQ(r.extra1, "x1");
        EXPECT_EQ(r.extra2, "x2");
        EXPECT_EQ(r.payload, payload);
    }
    EXPECT_EQ(echo.terminate(), 0);
}

// What a keep-latest writer drops at the end is what was not acknowledged.
// Fast DDS 2.9's (transient-local) keeps its latest messages after they were
// acknowledged: it is counted from the publishes since everything was
// acknowledged, not from what its history holds, and said as a bound. 3.1's
// (volatile) holds only what is unacknowledged: the count is exact.
TEST(KrellixCallers, ALatestWriterCountsOnlyWhatWasNotAcknowledgedAtTheEnd)
{
    LogCapture log;
    ChildProcess echo(KRELLIX_TEST_ECHO);  // a reader of dest = 'Vorhal_Node' on Command
    ASSERT_GT(echo.pid(), 0);
    auto bus = std::make_unique<Krellix>(0, kSettleMs, "krellix-test-latest-end", log.sink());
    bus->create_pub("Command", Krellix::Flow::latest, "Vorhal_Node");
    ASSERT_TRUE(bus->wait_for_reader("Command", "Vorhal_Node", 20000)) << log.dump();
    const uint8_t octet = 7;
    for (int i = 0; i < 10; ++i) {
        bus->publish("Command", "Quenta_Node", "Vorhal_Node", "taken", &octet, 1, "", "");
    }
    ASSERT_TRUE(bus->wait_acknowledged("Command", "Vorhal_Node", 10000));
    ::kill(echo.pid(), SIGSTOP);
    for (int i = 0; i < 3; ++i) {
        bus->publish("Command", "Quenta_Node", "Vorhal_Node", "held", &octet, 1, "", "");
    }
    bus.reset();
    ::kill(echo.pid(), SIGCONT);
    EXPECT_EQ(
        log.count(std::string("krellix: ") + (KRELLIX_FASTDDS_MAJOR == 2 ? "up to " : "") +
                  "3 messages on topic Command to Vorhal_Node not acknowledged within 500 ms of the end: dropped"),
        1u)
        << log.dump();
    EXPECT_EQ(echo.terminate(), 0);
}

// What a caller can learn besides the log: whether a reader will hear it,
// what a message became, whether it was acknowledged, what a departure loses.
TEST(KrellixCallers, ReaderAcknowledgmentAndLossAreVisibleToTheCaller)
{
    LogCapture log;
    ChildProcess echo(KRELLIX_TEST_ECHO);  // a reader of dest = 'Vorhal_Node' on Command
    ASSERT_GT(echo.pid(), 0);
    auto bus = std::make_unique<Krellix>(0, kSettleMs, "krellix-test-caller", log.sink());
    bus->create_pub("Command");
    ASSERT_TRUE(bus->wait_for_reader("Command", "Vorhal_Node", 20000)) << log.dump();
    EXPECT_EQ(bus->remote_readers("Command", "Vorhal_Node"), 1u);
    EXPECT_EQ(bus->remote_readers("Command", "Quenta_Node"), 0u) << "the echo takes only Vorhal_Node";
    EXPECT_FALSE(bus->wait_for_reader("Command", "Quenta_Node", 200));

    const uint8_t octet = 7;
    EXPECT_EQ(bus->try_publish("Command", "Quenta_Node", "Vorhal_Node", "one", &octet, 1, "", ""),
              Krellix::Published::written);
    EXPECT_TRUE(bus->wait_acknowledged("Command", "Vorhal_Node", 10000));
    const std::vector<uint8_t> over(262145);
    EXPECT_EQ(bus->try_publish("Command", "Quenta_Node", "Vorhal_Node", "big", over.data(), over.size(), "", ""),
              Krellix::Published::refused);
    EXPECT_EQ(bus->try_publish("Nowhere", "Quenta_Node", "Vorhal_Node", "t", nullptr, 0, "", ""),
              Krellix::Published::refused);

    // The reader stops taking: nothing more is acknowledged, and leaving now
    // loses exactly what was not.
    ::kill(echo.pid(), SIGSTOP);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(bus->try_publish("Command", "Quenta_Node", "Vorhal_Node", "held", &octet, 1, "", ""),
                  Krellix::Published::written);
    }
    EXPECT_FALSE(bus->wait_acknowledged("Command", "Vorhal_Node", 300));
    EXPECT_EQ(bus->drop_unacknowledged("Command", "Vorhal_Node"), 5u);
    for (int i = 0; i < 3; ++i) {
        bus->publish("Command", "Quenta_Node", "Vorhal_Node", "at-the-end", &octet, 1, "", "");
    }
    bus.reset();
    EXPECT_EQ(log.count("krellix: 3 messages on topic Command to Vorhal_Node not acknowledged within 500 ms of the "
                        "end: dropped"),
              1u)
        << log.dump();
    ::kill(echo.pid(), SIGCONT);
    EXPECT_EQ(echo.terminate(), 0);
}

// A reader that leaves without acknowledging (its process killed: its lease
// runs out) takes nothing with it unseen: what was sent while it was there
// and is not yet acknowledged is not acknowledged, although Fast DDS counts
// it as acknowledged by the readers left, here none. Its lease is 2 s.
TEST(KrellixCallers, WhatAReaderLeftWithoutAcknowledgingIsNotAcknowledged)
{
    char dir_template[] = "/tmp/krellix-test-XXXXXX";
    ASSERT_NE(::mkdtemp(dir_template), nullptr);
    const std::string profile = std::string(dir_template) + "/short-lease.xml";
    tavik_test::write_isolated_profile(KRELLIX_SHORT_LEASE_PROFILE, profile);
    LogCapture log;
    ChildProcess echo(KRELLIX_TEST_ECHO, {profile});  // a reader of dest = 'Vorhal_Node' on Command
    ASSERT_GT(echo.pid(), 0);
    // A settling time of 0.5 s: the held messages below must go out at once,
    // not wait for acknowledgment as a new participant's do, past the lease.
    const auto created = std::chrono::steady_clock::now();
    Krellix bus(0, 500, "krellix-test-lost-reader", log.sink());
    bus.create_pub("Command");
    ASSERT_TRUE(bus.wait_for_reader("Command", "Vorhal_Node", 20000)) << log.dump();
    const uint8_t octet = 7;
    bus.publish("Command", "Quenta_Node", "Vorhal_Node", "taken", &octet, 1, "", "");
    ASSERT_TRUE(bus.wait_acknowledged("Command", "Vorhal_Node", 10000)) << log.dump();
    std::this_thread::sleep_until(created + std::chrono::milliseconds(600));

    ::kill(echo.pid(), SIGSTOP);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(bus.try_publish("Command", "Quenta_Node", "Vorhal_Node", "held", &octet, 1, "", ""),
                  Krellix::Published::written);
    }
    ::kill(echo.pid(), SIGKILL);
    ASSERT_TRUE(tavik_test::eventually([&] { return bus.remote_readers("Command", "Vorhal_Node") == 0; }, 20000));
    EXPECT_FALSE(bus.wait_acknowledged("Command", "Vorhal_Node", 500));
    const Krellix::Acknowledgments a = bus.acknowledgments("Command", "Vorhal_Node");
    EXPECT_EQ(a.written, 6u);
    EXPECT_EQ(a.accounted, 6u);
    ASSERT_EQ(a.lost.size(), 1u);
    EXPECT_EQ(a.lost[0], std::make_pair(uint64_t{2}, uint64_t{6}));
    EXPECT_EQ(bus.drop_unacknowledged("Command", "Vorhal_Node"), 5u);
    // Accounted for: what comes now is judged alone (nobody reads it).
    EXPECT_TRUE(bus.wait_acknowledged("Command", "Vorhal_Node", 500));
    ::unlink(profile.c_str());
    ::rmdir(dir_template);
}

// The settling window after a writer's creation waits for its first reader.
// Once one was found, a reader that leaves within the window (a console that
// quits just after the start) is not waited for again: the next message goes
// at once, with no "sent to nobody" after the whole window.
TEST(KrellixSettling, AReaderThatLeavesIsNotWaitedForAgain)
{
    LogCapture log;
    ChildProcess echo(KRELLIX_TEST_ECHO);
    ASSERT_GT(echo.pid(), 0);
    Krellix bus(0, 30000, "krellix-test-settling", log.sink());
    bus.create_pub("Command");
    ASSERT_TRUE(bus.wait_for_reader("Command", "Vorhal_Node", 20000)) << log.dump();
    const uint8_t octet = 1;
    EXPECT_EQ(bus.try_publish("Command", "Quenta_Node", "Vorhal_Node", "before", &octet, 1, "", ""),
              Krellix::Published::written);
    ASSERT_EQ(echo.terminate(), 0);
    ASSERT_TRUE(tavik_test::eventually([&] { return bus.remote_readers("Command", "Vorhal_Node") == 0; }, 20000));
    EXPECT_EQ(bus.try_publish("Command", "Quenta_Node", "Vorhal_Node", "after", &octet, 1, "", ""),
              Krellix::Published::written);
    EXPECT_EQ(log.count("no reader on topic Command"), 0u) << log.dump();
}

// A writer is made per topic and destination at its first message. That
// message waits only for the readers of its destination that discovery
// already knows of and that have not matched the new writer yet: to a
// destination nobody reads it goes at once, and holds up nothing after it.
// The settling window here is a minute: a publish that waited for it would
// outlast the test.
TEST(KrellixFirstMessage, WaitsOnlyForKnownReadersOfItsDestination)
{
    constexpr uint16_t kMinuteSettleMs = 60000;
    LogCapture log;
    Inbox other, known, wildcard;
    Krellix readers(0, kSettleMs, "krellix-test-first-readers", log.sink());
    readers.create_sub("FirstOther", other.handler(), "dest = 'Other_Node'", {});
    readers.create_sub("FirstKnown", known.handler(), "dest = 'Known_Node'", {});
    readers.create_sub("FirstWildcard", wildcard.handler(), "", {});  // the live view: every destination
    Krellix sender(0, kMinuteSettleMs, "krellix-test-first-sender", log.sink());
    for (const char* topic : {"FirstNobody", "FirstOther", "FirstKnown", "FirstWildcard"}) {
        sender.create_pub(topic);
    }
    // While the sender is new to the bus its discovery is still going on:
    // a request then waits for a first reader, up to one announcement
    // period and a second (2 s), not the whole minute.
    const auto young_start = std::chrono::steady_clock::now();
    ASSERT_EQ(sender.try_publish("FirstNobody", "Sender_Node", "Nobody_Yet", "young", nullptr, 0, "", ""),
              Krellix::Published::written);
    const auto young_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - young_start).count();
    std::printf("first message: participant new to the bus, nobody reads: %lld ms\n", static_cast<long long>(young_ms));
    EXPECT_LT(young_ms, 20000) << "a young participant waited longer than its discovery";
    ASSERT_TRUE(tavik_test::eventually(
        [&] {
            return sender.remote_readers("FirstOther", "Other_Node") == 1 &&
                sender.remote_readers("FirstKnown", "Known_Node") == 1 &&
                sender.remote_readers("FirstWildcard", "Any_Node") == 1;
        },
        20000))
        << log.dump();

    struct Case {
        const char* what;
        const char* topic;
        const char* dest;
        Inbox* reader;  // the one that must take it, if any
    };
    const Case cases[] = {
        {"no reader at all", "FirstNobody", "Nobody_Node", nullptr},
        {"a reader of another destination only", "FirstOther", "Somebody_Node", nullptr},
        {"a reader of the destination, discovered, not yet matched", "FirstKnown", "Known_Node", &known},
        {"the same reader, matched", "FirstKnown", "Known_Node", &known},
        {"a reader in the wildcard partition", "FirstWildcard", "Any_Node", &wildcard},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string type = "case-" + std::to_string(++n);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(sender.try_publish(c.topic, "Sender_Node", c.dest, type, nullptr, 0, "", ""),
                  Krellix::Published::written);
        const auto ms =
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count() /
            1000.0;
        const bool arrived = c.reader != nullptr && c.reader->wait_for(type);
        std::printf("first message: %s: publish returned in %.3f ms, %s\n", c.what, ms,
                    c.reader == nullptr ? "nobody to take it" : (arrived ? "arrived" : "NOT ARRIVED"));
        EXPECT_LT(ms, 20000.0) << "the publish waited for the settling window";
        if (c.reader != nullptr) {
            EXPECT_TRUE(arrived);
        }
    }
    EXPECT_EQ(log.count("krellix: no reader on topic FirstNobody after 2000 ms: message sent to nobody"), 1u)
        << log.dump();
    EXPECT_EQ(
        log.count("krellix: no reader on topic FirstNobody takes messages to Nobody_Node: message sent to nobody"), 1u)
        << log.dump();
    EXPECT_EQ(
        log.count("krellix: no reader on topic FirstOther takes messages to Somebody_Node: message sent to nobody"), 1u)
        << log.dump();
    EXPECT_EQ(other.types(), std::vector<std::string>{});
}

// A process new to the bus publishes at once, and leaves: its first message
// reaches the consoles that were there before it, a reader of its
// destination as well as one of every destination (the live view), round
// after round. Each console on its topic of its own, so each message waits
// for its own first reader.
TEST(KrellixFirstMessage, ANewProcessReachesTheConsolesAlreadyThereRoundAfterRound)
{
    constexpr int kRounds = 20;
    LogCapture log;
    Inbox filtered, wildcard;
    Krellix console(0, kSettleMs, "krellix-test-console", log.sink());
    console.create_sub("NewcomerFiltered", filtered.handler(), "dest = 'Console_Node'", {});
    Krellix live_view(0, kSettleMs, "krellix-test-live-view", log.sink());
    live_view.create_sub("NewcomerWildcard", wildcard.handler(), "", {});
    for (int round = 1; round <= kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string tag = std::to_string(round);
        ChildProcess newcomer(KRELLIX_TEST_NEWCOMER, {tag, "NewcomerFiltered", "NewcomerWildcard"});
        ASSERT_EQ(newcomer.wait_exit(static_cast<int>(std::chrono::milliseconds(kTimeout).count())), 0);
        for (Inbox* inbox : {&filtered, &wildcard}) {
            EXPECT_TRUE(inbox->wait_for_tagged("newcomer", tag, 5000ms));
        }
    }
    for (Inbox* inbox : {&filtered, &wildcard}) {
        EXPECT_EQ(inbox->types(), std::vector<std::string>(kRounds, "newcomer"));
    }
}

// Every payload size from nothing to the bound, around each limit of the
// transports (UDP's 64 KiB datagram, Fast DDS's fragment size, the shared
// memory transport's message size, the bound itself), to a filtered reader in
// another process and back, in order; over the default transports and over
// UDP alone. One over the bound is refused with one line, and the writer
// keeps working after it.
class KrellixLargeMessages : public ::testing::TestWithParam<const char*> { };

TEST_P(KrellixLargeMessages, EverySizeUpToTheBoundArrivesIntactAndInOrder)
{
    const std::string transport = GetParam();
    std::vector<std::string> echo_args;
    char dir_template[] = "/tmp/krellix-test-XXXXXX";
    ASSERT_NE(::mkdtemp(dir_template), nullptr);
    const std::string dir = dir_template;
    if (transport == "udp") {
        tavik_test::write_isolated_profile(KRELLIX_UDP_PROFILE, dir + "/udp.xml");
        echo_args.push_back(dir + "/udp.xml");
    }
    LogCapture log;
    Inbox replies;
    ChildProcess echo(KRELLIX_TEST_ECHO, echo_args);
    ASSERT_GT(echo.pid(), 0);
    const std::vector<uint64_t> sizes = {0,     1,     56,     64999,  65000,  65500, 65535,
                                         65536, 65537, 131072, 200000, 262143, 262144};
    {
        Krellix bus(0, kSettleMs, "krellix-test-large", log.sink());
        bus.create_pub("Command");
        bus.create_sub("Command", replies.handler(), "dest = 'Quenta_Node'", {});
        ASSERT_TRUE(link([&] { bus.publish("Command", "Quenta_Node", "Vorhal_Node", "probe", nullptr, 0, "", ""); },
                         {&replies}))
            << log.dump();
        auto payload_of = [](uint64_t size) {
            std::vector<uint8_t> p(size);
            for (size_t i = 0; i < p.size(); ++i) {
                p[i] = static_cast<uint8_t>(i * 31 + size);
            }
            return p;
        };
        std::vector<std::string> expected;
        for (uint64_t size : sizes) {
            const std::vector<uint8_t> p = payload_of(size);
            expected.push_back("size" + std::to_string(size));
            bus.publish("Command", "Quenta_Node", "Vorhal_Node", expected.back(), p.data(), p.size(), "", "");
        }
        const std::vector<uint8_t> over(262145, 0x42);
        bus.publish("Command", "Quenta_Node", "Vorhal_Node", "over", over.data(), over.size(), "", "");
        const std::vector<uint8_t> command(56, 0x0C);
        bus.publish("Command", "Quenta_Node", "Vorhal_Node", "after", command.data(), command.size(), "", "");
        expected.push_back("after");

        ASSERT_TRUE(replies.wait_for("after", std::chrono::milliseconds(60000))) << log.dump();
        EXPECT_EQ(replies.types(), expected);
        for (uint64_t size : sizes) {
            EXPECT_TRUE(replies.get("size" + std::to_string(size)).payload == payload_of(size))
                << size << " octets arrived altered";
        }
        EXPECT_EQ(log.count("krellix: publish on topic Command refused: payload of 262145 octets exceeds 262144"), 1u);
        EXPECT_EQ(log.count("krellix:"), 1u) << log.dump();
        EXPECT_EQ(log.count("[fastdds"), 0u) << log.dump();
    }
    EXPECT_EQ(echo.terminate(), 0);
    ::unlink((dir + "/udp.xml").c_str());
    ::rmdir(dir.c_str());
}

INSTANTIATE_TEST_SUITE_P(Transports, KrellixLargeMessages, ::testing::Values("default", "udp"),
                         [](const auto& info) { return std::string(info.param); });

// Two writers in two processes flood one filtered reader whose handler is slower
// than both: every message of each writer must arrive once and in its order.
TEST(KrellixProcesses, TwoFloodingWritersInTwoProcessesLoseNothing)
{
    constexpr long per_writer = 3000;
    LogCapture log;
    std::mutex mutex;
    std::condition_variable cv;
    std::map<std::string, std::vector<long>> got;  // writer -> sequence numbers in arrival order
    long total = 0;
    Krellix receiver(0, kSettleMs, "krellix-test-receiver", log.sink());
    receiver.create_sub(
        "FloodFiltered",
        [&](std::string, std::string, std::string, std::string writer, std::string seq, std::vector<uint8_t>&) {
            std::this_thread::sleep_for(200us);  // a quick serial exchange
            {
                std::lock_guard<std::mutex> lock(mutex);
                got[writer].push_back(std::stol(seq));
                ++total;
            }
            cv.notify_all();
        },
        "dest = 'Vorhal_Node'", {});
    {
        ChildProcess a(KRELLIX_TEST_FLOOD, {"FloodFiltered", "a", std::to_string(per_writer)});
        ChildProcess b(KRELLIX_TEST_FLOOD, {"FloodFiltered", "b", std::to_string(per_writer)});
        ASSERT_GT(a.pid(), 0);
        ASSERT_GT(b.pid(), 0);
        std::unique_lock<std::mutex> lock(mutex);
        cv.wait_for(lock, 3 * kTimeout, [&] { return total >= 2 * per_writer; });
    }
    std::vector<long> expected(per_writer);
    for (long i = 0; i < per_writer; ++i) {
        expected[i] = i;
    }
    std::lock_guard<std::mutex> lock(mutex);
    for (const char* writer : {"a", "b"}) {
        SCOPED_TRACE(writer);
        const auto& seqs = got[writer];
        EXPECT_EQ(seqs.size(), expected.size());
        std::string missing;
        for (long i = 0, j = 0; i < per_writer; ++i) {
            if (j < static_cast<long>(seqs.size()) && seqs[j] == i) {
                ++j;
            } else {
                missing += " " + std::to_string(i);
            }
        }
        EXPECT_TRUE(seqs == expected) << "lost, repeated or reordered; missing:" << missing;
    }
    EXPECT_EQ(got.size(), 2u);
    EXPECT_EQ(log.count("krellix:"), 0u) << log.dump();
}

}  // namespace

namespace {

// Repeated lines: a burst of each kind passes, the rest is summed up once the
// window is over; kinds count apart; all lines together have a cap too.
TEST(KrellixLineThrottle, PassesABurstOfEachKindThenSumsUpTheRest)
{
    // The throttle's own clock, stepped by the test: a loaded machine (or a
    // sanitizer) taking its time over the lines cannot end a window early.
    KrellixLineThrottle::Clock::time_point now{};
    const auto clock = [&now] { return now; };
    std::vector<std::string> out;
    const auto window = std::chrono::milliseconds(200);
    KrellixLineThrottle throttle([&](const std::string& line) { out.push_back(line); }, window, clock);
    for (int i = 0; i < 25; ++i) {
        throttle.line("Frame header not found");
        throttle.line("Checksum error: calc=0x" + std::to_string(i), "Checksum error");
    }
    EXPECT_EQ(out.size(), 2u * KrellixLineThrottle::kBurst);
    EXPECT_EQ(out[1], "Checksum error: calc=0x0");
    now += window - std::chrono::milliseconds(1);
    throttle.flush();
    EXPECT_EQ(out.size(), 2u * KrellixLineThrottle::kBurst) << "no summary before the window is over";
    now += std::chrono::milliseconds(1);
    throttle.flush();
    ASSERT_EQ(out.size(), 2u * KrellixLineThrottle::kBurst + 2);
    EXPECT_EQ(out[out.size() - 2], "(15 more lines like \"Checksum error\" in 200 ms, not shown)");
    EXPECT_EQ(out.back(), "(15 more lines like \"Frame header not found\" in 200 ms, not shown)");
    throttle.line("Frame header not found");
    EXPECT_EQ(out.back(), "Frame header not found") << "a new window passes lines again";

    // Lines all of different kinds: the total cap holds.
    std::vector<std::string> varied;
    {
        KrellixLineThrottle total([&](const std::string& line) { varied.push_back(line); }, window, clock);
        for (int i = 0; i < 1000; ++i) {
            total.line("sender " + std::to_string(i));
        }
        EXPECT_EQ(varied.size(), static_cast<size_t>(KrellixLineThrottle::kTotalBurst));
    }
    EXPECT_EQ(varied.back(), "(900 more lines of other kinds in 200 ms, not shown)") << "summed up at the end";
}

TEST(KrellixReporting, AFastDdsLogStormReachesTheSinkAsABurstAndOneSummary)
{
    using eprosima::fastdds::dds::Log;
    LogCapture log;
    {
        Krellix bus(0, kSettleMs, "krellix-test-storm", log.sink());
        for (int i = 0; i < 20000; ++i) {
            Log::QueueLog("Cannot add the submessage", Log::Context{__FILE__, __LINE__, __func__, "KRELLIX_TEST"},
                          Log::Kind::Error);
        }
    }
    const std::string line = "[fastdds Error] KRELLIX_TEST: Cannot add the submessage";
    EXPECT_EQ(log.count(line), static_cast<size_t>(KrellixLineThrottle::kBurst) + 1) << log.dump();
    EXPECT_EQ(log.count("(19990 more lines like \"" + line + "\" in 10 s, not shown)"), 1u) << log.dump();
}

}  // namespace
