// What code written for the platform's libubox relies on beyond encoding:
// the parsers' return values for malformed input, array parsing by type,
// element naming in the JSON formatter, buffer growth steps, JSON from files,
// intervals and signals delivered through the loop.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

extern "C" {
#include <libubox/avl-cmp.h>
#include <libubox/avl.h>
#include <libubox/blobmsg.h>
#include <libubox/blobmsg_json.h>
#include <libubox/uloop.h>
}

namespace {

using bytes = std::vector<uint8_t>;

// Highest byte first: 0x8500000c becomes 85 00 00 0c whatever the host's byte order.
void put_be32(bytes &out, uint32_t v)
{
	for (int shift = 24; shift >= 0; shift -= 8)
		out.push_back(static_cast<uint8_t>(v >> shift));
}

// Fills up to a multiple of 4 counted from the start of out, so out itself has to begin on such a
// boundary.
void pad4(bytes &out)
{
	while (out.size() % 4)
		out.push_back(0);
}

// Writes the low n bytes of v, so a value can be given a width that doesn't fit its type: be(7, 3)
// is 00 00 07, an int32 one byte short. The i-- > 0 test stops the unsigned counter before it
// wraps.
bytes be(uint64_t v, size_t n)
{
	bytes out;
	for (size_t i = n; i-- > 0;)
		out.push_back(static_cast<uint8_t>(v >> (8 * i)));
	return out;
}

// Keeps the final NUL, which a valid string payload must have. Cases for an unterminated string
// give raw bytes instead.
bytes str(const char *s)
{
	return bytes(s, s + std::strlen(s) + 1);
}

// Hand-made elements, so that the malformed ones can be written too.
struct elem {
	// The defaults describe a well-formed named element, so a case sets only the fields it gets
	// wrong.
	int type;
	std::string name;
	bytes payload;
	int namelen = -1;	// what the header claims, when it lies
	bool terminated = true; // the name's NUL
	bool plain = false;	// no extended bit, no name header
	int extra_len = 0;	// added to the length field (runs past the buffer)
};

// Builds the wire form by hand. i32("b", 7) becomes 8500000c, then 0001 with "b" and a NUL, then
// 00000007. The library's own writer isn't involved, so an error there can't hide one in the
// parser.
bytes encode(const elem &e)
{
	bytes body;
	if (!e.plain) {
		// A false namelen changes the header's claim alone; the name bytes that follow remain the
		// real ones.
		unsigned int namelen = e.namelen >= 0 ? static_cast<unsigned int>(e.namelen) : e.name.size();
		body.push_back(static_cast<uint8_t>(namelen >> 8));
		body.push_back(static_cast<uint8_t>(namelen));
		body.insert(body.end(), e.name.begin(), e.name.end());
		body.push_back(e.terminated ? 0 : 'x');
		// The payload starts on a 4-byte boundary. The body comes right after a 4-byte header, so
		// padding it by its own size is right for the whole element.
		pad4(body);
	}
	body.insert(body.end(), e.payload.begin(), e.payload.end());
	bytes out;
	// The length is taken before the final padding: a 10-byte element says 10 and occupies 12.
	// extra_len raises the claim without adding bytes.
	uint32_t len = static_cast<uint32_t>(4 + body.size() + e.extra_len);
	put_be32(out, (e.plain ? 0u : 0x80000000u) | (static_cast<uint32_t>(e.type) << 24) | len);
	out.insert(out.end(), body.begin(), body.end());
	pad4(out);
	return out;
}

// Elements can simply be joined, since encode pads each to a multiple of 4, where the reader looks
// for the next.
bytes encode_all(const std::vector<elem> &elems)
{
	bytes out;
	for (const auto &e : elems) {
		bytes one = encode(e);
		out.insert(out.end(), one.begin(), one.end());
	}
	return out;
}

elem s_(const char *name, const char *v) { return {BLOBMSG_TYPE_STRING, name, str(v)}; }
elem i32(const char *name, uint32_t v) { return {BLOBMSG_TYPE_INT32, name, be(v, 4)}; }

// The value of a parsed slot, "-" when empty.
std::string show(blob_attr *a)
{
	if (!a)
		return "-";
	switch (blobmsg_type(a)) {
	case BLOBMSG_TYPE_STRING: return blobmsg_get_string(a);
	case BLOBMSG_TYPE_INT32: return std::to_string(static_cast<int32_t>(blobmsg_get_u32(a)));
	default: return "type" + std::to_string(blobmsg_type(a));
	}
}

// Gives the slots as one string, such as "x,7" or "-,3", so a case can state its whole expected
// result in one literal.
std::string show_all(blob_attr **tb, int n)
{
	std::string out;
	for (int i = 0; i < n; i++)
		out += (i ? "," : "") + show(tb[i]);
	return out;
}

struct parse_case {
	const char *what;
	std::vector<elem> elems;
	int rc;
	const char *slots; // a, b
	// Taking 4 bytes from an int32 "b" at the end removes its value: the element claims 12 bytes
	// and 8 are left.
	int cut = 0;	   // bytes taken off the end of the buffer
};

// Slot 0 is "a" and slot 1 is "b", the order in which the cases list their results.
const blobmsg_policy ab_policy[] = {{"a", BLOBMSG_TYPE_STRING}, {"b", BLOBMSG_TYPE_INT32}};

const parse_case parse_cases[] = {
	{"both valid", {s_("a", "x"), i32("b", 7)}, 0, "x,7"},
	{"int32 of 3 bytes after a", {s_("a", "x"), {BLOBMSG_TYPE_INT32, "b", be(7, 3)}}, -1, "x,-"},
	{"invalid before a", {{BLOBMSG_TYPE_INT32, "b", be(7, 3)}, s_("a", "x")}, -1, "-,-"},
	{"name not terminated", {s_("a", "x"), {BLOBMSG_TYPE_INT32, "b", be(7, 4), -1, false}}, -1, "x,-"},
	{"name longer than the attribute", {{BLOBMSG_TYPE_STRING, "a", str("x"), 200}}, -1, "-,-"},
	{"string without final NUL", {{BLOBMSG_TYPE_STRING, "a", {'x', 'y', 'z', 'w'}}}, -1, "-,-"},
	{"type 9", {s_("a", "x"), {9, "c", be(1, 4)}}, -1, "x,-"},
	{"plain attribute id 9", {s_("a", "x"), {9, "", be(1, 4), -1, true, true}}, -1, "x,-"},
	{"plain attribute id 3 is skipped", {{3, "", str("abc"), -1, true, true}, i32("b", 1)}, 0, "-,1"},
	{"unnamed element is skipped", {s_("", "x"), i32("b", 2)}, 0, "-,2"},
	{"mistyped stays empty", {i32("a", 5), i32("b", 3)}, 0, "-,3"},
	{"first duplicate wins", {s_("a", "first"), s_("a", "second")}, 0, "first,-"},
	{"truncated last element ends the walk", {s_("a", "x"), i32("b", 1)}, 0, "x,-", 4},
	{"length past the buffer ends the walk", {s_("a", "x"), {BLOBMSG_TYPE_INT32, "b", be(1, 4), -1, true, false, 64}},
	 0, "x,-"},
};

class Parse : public ::testing::TestWithParam<parse_case> {};

// Malformed input falls into two groups. An element that is whole but invalid gives -1 and stops
// the parse, with slots filled earlier kept: "x,-" when the bad one follows "a", "-,-" when it
// precedes it. An element that runs past the buffer just ends the walk with 0.
TEST_P(Parse, ReturnsAndFillsAsThePlatform)
{
	const parse_case &c = GetParam();
	bytes data = encode_all(c.elems);
	data.resize(data.size() - static_cast<size_t>(c.cut));
	blob_attr *tb[2];
	EXPECT_EQ(blobmsg_parse(ab_policy, 2, tb, data.data(), static_cast<unsigned int>(data.size())), c.rc);
	EXPECT_EQ(show_all(tb, 2), c.slots);
}

INSTANTIATE_TEST_SUITE_P(Blobmsg, Parse, ::testing::ValuesIn(parse_cases));

TEST(ParseEdges, EmptyInputIsEinvalAndNestedContentsAreNotChecked)
{
	blob_attr *tb[2];
	// Garbage in the slots shows that the parser clears them even when it rejects the input.
	std::memset(tb, 0xff, sizeof(tb));
	// -22 is -EINVAL. A null pointer gives it in spite of a nonzero length, and so does a valid
	// pointer with length 0.
	EXPECT_EQ(blobmsg_parse(ab_policy, 2, tb, nullptr, 16), -22);
	EXPECT_EQ(show_all(tb, 2), "-,-");
	uint32_t word = 0;
	EXPECT_EQ(blobmsg_parse(ab_policy, 2, tb, &word, 0), -22);
	EXPECT_EQ(blobmsg_parse_attr(ab_policy, 2, tb, nullptr), -22);

	// A table whose child is malformed is still found.
	bytes inner = encode({BLOBMSG_TYPE_INT32, "x", be(1, 3)});
	// The child is an int32 with 3 bytes. The parse checks the table's own header and name and
	// accepts it; blobmsg_check_attr below goes inside and refuses.
	bytes data = encode({BLOBMSG_TYPE_TABLE, "t", inner});
	const blobmsg_policy table_policy[] = {{"t", BLOBMSG_TYPE_TABLE}, {nullptr, BLOBMSG_TYPE_TABLE}};
	EXPECT_EQ(blobmsg_parse(table_policy, 2, tb, data.data(), static_cast<unsigned int>(data.size())), 0);
	EXPECT_NE(tb[0], nullptr);
	EXPECT_EQ(tb[1], nullptr); // a NULL policy name matches nothing
	EXPECT_FALSE(blobmsg_check_attr(tb[0], true));
}

// The signed cast extends from the element's own width: 0xff in an int8 is 255 unsigned and -1
// signed, and 65535 in an int16 likewise gives -1.
TEST(ParseEdges, CastInt64AcceptsEveryIntegerWidth)
{
	const blobmsg_policy policy[] = {{"n", BLOBMSG_CAST_INT64}};
	const struct {
		elem e;
		uint64_t u;
		int64_t s;
	} cases[] = {
		{{BLOBMSG_TYPE_INT8, "n", {0xff}}, 255, -1},
		{{BLOBMSG_TYPE_INT16, "n", be(65535, 2)}, 65535, -1},
		{{BLOBMSG_TYPE_INT32, "n", be(0xfffffffe, 4)}, 0xfffffffe, -2},
		{{BLOBMSG_TYPE_INT64, "n", be(5000000000, 8)}, 5000000000, 5000000000},
	};
	for (const auto &c : cases) {
		bytes data = encode(c.e);
		blob_attr *tb[1];
		ASSERT_EQ(blobmsg_parse(policy, 1, tb, data.data(), static_cast<unsigned int>(data.size())), 0);
		ASSERT_NE(tb[0], nullptr) << c.e.type;
		EXPECT_EQ(blobmsg_cast_u64(tb[0]), c.u);
		EXPECT_EQ(blobmsg_cast_s64(tb[0]), c.s);
	}
}

struct array_case {
	const char *what;
	std::vector<elem> elems;
	int rc;
	const char *slots;
};

// Three slots, string, int32, string. The names are null, as array elements are matched by type.
const blobmsg_policy sis_policy[] = {{nullptr, BLOBMSG_TYPE_STRING}, {nullptr, BLOBMSG_TYPE_INT32},
				     {nullptr, BLOBMSG_TYPE_STRING}};

const array_case array_cases[] = {
	{"each slot takes the next of its type", {i32("", 1), s_("", "a"), i32("", 2), s_("", "b")}, 0, "a,2,b"},
	{"a slot waits for a later element", {s_("", "a"), s_("", "b"), i32("", 3)}, 0, "a,3,-"},
	{"names are allowed", {s_("n", "a"), i32("m", 4), s_("o", "c")}, 0, "a,4,c"},
	{"invalid element of the awaited type", {s_("", "a"), {BLOBMSG_TYPE_INT32, "", be(1, 3)}}, -1, "a,-,-"},
	{"invalid element of another type is passed over", {{BLOBMSG_TYPE_INT32, "", be(1, 3)}, s_("", "a")}, 0,
	 "a,-,-"},
	{"stops once every slot is set", {s_("", "a"), i32("", 1), s_("", "b"), {BLOBMSG_TYPE_STRING, "", {'x'}}}, 0,
	 "a,1,b"},
};

class ParseArray : public ::testing::TestWithParam<array_case> {};

// One slot is awaited at a time. For 1, "a", 2, "b" the 1 is passed over because slot 0 wants a
// string, then "a", 2 and "b" fill the slots. The type is looked at before validity, so a broken
// int32 is harmless while a string is awaited and gives -1 once its turn has come.
TEST_P(ParseArray, IsNotPositional)
{
	const array_case &c = GetParam();
	bytes data = encode_all(c.elems);
	blob_attr *tb[3];
	EXPECT_EQ(blobmsg_parse_array(sis_policy, 3, tb, data.data(), static_cast<unsigned int>(data.size())), c.rc);
	EXPECT_EQ(show_all(tb, 3), c.slots);
}

INSTANTIATE_TEST_SUITE_P(Blobmsg, ParseArray, ::testing::ValuesIn(array_cases));

// Unlike blobmsg_parse, which returns -22 for empty input, the array parser treats no elements as
// success.
TEST(ParseArrayEdges, EmptyInputIsZeroAndUnspecTakesAnything)
{
	blob_attr *tb[3];
	EXPECT_EQ(blobmsg_parse_array(sis_policy, 3, tb, nullptr, 0), 0);
	EXPECT_EQ(blobmsg_parse_array_attr(sis_policy, 3, tb, nullptr), 0);
	const blobmsg_policy any[] = {{nullptr, BLOBMSG_TYPE_UNSPEC}, {nullptr, BLOBMSG_TYPE_UNSPEC}};
	bytes data = encode_all({i32("", 9), s_("", "z")});
	EXPECT_EQ(blobmsg_parse_array(any, 2, tb, data.data(), static_cast<unsigned int>(data.size())), 0);
	EXPECT_EQ(show_all(tb, 2), "9,z");
}

struct check_case {
	const char *what;
	elem container;
	int type;
	// The expected number of elements, or -1 for a refusal. An empty array is valid and counts 0.
	int count;
};

const check_case check_cases[] = {
	{"int32 array", {BLOBMSG_TYPE_ARRAY, "l", encode_all({i32("", 1), i32("", 2), i32("", 3)})}, BLOBMSG_TYPE_INT32,
	 3},
	{"element of another type", {BLOBMSG_TYPE_ARRAY, "l", encode_all({i32("", 1), s_("", "x")})}, BLOBMSG_TYPE_INT32,
	 -1},
	{"any type", {BLOBMSG_TYPE_ARRAY, "l", encode_all({i32("", 1), s_("", "x")})}, BLOBMSG_TYPE_UNSPEC, 2},
	{"named array elements", {BLOBMSG_TYPE_ARRAY, "l", encode_all({i32("p", 1)})}, BLOBMSG_TYPE_INT32, 1},
	{"unnamed table element", {BLOBMSG_TYPE_TABLE, "t", encode_all({i32("", 1)})}, BLOBMSG_TYPE_UNSPEC, -1},
	{"invalid element", {BLOBMSG_TYPE_ARRAY, "l", encode_all({{BLOBMSG_TYPE_INT32, "", be(1, 2)}})},
	 BLOBMSG_TYPE_UNSPEC, -1},
	{"not a container", s_("s", "x"), BLOBMSG_TYPE_UNSPEC, -1},
	{"type above 8", {BLOBMSG_TYPE_ARRAY, "l", encode_all({i32("", 1)})}, 9, -1},
	{"empty array", {BLOBMSG_TYPE_ARRAY, "l", {}}, BLOBMSG_TYPE_INT32, 0},
};

class CheckArray : public ::testing::TestWithParam<check_case> {};

TEST_P(CheckArray, CountsOrRefuses)
{
	const check_case &c = GetParam();
	bytes data = encode(c.container);
	auto *attr = reinterpret_cast<blob_attr *>(data.data());
	EXPECT_EQ(blobmsg_check_array(attr, c.type), c.count);
	// The list check is the same test reduced to yes or no, so 0 elements counts as yes.
	EXPECT_EQ(blobmsg_check_attr_list(attr, c.type), c.count >= 0);
	// A container's payload is already padded here, so its encoded size equals its claimed length
	// and one byte less must fail.
	EXPECT_EQ(blobmsg_check_array_len(attr, c.type, data.size() - 1), -1); // must fit in len
}

INSTANTIATE_TEST_SUITE_P(Blobmsg, CheckArray, ::testing::ValuesIn(check_cases));

// Takes ownership of a malloc'd string and frees it once the copy is made. Null becomes "<null>",
// so a failed formatting call shows up as a mismatch.
std::string take(char *s)
{
	std::unique_ptr<char, decltype(&std::free)> owner(s, &std::free);
	return s ? std::string(s) : std::string("<null>");
}

// Leaves initialization to the test, because some tests start the buffer as a table and others
// don't.
struct buf_guard {
	blob_buf b{};
	~buf_guard() { blob_buf_free(&b); }
};

// {"t":{"a":1},"s":"v","l":["x",false]} built member by member.
struct sample {
	buf_guard g;
	blob_attr *t, *s, *l;
	explicit sample(bool as_table)
	{
		// The choice affects the head's type alone; the members below are the same for both.
		if (as_table)
			blobmsg_buf_init(&g.b);
		else
			blob_buf_init(&g.b, 0);
		void *c = blobmsg_open_table(&g.b, "t");
		blobmsg_add_u32(&g.b, "a", 1);
		blobmsg_close_table(&g.b, c);
		blobmsg_add_string(&g.b, "s", "v");
		c = blobmsg_open_array(&g.b, "l");
		blobmsg_add_string(&g.b, nullptr, "x");
		blobmsg_add_u8(&g.b, nullptr, 0);
		blobmsg_close_array(&g.b, c);
		// Taken once nothing more is added, as growth could move the members. The pointers go into
		// g's buffer and last as long as the sample does.
		t = static_cast<blob_attr *>(blob_data(g.b.head));
		s = blob_next(t);
		l = blob_next(s);
	}
};

// With list false the text is a fragment, "name":value, and not a document. With list true it is
// the element's contents in brackets, so a string, having no members, gives {}. The value form
// leaves out the name and handles both kinds.
TEST(FormatJson, NamesTheElementUnlessAskedForTheContents)
{
	sample x(false);
	const struct {
		blob_attr *attr;
		bool list;
		const char *text;
	} cases[] = {
		{x.t, false, "\"t\":{\"a\":1}"}, {x.t, true, "{\"a\":1}"},	 {x.s, false, "\"s\":\"v\""},
		{x.s, true, "{}"},		  {x.l, true, "[\"x\",false]"}, {x.l, false, "\"l\":[\"x\",false]"},
	};
	for (const auto &c : cases)
		EXPECT_EQ(take(blobmsg_format_json(c.attr, c.list)), c.text);
	EXPECT_EQ(take(blobmsg_format_json_value(x.t)), "{\"a\":1}");
	EXPECT_EQ(take(blobmsg_format_json_value(x.s)), "\"v\"");
	EXPECT_EQ(take(blobmsg_format_json_indent(x.t, false, 0)), "\"t\": {\n\t\"a\": 1\n}");
}

// A head started with id 0 has no type the formatter can print as a value, hence "null" with list
// false. With list true the members are written either way.
TEST(FormatJson, BufferHeadIsAnObjectOnlyWhenStartedAsATable)
{
	const char *members = "{\"t\":{\"a\":1},\"s\":\"v\",\"l\":[\"x\",false]}";
	sample plain(false), table(true);
	EXPECT_EQ(take(blobmsg_format_json(plain.g.b.head, true)), members);
	EXPECT_EQ(take(blobmsg_format_json(plain.g.b.head, false)), "null");
	EXPECT_EQ(take(blobmsg_format_json(table.g.b.head, true)), members);
	EXPECT_EQ(take(blobmsg_format_json(table.g.b.head, false)), members);
}

TEST(FormatJson, FormFeedIsWrittenAsUnicodeEscape)
{
	buf_guard g;
	blob_buf_init(&g.b, 0);
	blobmsg_add_string(&g.b, "s", "a\fb");
	EXPECT_EQ(take(blobmsg_format_json(g.b.head, true)), "{\"s\":\"a\\u000cb\"}");
}

// The added size is (minlen / 256 + 1) * 256. A request for 255 adds 256, but one for exactly 256
// adds 512, and 1000 adds 1024.
TEST(BlobBufGrowth, AddsWholeStepsOf256Bytes)
{
	buf_guard g;
	ASSERT_EQ(blob_buf_init(&g.b, 0), 0);
	EXPECT_EQ(g.b.buflen, 256);
	const struct {
		int minlen;
		int added;
	} steps[] = {{1, 256}, {255, 256}, {256, 512}, {1000, 1024}};
	for (const auto &s : steps) {
		int before = g.b.buflen;
		ASSERT_TRUE(blob_buf_grow(&g.b, s.minlen));
		EXPECT_EQ(g.b.buflen - before, s.added) << s.minlen;
	}
	int before = g.b.buflen;
	blob_buf_init(&g.b, 0);
	EXPECT_EQ(g.b.buflen, before); // re-init keeps the buffer
	// By now the buffer holds 2304 bytes. The request would take it to 0xFFFFFF + 1, one more than
	// a 24-bit length can express.
	EXPECT_FALSE(blob_buf_grow(&g.b, 0xFFFFFF - before + 1));
	blob_buf_free(&g.b);
	EXPECT_EQ(g.b.buflen, 0);
}

// Adds 64 KiB attributes until the buffer refuses: every success grows it,
// and it ends in a failure, not in a wrapped length.
TEST(BlobBufGrowth, ChunksOf64KiBUntilTheLengthFieldIsFull)
{
	buf_guard g;
	ASSERT_EQ(blob_buf_init(&g.b, 0), 0);
	int successes = 0;
	int last = g.b.buflen;
	std::vector<int> sizes;
	while (blob_new(&g.b, 0, 65536)) {
		ASSERT_GT(g.b.buflen, last);
		last = g.b.buflen;
		sizes.push_back(last);
		// Bounds the loop, so a buffer that never refuses fails the test instead of running on.
		ASSERT_LT(++successes, 1000);
	}
	// An attribute takes 65540 bytes with its header. 255 of them and the head need 16712704; one
	// more would need 16778244, above the limit of 16777215.
	EXPECT_EQ(successes, 255);
	ASSERT_GE(sizes.size(), 2u);
	EXPECT_EQ(sizes[0], 65792);
	EXPECT_EQ(sizes[1], 131328);
	// This is 256 + 255 * 65536 + 1024. The 4-byte headers add up, so four of the 255 growths need
	// one 256-byte step more than the others.
	EXPECT_EQ(sizes.back(), 16712960);
}

struct file_case {
	const char *what;
	// Null and "" are different cases: no file to open, and a file with nothing in it.
	const char *content; // nullptr: no file at all
	bool ok;
	const char *json;
};

const file_case file_cases[] = {
	{"missing file", nullptr, false, "{\"k\":{}}"},
	{"empty file", "", false, "{\"k\":{}}"},
	{"invalid JSON", "{\"a\":", false, "{\"k\":{}}"},
	{"top-level array", "[1,2]", false, "{\"k\":{}}"},
	{"object", "{\"a\":1,\"b\":\"x\"}", true, "{\"k\":{\"a\":1,\"b\":\"x\"}}"},
	{"text after the object", "{\"a\":1} trailing", true, "{\"k\":{\"a\":1}}"},
};

class JsonFromFile : public ::testing::TestWithParam<file_case> {};

// The call is made with table "k" open. Failure must add nothing and leave that table open, so
// closing it still gives {"k":{}}; success puts the file's members straight into it.
TEST_P(JsonFromFile, AppendsAtTheCurrentLevelOrNothing)
{
	const file_case &c = GetParam();
	char path[] = "/tmp/libubox-json-XXXXXX";
	int fd = mkstemp(path);
	ASSERT_GE(fd, 0);
	if (c.content) {
		ASSERT_EQ(write(fd, c.content, std::strlen(c.content)), static_cast<ssize_t>(std::strlen(c.content)));
	}
	close(fd);
	// mkstemp has created the file to get an unused name, so the missing-file case removes it
	// again.
	if (!c.content)
		unlink(path);
	buf_guard g;
	blob_buf_init(&g.b, 0);
	void *k = blobmsg_open_table(&g.b, "k");
	EXPECT_EQ(blobmsg_add_json_from_file(&g.b, path), c.ok);
	blobmsg_close_table(&g.b, k);
	EXPECT_EQ(take(blobmsg_format_json(g.b.head, true)), c.json);
	unlink(path);
}

INSTANTIATE_TEST_SUITE_P(Blobmsg, JsonFromFile, ::testing::ValuesIn(file_cases));

// Goes in as b, c, a and must come out as abc, so neither insertion order nor its reverse would
// pass.
TEST(AvlCmp, OrdersStringKeys)
{
	struct item {
		avl_node node;
	} items[3];
	const char *keys[] = {"b", "c", "a"};
	avl_tree tree;
	avl_init(&tree, avl_strcmp, false, nullptr);
	for (int i = 0; i < 3; i++) {
		items[i].node.key = keys[i];
		ASSERT_EQ(avl_insert(&tree, &items[i].node), 0);
	}
	std::string order;
	item *it;
	avl_for_each_element(&tree, it, node) {
		order += static_cast<const char *>(it->node.key);
	}
	EXPECT_EQ(order, "abc");
}

// Loop state is global: every test leaves it as it found it.
class Loop : public ::testing::Test {
protected:
	void SetUp() override { ASSERT_EQ(uloop_init(), 0); }
	void TearDown() override { uloop_done(); }

