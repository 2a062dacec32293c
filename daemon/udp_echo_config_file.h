// The echo server's settings kept across restarts: one small file of
// "Name=value" lines, the model's names, that the daemon writes whole
// (a temporary file renamed over it, mode 0640) whenever a call changes the
// settings, and reads once at start.
//
// Where it lives is the build's choice (CMake DIAG_UDP_ECHO_CONFIG): a
// directory of the daemon's own account that survives a reboot, on OpenWrt
// /etc/diagnosticsd (its /etc is the writable overlay, and sysupgrade keeps
// it; /var is RAM there), elsewhere /var/lib/diagnosticsd (systemd's
// StateDirectory=). The daemon does not create the directory; the service
// scripts do.
#pragma once

#include "udp_echo_settings.h"

#include <cstddef>

namespace diag {

// The build's path (DIAG_UDP_ECHO_CONFIG).
extern const char *const kUdpEchoConfigPath;

// The path the daemon reads and writes: kUdpEchoConfigPath unless a test
// has set another (nullptr restores it).
const char *udp_echo_config_path();
void udp_echo_config_path_set(const char *path);

// The file's text for the settings: the length, or -1 when it does not fit.
int udp_echo_config_format(const udp_echo_settings &settings, char *out, std::size_t size);

// Reads the text into *out, starting from the defaults: a name left out
// keeps its default, an unknown name is skipped (a later release's file),
// and a value that fails its check refuses the whole text (false, *out
// untouched), since a half-read file could open a port nobody asked for.
bool udp_echo_config_parse(const char *text, udp_echo_settings *out);

// 0, or a negated errno value with the file as it was (nothing of ours left
// behind). The directory must be the process's own and not writable by others.
int udp_echo_config_write(const char *path, const udp_echo_settings &settings);

// 0 with *out filled; -ENOENT for no file (out: the defaults); another
// negated errno value, or -EINVAL for a file that does not parse or is
// too long (out: the defaults, and the reason is logged).
int udp_echo_config_read(const char *path, udp_echo_settings *out);

} // namespace diag
