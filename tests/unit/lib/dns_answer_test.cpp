// Responses read from their bytes: the AA bit and the RCODE from the
// header, the canonical name from the CNAME chain, the addresses owned by
// it (ten kept), and every way a packet can be cut or bent refused.
#include "diag/dns_answer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <string>
#include <sys/socket.h>
#include <vector>

namespace {

using diag::dns_answer;
using diag::dns_type;
using bytes = std::vector<unsigned char>;

constexpr uint16_t kA = 1;
constexpr uint16_t kCname = 5;
constexpr uint16_t kAAAA = 28;
constexpr uint16_t kTxt = 16;
// The DNS header takes 12 bytes, so the first question's name starts right after it.
constexpr uint16_t kQuestionName = 12; // where a pointer to the question's name points

// Appends v high byte first, the network order of every 16-bit field in a DNS message: 0x1234 goes
// in as 12 34.
void put16(bytes &b, uint16_t v)
{
    b.push_back(static_cast<unsigned char>(v >> 8));
    b.push_back(static_cast<unsigned char>(v));
}

bytes name_of(const std::string &dotted)
{
    bytes out;
    std::size_t start = 0;
    while (start < dotted.size()) {
        std::size_t dot = dotted.find('.', start);
        if (dot == std::string::npos)
            dot = dotted.size();
        out.push_back(static_cast<unsigned char>(dot - start));
        out.insert(out.end(), dotted.begin() + static_cast<long>(start), dotted.begin() + static_cast<long>(dot));
        start = dot + 1;
    }
    out.push_back(0);
    return out;
}

// A compression pointer: the two top bits set, then a 14-bit offset from the start of the message.
// Offset 12 gives c0 0c. The offset has to stay below 0x4000 or it would run into the marker bits.
bytes pointer_to(uint16_t offset)
{
    return {static_cast<unsigned char>(0xc0 | offset >> 8), static_cast<unsigned char>(offset)};
}

// A response to one question, its records added one by one.
class response {
public:
    // Writes the header and the one question, so the question's name lands at kQuestionName and kQ
    // can point to it. The answer count starts at zero and is patched by record().
    response(const std::string &qname, uint16_t qtype, bool aa = true, int rcode = 0)
    {
        put16(b_, 0x1234);
        b_.push_back(static_cast<unsigned char>(0x80 | (aa ? 0x04 : 0) | 0x01)); // QR, AA, RD
        // The response code is the low four bits of this byte: code 3 gives 0x83.
        b_.push_back(static_cast<unsigned char>(0x80 | rcode));                  // RA, RCODE
        put16(b_, 1);
        put16(b_, 0); // answers, counted as added
        put16(b_, 0);
        put16(b_, 0);
        bytes q = name_of(qname);
        b_.insert(b_.end(), q.begin(), q.end());
        put16(b_, qtype);
        put16(b_, 1);
    }
    // Appends one resource record and rewrites the answer count in header bytes 6 and 7, so the
    // packet is well formed after each call. The length field comes from data, whatever the type,
    // which lets a test build an address of the wrong size. Returns the response so that calls can
    // be chained.
    response &record(const bytes &owner, uint16_t type, const bytes &data, uint16_t rr_class = 1)
    {
        b_.insert(b_.end(), owner.begin(), owner.end());
        put16(b_, type);
        put16(b_, rr_class);
        // The TTL is 32 bits wide: this is its high half, the next line its low half.
        put16(b_, 0);
        put16(b_, 60); // TTL
        put16(b_, static_cast<uint16_t>(data.size()));
        b_.insert(b_.end(), data.begin(), data.end());
        ++answers_;
        b_[6] = static_cast<unsigned char>(answers_ >> 8);
        b_[7] = static_cast<unsigned char>(answers_);
        return *this;
    }
    response &a(const bytes &owner, const char *address)
    {
        bytes data(4);
        inet_pton(AF_INET, address, data.data());
        return record(owner, kA, data);
    }
    response &aaaa(const bytes &owner, const char *address)
    {
        bytes data(16);
        inet_pton(AF_INET6, address, data.data());
        return record(owner, kAAAA, data);
    }
    response &cname(const bytes &owner, const bytes &target) { return record(owner, kCname, target); }
    // Where the next record starts: for a pointer to a name in it.
    uint16_t here() const { return static_cast<uint16_t>(b_.size()); }
    bytes packet() const { return b_; }

private:
    bytes b_;
    uint16_t answers_ = 0;
};

// The owner used by most records here: c0 0c, the name that was asked for.
const bytes kQ = pointer_to(kQuestionName);

// The kept addresses as text, in the order the parser stored them, so a test can compare the whole
// list at once.
std::vector<std::string> texts(const dns_answer &answer)
{
    std::vector<std::string> out;
    for (std::size_t i = 0; i < answer.address_count; ++i) {
        char text[INET6_ADDRSTRLEN];
        inet_ntop(answer.addresses[i].family, answer.addresses[i].bytes, text, sizeof text);
        out.emplace_back(text);
    }
    return out;
}

// Parses into a zeroed answer and checks the return code. A mismatch is recorded but does not stop
// the test, so the caller's checks on the answer still run.
dns_answer parse(const bytes &packet, dns_type type, int expected_rc = 0)
{
    dns_answer answer{};
    EXPECT_EQ(diag::dns_answer_parse(packet.data(), packet.size(), type, &answer), expected_rc);
    return answer;
}

TEST(DnsAnswer, HeaderGivesRcodeAndTheAaBit)
{
    struct header_case {
        bool aa;
        int rcode;
    } cases[] = {{true, 0}, {false, 0}, {false, 3}, {true, 3}, {false, 2}, {false, 5}, {false, 4}};
    for (const header_case &c : cases) {
        dns_answer answer = parse(response("www.zone.test", kA, c.aa, c.rcode).packet(), dns_type::a);
        EXPECT_EQ(answer.authoritative, c.aa) << c.rcode;
        EXPECT_EQ(answer.rcode, c.rcode);
        // A response names what it answers for, whatever its code.
        EXPECT_STREQ(answer.name, "www.zone.test");
        EXPECT_EQ(answer.address_count, 0u);
    }
}

TEST(DnsAnswer, AddressesOfTheAskedTypeInAnswerOrder)
{
    response r("www.zone.test", kAAAA);
    // The A record in the middle has the right owner but not the type asked for: it is neither
    // kept nor counted in addresses_seen.
    r.aaaa(kQ, "2001:db8::9").a(kQ, "203.0.113.9").aaaa(kQ, "2001:db8::1");
    dns_answer answer = parse(r.packet(), dns_type::aaaa);
    EXPECT_EQ(texts(answer), (std::vector<std::string>{"2001:db8::9", "2001:db8::1"}));
    EXPECT_EQ(answer.addresses[0].family, AF_INET6);
    EXPECT_EQ(answer.addresses_seen, 2u);
}

TEST(DnsAnswer, CnameChainGivesTheCanonicalNameAndOnlyItsAddresses)
{
    response r("alias.zone.test", kA);
    // Owner pointer 2, type 2, class 2, TTL 4 and length 2 make 12 bytes before the data. Here the
    // question ends at 12 + 17 + 4 = 33, so the CNAME's target lies at 45.
    const uint16_t mid = static_cast<uint16_t>(r.here() + 12); // the first record's data
    r.cname(kQ, name_of("mid.zone.test"));
    r.cname(pointer_to(mid), name_of("WWW.zone.test"));
    // The owner differs from the CNAME's target in letter case only and must still match; the name
    // reported keeps the target's spelling.
    r.a(name_of("www.Zone.test"), "203.0.113.9");
    // Owned by a name off the chain: not an address of the host.
    r.a(name_of("other.zone.test"), "203.0.113.66");
    // Owned by the alias itself, which the chain has already left for its target: not counted
    // either.
    r.a(kQ, "203.0.113.67");
    dns_answer answer = parse(r.packet(), dns_type::a);
    EXPECT_STREQ(answer.name, "WWW.zone.test");
    EXPECT_EQ(texts(answer), (std::vector<std::string>{"203.0.113.9"}));
}

TEST(DnsAnswer, ChainWithoutAnAddressStillNamesItsEnd)
{
    // An IPv4-only name asked for AAAA through an alias: the CNAME alone.
    response r("alias.zone.test", kAAAA);
    r.cname(kQ, name_of("www.zone.test"));
    dns_answer answer = parse(r.packet(), dns_type::aaaa);
    EXPECT_STREQ(answer.name, "www.zone.test");
    EXPECT_EQ(answer.address_count, 0u);
}

// a points to b and b back to a. Each record is well formed, so the parse succeeds with no
// address; the name the walk stops at is not checked.
TEST(DnsAnswer, CnameLoopEndsWithoutHanging)
{
    response r("a.zone.test", kA);
    const uint16_t b_name = static_cast<uint16_t>(r.here() + 12);
    r.cname(kQ, name_of("b.zone.test"));
    r.cname(pointer_to(b_name), name_of("a.zone.test"));
    dns_answer answer = parse(r.packet(), dns_type::a);
    EXPECT_EQ(answer.rcode, 0);
    EXPECT_EQ(answer.address_count, 0u);
}

TEST(DnsAnswer, TwelveAddressesKeepTheFirstTen)
{
    response r("many.test", kA);
    std::vector<std::string> all;
    for (int i = 0; i < 12; ++i) {
        all.push_back("203.0.113." + std::to_string(100 + i));
        r.a(kQ, all.back().c_str());
    }
    dns_answer answer = parse(r.packet(), dns_type::a);
    EXPECT_EQ(answer.address_count, diag::kDnsMaxAddresses);
    // addresses_seen goes on counting past the limit: 12 seen, 10 kept, .100 to .109.
    EXPECT_EQ(answer.addresses_seen, 12u);
    EXPECT_EQ(texts(answer), std::vector<std::string>(all.begin(), all.begin() + 10));
}

TEST(DnsAnswer, OtherClassesAndTypesAreSkipped)
{
    response r("www.zone.test", kA);
    // Type, owner and size are those of a good address, so only the class can rule it out.
    r.record(kQ, kA, {203, 0, 113, 1}, 3); // CHAOS
    r.record(kQ, kTxt, {3, 'a', 'b', 'c'});
    r.a(kQ, "203.0.113.9");
    dns_answer answer = parse(r.packet(), dns_type::a);
    EXPECT_EQ(texts(answer), (std::vector<std::string>{"203.0.113.9"}));
}

struct malformed_case {
    const char *name;
    bytes packet;
};

bytes cut(const bytes &packet, std::size_t length)
{
    return bytes(packet.begin(), packet.begin() + static_cast<long>(length));
}

// Takes the packet by value, so the good packet stays as it was for the next case.
bytes with_byte(bytes packet, std::size_t at, unsigned char value)
{
    packet[at] = value;
    return packet;
}

// Most cases take one good 47-byte response and damage a single spot, so each is refused for its
// own reason; two more carry a bad record of their own.
std::vector<malformed_case> malformed_cases()
{
    response good("www.zone.test", kA);
    good.a(kQ, "203.0.113.9");
    const bytes full = good.packet();
    // 12 + 15 + 4 = 31: the offset just past the question's type and class, where the first record
    // starts.
    const std::size_t question_end = 12 + name_of("www.zone.test").size() + 4;
    response bad_size("www.zone.test", kA);
    bad_size.record(kQ, kA, {203, 0, 113, 9, 0});
    response loop("www.zone.test", kA);
    const uint16_t self = loop.here();
    loop.record(pointer_to(self), kA, {203, 0, 113, 9}); // an owner that points at itself
    // Offsets used below: byte 2 holds QR and AA, byte 5 the low half of the question count, byte
    // 7 that of the answer count, and question_end - 3 = 28 the low byte of the type asked. The
    // last case makes the record's owner point to offset 255, beyond the 47 bytes.
    return {
        {"empty", {}},
        {"header_cut", cut(full, 11)},
        {"question_cut", cut(full, question_end - 1)},
        {"record_cut", cut(full, full.size() - 1)},
        {"query_not_response", with_byte(full, 2, 0x01)},
        {"no_question", with_byte(full, 5, 0)},
        {"other_type_asked", with_byte(full, question_end - 3, kTxt)},
        {"count_beyond_records", with_byte(full, 7, 2)},
        {"address_of_wrong_size", bad_size.packet()},
        {"pointer_loop", loop.packet()},
        {"pointer_outside", with_byte(with_byte(full, question_end, 0xc0), question_end + 1, 0xff)},
    };
}

TEST(DnsAnswer, MalformedResponsesAreRefusedWithTheHeadersAaBitKept)
{
    for (const malformed_case &c : malformed_cases()) {
        dns_answer answer{};
        // A leftover count, to show that a refused packet resets it rather than leaving the
        // caller's old value.
        answer.address_count = 7;
        EXPECT_EQ(diag::dns_answer_parse(c.packet.data(), c.packet.size(), dns_type::a, &answer), -EBADMSG)
            << c.name;
        EXPECT_EQ(answer.rcode, diag::kDnsRcodeMalformed) << c.name;
        EXPECT_EQ(answer.address_count, 0u) << c.name;
        EXPECT_STREQ(answer.name, "") << c.name;
        // Below 12 bytes there is no whole header, so the AA bit is compared only from there on.
        if (c.packet.size() >= 12) {
            EXPECT_EQ(answer.authoritative, (c.packet[2] & 0x04) != 0) << c.name;
        }
    }
}

} // namespace