	// Ends the run if a test's own end condition never comes.
	static void run_bounded()
	{
		// The guard lives on this stack frame while the loop holds a pointer to it. It must be
		// cancelled before returning, also when the test's own callback has ended the loop first.
		uloop_timeout guard{};
		guard.cb = [](uloop_timeout *) { uloop_end(); };
		uloop_timeout_set(&guard, 10000);
		uloop_run();
		uloop_timeout_cancel(&guard);
	}
};

// Records the loop points to remove themselves when they go out of scope, so
// a test that stops at a failed ASSERT leaves none registered.
struct counted_interval {
	// Has to remain the first member: the callback gets a pointer to the timer and casts it to the
	// whole record.
	uloop_interval timer{};
	std::vector<uint64_t> seen;
	~counted_interval() { uloop_interval_cancel(&timer); }
};

TEST_F(Loop, IntervalFiresRepeatedlyWithARunningTotal)
{
	counted_interval c;
	EXPECT_EQ(uloop_interval_cancel(&c.timer), -1); // a zeroed record is not armed
	EXPECT_EQ(uloop_interval_remaining(&c.timer), -1);
	// The loop takes a plain function pointer, so the lambda can't capture. Its state is reached
	// through the timer's address.
	c.timer.cb = [](uloop_interval *t) {
		auto *self = reinterpret_cast<counted_interval *>(t);
		self->seen.push_back(t->expirations);
		if (self->seen.size() == 3)
			uloop_end();
	};
	ASSERT_EQ(uloop_interval_set(&c.timer, 5), 0);
	run_bounded();
	ASSERT_EQ(c.seen.size(), 3u);
	EXPECT_GE(c.seen[0], 1u);
	// expirations is a running total, so it rises from call to call. The steps may exceed 1 if the
	// loop is late, hence no exact values.
	EXPECT_GT(c.seen[1], c.seen[0]);
	EXPECT_GT(c.seen[2], c.seen[1]);
	EXPECT_EQ(uloop_interval_cancel(&c.timer), 0);
	EXPECT_EQ(uloop_interval_cancel(&c.timer), -1);
	EXPECT_EQ(uloop_interval_remaining(&c.timer), -1);
}

TEST_F(Loop, IntervalSetAgainTakesTheNewPeriod)
{
	counted_interval c;
	ASSERT_EQ(uloop_interval_set(&c.timer, 100000), 0);
	int64_t left = uloop_interval_remaining(&c.timer);
	// The wide margin tolerates a slow machine while still telling the 100-second period from the
	// 100 ms one set next.
	EXPECT_GT(left, 50000);
	EXPECT_LT(left, 100000); // rounded down
	// Set without a cancel in between: the new period replaces the old one and the record stays
	// armed once.
	ASSERT_EQ(uloop_interval_set(&c.timer, 100), 0);
	left = uloop_interval_remaining(&c.timer);
	EXPECT_GE(left, 0);
	EXPECT_LT(left, 100);
	EXPECT_EQ(uloop_interval_cancel(&c.timer), 0);
}

TEST_F(Loop, NextTimeoutAndAddWithTimeSet)
{
	EXPECT_EQ(uloop_get_next_timeout(), -1);
	uloop_timeout t{};
	ASSERT_EQ(uloop_timeout_set(&t, 60000), 0);
	int next = uloop_get_next_timeout();
	EXPECT_GT(next, 0);
	EXPECT_LE(next, 60000);
	// uloop_timeout_add goes by the time already in the record and refuses one that is pending; it
	// doesn't move it.
	EXPECT_EQ(uloop_timeout_add(&t), -1); // already pending
	uloop_timeout_cancel(&t);
	EXPECT_EQ(uloop_get_next_timeout(), -1);
	EXPECT_EQ(uloop_timeout_remaining64(&t), -1);
}

// sig comes first so that log_signal can cast its address back to the record. The string is
// borrowed and must outlive the record, so the tests declare it earlier.
struct signal_log {
	uloop_signal sig{};
	std::string *log;
	char mark;
	~signal_log() { uloop_signal_delete(&sig); }
};

void log_signal(uloop_signal *s)
{
	auto *self = reinterpret_cast<signal_log *>(s);
	*self->log += self->mark;
}

TEST_F(Loop, SignalAddDeleteKeepTheOldDisposition)
{
	// Starts from "ignore" instead of the default, so that restoring the saved disposition can be
	// told from a plain reset.
	signal(SIGUSR1, SIG_IGN);
	std::string log;
	signal_log a{{}, &log, 'a'};
	a.sig.signo = SIGUSR1;
	a.sig.cb = log_signal;
	ASSERT_EQ(uloop_signal_add(&a.sig), 0);
	EXPECT_EQ(uloop_signal_add(&a.sig), -1);
	struct sigaction now {};
	sigaction(SIGUSR1, nullptr, &now);
	EXPECT_NE(now.sa_handler, SIG_IGN);
	// The replaced disposition is kept in the record itself, and deleting the record puts it back.
	EXPECT_EQ(a.sig.orig.sa_handler, SIG_IGN);
	EXPECT_EQ(uloop_signal_delete(&a.sig), 0);
	EXPECT_EQ(uloop_signal_delete(&a.sig), -1);
	sigaction(SIGUSR1, nullptr, &now);
	EXPECT_EQ(now.sa_handler, SIG_IGN);
	// Dispositions belong to the whole process, so later tests need the default again.
	signal(SIGUSR1, SIG_DFL);
}

// Two deliveries before the loop looks give one call per record, in the
// order the records were added, from the loop rather than the handler.
TEST_F(Loop, SignalCallbacksRunFromTheLoopOncePerWakeUp)
{
	std::string log;
	signal_log a{{}, &log, 'a'}, b{{}, &log, 'b'};
	for (signal_log *r : {&a, &b}) {
		r->sig.signo = SIGUSR2;
		r->sig.cb = log_signal;
		ASSERT_EQ(uloop_signal_add(&r->sig), 0);
	}
	// raise returns after the handler has run, so the empty log below shows that the callbacks
	// were put off until the loop runs.
	raise(SIGUSR2);
	raise(SIGUSR2);
	EXPECT_EQ(log, ""); // nothing runs in signal context
	uloop_timeout end{};
	end.cb = [](uloop_timeout *) { uloop_end(); };
	// Gives the loop 20 ms to deliver the signals. Ending it inside the callbacks could hide a
	// second, unwanted call.
	uloop_timeout_set(&end, 20);
	run_bounded();
	EXPECT_EQ(log, "ab");
	uloop_signal_delete(&a.sig);
	uloop_signal_delete(&b.sig);
}

// A record for SIGTERM takes it over: the loop no longer ends with 15.
TEST_F(Loop, SignalRecordForSigtermReplacesTheLoopsEnd)
{
	std::string log;
	signal_log term{{}, &log, 't'};
	term.sig.signo = SIGTERM;
	// Has to end the loop itself, as the record has taken the signal over. uloop_run then returns
	// 0 and not the signal number.
	term.sig.cb = [](uloop_signal *s) {
		log_signal(s);
		uloop_end();
	};
	ASSERT_EQ(uloop_signal_add(&term.sig), 0);
	uloop_timeout kick{};
	kick.cb = [](uloop_timeout *) { raise(SIGTERM); };
	// A delay of 0 makes the timer fire once the loop is running, so the signal arrives while
	// uloop_run is in charge.
	uloop_timeout_set(&kick, 0);
	uloop_timeout guard{};
	guard.cb = [](uloop_timeout *) { uloop_end(); };
	uloop_timeout_set(&guard, 10000);
	EXPECT_EQ(uloop_run(), 0);
	uloop_timeout_cancel(&guard);
	EXPECT_EQ(log, "t");
	uloop_signal_delete(&term.sig);

	// Without it, SIGTERM ends the loop and says so.
	uloop_timeout_set(&kick, 0);
	// The guard was cancelled after the first run and has to be armed again. If SIGTERM had no
	// effect, it would end the loop and the result would not be SIGTERM.
	uloop_timeout_set(&guard, 10000);
	EXPECT_EQ(uloop_run(), SIGTERM);
	uloop_timeout_cancel(&guard);
}

TEST_F(Loop, InitIgnoresSigpipeLeftAtTheDefault)
{
	// SetUp has already started the loop. It is closed first so that the new uloop_init finds
	// SIGPIPE at its default; TearDown then closes this second start.
	uloop_done();
	signal(SIGPIPE, SIG_DFL);
	ASSERT_EQ(uloop_init(), 0);
	struct sigaction now {};
	sigaction(SIGPIPE, nullptr, &now);
	EXPECT_EQ(now.sa_handler, SIG_IGN);
}

} // namespace
