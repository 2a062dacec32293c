// Socket addresses and the ICMP filters, as both engines (the probe engine
// and the path engine) use them; every call goes through the engine's
// probe_sys table.
#pragma once

#include "diag/probe_sys.h"

#include <cstdint>
#include <initializer_list>
#include <netinet/in.h>
#include <sys/socket.h>

namespace diag {

inline const sockaddr_in &as_in(const sockaddr_storage &s) { return reinterpret_cast<const sockaddr_in &>(s); }
inline const sockaddr_in6 &as_in6(const sockaddr_storage &s) { return reinterpret_cast<const sockaddr_in6 &>(s); }

sockaddr_storage ipv4_address(in_addr address);
// The same host: family and address, whatever the ports.
bool same_host(const sockaddr_storage &a, const sockaddr_storage &b);
socklen_t length_of(const sockaddr_storage &s);
// The address with this port (host order); 0 for none.
sockaddr_storage with_port(const sockaddr_storage &destination, std::uint16_t port);

// Raw-socket filters that pass only these ICMP / ICMPv6 types (they spare
// wake-ups only: the matching decides either way).
int filter_icmp4(const probe_sys &sys, int fd, std::uint32_t passed);
int filter_icmp6(const probe_sys &sys, int fd, std::initializer_list<int> passed);

// errno, or fallback when a call failed without setting it.
inline int errno_or(int error, int fallback) { return error ? error : fallback; }

} // namespace diag
