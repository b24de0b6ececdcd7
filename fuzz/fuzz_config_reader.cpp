// Fuzz target: the configuration reader of the entry unit, on any Tavik.json
// content. The content goes to a memory file opened by its /proc path, so
// the reader sees an ordinary file and nothing touches the disk.
#include "Tavik.h"

#include "FuzzCheck.h"

#include <string>

#include <sys/mman.h>
#include <unistd.h>

namespace {

int config_fd = -1;
std::string config_path;

// The reader's own defaults, as it gives them for a file it cannot open.
std::string default_telecontrol;
std::string default_telemetry;
int32_t default_baudrate = 0;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/)
{
    config_fd = memfd_create("Tavik.json", 0);
    FUZZ_REQUIRE(config_fd >= 0);
    config_path = "/proc/self/fd/" + std::to_string(config_fd);
    const std::string unopenable = config_path + "/Tavik.json";
    FUZZ_REQUIRE(!read_config_simple(unopenable.c_str(), default_telecontrol, default_telemetry, default_baudrate));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FUZZ_REQUIRE(ftruncate(config_fd, 0) == 0);
    FUZZ_REQUIRE(pwrite(config_fd, data, size, 0) == static_cast<ssize_t>(size));
    const std::string text(reinterpret_cast<const char*>(data), size);

    // Values no reading can give, so that an output left unset shows.
    std::string telecontrol = "\n";
    std::string telemetry = "\n";
    int32_t baudrate = -1;
    FUZZ_REQUIRE(read_config_simple(config_path.c_str(), telecontrol, telemetry, baudrate));

    // Every setting is its default or was taken from the file, and a path is
    // never more than part of one line.
    FUZZ_REQUIRE(telecontrol.find('\n') == std::string::npos);
    FUZZ_REQUIRE(telemetry.find('\n') == std::string::npos);
    FUZZ_REQUIRE(telecontrol == default_telecontrol || text.find(telecontrol) != std::string::npos);
    FUZZ_REQUIRE(telemetry == default_telemetry || text.find(telemetry) != std::string::npos);
    FUZZ_REQUIRE(baudrate >= 0);
    FUZZ_REQUIRE(baudrate == default_baudrate || text.find(std::to_string(baudrate)) != std::string::npos);
    return 0;
}
