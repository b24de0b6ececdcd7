#include "Lines.h"

#include "Log.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

namespace scomm_sim {

namespace {

// The unit's own speed table, kept apart from the service's (src/SerialLines.cpp)
// on purpose: the simulator is the other end of the line, the independent
// check of what the service sets up.
speed_t speed_of(int baud)
{
    switch (baud) {
    case 9600:
        return B9600;
    case 19200:
        return B19200;
    case 38400:
        return B38400;
    case 57600:
        return B57600;
    default:
        return B115200;
    }
}

// Removes the link only while it still points at this run's line.
void remove_link(const Line& line)
{
    if (!line.link_made) {
        return;
    }
    char target[512] = {};
    const ssize_t n = ::readlink(line.link.c_str(), target, sizeof target - 1);
    if (n > 0 && line.device == std::string(target, static_cast<size_t>(n))) {
        ::unlink(line.link.c_str());
    }
}

// The service's reader takes the text between the first two double quotes
// after the colon, with no unescaping: such names cannot be written.
bool config_safe(const std::string& s)
{
    return std::none_of(s.begin(), s.end(),
                        [](char c) { return c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20; });
}

}  // namespace

bool open_pty(Line& line, int baud)
{
    char name[128] = {};
    if (::openpty(&line.fd, &line.slave, name, nullptr, nullptr) != 0) {
        fail("openpty: %s", std::strerror(errno));
        return false;
    }
    line.device = name;
    // Raw from the start, so that nothing is echoed back or translated before
    // the service opens the line and sets it up itself.
    termios tio{};
    ::tcgetattr(line.slave, &tio);
    ::cfmakeraw(&tio);
    ::cfsetspeed(&tio, speed_of(baud));
    ::tcsetattr(line.slave, TCSANOW, &tio);
    ::fcntl(line.fd, F_SETFL, ::fcntl(line.fd, F_GETFL) | O_NONBLOCK);
    ::fcntl(line.fd, F_SETFD, FD_CLOEXEC);
    ::fcntl(line.slave, F_SETFD, FD_CLOEXEC);
    return true;
}

bool open_device(Line& line, const std::string& path, int baud)
{
    line.device = path;
    line.fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (line.fd < 0) {
        fail("%s: %s", path.c_str(), std::strerror(errno));
        return false;
    }
    termios tio{};
    if (::tcgetattr(line.fd, &tio) != 0) {
        fail("%s: not a serial line (%s)", path.c_str(), std::strerror(errno));
        return false;
    }
    ::cfmakeraw(&tio);  // 8 data bits, no parity, no translation, no echo
    tio.c_cflag &= ~(CSTOPB | CRTSCTS);
    tio.c_cflag |= CLOCAL | CREAD;
    tio.c_iflag &= ~(IXON | IXOFF | IXANY);
    // Reads are non-blocking and driven by poll(): no minimum count and no
    // inter-octet timer (VMIN 0, VTIME 0).
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    ::cfsetspeed(&tio, speed_of(baud));
    if (::tcsetattr(line.fd, TCSANOW, &tio) != 0) {
        fail("%s: tcsetattr: %s", path.c_str(), std::strerror(errno));
        return false;
    }
    ::tcflush(line.fd, TCIOFLUSH);
    return true;
}

bool make_link(Line& line)
{
    const std::string tmp = line.link + ".tmp." + std::to_string(::getpid());
    ::unlink(tmp.c_str());
    if (::symlink(line.device.c_str(), tmp.c_str()) != 0 || ::rename(tmp.c_str(), line.link.c_str()) != 0) {
        fail("link %s -> %s: %s", line.link.c_str(), line.device.c_str(), std::strerror(errno));
        ::unlink(tmp.c_str());
        return false;
    }
    line.link_made = true;
    return true;
}

bool write_config(const std::string& path, const Line& tc, const Line& tm, int baud)
{
    if (!config_safe(tc.name()) || !config_safe(tm.name())) {
        fail("line names with '\"', '\\' or control characters cannot go into %s", path.c_str());
        return false;
    }
    // Written beside and renamed over, so the service never reads half a file.
    const std::string tmp = path + ".tmp." + std::to_string(::getpid());
    FILE* f = std::fopen(tmp.c_str(), "w");
    if (f == nullptr) {
        fail("%s: %s", tmp.c_str(), std::strerror(errno));
        return false;
    }
    std::fprintf(f, "{\n  \"telecontrol_port\": \"%s\",\n  \"telemetry_port\": \"%s\",\n  \"baudrate\": %d\n}\n",
                 tc.name().c_str(), tm.name().c_str(), baud);
    const bool written = std::fclose(f) == 0;
    if (!written || std::rename(tmp.c_str(), path.c_str()) != 0) {
        fail("%s: %s", path.c_str(), std::strerror(errno));
        ::unlink(tmp.c_str());
        return false;
    }
    return true;
}

Lines::~Lines()
{
    remove_link(telemetry);
    remove_link(telecontrol);
    for (const Line* l : {&telemetry, &telecontrol}) {
        if (l->slave >= 0) {
            ::close(l->slave);
        }
    }
    if (telemetry.fd >= 0) {
        ::close(telemetry.fd);
    }
    if (telecontrol.fd >= 0 && telecontrol.fd != telemetry.fd) {
        ::close(telecontrol.fd);
    }
}

}  // namespace scomm_sim
