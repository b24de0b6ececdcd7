// scomm-sim's two serial lines: pseudo-terminal pairs (the default) or real
// serial devices, the symbolic links that stand for a re-plugged unit, and
// the Tavik.json that tells the service where they are.
#pragma once

#include <string>

namespace scomm_sim {

struct Line {
    int fd = -1;         // pty master or device
    int slave = -1;      // pty slave, held open for the whole run
    std::string device;  // slave path or device path
    std::string link;
    bool link_made = false;

    // What the service is to open.
    const std::string& name() const { return link.empty() ? device : link; }
};

// A pseudo-terminal pair, its slave side raw at `baud`; the master is read
// and written non-blocking. False (said on standard error) when none is left.
bool open_pty(Line& line, int baud);
// A serial device, raw 8N1 at `baud`, no flow control, non-blocking.
bool open_device(Line& line, const std::string& path, int baud);
// Points line.link at line.device, replacing what was there in one rename.
bool make_link(Line& line);
// Writes the Tavik.json the service reads (written beside and renamed over).
bool write_config(const std::string& path, const Line& telecontrol, const Line& telemetry, int baud);

// The two lines of a run. The service writes requests on the telemetry line
// and reads replies on the telecontrol line, so the simulator reads the
// telemetry line and writes the telecontrol line. One device may serve both.
struct Lines {
    Line telemetry;    // the simulator reads requests here
    Line telecontrol;  // and writes replies here
    Lines() = default;
    Lines(const Lines&) = delete;
    Lines& operator=(const Lines&) = delete;
    // Removes the links that still point at this run's lines, closes all.
    ~Lines();
};

}  // namespace scomm_sim
