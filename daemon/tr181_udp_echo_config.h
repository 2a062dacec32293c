// "UDPEchoConfig" of "diagnosticsd.tr181": the model's Device.IP.Diagnostics.
// UDPEchoConfig object as one method. With any of its writable parameters
// it sets them, (re)opens the echo server's socket as they need, keeps them
// for the next start and answers the settings; without, it answers the
// settings and the statistics.
//
// It opens a port to the network, so neither the callers' group nor the
// page's role is granted it: only an administrator's (see INSTALL.md).
#pragma once

#include "udp_echo_server.h"
#include "udp_echo_settings.h"

#include <cstddef>
#include <cstdint>

extern "C" {
#include <libubox/blobmsg.h>
#include <libubus.h>
}

enum {
    TR181_UDP_ECHO_ENABLE,
    TR181_UDP_ECHO_INTERFACE,
    TR181_UDP_ECHO_SOURCE_IP_ADDRESS,
    TR181_UDP_ECHO_UDP_PORT,
    TR181_UDP_ECHO_ECHO_PLUS_ENABLED,
    __TR181_UDP_ECHO_MAX,
};

extern const struct blobmsg_policy tr181_udp_echo_config_policy[__TR181_UDP_ECHO_MAX];

namespace diag {

// The call's arguments over the current settings. 0 with *out the settings
// asked for and *any whether the call named any parameter at all; or
// UBUS_STATUS_INVALID_ARGUMENT with *out and *any untouched: a value of the
// wrong type or out of range, an Interface that is no device of this host,
// a SourceIPAddress that is no address.
int tr181_udp_echo_config_take(struct blob_attr *msg, const udp_echo_settings &current, udp_echo_settings *out,
                               bool *any);

// The model's dateTime to the microsecond, UTC ("2027-01-03T07:54:58.123456Z"),
// or its unknown time "0001-01-01T00:00:00Z" when !known. The length, or -1.
int tr181_date_time_format(bool known, int64_t realtime_us, char *out, std::size_t size);

// The answer to a set: Enable, Interface, SourceIPAddress, UDPPort,
// EchoPlusEnabled. 0, or UBUS_STATUS_NO_MEMORY.
int tr181_udp_echo_settings_build(struct blob_buf *buf, const udp_echo_settings &settings);

// The answer to a read: the settings, EchoPlusSupported, the statistics,
// and X_DIAGNOSTICSD_Listening (whether the socket is open: an enabled
// server whose port or device is not to be had says false).
int tr181_udp_echo_status_build(struct blob_buf *buf, const udp_echo_settings &settings,
                                const udp_echo_statistics &statistics, bool listening);

// A failed set's errno (udp_echo_server::set) as the call's status: a value
// this host cannot use (a port below 1024 without CAP_NET_BIND_SERVICE, a
// port another socket holds, a device gone meanwhile) is the caller's to
// change, 2; anything else (no descriptors, no memory, the settings file
// not written) is 13.
int tr181_udp_echo_set_status(int negated_errno);

} // namespace diag
