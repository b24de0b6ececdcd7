// Every test process gets a bus of its own: the same DDS domain on an RTPS
// port base that no other test process on this machine holds. Participants
// on other port bases neither discover nor hear each other (the discovery
// multicast port and every unicast port derive from the port base), so tests
// may run side by side, and a second test run on the machine, or another DDS
// application on the default ports, never answers a test's request.
#pragma once

#include <string>
#include <vector>

namespace tavik_test {

// Claims a free port base for the life of this process and returns it: one
// of 90 slots of 250 ports from 10000 on, held by an advisory lock on a
// file and a name in the network namespace's abstract sockets (a root with
// a /tmp of its own on the same network claims by the name too), released
// by the kernel when the process ends; a slot whose first discovery ports
// are bound is in use by a bus that claimed it otherwise and is passed
// over. Same value on every call.
int rtps_port_base();

// Writes `target`: the Fast DDS profile `source` (empty: none) with this
// process's port base put into its participant profiles.
void write_isolated_profile(const std::string& source, const std::string& target);

// For the whole process and every child it starts: FASTDDS_DEFAULT_PROFILES_FILE
// and FASTRTPS_DEFAULT_PROFILES_FILE (Fast DDS 3 reads the first, 2.x the
// second) name an isolated copy of the profile either named before (or a
// profile with only the port base). Call before the first participant is
// created.
void isolate_process_bus();

// The environment entries that make a child's participants take the profile
// `path` (both variables, as above), after the entries `more`.
std::vector<std::string> profiles_file_environment(const std::string& path, std::vector<std::string> more = {});

}  // namespace tavik_test
