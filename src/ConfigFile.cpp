// Tavik.json: a line scanner, not a JSON parser. Each line is looked at for
// a quoted key, and the value taken by a fixed textual rule.
#include "ConfigFile.h"
#include "ErrorText.h"
#include "Tavik.h"

#include <cerrno>
#include <climits>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The key with its enclosing double quotes, anywhere in the line.
bool has_quoted_key(const std::string& line, const char* key)
{
    return line.find(std::string("\"") + key + "\"") != std::string::npos;
}

// Text value: between the first two double quotes after the line's first colon.
void take_text_value(const std::string& line, std::string& setting)
{
    const size_t colon = line.find(':');
    if (colon == std::string::npos) {
        return;
    }
    const size_t open = line.find('"', colon + 1);
    if (open == std::string::npos) {
        return;
    }
    const size_t close = line.find('"', open + 1);
    if (close == std::string::npos) {
        return;
    }
    setting = line.substr(open + 1, close - open - 1);
}

// Number value: after the first colon, blanks and colons skipped, the digit
// run in base 10. A run too large for the setting leaves it as it was.
void take_number_value(const std::string& line, int32_t& setting)
{
    size_t pos = line.find(':');
    if (pos == std::string::npos) {
        return;
    }
    ++pos;
    while (pos < line.size() && (line[pos] == ' ' || line[pos] == ':')) {
        ++pos;
    }
    int64_t value = 0;
    size_t digits = 0;
    for (; pos < line.size() && line[pos] >= '0' && line[pos] <= '9'; ++pos, ++digits) {
        value = value * 10 + (line[pos] - '0');
        if (value > INT32_MAX) {
            return;
        }
    }
    if (digits > 0) {
        setting = static_cast<int32_t>(value);
    }
}

// The whole file, if it is one to read. Opened without blocking: a FIFO
// without a writer must not hold the start.
ConfigFile read_whole(const char* path, std::string& text)
{
    const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        return {ConfigFileState::missing, tavik_detail::error_text(errno)};
    }
    ConfigFile result{ConfigFileState::read, ""};
    struct stat st { };
    if (::fstat(fd, &st) != 0) {
        result = {ConfigFileState::unusable, std::string("fstat failed: ") + tavik_detail::error_text(errno)};
    } else if (!S_ISREG(st.st_mode)) {
        result = {ConfigFileState::unusable, "not a regular file"};
    } else if (st.st_size > static_cast<off_t>(kConfigMaxOctets)) {
        result = {ConfigFileState::unusable, "larger than " + std::to_string(kConfigMaxOctets) + " octets"};
    } else {
        // One octet more than allowed tells a file that grew since fstat.
        text.resize(kConfigMaxOctets + 1);
        size_t held = 0;
        while (held < text.size()) {
            const ssize_t n = ::read(fd, &text[held], text.size() - held);
            if (n > 0) {
                held += static_cast<size_t>(n);
            } else if (n == 0) {
                break;
            } else if (errno != EINTR) {
                result = {ConfigFileState::unusable, std::string("read failed: ") + tavik_detail::error_text(errno)};
                break;
            }
        }
        text.resize(held);
        if (result.state == ConfigFileState::read && held > kConfigMaxOctets) {
            result = {ConfigFileState::unusable, "larger than " + std::to_string(kConfigMaxOctets) + " octets"};
        }
    }
    ::close(fd);
    return result;
}

}  // namespace

ConfigFile read_config_file(const char* path, std::string& telecontrol_port, std::string& telemetry_port,
                            int32_t& baudrate)
{
    telecontrol_port = "/dev/pts/10";
    telemetry_port = "/dev/pts/12";
    baudrate = 115200;

    std::string text;
    ConfigFile file = read_whole(path, text);
    if (file.state != ConfigFileState::read) {
        return file;
    }
    // A line ends at a line feed, which is not part of it; a last line
    // without one counts too; a carriage return stays in the line, harmless
    // to both rules.
    for (size_t begin = 0; begin < text.size();) {
        size_t end = text.find('\n', begin);
        if (end == std::string::npos) {
            end = text.size();
        }
        const std::string line = text.substr(begin, end - begin);
        if (has_quoted_key(line, "telecontrol_port")) {
            take_text_value(line, telecontrol_port);
        } else if (has_quoted_key(line, "telemetry_port")) {
            take_text_value(line, telemetry_port);
        } else if (has_quoted_key(line, "baudrate")) {
            take_number_value(line, baudrate);
        }
        begin = end + 1;
    }
    return file;
}

bool read_config_simple(const char* path, std::string& telecontrol_port, std::string& telemetry_port, int32_t& baudrate)
{
    return read_config_file(path, telecontrol_port, telemetry_port, baudrate).state == ConfigFileState::read;
}
