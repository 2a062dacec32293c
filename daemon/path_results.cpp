/*
 * Writes a path monitor's hops into a blob_buf, either as the message for one cycle or as the
 * final result. Both builders pass their hops through add_hops and return a ubus status. Loss is
 * the one field added past the table_writer, so its failure travels in a separate flag that
 * status_of combines with the writer's own status.
 */
#include "path_results.h"

#include "table_writer.h"

#include "diag/address_text.h"

#include <sys/socket.h>

namespace diag {

namespace {

#define X_FIELD(name) "X_DIAGNOSTICSD_" name

// A family that is neither, such as one not yet set, gives an empty text.
const char *family_text(int family)
{
    if (family == AF_INET)
        return "IPv4";
    if (family == AF_INET6)
        return "IPv6";
    return "";
}

// The writer has no real numbers: a failed add of one is noted in *failed.
void add_hop(table_writer &t, blob_buf *buf, uint32_t number, const path_hop &hop, bool *failed)
{
    const path_address *last = path_hop_last(hop);
    address_text_buffer address;
    address[0] = '\0';
    if (last)
        address_text(last->address, address);
    t.number("HopNumber", number);
    // Without a reverse name the numeric address stands in; a hop that nobody answered has both
    // texts empty.
    t.text("Host", last && last->name[0] ? last->name : address);
    t.text("HostAddress", address);
    void *list = t.open("HostAddresses", true);
    // The last one first, then the others that answered before it.
    for (int pass = 0; list && pass < 2; ++pass)
        for (int i = 0; i < hop.address_count; ++i) {
            // Pass 0 lets only the last answerer through, pass 1 only the rest, in slot order and
            // not by age: three entries with last_address 2 come out as 2, 0, 1.
            if ((i == hop.last_address) != (pass == 0))
                continue;
            address_text_buffer text;
            address_text(hop.addresses[i].address, text);
            t.text(nullptr, text);
        }
    t.close(list);
    t.number("Sent", hop.sent);
    t.number("Received", hop.received);
    // Goes straight to buf while the writer has this hop's table open, so it lands among the hop's
    // other fields.
    if (blobmsg_add_double(buf, "Loss", path_hop_loss_percent(hop)) != 0)
        *failed = true;
    // A time of 0 can mean that no answer came; Received tells the two apart.
    t.number("Last", hop.received ? hop.last_us : 0);
    t.number("Best", hop.received ? hop.best_us : 0);
    t.number("Average", path_hop_average_us(hop));
    t.number("Worst", hop.received ? hop.worst_us : 0);
    t.number("StdDev", path_hop_stddev_us(hop));
    t.number("Jitter", path_hop_jitter_us(hop));
}

bool add_hops(table_writer &t, blob_buf *buf, std::span<const path_hop> hops)
{
    bool failed = false;
    void *list = t.open("Hops", true);
    // hops[0] becomes HopNumber 1. A list or entry that cannot be opened stops the work, but the
    // return value speaks only for Loss.
    for (std::size_t i = 0; list && i < hops.size(); ++i) {
        void *entry = t.open(nullptr, false);
        if (!entry)
            break;
        add_hop(t, buf, static_cast<uint32_t>(i + 1), hops[i], &failed);
        t.close(entry);
    }
    t.close(list);
    return !failed;
}

int status_of(const table_writer &t, bool hops_added)
{
    // A failed Loss overrides whatever the writer reports.
    return hops_added ? t.status() : UBUS_STATUS_NO_MEMORY;
}

} // namespace

int path_cycle_build(blob_buf *buf, uint32_t run_id, const char *host, uint32_t cycle, std::span<const path_hop> hops)
{
    table_writer t(buf);
    t.number(X_FIELD("RunID"), run_id);
    t.text(X_FIELD("Host"), host);
    t.number("Cycle", cycle);
    return status_of(t, add_hops(t, buf, hops));
}

int path_result_build(blob_buf *buf, const path_outcome &outcome)
{
    table_writer t(buf);
    const bool complete = outcome.status == tr181_status::complete;
    // A run that found no path (it could not resolve, could not send) has
    // no table; a canceled one keeps what it measured.
    const bool keeps_hops = complete || outcome.status == tr181_status::canceled ||
                            outcome.status == tr181_status::no_route_to_host;
    t.text("Status", tr181_status_text(outcome.status));
    // Filled for a complete run only, unlike the HostAddress field further down, which is written
    // whatever the status.
    t.text("IPAddressUsed", complete ? outcome.address_used : "");
    t.number("Cycles", outcome.cycles);
    t.text("Protocol", outcome.protocol);
    // An empty span still opens the Hops list, so a run without a table goes through the same path
    // as one with hops.
    const bool added = add_hops(t, buf, keeps_hops ? outcome.hops : std::span<const path_hop>());
    t.number(X_FIELD("RunID"), outcome.run_id);
    t.text(X_FIELD("Host"), outcome.host);
    t.text(X_FIELD("HostAddress"), outcome.host_address);
    t.text(X_FIELD("ProtocolVersion"), family_text(outcome.family));
    return status_of(t, added);
}

} // namespace diag
