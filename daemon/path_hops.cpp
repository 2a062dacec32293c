/*
 * Folds the outcome of each probe into one hop's running figures and works out the reported
 * statistics from them on demand. A hop has to start from path_hop_empty, because path_hop_last
 * takes any index from 0 up as a real entry. After that, each finished probe goes to either
 * path_hop_answered or path_hop_lost, and the getters change nothing, so they can be read between
 * any two probes.
 */
#include "path_hops.h"

#include <cmath>
#include <cstring>
#include <netinet/in.h>

namespace diag {

namespace {

// Only the address counts: ports and the IPv6 scope are ignored. Two addresses of any other family
// never match, even when identical.
bool same_host(const sockaddr_storage &a, const sockaddr_storage &b)
{
    if (a.ss_family != b.ss_family)
        return false;
    if (a.ss_family == AF_INET)
        return reinterpret_cast<const sockaddr_in &>(a).sin_addr.s_addr ==
               reinterpret_cast<const sockaddr_in &>(b).sin_addr.s_addr;
    return a.ss_family == AF_INET6 && std::memcmp(&reinterpret_cast<const sockaddr_in6 &>(a).sin6_addr,
                                                  &reinterpret_cast<const sockaddr_in6 &>(b).sin6_addr,
                                                  sizeof(in6_addr)) == 0;
}

int64_t rounded(double value) { return static_cast<int64_t>(std::llround(value)); }

// The entry for from: its own, a free one, or the least recently heard.
int entry_for(path_hop &hop, const sockaddr_storage &from, bool *is_new)
{
    for (int i = 0; i < hop.address_count; ++i)
        if (same_host(hop.addresses[i].address, from)) {
            *is_new = false;
            return i;
        }
    *is_new = true;
    int at = hop.address_count;
    if (at == kPathHopAddresses) {
        // The list is full, so the entry with the smallest seen gives way: with seen 7, 3, 9, 5
        // that is index 1.
        at = 0;
        for (int i = 1; i < kPathHopAddresses; ++i)
            if (hop.addresses[i].seen < hop.addresses[at].seen)
                at = i;
    } else {
        ++hop.address_count;
    }
    hop.addresses[at].address = from;
    hop.addresses[at].name[0] = '\0';
    return at;
}

} // namespace

path_hop path_hop_empty()
{
    path_hop hop{};
    hop.last_address = -1;
    return hop;
}

int path_hop_answered(path_hop &hop, int64_t rtt_us, const sockaddr_storage &from, bool *is_new)
{
    // This needs the previous last_us, so it comes before the update below. Lost probes in between
    // are skipped.
    if (hop.received > 0) {
        const int64_t step = rtt_us - hop.last_us;
        hop.jitter_sum_us += step < 0 ? -step : step;
        ++hop.jitter_count;
    }
    if (hop.received == 0 || rtt_us < hop.best_us)
        hop.best_us = rtt_us;
    if (hop.received == 0 || rtt_us > hop.worst_us)
        hop.worst_us = rtt_us;
    ++hop.sent;
    ++hop.received;
    hop.last_us = rtt_us;
    // received already counts this answer. Times 10 and then 20 give delta 10, mean 15 and squares
    // 10 * (20 - 15) = 50, so a deviation of about 7.
    const double delta = static_cast<double>(rtt_us) - hop.mean_us;
    hop.mean_us += delta / hop.received;
    hop.squares += delta * (static_cast<double>(rtt_us) - hop.mean_us);
    const int at = entry_for(hop, from, is_new);
    hop.addresses[at].seen = hop.received;
    hop.last_address = at;
    return at;
}

void path_hop_lost(path_hop &hop) { ++hop.sent; }

double path_hop_loss_percent(const path_hop &hop)
{
    if (hop.sent == 0)
        return 0.0;
    // An answer raises both counters, so the difference does not go below zero; 3 answers to 4
    // probes give 25.0.
    return 100.0 * static_cast<double>(hop.sent - hop.received) / hop.sent;
}

int64_t path_hop_average_us(const path_hop &hop) { return hop.received ? rounded(hop.mean_us) : 0; }

int64_t path_hop_stddev_us(const path_hop &hop)
{
    return hop.received > 1 ? rounded(std::sqrt(hop.squares / (hop.received - 1))) : 0;
}

int64_t path_hop_jitter_us(const path_hop &hop)
{
    return hop.jitter_count ? rounded(static_cast<double>(hop.jitter_sum_us) / hop.jitter_count) : 0;
}

const path_address *path_hop_last(const path_hop &hop)
{
    return hop.last_address >= 0 ? &hop.addresses[hop.last_address] : nullptr;
}

} // namespace diag
