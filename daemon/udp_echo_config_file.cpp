/*
 * Turns the echo server's settings into text and back, and moves that text to and from disk.
 * Writing hands write_settings to status_file_write as a callback; reading takes the file into a
 * fixed buffer and parses it line by line into a local copy, which replaces the caller's settings
 * once the last line has passed. Text and terminator must fit in kConfigMaxSize in both
 * directions.
 */
#include "udp_echo_config_file.h"

#include "status_file.h"

#include "diagnostics.h"
#include "diag/unique.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <safe_str_lib.h>
#include <unistd.h>

// The build names it; this is its default there.
#ifndef DIAG_UDP_ECHO_CONFIG_PATH
#define DIAG_UDP_ECHO_CONFIG_PATH "/var/lib/diagnosticsd/udpecho.conf"
#endif

namespace diag {

const char *const kUdpEchoConfigPath = DIAG_UDP_ECHO_CONFIG_PATH;

namespace {

// Only the pointer is kept, so the string given to udp_echo_config_path_set must outlive its use
// here.
const char *configured_path = nullptr;

// Far more than five short lines need: a larger file is not ours.
constexpr std::size_t kConfigMaxSize = 4096;

// The parser skips this line for its '#'. Without it the line would go to take_line, which refuses
// the whole text for a line with no '='.
constexpr const char *kHeading = "# diagnosticsd: the UDP echo server (UDPEchoConfig). Written by the daemon.\n";

const char *flag_text(bool value) { return value ? "true" : "false"; }

// Only the exact words count: "True", "1" or "true" followed by a space is refused, and *out keeps
// its value.
bool flag_of(const char *text, bool *out)
{
    if (std::strcmp(text, "true") == 0) {
        *out = true;
        return true;
    }
    if (std::strcmp(text, "false") == 0) {
        *out = false;
        return true;
    }
    return false;
}

bool port_of(const char *text, uint32_t *out)
{
    // strtoul would also take leading blanks and a sign, and turn "-1" into a huge number; asking
    // for a digit first rules these out, and the empty text too.
    if (text[0] < '0' || text[0] > '9')
        return false;
    char *end = nullptr;
    errno = 0;
    unsigned long value = std::strtoul(text, &end, 10);
    // errno catches a number too large for unsigned long, and the end pointer catches trailing
    // text: "80x" stops at the 'x' and is refused.
    if (errno != 0 || *end != '\0' || value < 1 || value > kUdpEchoMaxPort)
        return false;
    *out = static_cast<uint32_t>(value);
    return true;
}

template <std::size_t Size> bool text_into(const char *value, char (&field)[Size])
{
    // The length must stay below Size to leave room for the terminator: a 16-byte field takes 15
    // characters, and a value of 16 is refused, not cut.
    return ::strnlen(value, Size) < Size && strcpy_s(field, Size, value) == 0;
}

// One "Name=value" line into *s; false for a bad value or a line without '='.
bool take_line(char *line, udp_echo_settings *s)
{
    // The split is at the first '=', so any later one belongs to the value. The line is changed in
    // place.
    char *equals = std::strchr(line, '=');
    if (!equals)
        return false;
    *equals = '\0';
    const char *name = line;
    const char *value = equals + 1;
    udp_echo_source source;
    if (std::strcmp(name, "Enable") == 0)
        return flag_of(value, &s->enable);
    if (std::strcmp(name, "EchoPlusEnabled") == 0)
        return flag_of(value, &s->echo_plus_enabled);
    if (std::strcmp(name, "UDPPort") == 0)
        return port_of(value, &s->udp_port);
    if (std::strcmp(name, "Interface") == 0)
        return udp_echo_interface_acceptable(value, false) && text_into(value, s->interface);
    // The parsed address serves only as a check and is dropped; the settings keep the text.
    if (std::strcmp(name, "SourceIPAddress") == 0)
        return udp_echo_source_parse(value, &source) && text_into(value, s->source_ip);
    // Names match by exact case, so "enable=true" lands here as an unknown name and Enable keeps
    // its earlier value.
    return true;
}

// The context must point to a udp_echo_settings, as udp_echo_config_write passes it; the cast
// cannot check that.
void write_settings(std::FILE *out, const void *context)
{
    char text[kConfigMaxSize];
    if (udp_echo_config_format(*static_cast<const udp_echo_settings *>(context), text, sizeof text) > 0)
        std::fputs(text, out);
    else
        std::fputs("#", out); // never happens: five short lines always fit; parses as the defaults
}

// The whole file, or a negated errno value (-EINVAL when too long).
int slurp(const char *path, char *out, std::size_t size)
{
    // With O_NOFOLLOW a symbolic link as the last part of the path makes open fail, so it is
    // reported as an error and not followed.
    unique_fd fd(::open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd)
        return -errno;
    std::size_t used = 0;
    // A read may return less than asked, so it repeats until end of file or a full buffer. With
    // 4096 bytes of room, the longest file accepted is 4095.
    while (used < size) {
        ssize_t n = ::read(fd.get(), out + used, size - used);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -errno;
        if (n == 0)
            break;
        used += static_cast<std::size_t>(n);
    }
    // No room left for the terminator: longer than any file of ours.
    if (used == size)
        return -EINVAL;
    out[used] = '\0';
    return 0;
}

} // namespace

const char *udp_echo_config_path() { return configured_path ? configured_path : kUdpEchoConfigPath; }

void udp_echo_config_path_set(const char *path) { configured_path = path; }

int udp_echo_config_format(const udp_echo_settings &s, char *out, std::size_t size)
{
    int length = std::snprintf(out, size,
                               "%sEnable=%s\nInterface=%s\nSourceIPAddress=%s\nUDPPort=%u\nEchoPlusEnabled=%s\n",
                               kHeading, flag_text(s.enable), s.interface, s.source_ip,
                               static_cast<unsigned>(s.udp_port), flag_text(s.echo_plus_enabled));
    // snprintf returns the length the whole text needs, without the terminator: a result equal to
    // size already means the last character was cut. The partial text is then emptied so that it
    // cannot pass for a complete one.
    if (length < 0 || static_cast<std::size_t>(length) >= size) {
        if (size > 0)
            out[0] = '\0';
        return -1;
    }
    return length;
}

bool udp_echo_config_parse(const char *text, udp_echo_settings *out)
{
    char copy[kConfigMaxSize];
    // The parser writes terminators into the lines, so it works on a copy of the caller's text.
    if (::strnlen(text, sizeof copy) >= sizeof copy || strcpy_s(copy, sizeof copy, text) != 0)
        return false;
    udp_echo_settings parsed = udp_echo_default_settings();
    char *line = copy;
    // A blank line still starts with '\n' here, so it does not end the loop; it becomes empty
    // after the split and is skipped. A last line without '\n' leaves next null and ends it. If a
    // name comes twice, the later line wins.
    while (line && *line) {
        char *next = std::strchr(line, '\n');
        if (next)
            *next++ = '\0';
        if (line[0] != '#' && line[0] != '\0' && !take_line(line, &parsed))
            return false;
        line = next;
    }
    *out = parsed;
    return true;
}

int udp_echo_config_write(const char *path, const udp_echo_settings &settings)
{
    return status_file_write(path, ::getpid(), write_settings, &settings);
}

int udp_echo_config_read(const char *path, udp_echo_settings *out)
{
    *out = udp_echo_default_settings();
    char text[kConfigMaxSize];
    int rc = slurp(path, text, sizeof text);
    // Returned ahead of the logging, so a missing file is silent.
    if (rc == -ENOENT)
        return rc;
    if (rc != 0) {
        diag_log(LOG_ERR, "libdiagnostics{%s, %d}:UDP echo settings %s not read: %s; the server stays off\n",
                 path, rc == -EINVAL ? "longer than a settings file" : std::strerror(-rc));
        return rc;
    }
    // A failed parse leaves *out alone, so the defaults set at the top still stand when this
    // returns -EINVAL.
    if (!udp_echo_config_parse(text, out)) {
        diag_log(LOG_ERR, "libdiagnostics{%s, %d}:UDP echo settings %s refused: a value fails its check; "
                          "the server stays off\n", path);
        return -EINVAL;
    }
    return 0;
}

} // namespace diag
