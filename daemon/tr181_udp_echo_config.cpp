/*
 * Serves the bus method that reads or changes the UDP echo server's configuration. The handler at
 * the end lays the call's arguments over the server's current settings and checks them before the
 * server sees them. A call that named no parameter is answered with settings and statistics; one
 * that did goes through the server's set() first and is answered with the settings alone. Both
 * answers are built in a buffer local to the call from the one daemon-wide server object, so after
 * a change they show what the server holds, not what was asked.
 */
#include "tr181_udp_echo_config.h"
#include "tr181_readers.h"
#include "tr181_object.h"

#include "table_writer.h"
#include "udp_echo_config_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <safe_str_lib.h>

// Slots are looked up by the TR181_UDP_ECHO_ constants, so the entries must stay in that enum's
// order; a new parameter needs a place in both.
const struct blobmsg_policy tr181_udp_echo_config_policy[__TR181_UDP_ECHO_MAX] = {
    {"Enable", BLOBMSG_TYPE_BOOL},
    {"Interface", BLOBMSG_TYPE_STRING},
    {"SourceIPAddress", BLOBMSG_TYPE_STRING},
    {"UDPPort", BLOBMSG_TYPE_INT32},
    {"EchoPlusEnabled", BLOBMSG_TYPE_BOOL},
};

namespace diag {

namespace {

// The bus's boolean (the CLI's true and false); a number is none.
bool flag_in(blob_attr *slot, bool *out)
{
    // An argument that was not given is no error: *out keeps the current setting the caller put
    // there.
    if (!slot)
        return true;
    if (blobmsg_type(slot) != BLOBMSG_TYPE_BOOL)
        return false;
    *out = blobmsg_get_bool(slot);
    return true;
}

bool port_in(blob_attr *slot, uint32_t *out)
{
    if (!slot)
        return true;
    int64_t value = 0;
    // The range is checked on the 64-bit value, before the cast: -1 cast first would become
    // 4294967295. Port 0 is refused too.
    if (!tr181_integer_of(slot, &value) || value < 1 || value > kUdpEchoMaxPort)
        return false;
    *out = static_cast<uint32_t>(value);
    return true;
}

// The field's own size is the limit. A text that would not fit with its terminator is refused, not
// cut: a field of 16 bytes takes at most 15 characters. The length is checked first, then the
// content, and only then is the field written.
template <std::size_t Size> bool text_in(blob_attr *slot, bool (*acceptable)(const char *), char (&field)[Size])
{
    if (!slot)
        return true;
    if (blobmsg_type(slot) != BLOBMSG_TYPE_STRING)
        return false;
    const char *text = blobmsg_get_string(slot);
    return ::strnlen(text, Size) < Size && acceptable(text) && strcpy_s(field, Size, text) == 0;
}

bool interface_exists_or_empty(const char *name) { return udp_echo_interface_acceptable(name, true); }

bool address_or_empty(const char *text)
{
    // Only whether the text parses matters here; the parsed form is dropped and the setting stays
    // text.
    udp_echo_source source;
    return udp_echo_source_parse(text, &source);
}

} // namespace

int tr181_udp_echo_config_take(blob_attr *msg, const udp_echo_settings &current, udp_echo_settings *out, bool *any)
{
    blob_attr *slots[__TR181_UDP_ECHO_MAX];
    // The arguments go into a copy, so that a good Enable followed by a bad UDPPort changes
    // nothing for the caller.
    udp_echo_settings next = current;
    // The parse must come first, since it fills the slots that the checks after it read; the chain
    // stops at the first failure.
    if (!tr181_parse_by_name(tr181_udp_echo_config_policy, __TR181_UDP_ECHO_MAX, slots, msg) || !flag_in(slots[TR181_UDP_ECHO_ENABLE], &next.enable) ||
        !text_in(slots[TR181_UDP_ECHO_INTERFACE], interface_exists_or_empty, next.interface) ||
        !text_in(slots[TR181_UDP_ECHO_SOURCE_IP_ADDRESS], address_or_empty, next.source_ip) ||
        !port_in(slots[TR181_UDP_ECHO_UDP_PORT], &next.udp_port) ||
        !flag_in(slots[TR181_UDP_ECHO_ECHO_PLUS_ENABLED], &next.echo_plus_enabled))
        return UBUS_STATUS_INVALID_ARGUMENT;
    // Being named is what counts, not being different: a call that repeats the current value is
    // still a set.
    bool named = false;
    for (blob_attr *slot : slots)
        named = named || slot != nullptr;
    *out = next;
    *any = named;
    return UBUS_STATUS_OK;
}

int tr181_date_time_format(bool known, int64_t realtime_us, char *out, std::size_t size)
{
    // Stays -1 when gmtime_r fails, which the check below then treats like a text that did not
    // fit.
    int length = -1;
    std::tm utc{};
    // Rounds down for times before 1970 as well, so that the microseconds are never negative: -1
    // gives second -1 and 999999 µs, which is 23:59:59.999999 of the last day of 1969.
    const std::time_t seconds = static_cast<std::time_t>(realtime_us >= 0 ? realtime_us / 1000000
                                                                           : (realtime_us - 999999) / 1000000);
    const long micros = static_cast<long>(realtime_us - int64_t{seconds} * 1000000);
    if (!known)
        length = std::snprintf(out, size, "0001-01-01T00:00:00Z");
    else if (::gmtime_r(&seconds, &utc))
        length = std::snprintf(out, size, "%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ", utc.tm_year + 1900,
                               utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, micros);
    // snprintf returns the length the whole text needs, so a length of size or more means it was
    // cut. The caller then gets an empty text instead of part of a date.
    if (length < 0 || static_cast<std::size_t>(length) >= size) {
        if (size > 0)
            out[0] = '\0';
        return -1;
    }
    return length;
}

namespace {

// Shared by both answers, so that a set and a read give the settings under the same names.
void settings_into(table_writer &t, const udp_echo_settings &s)
{
    t.flag("Enable", s.enable);
    t.text("Interface", s.interface);
    t.text("SourceIPAddress", s.source_ip);
    t.number("UDPPort", s.udp_port);
    t.flag("EchoPlusEnabled", s.echo_plus_enabled);
}

void time_into(table_writer &t, const char *name, bool known, int64_t realtime_us)
{
    // A four-digit year makes 27 characters and the terminator. The returned length can be
    // ignored, as a failure leaves an empty text.
    char text[40];
    tr181_date_time_format(known, realtime_us, text, sizeof text);
    t.text(name, text);
}

} // namespace

int tr181_udp_echo_settings_build(blob_buf *buf, const udp_echo_settings &settings)
{
    table_writer t(buf);
    settings_into(t, settings);
    return t.status();
}

int tr181_udp_echo_status_build(blob_buf *buf, const udp_echo_settings &settings,
                                const udp_echo_statistics &statistics, bool listening)
{
    table_writer t(buf);
    settings_into(t, settings);
    t.flag("EchoPlusSupported", true);
    // unsignedInt counts: past 2147483647 they stay there (table_writer).
    t.number("PacketsReceived", static_cast<int64_t>(statistics.packets_received));
    t.number("PacketsResponded", static_cast<int64_t>(statistics.packets_responded));
    t.number("BytesReceived", static_cast<int64_t>(statistics.bytes_received));
    t.number("BytesResponded", static_cast<int64_t>(statistics.bytes_responded));
    // Both times depend on the same flag: until a first packet has come, both read as the unknown
    // time.
    time_into(t, "TimeFirstPacketReceived", statistics.received_any, statistics.first_received_us);
    time_into(t, "TimeLastPacketReceived", statistics.received_any, statistics.last_received_us);
    t.flag("X_DIAGNOSTICSD_Listening", listening);
    return t.status();
}

int tr181_udp_echo_set_status(int negated_errno)
{
    // Expects 0 or a negative errno: -EADDRINUSE is the caller's to change, -ENOMEM falls to the
    // default, and so would an errno passed without its minus sign.
    switch (-negated_errno) {
    case 0:
        return UBUS_STATUS_OK;
    case EACCES:
    case EADDRINUSE:
    case EADDRNOTAVAIL:
    case ENODEV:
    case EINVAL:
        return UBUS_STATUS_INVALID_ARGUMENT;
    default:
        return UBUS_STATUS_SYSTEM_ERROR;
    }
}

} // namespace diag

