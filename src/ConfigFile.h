// The reader of Tavik.json, with what it found. read_config_simple (Tavik.h)
// is it, telling only whether the file was read.
#pragma once

#include <cstdint>
#include <string>

// Files larger than this are no configuration file of this service.
constexpr size_t kConfigMaxOctets = size_t{64} * 1024;

enum class ConfigFileState {
    read,      // the settings are what the file gives (defaults for what it lacks)
    missing,   // could not be opened (absent, no permission): the defaults
    unusable,  // opened, but no configuration file: the defaults, and `reason` says why
};

struct ConfigFile {
    ConfigFileState state = ConfigFileState::missing;
    std::string reason;
};

// Always sets the three outputs, the defaults first. Only a regular file of at
// most kConfigMaxOctets is read: a FIFO, a device or a directory in its
// place would hold the start or fill the memory.
ConfigFile read_config_file(const char* path, std::string& telecontrol_port, std::string& telemetry_port,
                            int32_t& baudrate);
