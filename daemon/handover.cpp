/*
 * Turns traceroute results into a byte stream of hop records and one end record, and rebuilds a
 * report from that stream as it arrives. Encoding and decoding both run on small bounded cursors
 * whose first failure sticks, so fields are handled in a row and the outcome is tested at the end.
 * On the receiving side a handover_reader holds all progress: reset it, call handover_take
 * whenever the buffer has grown, then handover_finish once the stream is over. The buffer must
 * keep its bytes from the very start, because the reader's used count is an offset into it.
 */
#include "handover.h"

#include <cerrno>
#include <cstring>
#include <safe_mem_lib.h>
#include <safe_str_lib.h>
#include <unistd.h>

namespace diag {

namespace {

constexpr unsigned char kHop[4] = {'H', 'O', 'P', '2'};
constexpr unsigned char kEnd[4] = {'T', 'R', 'R', '2'};
constexpr unsigned char kTail[4] = {'E', 'N', 'D', '2'};

// Appends fields to a fixed buffer. After the first failure nothing more is written and finish
// returns -1, so encoders need no check per field.
class writer {
public:
    writer(unsigned char *out, std::size_t size) : out_(out), size_(size) {}

    void bytes(const void *data, std::size_t n)
    {
        // used_ never exceeds size_, so the subtraction cannot wrap, whereas used_ + n could. A
        // field that does not fit is left out whole.
        if (failed_ || n > size_ - used_) {
            failed_ = true;
            return;
        }
        if (n)
            std::memcpy(out_ + used_, data, n);
        used_ += n;
    }
    void u8(unsigned v)
    {
        unsigned char b = static_cast<unsigned char>(v);
        bytes(&b, 1);
    }
    void fail() { failed_ = true; }
    void i32(int32_t v)
    {
        auto u = static_cast<uint32_t>(v);
        // Bytes are taken by shifting, so the layout does not depend on the host's byte order: -2
        // is written as fe ff ff ff.
        unsigned char b[4] = {static_cast<unsigned char>(u), static_cast<unsigned char>(u >> 8),
                              static_cast<unsigned char>(u >> 16),
                              static_cast<unsigned char>(u >> 24)};
        bytes(b, sizeof b);
    }
    // A field's text: an unterminated one would carry whatever follows it.
    void text(const char *field, std::size_t field_size)
    {
        // A result equal to field_size means no terminator was found within the field.
        std::size_t n = strnlen_s(field, field_size);
        if (n >= field_size) {
            failed_ = true;
            return;
        }
        // Low byte first: a length of 300 goes out as 44, 1.
        unsigned char len[2] = {static_cast<unsigned char>(n), static_cast<unsigned char>(n >> 8)};
        bytes(len, sizeof len);
        bytes(field, n);
    }
    long finish() const { return failed_ ? -1 : static_cast<long>(used_); }

private:
    unsigned char *out_;
    std::size_t size_;
    std::size_t used_ = 0;
    bool failed_ = false;
};

// Reads fields from a bounded buffer. After a failure the number readers return 0 and text leaves
// its field alone, so a caller may read on but must test failed() before using any value.
class reader {
public:
    reader(const unsigned char *in, std::size_t len) : in_(in), len_(len) {}

