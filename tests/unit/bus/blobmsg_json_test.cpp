// JSON to blobmsg conversion and the CLI's two text forms of blobmsg.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libubox/blobmsg_json.h>
}

namespace {

// Turns each pair of digits into one byte, so "0700" gives 0x07 and 0x00; a single digit left at
// the end is ignored.
std::vector<uint8_t> from_hex(std::string_view hex)
{
	std::vector<uint8_t> out;
	for (size_t i = 0; i + 1 < hex.size(); i += 2)
		out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
	return out;
}

// The DATA attribute of the owner's reply in the captured "call with data" exchange.
const std::vector<uint8_t> data_attr = from_hex(
	"0700007c8300000e0004686f7374000078000000850000100005636f756e74000000000787"
	"00000d00026f6b00000000010000008100002400046c69737400008500000c00000000000000018300000c000000007477"
	"6f008200002400066e657374656400000000840000140003626967000000000000012a05f200");

// What the CLI printed for it (minus its trailing newline).
constexpr const char *reply_indented =
	"{\n\t\"host\": \"x\",\n\t\"count\": 7,\n\t\"ok\": true,\n\t\"list\": [\n\t\t1,\n\t\t\"two\"\n\t],\n"
	"\t\"nested\": {\n\t\t\"big\": 5000000000\n\t}\n}";
// Used both as expected output and as the JSON input of the encoding test.
constexpr const char *reply_compact =
	"{\"host\":\"x\",\"count\":7,\"ok\":true,\"list\":[1,\"two\"],\"nested\":{\"big\":5000000000}}";

// Takes over a malloc'd string and frees it once the copy is made. Null becomes "<null>", so a
// failed conversion shows up as a readable mismatch instead of a crash.
std::string take(char *s)
{
	std::unique_ptr<char, decltype(&std::free)> owner(s, &std::free);
	return s ? std::string(s) : std::string("<null>");
}

// Ties a blob_buf to a scope, so that a failing ASSERT, which leaves the test early, still frees
// it. The buffer must start zeroed, because blob_buf_init keeps what it finds there. Head is read
// anew on each call, since adding data can move the buffer.
struct json_buf {
	blob_buf b{};
	json_buf() { blob_buf_init(&b, 0); }
	~json_buf() { blob_buf_free(&b); }
	bool add(const char *json) { return blobmsg_add_json_from_string(&b, json); }
	std::string compact() { return take(blobmsg_format_json(b.head, true)); }
	std::string indented() { return take(blobmsg_format_json_indent(b.head, true, 0)); }
};

// A start level of 0 gives the indented form and -1 the compact one, the same text as the plain
// call.
TEST(JsonFormat, CapturedReplyInBothCliForms)
{
	// The formatters take a non-const attribute, so they get a copy of the shared constant.
	std::vector<uint8_t> copy = data_attr;
	auto *attr = reinterpret_cast<blob_attr *>(copy.data());
	EXPECT_EQ(take(blobmsg_format_json_indent(attr, true, 0)), reply_indented);
	EXPECT_EQ(take(blobmsg_format_json_indent(attr, true, -1)), reply_compact);
	EXPECT_EQ(take(blobmsg_format_json(attr, true)), reply_compact);
}

TEST(JsonFormat, ParsedCliArgumentEncodesLikeTheCapture)
{
	json_buf j;
	ASSERT_TRUE(j.add(reply_compact));
	// Same members, same order, same types as the owner's reply.
	ASSERT_EQ(blob_len(j.b.head), blob_len(reinterpret_cast<const blob_attr *>(data_attr.data())));
	// Skips the 4-byte header, because the captured attribute carries its own id there; only the
	// payload has to agree. The length check before it keeps the comparison inside both buffers.
	EXPECT_EQ(0, std::memcmp(blob_data(j.b.head), data_attr.data() + 4, blob_len(j.b.head)));
	EXPECT_EQ(j.indented(), reply_indented);
}

// One row of the conversion table; type is -1 when the object has no member to look at.
struct conversion {
	const char *json;
	const char *compact;
	int type; // of the first member
};

// The integer rows sit on both sides of the 32-bit limits: 2147483647 is still INT32 and
// 2147483648 becomes INT64, likewise -2147483648 and -2147483649. Doubles come out with six
// decimals, so -0.25e1 reads -2.500000. The z, a, m row shows that members keep their order
// instead of being sorted.
const conversion conversions[] = {
	{"{\"v\":1}", "{\"v\":1}", BLOBMSG_TYPE_INT32},
	{"{\"v\":-2147483648}", "{\"v\":-2147483648}", BLOBMSG_TYPE_INT32},
	{"{\"v\":2147483647}", "{\"v\":2147483647}", BLOBMSG_TYPE_INT32},
	{"{\"v\":2147483648}", "{\"v\":2147483648}", BLOBMSG_TYPE_INT64},
	{"{\"v\":-2147483649}", "{\"v\":-2147483649}", BLOBMSG_TYPE_INT64},
	{"{\"v\":1.5}", "{\"v\":1.500000}", BLOBMSG_TYPE_DOUBLE},
	{"{\"v\":-0.25e1}", "{\"v\":-2.500000}", BLOBMSG_TYPE_DOUBLE},
	{"{\"v\":true}", "{\"v\":true}", BLOBMSG_TYPE_INT8},
	{"{\"v\":false}", "{\"v\":false}", BLOBMSG_TYPE_INT8},
	{"{\"v\":null}", "{\"v\":null}", BLOBMSG_TYPE_UNSPEC},
	{"{\"v\":\"s\"}", "{\"v\":\"s\"}", BLOBMSG_TYPE_STRING},
	{"{\"v\":[]}", "{\"v\":[]}", BLOBMSG_TYPE_ARRAY},
	{"{\"v\":{}}", "{\"v\":{}}", BLOBMSG_TYPE_TABLE},
	{"{\"z\":1,\"a\":2,\"m\":[{\"k\":[]}]}", "{\"z\":1,\"a\":2,\"m\":[{\"k\":[]}]}", BLOBMSG_TYPE_INT32},
	{"{}", "{}", -1},
	{" { \"sp\" : [ 1 , 2 ] } ", "{\"sp\":[1,2]}", BLOBMSG_TYPE_ARRAY},
};

class JsonConversion : public ::testing::TestWithParam<conversion> {};

TEST_P(JsonConversion, TypesAndCompactText)
{
	const conversion &c = GetParam();
	json_buf j;
	ASSERT_TRUE(j.add(c.json)) << c.json;
	EXPECT_EQ(j.compact(), c.compact);
	if (c.type >= 0) {
		// The first member starts right at the payload; for "{}" there is none, hence the guard on
		// type.
		auto *first = static_cast<blob_attr *>(blob_data(j.b.head));
		EXPECT_TRUE(blobmsg_check_attr(first, true));
		EXPECT_EQ(blobmsg_type(first), c.type) << c.json;
	}
	// And the compact text reads back to the same bytes.
	json_buf again;
	// Works for doubles too, since the values in the table survive six decimals exactly: 1.5
	// becomes "1.500000" and reads back as 1.5.
	ASSERT_TRUE(again.add(j.compact().c_str()));
	EXPECT_TRUE(blob_attr_equal(again.b.head, j.b.head)) << c.json;
}

INSTANTIATE_TEST_SUITE_P(Cases, JsonConversion, ::testing::ValuesIn(conversions));

TEST(JsonParse, OnlyAnObjectIsAccepted)
{
	for (const char *bad : {"[1]", "{bad json", "", "5", "\"s\"", "null", "{\"a\":1", "{\"a\":}"}) {
		// A fresh buffer for each text, so whatever a refused one left behind cannot affect the
		// next.
		json_buf j;
		EXPECT_FALSE(j.add(bad)) << bad;
	}
	json_buf j;
	EXPECT_FALSE(blobmsg_add_json_from_string(&j.b, nullptr));
}

// An empty container still gets a line of its own holding only the indentation, so "{}" takes
// three lines.
TEST(JsonFormat, IndentedEmptyContainersAndNesting)
{
	json_buf j;
	ASSERT_TRUE(j.add("{}"));
	EXPECT_EQ(j.indented(), "{\n\t\n}");
	json_buf k;
	ASSERT_TRUE(k.add("{\"t\":{},\"a\":[[]]}"));
	EXPECT_EQ(k.indented(), "{\n\t\"t\": {\n\t\t\n\t},\n\t\"a\": [\n\t\t[\n\t\t\t\n\t\t]\n\t]\n}");
	// Start level 1 adds one tab to every line but the first, whose position is left to the
	// caller.
	EXPECT_EQ(take(blobmsg_format_json_indent(k.b.head, true, 1)),
		  "{\n\t\t\"t\": {\n\t\t\t\n\t\t},\n\t\t\"a\": [\n\t\t\t[\n\t\t\t\t\n\t\t\t]\n\t\t]\n\t}");
}

TEST(JsonFormat, StringEscapes)
{
	blob_buf b{};
	blob_buf_init(&b, 0);
	blobmsg_add_string(&b, "k\"\n", "q\" b\\ \b\n\t\r\f\x01\x1f / \x7f \xc3\xa9");
	EXPECT_EQ(take(blobmsg_format_json(b.head, true)),
		  "{\"k\\\"\\n\":\"q\\\" b\\\\ \\b\\n\\t\\r\\u000c\\u0001\\u001f / \x7f \xc3\xa9\"}");
	blob_buf_free(&b);
}

// Values are stored unsigned but printed as signed numbers of their own width: 0xffff in 16 bits
// gives -1. An 8-bit value prints as a boolean, so 2 is true.
TEST(JsonFormat, IntegersPrintSigned)
{
	blob_buf b{};
	blob_buf_init(&b, 0);
	blobmsg_add_u32(&b, "id", 0x80000000u);
	blobmsg_add_u16(&b, "s", 0xffff);
	blobmsg_add_u64(&b, "l", 0xffffffffffffffffULL);
	blobmsg_add_u8(&b, "b", 2);
	EXPECT_EQ(take(blobmsg_format_json(b.head, true)), "{\"id\":-2147483648,\"s\":-1,\"l\":-1,\"b\":true}");
	blob_buf_free(&b);
}

TEST(JsonFormat, DoublesInFullPrintfForm)
{
	blob_buf b{};
	blob_buf_init(&b, 0);
	blobmsg_add_double(&b, "max", 1.7976931348623157e308);
	blobmsg_add_double(&b, "neg", -0.0000004);
	// The largest double takes 309 digits, a point and six decimals; with the text around it that
	// is 340 characters, which fits.
	char expect[400];
	std::snprintf(expect, sizeof(expect), "{\"max\":%lf,\"neg\":-0.000000}", 1.7976931348623157e308);
	EXPECT_EQ(take(blobmsg_format_json(b.head, true)), expect);
	blob_buf_free(&b);
}

TEST(JsonFormat, ArrayAndSingleValue)
{
	blob_buf b{};
	blob_buf_init(&b, 0);
	// Elements are added with a null name, and the value returned here must go back to
	// blobmsg_close_array to finish the array.
	void *a = blobmsg_open_array(&b, "a");
	blobmsg_add_u32(&b, nullptr, 1);
	blobmsg_add_string(&b, nullptr, "x");
	blobmsg_close_array(&b, a);
	// Fetched only after the last add, as growing the buffer may move it. Formatting the member
	// itself prints its brackets but not its name "a".
	auto *arr = static_cast<blob_attr *>(blob_data(b.head));
	EXPECT_EQ(take(blobmsg_format_json(arr, true)), "[1,\"x\"]");
	EXPECT_EQ(take(blobmsg_format_json_indent(arr, true, 0)), "[\n\t1,\n\t\"x\"\n]");
	EXPECT_EQ(take(blobmsg_format_json_value(arr)), "[1,\"x\"]");
	blob_buf_free(&b);
}

TEST(JsonFormat, CallbackReplacesValues)
{
	blob_buf b{};
	blob_buf_init(&b, 0);
	blobmsg_add_u32(&b, "a", 1);
	blobmsg_add_string(&b, "b", "x");
	// The returned text goes into the output as it is, so it must bring its own quotes; null
	// leaves the value to the normal formatting.
	auto cb = [](void *, blob_attr *attr) -> const char * {
		return blobmsg_type(attr) == BLOBMSG_TYPE_INT32 ? "\"hidden\"" : nullptr;
	};
	EXPECT_EQ(take(blobmsg_format_json_with_cb(b.head, true, cb, nullptr, -1)), "{\"a\":\"hidden\",\"b\":\"x\"}");
	blob_buf_free(&b);
}

TEST(JsonFormat, MalformedInputGivesNull)
{
	std::vector<uint8_t> copy = data_attr;
	// Offset 23 is the low length byte of "count": 4 bytes outer header, 16 for "host", then 3.
	// Lowering 0x10 to 0x0f leaves 15 bytes: 4 header, 8 name, 3 payload, too few for an INT32.
	copy[4 + 16 + 3] = 0x0f; // "count" claims 3 payload bytes
	EXPECT_EQ(blobmsg_format_json(reinterpret_cast<blob_attr *>(copy.data()), true), nullptr);
	// Starts again from the intact bytes, so the second case has only its own damage.
	copy = data_attr;
	copy[3] = 0x7b; // the outer length cuts the last element short
	EXPECT_EQ(blobmsg_format_json(reinterpret_cast<blob_attr *>(copy.data()), true), nullptr);
	EXPECT_EQ(blobmsg_format_json(nullptr, true), nullptr);
}

// 200 nested arrays are refused and 20 accepted; the exact limit between them is not fixed here.
TEST(JsonParse, NestingBeyondTheLimitIsRefused)
{
	std::string deep(200, '[');
	deep = "{\"a\":" + deep + std::string(200, ']') + "}";
	json_buf j;
	EXPECT_FALSE(j.add(deep.c_str()));
	std::string ok = "{\"a\":" + std::string(20, '[') + std::string(20, ']') + "}";
	json_buf k;
	ASSERT_TRUE(k.add(ok.c_str()));
	EXPECT_EQ(k.compact(), ok);
}

} // namespace
