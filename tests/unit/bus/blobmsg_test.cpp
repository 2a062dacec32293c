// Blob and blobmsg encoding against captured wire bytes, and parsing of
// valid, truncated and lying messages.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

extern "C" {
#include <libubox/avl.h>
#include <libubox/avl-cmp.h>
#include <libubox/blob.h>
#include <libubox/blobmsg.h>
}

namespace {

using bytes = std::vector<uint8_t>;

// Each pair of digits gives one byte, so "0a70" becomes 0x0a, 0x70. A lone last digit is dropped
// without notice. A pair that does not start like a number makes std::stoi throw, and in the
// constants below that would end the program before any test runs.
bytes from_hex(std::string_view hex)
{
	bytes out;
	for (size_t i = 0; i + 1 < hex.size(); i += 2)
		out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
	return out;
}

// Message blobs (without the 8-byte message header) of captured exchanges.
// ADD_OBJECT "probe": OBJPATH + SIGNATURE (ping: host, timeout, count, size; tracert: host, timeout).
const bytes add_object_blob = from_hex(
	"000000980200000a70726f62650000000600008882000050000470696e670000850000100004686f737400000000000385"
	"000014000774696d656f757400000000000005850000100005636f756e74000000000585000010000473697a6500000000"
	"000582000034000774726163657274000000850000100004686f737400000000000385000014000774696d656f75740000"
	"0000000005");
// The owner's DATA reply: OBJID + DATA {host, count, ok, list [1, "two"], nested {big: 5000000000}}.
const bytes data_reply_blob = from_hex(
	"00000088030000083cecc20b0700007c8300000e0004686f7374000078000000850000100005636f756e74000000000787"
	"00000d00026f6b00000000010000008100002400046c69737400008500000c00000000000000018300000c000000007477"
	"6f008200002400066e657374656400000000840000140003626967000000000000012a05f200");

// Attribute ids in a message blob. They also index message_info and the 8-slot result arrays of
// the parsing tests, so a new id must stay below 8 or both have to grow.
constexpr int attr_objpath = 2, attr_objid = 3, attr_signature = 6, attr_data = 7;

// Ties a blob_buf to the test's scope, so a failed ASSERT that returns early still frees it. The
// id goes into the outer header: 0 gives 00000004 for an empty buffer, while BLOBMSG_TYPE_TABLE
// gives a first byte of 02.
struct buf_guard {
	blob_buf b{};
	// EXPECT rather than ASSERT, since googletest's fatal assertions cannot be used in a
	// constructor.
	buf_guard(int id = 0) { EXPECT_EQ(blob_buf_init(&b, id), 0); }
	~buf_guard() { blob_buf_free(&b); }
	// Copies header and payload up to the padded length, so comparisons cover the padding bytes as
	// well. The result stays valid when a later add moves the buffer.
	bytes head() const
	{
		auto *p = reinterpret_cast<const uint8_t *>(b.head);
		return bytes(p, p + blob_pad_len(b.head));
	}
};

// A heap copy of exactly the bytes given, so a read past the end is caught by ASan.
struct exact_copy {
	std::unique_ptr<uint8_t[], decltype(&std::free)> mem{nullptr, &std::free};
	size_t len;
	// n may be less than the size of src but not more. For n == 0 one byte is allocated, so that
	// mem is a real pointer even for an empty input.
	explicit exact_copy(const bytes &src, size_t n)
		: mem(static_cast<uint8_t *>(std::malloc(n ? n : 1)), &std::free), len(n)
	{
		std::memcpy(mem.get(), src.data(), n);
	}
	blob_attr *attr() const { return reinterpret_cast<blob_attr *>(mem.get()); }
};

// The argument types travel as int32 values: {"host", 3} ends in 00000003 in the capture. A failed
// ASSERT leaves this helper but not the calling test, which then fails on the byte comparison as
// well.
void add_signature_method(blob_buf *b, const char *name, std::initializer_list<std::pair<const char *, int>> args)
{
	void *m = blobmsg_open_table(b, name);
	ASSERT_NE(m, nullptr);
	for (auto &[arg, type] : args)
		ASSERT_EQ(blobmsg_add_u32(b, arg, static_cast<uint32_t>(type)), 0);
	blobmsg_close_table(b, m);
}

// Must add the same fields in the same order as the capture, since the result is compared byte for
// byte. Containers are closed innermost first, because each outer length has to include the
// finished inner one.
void build_data_reply(blob_buf *b)
{
	blob_put_u32(b, attr_objid, 0x3cecc20b);
	void *data = blob_nest_start(b, attr_data);
	blobmsg_add_string(b, "host", "x");
	blobmsg_add_u32(b, "count", 7);
	blobmsg_add_bool(b, "ok", true);
	void *list = blobmsg_open_array(b, "list");
	// Array elements carry no name but still have a name header: 4 bytes of attribute header, 4 of
	// empty name and 4 of value give the captured length 0c.
	blobmsg_add_u32(b, nullptr, 1);
	blobmsg_add_string(b, nullptr, "two");
	blobmsg_close_array(b, list);
	void *nested = blobmsg_open_table(b, "nested");
	blobmsg_add_u64(b, "big", 5000000000ULL);
	blobmsg_close_table(b, nested);
	blob_nest_end(b, data);
}

TEST(BlobEncode, SignatureOfAddObjectMatchesCapture)
{
	buf_guard g;
	// The length field counts the terminating NUL but not the padding: 4 header bytes and the 6 of
	// "probe" give 0a, and the next attribute starts at the following multiple of 4, after 12
	// bytes.
	blob_put_string(&g.b, attr_objpath, "probe");
	void *sig = blob_nest_start(&g.b, attr_signature);
	add_signature_method(&g.b, "ping", {{"host", 3}, {"timeout", 5}, {"count", 5}, {"size", 5}});
	add_signature_method(&g.b, "tracert", {{"host", 3}, {"timeout", 5}});
	blob_nest_end(&g.b, sig);
	EXPECT_EQ(g.head(), add_object_blob);
}

TEST(BlobEncode, DataReplyMatchesCapture)
{
	buf_guard g;
	build_data_reply(&g.b);
	EXPECT_EQ(g.head(), data_reply_blob);
}

TEST(BlobEncode, ScalarsAndDoubleAreBigEndian)
{
	buf_guard g(BLOBMSG_TYPE_TABLE);
	blobmsg_add_u16(&g.b, "s", 0x1234);
	blobmsg_add_double(&g.b, "d", 1.5);
	blobmsg_add_field(&g.b, BLOBMSG_TYPE_UNSPEC, "n", nullptr, 0);
	// The total 0x28 is 4 + 12 + 16 + 8. The 16-bit field states 0a (4 header, 4 name, 2 value)
	// and is padded to 12. The outer header lacks the 0x80 bit that marks the named fields,
	// because it is a plain blob with id 2.
	EXPECT_EQ(g.head(), from_hex("02000028"
				     "8600000a000173001234" "0000"
				     "88000010000164003ff8000000000000"
				     "8000000800016e00"));
}

TEST(BlobEncode, EmptyTableAndEmptyBuffer)
{
	buf_guard g;
	EXPECT_EQ(g.head(), from_hex("00000004"));
	blob_nest_end(&g.b, blobmsg_open_table(&g.b, "t"));
	EXPECT_EQ(g.head(), from_hex("0000000c" "82000008" "00017400"));
}

// Growth moves the buffer; open cookies and the head must survive it.
TEST(BlobEncode, GrowthAcrossNestedOpenKeepsEverything)
{
	buf_guard g;
	void *outer = blobmsg_open_table(&g.b, "outer");
	void *arr = blobmsg_open_array(&g.b, "many");
	// Each element takes 12 bytes, so the array alone comes to 12000 and the buffer has to grow
	// while both containers are open.
	for (uint32_t i = 0; i < 1000; i++)
		ASSERT_EQ(blobmsg_add_u32(&g.b, nullptr, i), 0);
	blobmsg_close_array(&g.b, arr);
	blobmsg_add_string(&g.b, "tail", std::string(3000, 'z').c_str());
	blobmsg_close_table(&g.b, outer);

	// Taken after the last add, since a pointer into the buffer does not survive growth.
	blob_attr *t = static_cast<blob_attr *>(blob_data(g.b.head));
	ASSERT_TRUE(blobmsg_check_attr(t, true));
	// The table is the sole child of the head, so its padded length must fill the payload exactly.
	// A difference would mean that closing the containers set a wrong length.
	EXPECT_EQ(blob_pad_len(t), blob_len(g.b.head));
	const blobmsg_policy pol[] = {{"many", BLOBMSG_TYPE_ARRAY}, {"tail", BLOBMSG_TYPE_STRING}};
	blob_attr *tb[2];
	ASSERT_EQ(blobmsg_parse(pol, 2, tb, blobmsg_data(t), blobmsg_data_len(t)), 0);
	ASSERT_NE(tb[0], nullptr);
	EXPECT_EQ(blobmsg_check_array(tb[0], BLOBMSG_TYPE_INT32), 1000);
	EXPECT_EQ(std::strlen(blobmsg_get_string(tb[1])), 3000u);
	uint32_t expect = 0;
	blob_attr *cur;
	size_t rem;
	blobmsg_for_each_attr(cur, tb[0], rem)
		EXPECT_EQ(blobmsg_get_u32(cur), expect++);
}

TEST(BlobEncode, PrintfAndStringBuffer)
{
	buf_guard g(BLOBMSG_TYPE_TABLE);
	// The result is the length of the formatted text without its NUL: "42-x" has 4 characters.
	EXPECT_EQ(blobmsg_printf(&g.b, "p", "%d-%s", 42, "x"), 4);
	char *s = static_cast<char *>(blobmsg_alloc_string_buffer(&g.b, "s", 4));
	std::memcpy(s, "ab", 3);
	// The pointer must be taken anew because the buffer may move. The "ab" written before has to
	// survive: 2 + 4000 characters put the NUL at index 4002.
	s = static_cast<char *>(blobmsg_realloc_string_buffer(&g.b, 5000));
	std::memset(s + 2, 'c', 4000);
	s[4002] = '\0';
	// The finished attribute takes the length of the text, 4002, and not the 5000 reserved. The
	// "after" field then shows that the next attribute starts in the right place.
	blobmsg_add_string_buffer(&g.b);
	blobmsg_add_u8(&g.b, "after", 1);

	const blobmsg_policy pol[] = {{"p", BLOBMSG_TYPE_STRING}, {"s", BLOBMSG_TYPE_STRING}, {"after", BLOBMSG_TYPE_BOOL}};
	blob_attr *tb[3];
	ASSERT_EQ(blobmsg_parse(pol, 3, tb, blob_data(g.b.head), blob_len(g.b.head)), 0);
	EXPECT_STREQ(blobmsg_get_string(tb[0]), "42-x");
	ASSERT_NE(tb[1], nullptr);
	EXPECT_EQ(std::strlen(blobmsg_get_string(tb[1])), 4002u);
	ASSERT_NE(tb[2], nullptr);
	EXPECT_TRUE(blobmsg_get_bool(tb[2]));
}

// --- parsing ---------------------------------------------------------------

enum { P_HOST, P_COUNT, P_OK, P_LIST, P_NESTED, P_ABSENT, __P_MAX };
// Slots are matched by position, so the rows must follow the order of the enum. P_ABSENT has to
// stay last, because LyingMessage counts the slots below it as the ones a good reply fills.
const blobmsg_policy reply_policy[__P_MAX] = {
	{"host", BLOBMSG_TYPE_STRING}, {"count", BLOBMSG_TYPE_INT32}, {"ok", BLOBMSG_TYPE_BOOL},
	{"list", BLOBMSG_TYPE_ARRAY},  {"nested", BLOBMSG_TYPE_TABLE}, {"absent", BLOBMSG_TYPE_STRING},
};

// Indexed by attribute id: 2 is the string objpath, 3 the int32 objid, 6 and 7 the nested
// signature and data. The blanks keep the positions right for ids these tests do not parse.
const blob_attr_info message_info[8] = {
	{}, {}, {BLOB_ATTR_STRING, 0, 0, nullptr}, {BLOB_ATTR_INT32, 0, 0, nullptr},
	{}, {}, {BLOB_ATTR_NESTED, 0, 0, nullptr}, {BLOB_ATTR_NESTED, 0, 0, nullptr},
};

TEST(BlobParse, CapturedDataReply)
{
	exact_copy msg(data_reply_blob, data_reply_blob.size());
	blob_attr *attrs[8];
	EXPECT_EQ(blob_parse_untrusted(msg.attr(), msg.len, attrs, message_info, 8), 2);
	ASSERT_NE(attrs[attr_objid], nullptr);
	EXPECT_EQ(blob_get_u32(attrs[attr_objid]), 0x3cecc20bu);
	ASSERT_NE(attrs[attr_data], nullptr);

	blob_attr *tb[__P_MAX];
	// DATA is a plain blob without a name, so its fields start at blob_data. The "nested" table
	// further down has a name, which blobmsg_data skips; blob_data there would hand the name to
	// the parser as if it were a field.
	ASSERT_EQ(blobmsg_parse(reply_policy, __P_MAX, tb, blob_data(attrs[attr_data]), blob_len(attrs[attr_data])), 0);
	EXPECT_STREQ(blobmsg_get_string(tb[P_HOST]), "x");
	EXPECT_STREQ(blobmsg_name(tb[P_HOST]), "host");
	EXPECT_EQ(blobmsg_get_u32(tb[P_COUNT]), 7u);
	EXPECT_TRUE(blobmsg_get_bool(tb[P_OK]));
	// The list mixes an int32 and a string, so it is checked with BLOBMSG_TYPE_UNSPEC, which
	// accepts elements of differing types.
	EXPECT_EQ(blobmsg_check_array(tb[P_LIST], BLOBMSG_TYPE_UNSPEC), 2);
	EXPECT_EQ(tb[P_ABSENT], nullptr);

	const blobmsg_policy big_policy[] = {{"big", BLOBMSG_TYPE_INT64}};
	blob_attr *big;
	ASSERT_EQ(blobmsg_parse(big_policy, 1, &big, blobmsg_data(tb[P_NESTED]), blobmsg_data_len(tb[P_NESTED])), 0);
	EXPECT_EQ(blobmsg_get_u64(big), 5000000000ULL);
	EXPECT_EQ(blobmsg_cast_u64(tb[P_COUNT]), 7u);
}

TEST(BlobParse, MistypedAttributesAreAbsent)
{
	buf_guard g(BLOBMSG_TYPE_TABLE);
	blobmsg_add_u32(&g.b, "host", 1);        // wants STRING
	blobmsg_add_string(&g.b, "count", "3");  // wants INT32
	blobmsg_add_u32(&g.b, "ok", 1);          // wants BOOL (INT8)
	blobmsg_add_string(&g.b, "list", "x");   // wants ARRAY
	void *t = blobmsg_open_array(&g.b, "nested"); // wants TABLE
	blobmsg_close_array(&g.b, t);
	blob_attr *tb[__P_MAX];
	// A wrong type is not an error for the parser: the result is 0 and the slot is null. Callers
	// therefore have to test each slot they need, even after a successful parse.
	EXPECT_EQ(blobmsg_parse(reply_policy, __P_MAX, tb, blob_data(g.b.head), blob_len(g.b.head)), 0);
	for (int i = 0; i < __P_MAX; i++)
		EXPECT_EQ(tb[i], nullptr) << reply_policy[i].name;
}

TEST(BlobParse, FirstMatchWinsAndCastAcceptsAnyWidth)
{
	buf_guard g(BLOBMSG_TYPE_TABLE);
	blobmsg_add_u32(&g.b, "count", 1);
	blobmsg_add_u32(&g.b, "count", 2);
	// Stored with 16 bits but matched by the CAST_INT64 policy, so it must be read with
	// blobmsg_cast_u64, which goes by the stored width.
	blobmsg_add_u16(&g.b, "wide", 9);
	blobmsg_add_string(&g.b, "any", "v");
	const blobmsg_policy pol[] = {{"count", BLOBMSG_TYPE_INT32}, {"wide", BLOBMSG_CAST_INT64}, {"any", BLOBMSG_TYPE_UNSPEC}};
	blob_attr *tb[3];
	ASSERT_EQ(blobmsg_parse(pol, 3, tb, blob_data(g.b.head), blob_len(g.b.head)), 0);
	EXPECT_EQ(blobmsg_get_u32(tb[0]), 1u);
	EXPECT_EQ(blobmsg_cast_u64(tb[1]), 9u);
	EXPECT_NE(tb[2], nullptr);
}

TEST(BlobParse, LastOccurrenceWinsForPlainBlobs)
{
	buf_guard g;
	blob_put_u32(&g.b, attr_objid, 1);
	blob_put_u32(&g.b, attr_objid, 2);
	blob_put_u8(&g.b, attr_objpath, 'x'); // not NUL-terminated: absent
	blob_attr *attrs[8];
	// Three attributes go in and 1 comes out: the second objid replaces the first, and the
	// one-byte objpath has no room for a NUL. This is the reverse of blobmsg_parse, which keeps
	// the first match.
	EXPECT_EQ(blob_parse(g.b.head, attrs, message_info, 8), 1);
	EXPECT_EQ(blob_get_u32(attrs[attr_objid]), 2u);
	EXPECT_EQ(attrs[attr_objpath], nullptr);
}

TEST(BlobParse, EmptyTableIsAnErrorWithAllSlotsEmpty)
{
	blob_attr *tb[__P_MAX];
	// Garbage in the slots shows that the parser itself clears them, even when it returns an
	// error.
	std::memset(tb, 0xff, sizeof(tb));
	uint32_t dummy = 0;
	EXPECT_LT(blobmsg_parse(reply_policy, __P_MAX, tb, &dummy, 0), 0);
	for (auto *p : tb)
		EXPECT_EQ(p, nullptr);
	EXPECT_LT(blobmsg_parse(reply_policy, __P_MAX, tb, nullptr, 4), 0);
}

// Every prefix of the reply: parsing must stay inside the bytes given.
TEST(BlobParse, TruncatedMessagesStayInBounds)
{
	// The 16 bytes skipped are the outer header (4), the objid attribute (8) and the DATA header
	// (4), which leaves a payload of 120 bytes.
	const bytes data(data_reply_blob.begin() + 16, data_reply_blob.end()); // the DATA payload
	for (size_t n = 0; n <= data.size(); n++) {
		exact_copy c(data, n);
		blob_attr *tb[__P_MAX];
		int rc = blobmsg_parse(reply_policy, __P_MAX, tb, c.mem.get(), static_cast<unsigned int>(n));
		// The result is checked for the full length alone. A cut can fall between two attributes,
		// as at n = 16 right after "host", and leave a shorter but well-formed payload.
		if (n == data.size()) {
			EXPECT_EQ(rc, 0);
		}
		for (auto *p : tb) {
			if (p) {
				EXPECT_LE(reinterpret_cast<uint8_t *>(p) + blob_raw_len(p), c.mem.get() + n);
			}
		}
		// The outer blob cut to n bytes with its length saying so: children must not overhang.
		if (n < sizeof(blob_attr))
			continue;
		exact_copy whole(data_reply_blob, n);
		// With the outer length set to n, the header agrees with the bytes present, so the parser
		// cannot refuse on that ground and has to notice that a child inside claims more than is
		// left.
		blob_set_raw_len(whole.attr(), static_cast<unsigned int>(n));
		blob_attr *attrs[8];
		blob_parse_untrusted(whole.attr(), n, attrs, message_info, 8);
		for (auto *p : attrs) {
			if (p) {
				EXPECT_LE(reinterpret_cast<uint8_t *>(p) + blob_raw_len(p), whole.mem.get() + n);
			}
		}
	}
}

struct corruption {
	const char *what;
	size_t offset; // into the DATA payload
	// Written over the payload without changing its size, so offset plus length must stay within
	// 120. "host" has its name at 6, the name's NUL at 10, the text at 12 and its NUL at 13, hence
	// the offsets 10 and 13 below.
	bytes value;
	// Such a row expects blobmsg_parse to return 0, and relies on the blobmsg_check_attr call at
	// the end of the test to find the damage.
	bool nested = false; // inside a table or array: blobmsg_parse does not look there
};

// Offsets in the DATA payload: 0 "host" string, 16 "count", 32 "ok", 48 "list" (elements at 60, 72), 84 "nested".
const corruption corruptions[] = {
	{"length zero", 0, {0x83, 0, 0, 0}},
	{"length below header", 0, {0x83, 0, 0, 3}},
	{"length beyond buffer", 0, {0x83, 0xff, 0xff, 0xff}},
	{"name length beyond attribute", 4, {0xff, 0xff}},
	{"name not terminated", 10, {'x', 'x'}},
	{"string not terminated", 13, {'y'}},
	{"int32 of 3 bytes", 16, {0x85, 0, 0, 0x0f}},
	{"type number 9", 16, {0x89}},
	{"array element lying", 60, {0x85, 0, 0, 0x40}, true},
	{"table child too short", 84 + 16, {0x84, 0, 0, 0x13}, true},
};

class LyingMessage : public ::testing::TestWithParam<corruption> {};

TEST_P(LyingMessage, IsRejectedWithoutReadingOutside)
{
	bytes data(data_reply_blob.begin() + 16, data_reply_blob.end());
	const corruption &c = GetParam();
	std::memcpy(data.data() + c.offset, c.value.data(), c.value.size());
	exact_copy m(data, data.size());
	blob_attr *tb[__P_MAX];
	int rc = blobmsg_parse(reply_policy, __P_MAX, tb, m.mem.get(), static_cast<unsigned int>(m.len));
	bool all_present = true;
	for (int i = 0; i < P_ABSENT; i++)
		all_present = all_present && tb[i];
	if (c.nested)
		EXPECT_EQ(rc, 0) << c.what; // the element is found; checking its contents is the reader's part
	else
		EXPECT_TRUE(rc < 0 || !all_present) << c.what;

	// The same bytes as a whole table attribute fail the check.
	buf_guard g;
	// Wrapped in a named table, the bytes go through the check that descends into containers, so
	// damage inside "list" or "nested" is found too.
	blobmsg_add_field(&g.b, BLOBMSG_TYPE_TABLE, "t", data.data(), static_cast<unsigned int>(data.size()));
	EXPECT_FALSE(blobmsg_check_attr(static_cast<blob_attr *>(blob_data(g.b.head)), true)) << c.what;
}

// Every row becomes a test of its own, so a new kind of damage needs just a new row.
INSTANTIATE_TEST_SUITE_P(Corruptions, LyingMessage, ::testing::ValuesIn(corruptions));

TEST(BlobParse, IterationStopsAtLyingLength)
{
	// The outer length 1c covers three 8-byte attributes, and the middle one claims ffff bytes.
	// The third is well formed but cannot be reached, as its position follows from the second's
	// length.
	const bytes b = from_hex("0000001c0300000800000001" "0300ffff00000002" "0300000800000003");
	exact_copy m(b, b.size());
	blob_attr *cur;
	size_t rem;
	int seen = 0;
	blob_for_each_attr(cur, m.attr(), rem)
		seen++;
	EXPECT_EQ(seen, 1);
}

TEST(BlobCheck, ValidAndInvalidAttributes)
{
	buf_guard g(BLOBMSG_TYPE_TABLE);
	blobmsg_add_string(&g.b, "", "unnamed");
	blob_attr *unnamed = static_cast<blob_attr *>(blob_data(g.b.head));
	EXPECT_TRUE(blobmsg_check_attr(unnamed, false));
	EXPECT_FALSE(blobmsg_check_attr(unnamed, true));
	EXPECT_FALSE(blobmsg_check_attr(nullptr, false));
	EXPECT_FALSE(blobmsg_check_attr_len(unnamed, false, blob_raw_len(unnamed) - 1));
	EXPECT_TRUE(blobmsg_check_attr_len(unnamed, false, blob_raw_len(unnamed)));

	// A table element without a name is invalid; an array's elements need none.
	buf_guard t(BLOBMSG_TYPE_TABLE);
	void *c = blobmsg_open_table(&t.b, "t");
	blobmsg_add_u8(&t.b, nullptr, 1);
	blobmsg_close_table(&t.b, c);
	EXPECT_FALSE(blobmsg_check_attr(static_cast<blob_attr *>(blob_data(t.b.head)), true));
	// The child's type does match INT8, so the -1 comes from its missing name.
	EXPECT_EQ(blobmsg_check_array(static_cast<blob_attr *>(blob_data(t.b.head)), BLOBMSG_TYPE_INT8), -1);
}

// A hostile peer nests arrays as deep as a message allows; validation must
// neither recurse without bound nor accept it.
TEST(BlobCheck, DeepNestingIsRefusedNotCrashed)
{
	buf_guard g;
	std::vector<void *> cookies;
	// Each level adds 8 bytes, about 800000 in all, which still fits the 24-bit length field. The
	// refusal is thus due to depth and not to size.
	for (int i = 0; i < 100000; i++)
		cookies.push_back(blobmsg_open_array(&g.b, nullptr));
	while (!cookies.empty()) {
		blobmsg_close_array(&g.b, cookies.back());
		cookies.pop_back();
	}
	auto *outer = static_cast<blob_attr *>(blob_data(g.b.head));
	EXPECT_FALSE(blobmsg_check_attr(outer, false));

	buf_guard s;
	// The counterpart: 20 levels must pass, so a limit on depth may not be set below that.
	for (int i = 0; i < 20; i++)
		cookies.push_back(blobmsg_open_table(&s.b, "t"));
	while (!cookies.empty()) {
		blobmsg_close_table(&s.b, cookies.back());
		cookies.pop_back();
	}
	EXPECT_TRUE(blobmsg_check_attr(static_cast<blob_attr *>(blob_data(s.b.head)), true));
}

TEST(BlobBuf, OverflowingOneLengthFieldFails)
{
	buf_guard g;
	// This leaves 7 bytes: 16777199 of data plus a 4-byte header pad to 16777204, and the head
	// adds 4, against a limit of 16777215. The next put needs 68 and must fail without changing
	// the head's length.
	std::vector<char> big(BLOB_ATTR_LEN_MASK - 16, 'a');
	EXPECT_NE(blob_put(&g.b, 1, big.data(), static_cast<unsigned int>(big.size())), nullptr);
	EXPECT_EQ(blob_put(&g.b, 1, big.data(), 64), nullptr);
	EXPECT_EQ(blob_raw_len(g.b.head), 4 + blob_pad_len(static_cast<blob_attr *>(blob_data(g.b.head))));
}

TEST(BlobBuf, ReinitReusesAndFreeReleases)
{
	blob_buf b{};
	ASSERT_EQ(blob_buf_init(&b, 0), 0);
	blob_put_u32(&b, 1, 5);
	void *mem = b.buf;
	ASSERT_EQ(blob_buf_init(&b, 0), 0);
	EXPECT_EQ(b.buf, mem);
	EXPECT_EQ(blob_raw_len(b.head), 4u);
	blob_buf_free(&b);
	EXPECT_EQ(b.buf, nullptr);
	EXPECT_EQ(b.head, nullptr);
	// Freeing twice must do no harm, since the first call left the pointers null.
	blob_buf_free(&b);
}

TEST(BlobBuf, MemdupAndEqual)
{
	buf_guard g;
	build_data_reply(&g.b);
	blob_attr *copy = blob_memdup(g.b.head);
	ASSERT_NE(copy, nullptr);
	EXPECT_TRUE(blob_attr_equal(copy, g.b.head));
	// Changes the stated length alone; the contents stay the same, and the copies must still count
	// as different.
	blob_set_raw_len(copy, static_cast<unsigned int>(blob_raw_len(copy) - 4));
	EXPECT_FALSE(blob_attr_equal(copy, g.b.head));
	std::free(copy);
}

// --- ordered map -------------------------------------------------------------

struct named {
	// The finders and loops get from the node back to its struct through this member. The tree
	// links to the nodes in place and does not own them, so the items must not move while they are
	// in it.
	avl_node node;
	const char *name;
};

TEST(Avl, KeepsOrderFindsAndDeletes)
{
	avl_tree tree;
	avl_init(&tree, avl_strcmp, false, nullptr);
	named items[] = {{{}, "probe"}, {{}, "Zeta"}, {{}, "alpha"}, {{}, "probe"}, {{}, "m"}};
	for (auto &it : items)
		it.node.key = it.name;
	EXPECT_EQ(avl_insert(&tree, &items[0].node), 0);
	EXPECT_EQ(avl_insert(&tree, &items[1].node), 0);
	EXPECT_EQ(avl_insert(&tree, &items[2].node), 0);
	// Without duplicates allowed, the second "probe" is refused and stays out of the tree, which
	// is why the count is 4 after five inserts.
	EXPECT_EQ(avl_insert(&tree, &items[3].node), -1);
	EXPECT_EQ(avl_insert(&tree, &items[4].node), 0);
	EXPECT_EQ(tree.count, 4u);

	std::string order;
	named *it, *tmp;
	avl_for_each_element(&tree, it, node)
		order += std::string(it->name) + ",";
	EXPECT_EQ(order, "Zeta,alpha,m,probe,");

	EXPECT_EQ(avl_find_element(&tree, "m", it, node), &items[4]);
	EXPECT_EQ(avl_find_element(&tree, "n", it, node), nullptr);
	// "n" lies between "m" and "probe", so the finders must give the neighbour above and the one
	// below.
	EXPECT_EQ(avl_find_ge_element(&tree, "n", it, node), &items[0]);
	EXPECT_EQ(avl_find_le_element(&tree, "n", it, node), &items[4]);

	// The safe form fetches the following element before the body runs, which allows the current
	// one to be deleted.
	avl_for_each_element_safe(&tree, it, node, tmp)
		if (it->name[0] != 'm')
			avl_delete(&tree, &it->node);
	EXPECT_EQ(tree.count, 1u);
	EXPECT_EQ(avl_first_element(&tree, it, node), &items[4]);
}

TEST(Avl, DuplicatesKeepInsertionOrder)
{
	avl_tree tree;
	avl_init(&tree, avl_strcmp, true, nullptr);
	named items[] = {{{}, "b"}, {{}, "a"}, {{}, "b"}};
	for (auto &i : items) {
		i.node.key = i.name;
		ASSERT_EQ(avl_insert(&tree, &i.node), 0);
	}
	named *it;
	std::vector<named *> seen;
	avl_for_each_element(&tree, it, node)
		seen.push_back(it);
	EXPECT_EQ(seen, (std::vector<named *>{&items[1], &items[0], &items[2]}));
}


// A tree that a broker fills with thousands of objects must stay shallow
// whatever the order of inserts and deletes: every node's sides differ in
// height by at most one, the heights and parent links are right, and the
// walk and the finders agree with an ordered multimap.
struct keyed {
	avl_node node;
	uint32_t key;
};

int compare_u32(const void *a, const void *b, void *)
{
	uint32_t x = *static_cast<const uint32_t *>(a);
	uint32_t y = *static_cast<const uint32_t *>(b);
	// Compares instead of subtracting: a difference of 32-bit keys such as 0 and 0xFFFFFFFF would
	// not fit an int and could give the wrong sign.
	return x < y ? -1 : x > y;
}

// The subtree's height; fails the test on a broken invariant.
int checked_height(const avl_node *n, const avl_node *parent, int &nodes)
{
	if (!n)
		return 0;
	EXPECT_EQ(n->parent, parent);
	nodes++;
	int l = checked_height(n->left, n, nodes);
	int r = checked_height(n->right, n, nodes);
	EXPECT_LE(std::abs(l - r), 1);
	int h = 1 + std::max(l, r);
	// The balance field is expected to hold the height of the subtree, 1 for a leaf, and not the
	// difference between the two sides.
	EXPECT_EQ(n->balance, h);
	return h;
}

TEST(Avl, StaysBalancedAndAgreesWithAnOrderedMap)
{
	avl_tree tree;
	avl_init(&tree, compare_u32, true, nullptr);
	// Sized once and not resized, because the tree and the model keep pointers into it. A null
	// node.key marks an entry as free.
	std::vector<keyed> pool(4000);
	std::multimap<uint32_t, keyed *> model;
	std::vector<keyed *> in_tree;
	// A fixed seed repeats the same sequence in each run, so a failure can be reproduced.
	std::mt19937 rng(7);
	for (int step = 0; step < 20000; step++) {
		// Below 2000 entries it inserts, from there up to 4000 it inserts about two times in
		// three, and when full it deletes. A deletion therefore finds a filled tree, and an insert
		// finds a free entry.
		bool insert = in_tree.size() < pool.size() / 2 || (in_tree.size() < pool.size() && rng() % 3 != 0);
		if (insert) {
			keyed *k = nullptr;
			for (auto &p : pool)
				if (!p.node.key && (k = &p))
					break;
			// Few distinct keys early on: duplicates must keep their order.
			k->key = step < 2000 ? rng() % 50 : rng();
			k->node.key = &k->key;
			ASSERT_EQ(avl_insert(&tree, &k->node), 0);
			model.emplace(k->key, k);
			in_tree.push_back(k);
		} else {
			size_t i = rng() % in_tree.size();
			keyed *k = in_tree[i];
			avl_delete(&tree, &k->node);
			k->node.key = nullptr;
			// Entries with equal keys are told apart by their pointer; erasing by key would drop
			// all the duplicates from the model.
			for (auto it = model.find(k->key); it != model.end(); ++it)
				if (it->second == k) {
					model.erase(it);
					break;
				}
			in_tree[i] = in_tree.back();
			in_tree.pop_back();
		}
		// The full comparison is costly, so it runs at every 997th step, 21 times in all, starting
		// with the single-node tree of step 0.
		if (step % 997 != 0)
			continue;
		int nodes = 0;
		int h = checked_height(tree.root, nullptr, nodes);
		ASSERT_EQ(nodes, (int)model.size());
		ASSERT_EQ(tree.count, model.size());
		EXPECT_LE(h, 1.45 * std::log2(nodes + 2));
		keyed *it;
		auto m = model.begin();
		avl_for_each_element(&tree, it, node) {
			ASSERT_NE(m, model.end());
			ASSERT_EQ(it, m->second);
			// Leader must be set on the first of a run of equal keys and clear on the rest. The
			// test for begin comes first because std::prev has nothing before it there.
			EXPECT_EQ(it->node.leader, m == model.begin() || std::prev(m)->first != m->first);
			++m;
		}
		for (uint32_t probe : {0u, 17u, 49u, 50u, (uint32_t)rng(), 0xFFFFFFFFu}) {
			auto first = model.lower_bound(probe);
			keyed *want_eq = first != model.end() && first->first == probe ? first->second : nullptr;
			EXPECT_EQ(avl_find_element(&tree, &probe, it, node), want_eq);
			EXPECT_EQ(avl_find_ge_element(&tree, &probe, it, node), first == model.end() ? nullptr : first->second);
			// Among duplicates the finders pick opposite ends: equal and greater-or-equal give the
			// first inserted, less-or-equal the last. That last one is the entry just before
			// upper_bound.
			auto after = model.upper_bound(probe);
			EXPECT_EQ(avl_find_le_element(&tree, &probe, it, node),
				  after == model.begin() ? nullptr : std::prev(after)->second);
		}
	}
}

} // namespace
