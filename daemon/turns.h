// Turns: every run the daemon probes on its loop ("ping", and the agents'
// IPPing and TraceRoute) is admitted here and probes when its turn comes.
//
// A call is admitted while fewer than DIAG_PING_MAX_RUNNING runs probe and
// fewer than DIAG_PING_MAX_WAITING wait (for their lookup or their turn);
// beyond that it is refused with DIAG_PING_BUSY_STATUS. Runs take turns in
// the order they came, but no caller (bus connection) probes more than
// DIAG_PING_MAX_PER_CALLER at once: the next caller's run goes first.
#pragma once

#include <cstdint>

#define DIAG_PING_MAX_RUNNING 32
#define DIAG_PING_MAX_WAITING 64
#define DIAG_PING_MAX_PER_CALLER 8

namespace diag {

struct turn;
// Called when the run's turn has come; it probes from then on (or ends at
// once with turn_leave).
using turn_start_fn = void (*)(turn *self);

// Kept inside each run; the run owns it.
struct turn {
    turn *next;
    uint32_t caller;
    bool waiting; // for its turn
    bool probing;
    turn_start_fn start;
};

// Admits t for caller, or refuses it (false) when the waiting list is full.
bool turn_admit(turn &t, uint32_t caller, turn_start_fn start);
// The run is ready to probe: it waits for its turn (which may come at once).
void turn_wait(turn &t);
// The run is over (or never got to probe): the next may take its turn.
void turn_leave(turn &t);

// The daemon stops: no run takes a turn from now on.
void turns_close();

int turns_admitted();
int turns_probing();

} // namespace diag
