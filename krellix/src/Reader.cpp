// Readers: a subscription's reader, in the partition of the destination its
// filter takes, and its own delivery thread that calls the handler.
#include "KrellixImpl.h"

#include "StageStamps.h"

#include <fastdds/dds/subscriber/SampleInfo.hpp>
#include <fastdds/dds/subscriber/Subscriber.hpp>
#include <fastdds/dds/subscriber/qos/DataReaderQos.hpp>
#include <fastdds/dds/topic/ContentFilteredTopic.hpp>

#include <sys/prctl.h>

using krellix_detail::apply_command_bus_qos;
using krellix_detail::kDestFilterClass;
using krellix_detail::kLeastTimerSlackNs;
using krellix_detail::parse_dest_equality;
using krellix_detail::partition_of;

// Fast DDS's receive thread only signals: handlers may block for a long time.
void Krellix::Impl::Subscription::on_data_available(fdds::DataReader*)
{
    KRELLIX_STAGE_OF(reader_took, krellix_stage::first_untaken_id<fdds::SampleInfo>(reader, kOk));
    {
        std::lock_guard<std::mutex> lock(mutex);
        pending = true;
    }
    wake.notify_one();
}

void Krellix::Impl::Subscription::on_requested_incompatible_qos(fdds::DataReader*,
                                                                const fdds::RequestedIncompatibleQosStatus& s)
{
    owner->match_log.incompatible(true, topic, s);
}

void Krellix::Impl::Subscription::run()
{
    // A handler's publish checks acknowledgment with a zero wait (see LeastTimerSlack).
    ::prctl(PR_SET_TIMERSLACK, kLeastTimerSlackNs, 0, 0, 0);
    krellix::BusMessage msg;
    fdds::SampleInfo info;
    while (true) {
        {
            std::unique_lock<std::mutex> lock(mutex);
            wake.wait(lock, [&] { return pending || stop; });
            if (stop) {
                return;
            }
            pending = false;
        }
        // One sample at a time: what is not taken yet stays in the bounded reader
        // history, so a slow handler back-pressures the writer.
        while (!stop && ok(reader->take_next_sample(&msg, &info))) {
            if (!info.valid_data) {
                continue;
            }
            KRELLIX_STAGE_REQUEST(handler_runs, krellix_stage::sample_id(info));
            try {
                // The strings are moved out: the next take fills them again.
                handler(std::move(msg.source()), std::move(msg.dest()), std::move(msg.message_type()),
                        std::move(msg.extra1()), std::move(msg.extra2()), msg.payload());
            } catch (const std::exception& e) {
                owner->log("krellix: handler on topic " + topic + " threw: " + e.what());
            } catch (...) {
                owner->log("krellix: handler on topic " + topic + " threw a non-standard exception");
            }
        }
    }
}

// Krellix.h takes strings by value, the installed library's ABI.
// NOLINTBEGIN(performance-unnecessary-value-param)
void Krellix::create_sub(std::string topic, MessageHandler handler, std::string filter_expression,
                         std::vector<std::string> filter_parameters)
// NOLINTEND(performance-unnecessary-value-param)
{
    Impl& d = *impl_;
    if (d.participant == nullptr) {
        d.log("krellix: create_sub for topic " + topic + " ignored: no participant");
        return;
    }
    if (!handler) {
        d.log("krellix: create_sub for topic " + topic + " ignored: empty handler");
        return;
    }
    // Only the SQL filter needs the TypeObject; our own filter reads the octets.
    std::string dest;
    const bool one_dest = parse_dest_equality(filter_expression, filter_parameters, dest);
    if (!filter_expression.empty() && !one_dest) {
        // The SQL content filter works on the TypeObject, which must be in the
        // process-wide registry first.
        krellix_detail::register_type_object();
    }
    std::string error;
    {
        std::lock_guard<std::mutex> lock(d.mutex);
        if (d.stopping) {
            return;
        }
        fdds::Topic* t = d.topic_locked(topic, error);
        fdds::TopicDescription* description = t;
        if (t != nullptr && !filter_expression.empty()) {
            const std::string name = topic + "_filtered_" + std::to_string(++d.filter_counter);
            fdds::ContentFilteredTopic* cft = one_dest
                ? d.participant->create_contentfilteredtopic(name, t, filter_expression, filter_parameters,
                                                             kDestFilterClass)
                : d.participant->create_contentfilteredtopic(name, t, filter_expression, filter_parameters);
            if (cft == nullptr) {
                error = "krellix: create_contentfilteredtopic failed for topic " + topic + " with filter \"" +
                    filter_expression + "\"";
            }
            description = cft;
        }
        fdds::Subscriber* subscriber = nullptr;
        if (description != nullptr) {
            // The partition of the one destination it takes; otherwise all of
            // them: "*" for every named one, "" for writers outside any.
            fdds::SubscriberQos subscriber_qos = d.participant->get_default_subscriber_qos();
            if (one_dest) {
                subscriber_qos.partition().push_back(partition_of(dest).c_str());
                d.match_log.local_reader(topic, partition_of(dest));
            } else {
                subscriber_qos.partition().push_back("*");
                subscriber_qos.partition().push_back("");
                d.match_log.local_reader(topic, "");
            }
            subscriber = d.participant->create_subscriber(subscriber_qos);
            if (subscriber == nullptr) {
                error = "krellix: create_subscriber failed for topic " + topic;
            }
        }
        if (subscriber != nullptr) {
            fdds::DataReaderQos qos = subscriber->get_default_datareader_qos();
            apply_command_bus_qos(qos);
            krellix_detail::set_reader_representations(qos);
            qos.data_sharing().off();
            // Answer a heartbeat at once: a full keep-all writer asks with
            // one and takes no message until the answer. Fast DDS's default
            // delay (5 ms in 2.9 and 3.1) stalled every kHistoryDepth-th
            // message by that much, which became every round trip's p99.
            krellix_detail::set_heartbeat_response_delay(qos, Duration(0, 0));

            auto s = std::make_unique<Impl::Subscription>();
            s->owner = &d;
            s->topic = topic;
            s->handler = std::move(handler);
            s->reader = subscriber->create_datareader(description, qos, s.get(),
                                                      fdds::StatusMask::data_available()
                                                          << fdds::StatusMask::requested_incompatible_qos());
            if (s->reader == nullptr) {
                d.participant->delete_subscriber(subscriber);
                error = "krellix: create_datareader failed for topic " + topic;
            } else {
                s->thread = std::thread([sub = s.get()] { sub->run(); });
                d.subscriptions.push_back(std::move(s));
            }
        }
    }
    if (!error.empty()) {
        d.fail(error);
    }
}
