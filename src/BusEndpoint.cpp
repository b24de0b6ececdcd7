// The bus endpoint: one participant of libkrellix with a writer and a
// filtered subscription on each of "Command" and "Telemetry", and the two
// publications, the sink of the reply dispatch.
#include "Tavik.h"

#include "ReplyDispatch.h"

#include "Krellix.h"

#include <cstdio>

void TavikWriteLog(const std::string& text)
{
    std::fprintf(stdout, "%s\n", text.c_str());
    std::fflush(stdout);
}

void Tavik_init(uint8_t domain, std::string participant_name)
{
    if (Tavik_part != nullptr) {
        return;
    }
    const std::string filter = "dest = '" + servername + "'";
    const std::vector<std::string> no_parameters;
    Tavik_part = new Krellix(domain, 3000, std::move(participant_name), TavikWriteLog);
    // Both writers exist before the first subscription, so a handler that
    // publishes always finds its writer. Replies go to whoever listens as the
    // peer, ground consoles as well: one that stops taking must not hold up
    // the others, so the writers keep the latest messages instead of waiting
    // for the slowest reader.
    Tavik_part->create_pub(topic_name_cmd, Krellix::Flow::latest, fastdds_dest);
    Tavik_part->create_pub(topic_name_tlm, Krellix::Flow::latest, fastdds_dest);
    Tavik_part->create_sub(topic_name_cmd, command_callback, filter, no_parameters);
    Tavik_part->create_sub(topic_name_tlm, telemetry_callback, filter, no_parameters);
}

namespace {

void publish(const std::string& topic, const char* message_type, const uint8_t* data, std::string dest, uint16_t length)
{
    if (Tavik_part == nullptr) {
        return;
    }
    Tavik_part->publish(topic, servername, std::move(dest), message_type, data, static_cast<uint64_t>(length), "", "");
}

}  // namespace

void Tavik_command_Pub(const uint8_t* data, std::string dest, uint16_t length)
{
    publish(topic_name_cmd, "command", data, std::move(dest), length);
}

void Tavik_telemetry_Pub(const uint8_t* data, std::string dest, uint16_t length)
{
    publish(topic_name_tlm, "telemetry", data, std::move(dest), length);
}

bool Tavik_ready(std::string* failure)
{
    const std::string first = Tavik_part == nullptr ? "no bus endpoint" : Tavik_part->failure();
    if (failure != nullptr) {
        *failure = first;
    }
    return first.empty();
}

namespace tavik_detail {

namespace {

// What the unit sends, to the peer.
class BusReplies final : public ReplySink {
public:
    void unit_telemetry(const uint8_t* snapshot, uint16_t length) override
    {
        Tavik_telemetry_Pub(snapshot, fastdds_dest, length);
    }
    void uplinked_command(const uint8_t* telecommand, uint16_t length) override
    {
        Tavik_command_Pub(telecommand, fastdds_dest, length);
    }
};

}  // namespace

ReplySink& bus_replies()
{
    static BusReplies replies;  // no state: the endpoint is Tavik_part
    return replies;
}

}  // namespace tavik_detail