    const unsigned char *take(std::size_t n)
    {
        // Only the first failure may count as short. If a bad magic or text length came first,
        // more bytes could not repair the record, and calling it short would make the caller wait
        // for nothing.
        if (!failed_ && n > len_ - used_)
            short_ = true;
        if (failed_ || n > len_ - used_) {
            failed_ = true;
            return nullptr;
        }
        const unsigned char *p = in_ + used_;
        used_ += n;
        return p;
    }
    void expect(const unsigned char (&magic)[4])
    {
        const unsigned char *p = take(sizeof magic);
        if (p && std::memcmp(p, magic, sizeof magic) != 0)
            failed_ = true;
    }
    unsigned u8()
    {
        const unsigned char *p = take(1);
        return p ? p[0] : 0;
    }
    int32_t i32()
    {
        const unsigned char *p = take(4);
        if (!p)
            return 0;
        // Each byte is widened to uint32_t before its shift; as a plain int, a top byte of 0x80 or
        // more would be shifted into the sign bit.
        uint32_t u = uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 |
                     uint32_t{p[3]} << 24;
        return static_cast<int32_t>(u);
    }
    // Into a field that was cleared: the length must leave room for the NUL,
    // and the text must not hold one of its own.
    void text(char *field, std::size_t field_size)
    {
        const unsigned char *len = take(2);
        if (!len)
            return;
        std::size_t n = std::size_t{len[0]} | std::size_t{len[1]} << 8;
        // The length is judged before its bytes are asked for, so an oversized text is garbled at
        // once instead of waiting for bytes that cannot help.
        if (n >= field_size) {
            failed_ = true;
            return;
        }
        const unsigned char *p = take(n);
        if (!p)
            return;
        if (n && std::memchr(p, '\0', n)) {
            failed_ = true;
            return;
        }
        if (n)
            std::memcpy(field, p, n);
        field[n] = '\0';
    }
    void fail() { failed_ = true; }
    bool failed() const { return failed_; }
    // It failed for want of bytes, not for what the bytes said.
    bool ran_short() const { return short_; }
    std::size_t used() const { return used_; }
    bool ok_and_done() const { return !failed_ && used_ == len_; }

private:
    const unsigned char *in_;
    std::size_t len_;
    std::size_t used_ = 0;
    bool failed_ = false;
    bool short_ = false;
};

int32_t hop_count_of(const traceroute_result &result)
{
    // A null hop list or a negative count is treated as no hops.
    return result.pxRouteHops && result.numOfHops > 0 ? result.numOfHops : 0;
}

// Starts with the given magic: a record of that kind, however far it got.
bool starts_with(const unsigned char *in, std::size_t len, const unsigned char (&magic)[4])
{
    return len >= sizeof magic && std::memcmp(in, magic, sizeof magic) == 0;
}

// Could still become a record: fewer than 4 bytes that begin one of the magics.
bool may_become_a_record(const unsigned char *in, std::size_t len)
{
    // len must be at least 1, since zero bytes would match either magic. "HO" can still grow into
    // a hop record, "HX" cannot.
    return len < 4 && (std::memcmp(in, kHop, len) == 0 || std::memcmp(in, kEnd, len) == 0);
}

// What one attempt at a record gave: record means it was stored and its size reported, incomplete
// means try again from the same offset with more bytes, garbled means the stream is lost for good.
enum class taken { record, incomplete, garbled };

// One hop record at in. The number must be the next one.
taken take_hop(const unsigned char *in, std::size_t len, handover_reader &r, std::size_t &used)
{
    reader rd(in, len);
    rd.expect(kHop);
    unsigned number = rd.u8();
    route_hop hop{};
    handover_hop_detail detail{};
    rd.text(hop.hophost, sizeof hop.hophost);
    rd.text(hop.hophost_address, sizeof hop.hophost_address);
    hop.hophost_err_code = rd.i32();
    rd.text(hop.hophost_rtt_time, sizeof hop.hophost_rtt_time);
    unsigned tries = rd.u8();
    // Refused before the loop, as tries indexes a fixed array. When the bytes ran out earlier,
    // tries is 0 and the loop is skipped.
    if (!rd.failed() && tries > static_cast<unsigned>(kHandoverMaxTries))
        return taken::garbled;
    detail.tries_sent = static_cast<int32_t>(tries);
    for (unsigned i = 0; i < tries && i < static_cast<unsigned>(kHandoverMaxTries); ++i) {
        unsigned answered = rd.u8();
        // The time is unsigned but travels through the signed reader; the casts at both ends keep
        // all 32 bits.
        detail.tries[i].rtt_us = static_cast<uint32_t>(rd.i32());
        detail.tries[i].icmp_type = static_cast<uint8_t>(rd.u8());
        detail.tries[i].icmp_code = static_cast<uint8_t>(rd.u8());
        if (!rd.failed() && answered > 1)
            return taken::garbled;
        detail.tries[i].answered = answered == 1;
    }
    rd.text(detail.address, sizeof detail.address);
    if (rd.failed())
        // Out of bytes, or a text longer than its field: only the first can still change.
        return rd.ran_short() ? taken::incomplete : taken::garbled;
    // After two stored hops only number 3 is accepted, so repeats and gaps are refused. The upper
    // bound keeps the index below inside the arrays: with 15 hops stored, 16 would be next in
    // order but is refused.
    if (number != static_cast<unsigned>(r.hops) + 1 || number > static_cast<unsigned>(kHandoverMaxHops))
        return taken::garbled;
    // The reader is changed only here, after every check. An incomplete hop leaves no trace and is
    // parsed again from its magic next time.
    r.report.hops[r.hops] = hop;
    r.report.details[r.hops] = detail;
    ++r.hops;
    used = rd.used();
    return taken::record;
}

taken take_end(const unsigned char *in, std::size_t len, handover_reader &r, std::size_t &used)
{
    reader rd(in, len);
    tracert_report &report = r.report;
    // Texts go into locals first, so that an end record cut off half-way leaves the report as it
    // was.
    char state[sizeof report.state] = {};
    char source[sizeof report.source] = {};
    rd.expect(kEnd);
    rd.text(state, sizeof state);
    int32_t response_time = rd.i32();
    unsigned hops = rd.u8();
    unsigned written = rd.u8();
    rd.text(source, sizeof source);
    int32_t send_error = rd.i32();
    rd.expect(kTail);
    if (rd.failed())
        return rd.ran_short() ? taken::incomplete : taken::garbled;
    // With 7 hops taken, a count of 7 or 0 is accepted and 6 is garbled.
    if (written > 1 || (hops != 0 && hops != static_cast<unsigned>(r.hops)))
        return taken::garbled;
    std::memcpy(report.state, state, sizeof state);
    std::memcpy(report.source, source, sizeof source);
    report.response_time = response_time;
    report.hop_count = static_cast<int32_t>(hops);
    report.status_file_written = written == 1;
    report.send_error = send_error;
    r.ended = true;
    used = rd.used();
    return taken::record;
}

long write_all(int fd, const unsigned char *buffer, long n)
{
    // A failed encode arrives here as -1 and becomes -EINVAL before anything reaches fd.
    if (n < 0)
        return -EINVAL;
    std::size_t done = 0;
    // A write may take only part of the record, so it goes on from done. A signal before any byte
    // moved just repeats the call, and a write of 0 ends as -EIO rather than looping forever.
    while (done < static_cast<std::size_t>(n)) {
        ssize_t w = ::write(fd, buffer + done, static_cast<std::size_t>(n) - done);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return w < 0 ? -errno : -EIO;
        done += static_cast<std::size_t>(w);
    }
    return 0;
}

} // namespace

long handover_encode_hop(int number, const route_hop &hop, const handover_hop_detail &detail, unsigned char *out,
                         std::size_t size)
{
    // Checked before encoding because both values are sent as single bytes and tries_sent bounds
    // the loop over the tries array.
    if (number < 1 || number > kHandoverMaxHops || detail.tries_sent < 0 || detail.tries_sent > kHandoverMaxTries)
        return -1;
    writer w(out, size);
    w.bytes(kHop, sizeof kHop);
    w.u8(static_cast<unsigned>(number));
    w.text(hop.hophost, sizeof hop.hophost);
    w.text(hop.hophost_address, sizeof hop.hophost_address);
    w.i32(hop.hophost_err_code);
    w.text(hop.hophost_rtt_time, sizeof hop.hophost_rtt_time);
    w.u8(static_cast<unsigned>(detail.tries_sent));
    for (int32_t i = 0; i < detail.tries_sent; ++i) {
        const handover_try &t = detail.tries[i];
        w.u8(t.answered ? 1 : 0);
        w.i32(static_cast<int32_t>(t.rtt_us));
        w.u8(t.icmp_type);
        w.u8(t.icmp_code);
    }
    w.text(detail.address, sizeof detail.address);
    return w.finish();
}

long handover_encode_end(const traceroute_result &result, const handover_end &end, unsigned char *out,
                         std::size_t size)
{
    const int32_t hops = hop_count_of(result);
    if (hops > kHandoverMaxHops)
        return -1;
    writer w(out, size);
    w.bytes(kEnd, sizeof kEnd);
    w.text(result.state, sizeof result.state);
    w.i32(result.response_time);
    w.u8(static_cast<unsigned>(hops));
    w.u8(end.status_file_written ? 1 : 0);
    w.text(end.source, sizeof end.source);
    w.i32(end.send_error);
    w.bytes(kTail, sizeof kTail);
    return w.finish();
}

long handover_encode(const traceroute_result &result, unsigned char *out, std::size_t size)
{
    // The count is bounded first, so hop numbers stay within 1 to 15 and the count fits its byte.
    const int32_t hops = hop_count_of(result);
    if (hops > kHandoverMaxHops)
        return -1;
    std::size_t used = 0;
    for (int32_t i = 0; i < hops; ++i) {
        handover_hop_detail detail{};
        // Each record is encoded straight after the last one, with only the remaining room
        // offered. On failure the records already in out stay there, but -1 tells the caller not
        // to use them.
        long n = handover_encode_hop(i + 1, result.pxRouteHops[i], detail, out + used, size - used);
        if (n < 0)
            return -1;
        used += static_cast<std::size_t>(n);
    }
    handover_end end{};
    end.status_file_written = true;
    long n = handover_encode_end(result, end, out + used, size - used);
    if (n < 0)
        return -1;
    return static_cast<long>(used) + n;
}

int handover_write_hop(int fd, int number, const route_hop &hop, const handover_hop_detail &detail)
{
    // Sized for the longest possible hop, so encoding fails only on a broken bound, not for lack
    // of room.
    unsigned char buffer[kHandoverHopMaxBytes];
    return static_cast<int>(write_all(fd, buffer, handover_encode_hop(number, hop, detail, buffer, sizeof buffer)));
}

int handover_write_end(int fd, const traceroute_result &result, const handover_end &end)
{
    unsigned char buffer[kHandoverEndMaxBytes];
    return static_cast<int>(write_all(fd, buffer, handover_encode_end(result, end, buffer, sizeof buffer)));
}

int handover_write(int fd, const traceroute_result &result)
{
    unsigned char buffer[kHandoverMaxBytes];
    return static_cast<int>(write_all(fd, buffer, handover_encode(result, buffer, sizeof buffer)));
}

void handover_reader_reset(handover_reader *reader)
{
    // Zeroing also overrides the report's default of status_file_written = true: it stays false
    // until an end record says otherwise.
    memset_s(reader, sizeof *reader, 0, sizeof *reader);
}

int handover_take(handover_reader *r, const unsigned char *bytes, std::size_t len)
{
    int before = r->hops;
    while (!r->failed && r->used < len) {
        const unsigned char *at = bytes + r->used;
        std::size_t left = len - r->used;
        std::size_t used = 0;
        // Garbled is the starting assumption, so bytes that match no magic and cannot begin one
        // fail the stream.
        taken t = taken::garbled;
        if (r->ended)
            t = taken::garbled; // nothing may follow the end record
        else if (starts_with(at, left, kHop))
            t = take_hop(at, left, *r, used);
        else if (starts_with(at, left, kEnd))
            t = take_end(at, left, *r, used);
        else if (may_become_a_record(at, left))
            t = taken::incomplete;
        // used stays at the start of the cut-off record, so the next call with a longer buffer
        // reads it again in full.
        if (t == taken::incomplete)
            break;
        if (t == taken::garbled) {
            r->failed = true;
            break;
        }
        r->used += used;
    }
    // Hops stored before a failure in the same call are still counted; the new ones are the last
    // ones in the report.
    return r->hops - before;
}

bool handover_finish(handover_reader *r, std::size_t len)
{
    // Comparing used with len also catches a trailing piece of a record and bytes that were never
    // passed to handover_take.
    if (r->ended && !r->failed && r->used == len)
        return true;
    memset_s(&r->report, sizeof r->report, 0, sizeof r->report);
    return false;
}

bool handover_decode(const unsigned char *in, std::size_t len, tracert_report *report)
{
    handover_reader r;
    handover_reader_reset(&r);
    if (in)
        handover_take(&r, in, len);
    bool ok = in && handover_finish(&r, len);
    // Copied on failure too: by then the report is all zero, either from handover_finish or, for a
    // null input, from the reset.
    memcpy_s(report, sizeof *report, &r.report, sizeof r.report);
    return ok;
}

} // namespace diag
