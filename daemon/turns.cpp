/*
 * Keeps the admitted runs in one linked list threaded through the runs themselves, and starts them
 * from schedule(), which turn_wait and turn_leave both call. The limits are checked by walking
 * that list, so the flags in its nodes are the only record of who waits or probes. Nothing here
 * locks: the calls belong on one thread.
 */
#include "turns.h"

namespace diag {

namespace {

turn *admitted = nullptr; // in the order they came
bool scheduling = false;
bool closed = false;
bool schedule_again = false;

int count(bool (*pick)(const turn &, uint32_t), uint32_t caller = 0)
{
    int n = 0;
    for (const turn *t = admitted; t; t = t->next)
        n += pick(*t, caller) ? 1 : 0;
    return n;
}

bool is_probing(const turn &t, uint32_t)
{
    return t.probing;
}

bool probing_for(const turn &t, uint32_t caller)
{
    return t.probing && t.caller == caller;
}

bool any_turn(const turn &, uint32_t)
{
    return true;
}

turn *next_turn()
{
    // A caller at its limit is passed over and does not hold up the list: with 8 of its runs
    // probing, its ninth is skipped and another caller's run behind it is picked.
    for (turn *t = admitted; t; t = t->next)
        if (t->waiting && count(probing_for, t->caller) < DIAG_PING_MAX_PER_CALLER)
            return t;
    return nullptr;
}

// A start may end its run at once (turn_leave), which schedules again: the
// loop below does that instead of recursing.
void schedule()
{
    if (closed)
        return;
    if (scheduling) {
        schedule_again = true;
        return;
    }
    scheduling = true;
    do {
        schedule_again = false;
        while (count(is_probing) < DIAG_PING_MAX_RUNNING) {
            turn *t = next_turn();
            if (!t)
                break;
            // Both flags change before start, because start may call turn_leave, which reads
            // probing. The run may be unlinked by then, so the next pass searches from the head
            // again.
            t->waiting = false;
            t->probing = true;
            t->start(t);
        }
    } while (schedule_again);
    scheduling = false;
}

} // namespace

bool turn_admit(turn &t, uint32_t caller, turn_start_fn start)
{
    // Only the sum counts, 32 + 64 = 96, however it splits between probing and waiting; a run
    // admitted but not yet in turn_wait counts too.
    if (count(any_turn) >= DIAG_PING_MAX_RUNNING + DIAG_PING_MAX_WAITING)
        return false;
    // This clears next, so t must not be in the list already: the runs behind it would be cut off.
    t = turn{nullptr, caller, false, false, start};
    turn **end = &admitted;
    while (*end)
        end = &(*end)->next;
    *end = &t;
    return true;
}

void turn_wait(turn &t)
{
    t.waiting = true;
    schedule();
}

void turn_leave(turn &t)
{
    for (turn **at = &admitted; *at; at = &(*at)->next)
        if (*at == &t) {
            *at = t.next;
            break;
        }
    // Read before the flags are cleared: only a run that was probing frees a place for another.
    bool was_probing = t.probing;
    t.next = nullptr;
    t.waiting = t.probing = false;
    if (was_probing)
        schedule();
}

void turns_close()
{
    closed = true;
}

int turns_admitted()
{
    return count(any_turn);
}

int turns_probing()
{
    return count(is_probing);
}

} // namespace diag
