// JSON text to blobmsg (json-c parses) and blobmsg to JSON text (our own
// writer, for the exact layout the CLI prints).
#include <json-c/json.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {
#include <libubox/blobmsg_json.h>
}

namespace {

// Matches the validation depth: deeper input is refused, not recursed into.
constexpr int max_depth = 64;

bool add_json_element(blob_buf *buf, const char *name, json_object *obj, int depth);

bool add_json_members(blob_buf *buf, json_object *obj, int depth)
{
	json_object_object_foreach(obj, key, val) {
		if (!add_json_element(buf, key, val, depth))
			return false;
	}
	return true;
}

bool add_json_array(blob_buf *buf, json_object *obj, int depth)
{
	size_t n = json_object_array_length(obj);
	for (size_t i = 0; i < n; i++)
		if (!add_json_element(buf, nullptr, json_object_array_get_idx(obj, i), depth))
			return false;
	return true;
}

bool add_json_nested(blob_buf *buf, const char *name, json_object *obj, bool array, int depth)
{
	if (depth >= max_depth)
		return false;
	void *c = blobmsg_open_nested(buf, name, array);
	if (!c)
		return false;
	bool ok = array ? add_json_array(buf, obj, depth + 1) : add_json_members(buf, obj, depth + 1);
	blobmsg_close_table(buf, c);
	return ok;
}

bool add_json_element(blob_buf *buf, const char *name, json_object *obj, int depth)
{
	switch (json_object_get_type(obj)) {
	case json_type_null:
		return blobmsg_add_field(buf, BLOBMSG_TYPE_UNSPEC, name, nullptr, 0) == 0;
	case json_type_boolean:
		return blobmsg_add_u8(buf, name, json_object_get_boolean(obj) ? 1 : 0) == 0;
	case json_type_int: {
		int64_t v = json_object_get_int64(obj);
		if (v >= INT32_MIN && v <= INT32_MAX)
			return blobmsg_add_u32(buf, name, static_cast<uint32_t>(static_cast<int32_t>(v))) == 0;
		return blobmsg_add_u64(buf, name, static_cast<uint64_t>(v)) == 0;
	}
	case json_type_double:
		return blobmsg_add_double(buf, name, json_object_get_double(obj)) == 0;
	case json_type_string:
		return blobmsg_add_string(buf, name, json_object_get_string(obj)) == 0;
	case json_type_array:
		return add_json_nested(buf, name, obj, true, depth);
	case json_type_object:
		return add_json_nested(buf, name, obj, false, depth);
	}
	return false;
}

// Growing malloc'd text; any failed append poisons it.
struct text {
	char *buf = nullptr;
	size_t len = 0;
	size_t cap = 0;
	bool failed = false;

