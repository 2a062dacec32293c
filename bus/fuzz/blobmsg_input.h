// One fuzz input through every blob/blobmsg reader: typed message parse,
// policy parse, validation, iteration, accessors and both JSON forms. Shared
// by the libFuzzer target and the unit test that replays the kept inputs.
#pragma once

#include <cstdlib>
#include <cstring>
#include <initializer_list>

extern "C" {
#include <libubox/blobmsg.h>
#include <libubox/blobmsg_json.h>
}

namespace bus_fuzz {

inline void consume(const char *s)
{
	// Forces every byte of a returned string to be read.
	volatile size_t n = s ? std::strlen(s) : 0;
	(void)n;
}

inline void format_both(blob_attr *attr, bool list)
{
	for (int indent : {-1, 0}) {
		char *text = blobmsg_format_json_indent(attr, list, indent);
		consume(text);
		if (text && list && indent < 0) {
			blob_buf b{};
			blob_buf_init(&b, 0);
			blobmsg_add_json_from_string(&b, text);
			blob_buf_free(&b);
		}
		std::free(text);
	}
}

inline void read_values(blob_attr **tb, int n)
{
	for (int i = 0; i < n; i++) {
		// The array parser hands out plain elements too: they have no name
		// header for the blobmsg accessors to read.
		if (!tb[i] || !blob_is_extended(tb[i]))
			continue;
		consume(blobmsg_name(tb[i]));
		switch (blobmsg_type(tb[i])) {
		case BLOBMSG_TYPE_STRING: consume(blobmsg_get_string(tb[i])); break;
		case BLOBMSG_TYPE_INT64: (void)blobmsg_get_u64(tb[i]); break;
		case BLOBMSG_TYPE_INT32: (void)blobmsg_get_u32(tb[i]); break;
		case BLOBMSG_TYPE_INT16: (void)blobmsg_get_u16(tb[i]); break;
		case BLOBMSG_TYPE_INT8: (void)blobmsg_get_bool(tb[i]); break;
		case BLOBMSG_TYPE_DOUBLE: (void)blobmsg_get_double(tb[i]); break;
		case BLOBMSG_TYPE_ARRAY:
		case BLOBMSG_TYPE_TABLE: {
			(void)blobmsg_check_array(tb[i], BLOBMSG_TYPE_UNSPEC);
			blob_attr *cur;
			size_t rem;
			blobmsg_for_each_attr(cur, tb[i], rem)
				(void)blobmsg_check_attr(cur, false);
			format_both(tb[i], true);
			break;
		}
		default: break;
		}
	}
}

// The argument tables of the daemon's methods plus every type once.
inline void parse_as_arguments(void *data, size_t len)
{
	static const blobmsg_policy policy[] = {
		{"host", BLOBMSG_TYPE_STRING}, {"timeout", BLOBMSG_TYPE_INT32}, {"count", BLOBMSG_TYPE_INT32},
		{"size", BLOBMSG_TYPE_INT32},  {"list", BLOBMSG_TYPE_ARRAY},    {"nested", BLOBMSG_TYPE_TABLE},
		{"big", BLOBMSG_TYPE_INT64},   {"ok", BLOBMSG_TYPE_BOOL},       {"d", BLOBMSG_TYPE_DOUBLE},
		{"s", BLOBMSG_TYPE_INT16},     {"any", BLOBMSG_TYPE_UNSPEC},    {"n", BLOBMSG_CAST_INT64},
		{"", BLOBMSG_TYPE_STRING},
	};
	constexpr int n = sizeof(policy) / sizeof(policy[0]);
	blob_attr *tb[n];
	blobmsg_parse(policy, n, tb, data, static_cast<unsigned int>(len));
	read_values(tb, n);
	blobmsg_parse_array(policy, n, tb, data, static_cast<unsigned int>(len));
	read_values(tb, n);
}

// The input as a bus message blob: typed attributes, then DATA/SIGNATURE contents.
inline void parse_as_message(blob_attr *msg, size_t len)
{
	static const blob_attr_info info[] = {
		{}, {BLOB_ATTR_INT32, 0, 0, nullptr}, {BLOB_ATTR_STRING, 0, 0, nullptr}, {BLOB_ATTR_INT32, 0, 0, nullptr},
		{BLOB_ATTR_STRING, 0, 0, nullptr}, {BLOB_ATTR_INT32, 0, 0, nullptr}, {BLOB_ATTR_NESTED, 0, 0, nullptr},
		{BLOB_ATTR_NESTED, 0, 0, nullptr}, {BLOB_ATTR_INT32, 0, 0, nullptr}, {BLOB_ATTR_INT8, 0, 0, nullptr},
		{BLOB_ATTR_INT8, 0, 0, nullptr}, {BLOB_ATTR_NESTED, 0, 0, nullptr}, {BLOB_ATTR_STRING, 0, 0, nullptr},
		{BLOB_ATTR_STRING, 0, 0, nullptr},
	};
	constexpr int n = sizeof(info) / sizeof(info[0]);
	blob_attr *tb[n];
	blob_parse_untrusted(msg, len, tb, info, n);
	for (int id : {6, 7}) {
		if (!tb[id])
			continue;
		parse_as_arguments(blob_data(tb[id]), blob_len(tb[id]));
		format_both(tb[id], true);
		blob_attr *m;
		size_t rem;
		blob_for_each_attr(m, tb[id], rem) {
			if (blobmsg_check_attr(m, true))
				format_both(m, true);
		}
	}
	if (tb[2])
		consume(blob_get_string(tb[2]));
}

// The input as the JSON argument of a call, converted and printed back.
inline void parse_as_json(const uint8_t *data, size_t size)
{
	auto *text = static_cast<char *>(std::malloc(size + 1));
	if (!text)
		return;
	if (size)
		std::memcpy(text, data, size);
	text[size] = '\0';
	blob_buf b{};
	blob_buf_init(&b, 0);
	if (blobmsg_add_json_from_string(&b, text))
		format_both(b.head, true);
	blob_buf_free(&b);
	std::free(text);
}

inline void run_input(const uint8_t *data, size_t size)
{
	if (size && (data[0] == '{' || data[0] == ' ')) {
		parse_as_json(data, size);
		return;
	}
	// An exact-size heap copy: any read past the input is a reported overflow.
	auto *buf = static_cast<uint8_t *>(std::malloc(size ? size : 1));
	if (!buf)
		return;
	if (size)
		std::memcpy(buf, data, size);
	auto *attr = reinterpret_cast<blob_attr *>(buf);
	parse_as_arguments(buf, size);
	if (size >= sizeof(blob_attr)) {
		parse_as_message(attr, size);
		if (blobmsg_check_attr_len(attr, false, size)) {
			format_both(attr, false);
			format_both(attr, true);
		}
		if (blob_attr_fits(attr, size) && !blob_is_extended(attr))
			format_both(attr, true);
	}
	std::free(buf);
}

} // namespace bus_fuzz
