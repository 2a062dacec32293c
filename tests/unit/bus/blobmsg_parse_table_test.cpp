// Return codes and filled slots of both policy parsers for a table of
// inputs recorded from the platform's library: fuzz findings, truncations of
// one valid table and single-byte mutations of it. The table is read at test
// time, so a row added to it is checked without touching this file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

extern "C" {
#include <libubox/blobmsg.h>
}

namespace {

struct row {
	int line;
	std::string hex;
	std::vector<uint8_t> input;
	int parse_rc;
	std::string parse_slots;
	int array_rc;
	std::string array_slots;
};

// The policy the table was recorded with; slot letters in the table are M L T.
const blobmsg_policy recorded_policy[] = {
	{"message", BLOBMSG_TYPE_STRING},
	{"list", BLOBMSG_TYPE_ARRAY},
	{"testdata", BLOBMSG_TYPE_TABLE},
};
constexpr int n_slots = 3;
constexpr char slot_letters[] = "MLT";

bool decode_hex(const std::string &hex, std::vector<uint8_t> &out)
{
	if (hex == "-")
		return true;
	if (hex.size() % 2)
		return false;
	for (size_t i = 0; i < hex.size(); i += 2) {
		char *end = nullptr;
		std::string pair = hex.substr(i, 2);
		long v = std::strtol(pair.c_str(), &end, 16);
		if (*end)
			return false;
		out.push_back(static_cast<uint8_t>(v));
	}
	return true;
}

std::vector<row> load_table()
{
	std::vector<row> rows;
	std::ifstream in(BLOBMSG_PARSE_TABLE);
	EXPECT_TRUE(in) << BLOBMSG_PARSE_TABLE;
	std::string text;
	for (int line = 1; std::getline(in, text); line++) {
		if (text.empty() || text[0] == '#')
			continue;
		row r{};
		r.line = line;
		std::istringstream fields(text);
		bool ok = static_cast<bool>(std::getline(fields, r.hex, '\t'));
		std::string rc1, rc2;
		ok = ok && std::getline(fields, rc1, '\t') && std::getline(fields, r.parse_slots, '\t');
		ok = ok && std::getline(fields, rc2, '\t') && std::getline(fields, r.array_slots, '\t');
		ok = ok && decode_hex(r.hex, r.input);
		EXPECT_TRUE(ok) << "malformed row at line " << line;
		if (!ok)
			continue;
		r.parse_rc = std::atoi(rc1.c_str());
		r.array_rc = std::atoi(rc2.c_str());
		rows.push_back(std::move(r));
	}
	return rows;
}

using parser = int (*)(const blobmsg_policy *, int, blob_attr **, void *, unsigned int);

struct outcome {
	int rc;
	std::string slots;
};

// An exact-size heap copy, so a read past the input is an ASan report, and
// slots that must be cleared start out as garbage.
outcome run(parser parse, const std::vector<uint8_t> &input)
{
	std::unique_ptr<uint8_t[], decltype(&std::free)> mem(
		static_cast<uint8_t *>(std::malloc(input.empty() ? 1 : input.size())), &std::free);
	if (!input.empty())
		std::memcpy(mem.get(), input.data(), input.size());
	blob_attr *tb[n_slots];
	std::memset(tb, 0xa5, sizeof(tb));
	void *data = input.empty() ? nullptr : mem.get();
	outcome out{parse(recorded_policy, n_slots, tb, data, static_cast<unsigned int>(input.size())), ""};
	for (int i = 0; i < n_slots; i++) {
		out.slots += tb[i] ? slot_letters[i] : '.';
		if (!tb[i])
			continue;
		// A filled slot points into the input and its attribute lies inside it.
		auto *at = reinterpret_cast<uint8_t *>(tb[i]);
		EXPECT_GE(at, mem.get());
		EXPECT_LE(at + blob_raw_len(tb[i]), mem.get() + input.size());
	}
	return out;
}

TEST(BlobmsgParseTable, BothParsersMatchEveryRecordedRow)
{
	std::vector<row> rows = load_table();
	ASSERT_FALSE(rows.empty());
	for (const row &r : rows) {
		SCOPED_TRACE("line " + std::to_string(r.line) + ": " + r.hex);
		outcome p = run(blobmsg_parse, r.input);
		EXPECT_EQ(p.rc, r.parse_rc) << "blobmsg_parse";
		EXPECT_EQ(p.slots, r.parse_slots) << "blobmsg_parse";
		outcome a = run(blobmsg_parse_array, r.input);
		EXPECT_EQ(a.rc, r.array_rc) << "blobmsg_parse_array";
		EXPECT_EQ(a.slots, r.array_slots) << "blobmsg_parse_array";
	}
}

} // namespace
