// A process new to the bus for the first-message test: krellix-test-newcomer
// TAG TOPIC... publishes one message of type "newcomer", extra1 = TAG, to
// Console_Node on each TOPIC, at once after its participant exists, and
// leaves. Exits 0 when every message was written.
#include "Krellix.h"

#include <cstdio>
#include <string>

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: krellix-test-newcomer TAG TOPIC...\n");
        return 2;
    }
    const std::string tag = argv[1];
    int failed = 0;
    {
        Krellix bus(0, 3000, "krellix-test-newcomer-" + tag,
                    [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); });
        for (int i = 2; i < argc; ++i) {
            bus.create_pub(argv[i]);
        }
        for (int i = 2; i < argc; ++i) {
            failed += bus.try_publish(argv[i], "Newcomer_Node", "Console_Node", "newcomer", nullptr, 0, tag, "") ==
                    Krellix::Published::written
                ? 0
                : 1;
        }
    }
    return failed == 0 ? 0 : 1;
}