	void append(const char *s, size_t n)
	{
		if (failed)
			return;
		if (len + n + 1 > cap) {
			size_t want = cap ? cap : 128;
			while (want < len + n + 1)
				want *= 2;
			char *p = static_cast<char *>(std::realloc(buf, want));
			if (!p) {
				failed = true;
				return;
			}
			buf = p;
			cap = want;
		}
		std::memcpy(buf + len, s, n);
		len += n;
		buf[len] = '\0';
	}
	void append(const char *s) { append(s, std::strlen(s)); }
	void append(char c) { append(&c, 1); }
	void tabs(int n)
	{
		for (int i = 0; i < n; i++)
			append('\t');
	}
	char *release()
	{
		if (failed || !buf) {
			std::free(buf);
			return nullptr;
		}
		return buf;
	}
};

void append_escaped(text &out, const char *s)
{
	out.append('"');
	for (; *s; s++) {
		auto c = static_cast<unsigned char>(*s);
		switch (c) {
		case '"': out.append("\\\""); break;
		case '\\': out.append("\\\\"); break;
		case '\b': out.append("\\b"); break;
		case '\n': out.append("\\n"); break;
		case '\t': out.append("\\t"); break;
		case '\r': out.append("\\r"); break;
		default:
			if (c < 0x20) {
				char esc[8];
				std::snprintf(esc, sizeof(esc), "\\u%04x", c);
				out.append(esc);
			} else {
				out.append(static_cast<char>(c));
			}
		}
	}
	out.append('"');
}

// Kept out of the recursive writer: "%lf" of a large double is over 300 characters.
__attribute__((noinline)) void append_double(text &out, double d)
{
	char num[330];
	std::snprintf(num, sizeof(num), "%lf", d);
	out.append(num);
}

struct writer {
	text out;
	blobmsg_json_format_t cb;
	void *priv;
	bool pretty;
};

// Only well-formed elements are printed; the payload checks of the scalar
// types come from blobmsg_check_attr, containers are checked while walking.
bool element_ok(const blob_attr *attr)
{
	if (!blob_is_extended(attr) || blob_len(attr) < sizeof(blobmsg_hdr))
		return false;
	unsigned int namelen = blobmsg_namelen(static_cast<const blobmsg_hdr *>(blob_data(attr)));
	if (static_cast<size_t>(blobmsg_hdrlen(namelen)) > blob_len(attr) || blobmsg_name(attr)[namelen] != '\0')
		return false;
	int type = blobmsg_type(attr);
	return type == BLOBMSG_TYPE_ARRAY || type == BLOBMSG_TYPE_TABLE || blobmsg_check_attr(attr, false);
}

bool write_container(writer &w, const void *data, size_t len, bool array, int level);

bool write_value(writer &w, blob_attr *attr, int level)
{
	if (w.cb) {
		if (const char *custom = w.cb(w.priv, attr)) {
			w.out.append(custom);
			return true;
		}
	}
	char num[24];
	switch (blobmsg_type(attr)) {
	case BLOBMSG_TYPE_UNSPEC: w.out.append("null"); return true;
	case BLOBMSG_TYPE_INT8: w.out.append(blobmsg_get_u8(attr) ? "true" : "false"); return true;
	case BLOBMSG_TYPE_INT16:
		std::snprintf(num, sizeof(num), "%d", static_cast<int16_t>(blobmsg_get_u16(attr)));
		break;
	case BLOBMSG_TYPE_INT32:
		std::snprintf(num, sizeof(num), "%" PRId32, static_cast<int32_t>(blobmsg_get_u32(attr)));
		break;
	case BLOBMSG_TYPE_INT64:
		std::snprintf(num, sizeof(num), "%" PRId64, static_cast<int64_t>(blobmsg_get_u64(attr)));
		break;
	case BLOBMSG_TYPE_DOUBLE: append_double(w.out, blobmsg_get_double(attr)); return true;
	case BLOBMSG_TYPE_STRING: append_escaped(w.out, blobmsg_get_string(attr)); return true;
	case BLOBMSG_TYPE_ARRAY:
	case BLOBMSG_TYPE_TABLE:
		return write_container(w, blobmsg_data(attr), blobmsg_data_len(attr),
				       blobmsg_type(attr) == BLOBMSG_TYPE_ARRAY, level + 1);
	default: return false;
	}
	w.out.append(num);
	return true;
}

// Pretty form: the opening bracket, then each member on its own line one TAB
// deeper, and the closing bracket on a line at the container's own level
// (an empty container still gets its indented empty line).
bool write_container(writer &w, const void *data, size_t len, bool array, int level)
{
	if (level > max_depth)
		return false;
	w.out.append(array ? '[' : '{');
	if (w.pretty) {
		w.out.append('\n');
		w.out.tabs(level + 1);
	}
	bool first = true;
	blob_attr *pos;
	size_t rem = len;
	__blob_for_each_attr(pos, data, rem) {
		if (!element_ok(pos))
			return false;
		if (!first) {
			w.out.append(',');
			if (w.pretty) {
				w.out.append('\n');
				w.out.tabs(level + 1);
			}
		}
		first = false;
		if (!array) {
			append_escaped(w.out, blobmsg_name(pos));
			w.out.append(w.pretty ? ": " : ":");
		}
		if (!write_value(w, pos, level))
			return false;
	}
	if (rem != 0)
		return false;
	if (w.pretty) {
		w.out.append('\n');
		w.out.tabs(level);
	}
	w.out.append(array ? ']' : '}');
	return true;
}

bool write_plain(writer &w, const blob_attr *attr, int level)
{
	switch (blob_id(attr)) {
	case BLOBMSG_TYPE_TABLE: return write_container(w, blob_data(attr), blob_len(attr), false, level);
	case BLOBMSG_TYPE_ARRAY: return write_container(w, blob_data(attr), blob_len(attr), true, level);
	default: w.out.append("null"); return true;
	}
}

bool write_list(writer &w, blob_attr *attr, int level)
{
	if (!blob_is_extended(attr))
		return write_container(w, blob_data(attr), blob_len(attr), false, level);
	if (!element_ok(attr))
		return false;
	switch (blobmsg_type(attr)) {
	case BLOBMSG_TYPE_ARRAY:
	case BLOBMSG_TYPE_TABLE:
		return write_container(w, blobmsg_data(attr), blobmsg_data_len(attr),
				       blobmsg_type(attr) == BLOBMSG_TYPE_ARRAY, level);
	default: w.out.append("{}"); return true;
	}
}

bool write_element(writer &w, blob_attr *attr, bool with_name, int level)
{
	if (!blob_is_extended(attr))
		return write_plain(w, attr, level);
	if (!element_ok(attr))
		return false;
	if (with_name && blobmsg_namelen(static_cast<const blobmsg_hdr *>(blob_data(attr))) > 0) {
		append_escaped(w.out, blobmsg_name(attr));
		w.out.append(w.pretty ? ": " : ":");
	}
	return write_value(w, attr, level - 1);
}

// Takes obj; on failure the buffer is left as it was.
bool add_parsed_object(blob_buf *buf, json_object *obj)
{
	if (!obj)
		return false;
	size_t before = buf->head ? blob_raw_len(buf->head) : 0;
	bool ok = json_object_get_type(obj) == json_type_object && add_json_members(buf, obj, 0);
	json_object_put(obj);
	if (!ok && buf->head)
		blob_set_raw_len(buf->head, static_cast<unsigned int>(before));
	return ok;
}

char *format_json(blob_attr *attr, bool list, bool with_name, blobmsg_json_format_t cb, void *priv, int indent)
{
	if (!attr || blob_raw_len(attr) < sizeof(blob_attr))
		return nullptr;
	writer w{{}, cb, priv, indent >= 0};
	int level = indent > 0 ? indent : 0;
	bool ok = list ? write_list(w, attr, level) : write_element(w, attr, with_name, level);
	if (!ok) {
		std::free(w.out.buf);
		return nullptr;
	}
	return w.out.release();
}

} // namespace