namespace {

int reply_with(ubus_context *ctx, ubus_request_data *req, bool with_statistics)
{
    const diag::udp_echo_server &server = diag::udp_echo_daemon_server();
    blob_buf buf{};
    if (blobmsg_buf_init(&buf) != 0)
        return UBUS_STATUS_NO_MEMORY;
    int rc = with_statistics
                 ? diag::tr181_udp_echo_status_build(&buf, server.settings(), server.statistics(), server.listening())
                 : diag::tr181_udp_echo_settings_build(&buf, server.settings());
    // A table that could not be built whole is not sent; its status is returned instead. The
    // buffer is freed either way.
    if (rc == UBUS_STATUS_OK)
        rc = ubus_send_reply(ctx, req, buf.head);
    blob_buf_free(&buf);
    return rc;
}

} // namespace

// Answered at once: opening a socket and writing a small file do not wait.
int tr181_udp_echo_config(struct ubus_context *ctx, struct ubus_object *, struct ubus_request_data *req,
                          const char *, struct blob_attr *msg)
{
    diag::udp_echo_server &server = diag::udp_echo_daemon_server();
    diag::udp_echo_settings next{};
    bool any = false;
    int rc = diag::tr181_udp_echo_config_take(msg, server.settings(), &next, &any);
    if (rc != UBUS_STATUS_OK)
        return rc;
    // A plain read ends here, without touching the socket or the settings file.
    if (!any)
        return reply_with(ctx, req, true);
    rc = diag::tr181_udp_echo_set_status(server.set(next, diag::udp_echo_config_path()));
    if (rc != UBUS_STATUS_OK)
        return rc;
    return reply_with(ctx, req, false);
}
