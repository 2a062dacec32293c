// A path monitor's table: per hop, what its probes gave (sent, answered,
// the times) and who answered. Memory is fixed whatever the number of
// cycles: the times are running sums (Welford's mean and sum of squares,
// the sum of the differences of consecutive times), not samples; a hop
// keeps the kPathHopAddresses addresses that answered last.
#pragma once

#include <cstdint>
#include <sys/socket.h>

namespace diag {

constexpr int kPathHopAddresses = 4;
constexpr std::size_t kPathNameSize = 256;

struct path_address {
    sockaddr_storage address;
    uint32_t seen;            // the hop's answer count when it last answered
    char name[kPathNameSize]; // its reverse name, "" while none is known
};

struct path_hop {
    uint32_t sent;     // probes whose wait is over (answered or not)
    uint32_t received;
    int64_t last_us;
    int64_t best_us;
    int64_t worst_us;
    double mean_us;    // Welford
    double squares;    // sum of squared differences from the mean
    int64_t jitter_sum_us;
    uint32_t jitter_count;
    path_address addresses[kPathHopAddresses];
    int address_count;
    int last_address;  // index of the one that answered last; -1: none
};

// An empty hop (what value-initialisation gives, but for last_address).
path_hop path_hop_empty();

// An answer after rtt_us from `from`. Returns the index of the address's
// entry and sets *is_new when it was not in the list (it took the place of
// the one that had answered least recently: its name is then "").
int path_hop_answered(path_hop &hop, int64_t rtt_us, const sockaddr_storage &from, bool *is_new);
// A probe that got no answer in time.
void path_hop_lost(path_hop &hop);

// Loss in percent of the probes whose wait is over; 0 when none is.
double path_hop_loss_percent(const path_hop &hop);
// µs, rounded; 0 without answers (StdDev: without two).
int64_t path_hop_average_us(const path_hop &hop);
// The sample standard deviation, as mtr's StDev.
int64_t path_hop_stddev_us(const path_hop &hop);
// The mean absolute difference of consecutive times.
int64_t path_hop_jitter_us(const path_hop &hop);
// The entry of the address that answered last, or null.
const path_address *path_hop_last(const path_hop &hop);

} // namespace diag