extern "C" {

bool blobmsg_add_json_element(blob_buf *buf, const char *name, json_object *obj)
{
	return add_json_element(buf, name, obj, 0);
}

bool blobmsg_add_object(blob_buf *buf, json_object *obj)
{
	if (json_object_get_type(obj) == json_type_array)
		return add_json_array(buf, obj, 0);
	return json_object_get_type(obj) == json_type_object && add_json_members(buf, obj, 0);
}

bool blobmsg_add_json_from_string(blob_buf *buf, const char *str)
{
	return add_parsed_object(buf, str ? json_tokener_parse(str) : nullptr);
}

bool blobmsg_add_json_from_file(blob_buf *buf, const char *path)
{
	return add_parsed_object(buf, path ? json_object_from_file(path) : nullptr);
}

// list: only what a table or array holds (a scalar has nothing: {}); a plain
// attribute (a buffer head, a message's DATA) holds the members of an object.
// Otherwise the element with its name, "name":value, or its value alone when
// with_name is false or it has no name; a plain head is an object only when
// it was started as a table (blobmsg_buf_init), else null.
char *blobmsg_format_json_with_cb(blob_attr *attr, bool list, blobmsg_json_format_t cb, void *priv, int indent)
{
	return format_json(attr, list, true, cb, priv, indent);
}

char *blobmsg_format_json_value_with_cb(blob_attr *attr, blobmsg_json_format_t cb, void *priv, int indent)
{
	return format_json(attr, false, false, cb, priv, indent);
}

} // extern "C"
