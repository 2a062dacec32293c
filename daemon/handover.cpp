#include "handover.h"

#include <cerrno>
#include <cstring>
#include <safe_mem_lib.h>
#include <safe_str_lib.h>
#include <unistd.h>

namespace diag {

namespace {

constexpr unsigned char kHead[4] = {'T', 'R', 'R', '1'};
constexpr unsigned char kTail[4] = {'E', 'N', 'D', '1'};

class writer {
public:
    writer(unsigned char *out, std::size_t size) : out_(out), size_(size) {}

    void bytes(const void *data, std::size_t n)
    {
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
    void i32(int32_t v)
    {
        auto u = static_cast<uint32_t>(v);
        unsigned char b[4] = {static_cast<unsigned char>(u), static_cast<unsigned char>(u >> 8),
                              static_cast<unsigned char>(u >> 16),
                              static_cast<unsigned char>(u >> 24)};
        bytes(b, sizeof b);
    }
    // A field's text: an unterminated one would carry whatever follows it.
    void text(const char *field, std::size_t field_size)
    {
        std::size_t n = strnlen_s(field, field_size);
        if (n >= field_size) {
            failed_ = true;
            return;
        }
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

class reader {
public:
    reader(const unsigned char *in, std::size_t len) : in_(in), len_(len) {}

    const unsigned char *take(std::size_t n)
    {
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
    bool ok_and_done() const { return !failed_ && used_ == len_; }

private:
    const unsigned char *in_;
    std::size_t len_;
    std::size_t used_ = 0;
    bool failed_ = false;
};

int32_t hop_count_of(const traceroute_result &result)
{
    return result.pxRouteHops && result.numOfHops > 0 ? result.numOfHops : 0;
}

} // namespace

long handover_encode(const traceroute_result &result, unsigned char *out, std::size_t size)
{
    const int32_t hops = hop_count_of(result);
    if (hops > kHandoverMaxHops)
        return -1;
    writer w(out, size);
    w.bytes(kHead, sizeof kHead);
    w.text(result.state, sizeof result.state);
    w.i32(result.response_time);
    w.u8(static_cast<unsigned>(hops));
    for (int32_t i = 0; i < hops; ++i) {
        const route_hop &hop = result.pxRouteHops[i];
        w.text(hop.hophost, sizeof hop.hophost);
        w.text(hop.hophost_address, sizeof hop.hophost_address);
        w.i32(hop.hophost_err_code);
        w.text(hop.hophost_rtt_time, sizeof hop.hophost_rtt_time);
    }
    w.bytes(kTail, sizeof kTail);
    return w.finish();
}

bool handover_decode(const unsigned char *in, std::size_t len, tracert_report *report)
{
    memset_s(report, sizeof *report, 0, sizeof *report);
    if (!in) {
        return false;
    }
    reader r(in, len);
    r.expect(kHead);
    r.text(report->state, sizeof report->state);
    report->response_time = r.i32();
    unsigned hops = r.u8();
    if (hops > static_cast<unsigned>(kHandoverMaxHops))
        r.fail();
    else
        report->hop_count = static_cast<int32_t>(hops);
    for (int32_t i = 0; i < report->hop_count; ++i) {
        route_hop &hop = report->hops[i];
        r.text(hop.hophost, sizeof hop.hophost);
        r.text(hop.hophost_address, sizeof hop.hophost_address);
        hop.hophost_err_code = r.i32();
        r.text(hop.hophost_rtt_time, sizeof hop.hophost_rtt_time);
    }
    r.expect(kTail);
    if (r.ok_and_done())
        return true;
    memset_s(report, sizeof *report, 0, sizeof *report);
    return false;
}

int handover_write(int fd, const traceroute_result &result)
{
    unsigned char buffer[kHandoverMaxBytes];
    long n = handover_encode(result, buffer, sizeof buffer);
    if (n < 0)
        return -EINVAL;
    std::size_t done = 0;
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

} // namespace diag
