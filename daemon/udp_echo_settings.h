// The settings of the UDP echo server (TR-181 Device.IP.Diagnostics.
// UDPEchoConfig) and the checks its values pass, shared by the bus method
// that sets them and the file that keeps them across restarts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace diag {

// The model gives UDPPort no default. RFC 862's port 7 needs
// CAP_NET_BIND_SERVICE, which the packaged daemon does not have (it keeps
// CAP_NET_RAW only), so enabling the server without a port would fail. This
// one lies in the range IANA never assigns (49152-65535) and above Linux's
// ephemeral ports (32768-60999 by default), so no service and no outgoing
// socket of the router holds it.
constexpr uint32_t kUdpEchoDefaultPort = 61007;
constexpr uint32_t kUdpEchoMaxPort = 65535;
// Ports below this need CAP_NET_BIND_SERVICE (or root).
constexpr uint32_t kUdpEchoFirstUnprivilegedPort = 1024;
// TR-106's IPAddress: at most 45 characters.
constexpr std::size_t kUdpEchoAddressMaxLength = 45;

struct udp_echo_settings {
    bool enable;
    char interface[IFNAMSIZ];                       // "" = every interface
    char source_ip[kUdpEchoAddressMaxLength + 1];  // "" = any source
    uint32_t udp_port;
    bool echo_plus_enabled;
};

// Off, every interface, any source, kUdpEchoDefaultPort, plain echo.
udp_echo_settings udp_echo_default_settings();

// Whether two sets need a different socket: port or interface differ.
bool udp_echo_same_socket(const udp_echo_settings &a, const udp_echo_settings &b);

// Interface: "" or a device name by the kernel's rule; with must_exist also a
// device this host has now (the bus method's rule: the model rejects
// anything else as an invalid value). The file's value need not exist yet:
// a device may appear after the daemon has started.
bool udp_echo_interface_acceptable(const char *name, bool must_exist);

// The only source the server answers, parsed once; family AF_UNSPEC = any.
struct udp_echo_source {
    int family;
    uint8_t address[16]; // 4 bytes for AF_INET
};

// "" (any), or an IPv4 or IPv6 address in text, without a zone and at most
// kUdpEchoAddressMaxLength characters. An IPv4-mapped IPv6 address stands
// for its IPv4 address, as a dual-stack socket reports IPv4 senders so.
// False, *out untouched, for anything else.
bool udp_echo_source_parse(const char *text, udp_echo_source *out);

// Whether a datagram from `from` may be answered under the filter.
bool udp_echo_source_allows(const udp_echo_source &filter, const sockaddr_storage &from);

} // namespace diag
