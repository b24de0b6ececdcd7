// A program built against the installed libkrellix only (its header and
// library, no Fast DDS): two participants in one process, one message from
// the one to the other. Prints "consumer: received N octets" and exits 0,
// or exits 1 when nothing arrives within 30 s.
#include <Krellix.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

int main()
{
    std::mutex mutex;
    std::condition_variable arrived;
    bool received = false;
    size_t octets = 0;
    const Krellix::LogSink sink = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };

    Krellix receiver(0, 100, "krellix-consumer-receiver", sink);
    receiver.create_sub(
        "ConsumerTopic",
        [&](std::string, std::string, std::string, std::string, std::string, std::vector<uint8_t>& payload) {
            std::lock_guard<std::mutex> lock(mutex);
            received = true;
            octets = payload.size();
            arrived.notify_all();
        },
        "", {});
    Krellix sender(0, 100, "krellix-consumer-sender", sink);
    sender.create_pub("ConsumerTopic");

    // What is published before the two have discovered each other is lost:
    // publish until it arrives.
    const uint8_t data[] = {0x0A, 0x0B, 0x0C};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::unique_lock<std::mutex> lock(mutex);
    while (!received && std::chrono::steady_clock::now() < deadline) {
        lock.unlock();
        sender.publish("ConsumerTopic", "consumer", "consumer", "probe", data, sizeof data, "", "");
        lock.lock();
        arrived.wait_for(lock, std::chrono::milliseconds(200), [&] { return received; });
    }
    if (!received) {
        std::fprintf(stderr, "consumer: nothing received within 30 s\n");
        return 1;
    }
    std::printf("consumer: received %zu octets\n", octets);
    return 0;
}
