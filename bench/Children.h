// The benchmark's child processes (support/rig's spawner): started, stopped,
// and all of them ended on SIGINT or SIGTERM; the service on its lines.
#pragma once

#include "Process.h"

#include <string>
#include <vector>

namespace bench {

// Output to DIR/NAME.out and DIR/NAME.err; kept until stop() or the end.
tavik_tools::Process& spawn(const std::vector<std::string>& argv, const std::string& dir, const std::string& name);
// Output captured in memory (for wait_output).
tavik_tools::Process& spawn_captured(const std::vector<std::string>& argv, const std::string& dir);
// SIGTERM, SIGKILL after 5 s; the exit status (-1 if killed).
int stop(tavik_tools::Process& child);
void stop_all();
// SIGINT and SIGTERM end every child, then the benchmark.
void end_children_on_signal();

std::string self_exe();
// Waits until a line of `file` holds `text` (the line into *line).
bool wait_for_text(const std::string& file, const std::string& text, int ms, std::string* line = nullptr);
// VALUE of "KEY=VALUE" in a line.

void write_config(const std::string& dir, const std::string& telecontrol, const std::string& telemetry, long baud);
// tavik-service in `dir` (its Tavik.json there), once it has opened its lines.
tavik_tools::Process* start_service(const std::string& service, const std::string& dir);

}  // namespace bench
