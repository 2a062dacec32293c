// How fast probes may leave: a bound in datagrams and in bytes per second,
// each a token bucket of one datagram's depth kept as the time the bucket is
// full again (a datagram may leave once the ones before it have been paid
// for; the first leaves at once, whatever its size).
//
// Every probe run has one of its own (the plan's rates: by default those
// below), and a run may also be given one it shares with other runs (the
// daemon keeps one for all its runs), so that several runs together keep to
// it. A run books its next datagram's slot when the datagram is due,
// everywhere at once: runs that wait on a shared budget are served in the
// order they asked, none can take every slot.
//
// Times are on the engine's clock (probe_sys now_us): every run that shares
// a budget must use the same table's clock.
#pragma once

#include <cstddef>
#include <cstdint>

namespace diag {

// Per run: iputils ping's floor for users without privileges, an interval of
// 2 ms. 1 MiB/s is the least round figure that still lets a ping of
// full-size Ethernet datagrams (1500 bytes) go at the packet bound (500 x
// 1500 B = 750 kB/s): bytes bind only probes beyond the MTU, the fragmented
// ones, each of which costs a link its size in fragments.
constexpr std::int64_t kRunPacketsPerSecond = 500;
constexpr std::int64_t kRunBytesPerSecond = 1 << 20;
// For all the daemon's runs together: four runs at their own full rate (it
// runs up to 8 pings at once), about 34 Mbit/s of the largest probes.
constexpr std::int64_t kDaemonPacketsPerSecond = 2000;
constexpr std::int64_t kDaemonBytesPerSecond = 4 << 20;

class send_budget {
public:
    // A rate of 0 or less: no bound in that unit.
    constexpr send_budget(std::int64_t packets_per_second, std::int64_t bytes_per_second)
        : packets_{packets_per_second}, bytes_{bytes_per_second}
    {
    }

    // The earliest time, now_us or later, at which the next datagram may leave.
    std::int64_t earliest_us(std::int64_t now_us) const;
    // Books a datagram of `bytes` (its whole IP datagram) leaving at at_us,
    // which is earliest_us() or later; the next one waits for it.
    void book(std::int64_t at_us, std::size_t bytes);

private:
    struct bucket {
        std::int64_t rate;                // units per second; <= 0: none
        std::int64_t full_us = INT64_MIN; // when the last booking is paid for
        std::int64_t carry = 0;           // what is left of a microsecond, in units x 10^6
    };
    static void pay(bucket &b, std::int64_t at_us, std::int64_t units);

    bucket packets_;
    bucket bytes_;
};

} // namespace diag
