// Named typed values: building, validation and policy-driven parsing.
#include <cerrno>
#include <cstdio>
#include <cstring>

extern "C" {
#include <libubox/blobmsg.h>
}

namespace {

// Nesting a hostile peer can make us descend; far deeper than any JSON a CLI
// or handler produces, small enough that the recursion stays on a thread stack.
constexpr int max_depth = 64;

constexpr size_t no_name_limit = 0xffff;

const blobmsg_hdr *hdr_of(const blob_attr *attr)
{
	return static_cast<const blobmsg_hdr *>(blob_data(attr));
}

// The name header lies inside the payload and the name is NUL-terminated.
bool name_header_ok(const blob_attr *attr)
{
	size_t len = blob_len(attr);
	if (!blob_is_extended(attr) || len < sizeof(blobmsg_hdr))
		return false;
	unsigned int namelen = blobmsg_namelen(hdr_of(attr));
	if (static_cast<size_t>(blobmsg_hdrlen(namelen)) > len)
		return false;
	return hdr_of(attr)->name[namelen] == '\0';
}

bool check_attr(const blob_attr *attr, bool name, int depth);

// Every element fits, is valid, and together they fill the payload exactly.
bool check_elements(const void *data, size_t len, bool named, int depth)
{
	if (depth > max_depth)
		return false;
	blob_attr *pos;
	size_t rem = len;
	__blob_for_each_attr(pos, data, rem) {
		if (!check_attr(pos, named, depth))
			return false;
	}
	return rem == 0;
}

// A value of a scalar type has its exact size; a string ends in its NUL.
bool scalar_ok(unsigned int type, const char *data, size_t len)
{
	switch (type) {
	case BLOBMSG_TYPE_UNSPEC: return true;
	case BLOBMSG_TYPE_STRING: return len >= 1 && data[len - 1] == '\0';
	case BLOBMSG_TYPE_INT64: return len == 8;
	case BLOBMSG_TYPE_INT32: return len == 4;
	case BLOBMSG_TYPE_INT16: return len == 2;
	case BLOBMSG_TYPE_INT8: return len == 1;
	case BLOBMSG_TYPE_DOUBLE: return len >= 8;
	default: return false;
	}
}

bool check_attr(const blob_attr *attr, bool name, int depth)
{
	if (!name_header_ok(attr))
		return false;
	if (name && blobmsg_namelen(hdr_of(attr)) == 0)
		return false;
	const char *data = static_cast<const char *>(blobmsg_data(attr));
	size_t len = blobmsg_data_len(attr);
	switch (blob_id(attr)) {
	case BLOBMSG_TYPE_ARRAY: return check_elements(data, len, false, depth + 1);
	case BLOBMSG_TYPE_TABLE: return check_elements(data, len, true, depth + 1);
	default: return scalar_ok(blob_id(attr), data, len);
	}
}

// The parsers' walk visits an element while its padded length fits in what
// is left. A header that claims less than itself is still visited (and then
// refused); a zero length or an element running past the end ends the walk.
bool parser_reaches(const blob_attr *attr, size_t rem)
{
	return rem >= sizeof(blob_attr) && blob_pad_len(attr) >= sizeof(blob_attr) && blob_pad_len(attr) <= rem;
}

// One element as the parsers check it: its length, its name header, and its
// own value, typed by its id whether it has a name header or not (a plain
// element's value is its whole payload). What a table or array holds is
// checked when it is parsed in turn.
bool element_ok(const blob_attr *attr)
{
	if (blob_raw_len(attr) < sizeof(blob_attr))
		return false;
	if (blob_is_extended(attr) && !name_header_ok(attr))
		return false;
	switch (blob_id(attr)) {
	case BLOBMSG_TYPE_ARRAY:
	case BLOBMSG_TYPE_TABLE: return true;
	default:
		return scalar_ok(blob_id(attr), static_cast<const char *>(blobmsg_data(attr)), blobmsg_data_len(attr));
	}
}

bool type_matches(int wanted, unsigned int actual)
{
	if (wanted == BLOBMSG_TYPE_UNSPEC || static_cast<unsigned int>(wanted) == actual)
		return true;
	return wanted == BLOBMSG_CAST_INT64 && actual >= BLOBMSG_TYPE_INT64 && actual <= BLOBMSG_TYPE_INT8;
}

bool name_is(const blob_attr *attr, const char *want)
{
	if (!want)
		return false;
	size_t namelen = blobmsg_namelen(hdr_of(attr));
	return std::strlen(want) == namelen && std::memcmp(hdr_of(attr)->name, want, namelen) == 0;
}

void clear(blob_attr **tb, int n)
{
	if (n > 0)
		std::memset(tb, 0, sizeof(*tb) * static_cast<size_t>(n));
}

// A new attribute with its name header; payload bytes are left to the caller.
blob_attr *blobmsg_new(blob_buf *buf, int type, const char *name, size_t payload, void **data)
{
	if (!name)
		name = "";
	size_t namelen = std::strlen(name);
	if (namelen > no_name_limit || payload > BLOB_ATTR_LEN_MASK)
		return nullptr;
	int hdrlen = blobmsg_hdrlen(static_cast<unsigned int>(namelen));
	blob_attr *attr = blob_new(buf, type, hdrlen + static_cast<int>(payload));
	if (!attr)
		return nullptr;
	attr->id_len |= cpu_to_be32(BLOB_ATTR_EXTENDED);
	auto *hdr = static_cast<blobmsg_hdr *>(blob_data(attr));
	hdr->namelen = cpu_to_be16(static_cast<uint16_t>(namelen));
	std::memcpy(hdr->name, name, namelen);
	std::memset(hdr->name + namelen, 0, static_cast<size_t>(hdrlen) - sizeof(blobmsg_hdr) - namelen);
	*data = reinterpret_cast<char *>(hdr) + hdrlen;
	return attr;
}

// Takes a just-appended attribute back out of the head's length: it becomes
// the open head (nesting) or a pending string buffer.
void uncount_last(blob_buf *buf, const blob_attr *attr)
{
	blob_set_raw_len(buf->head, static_cast<unsigned int>(blob_raw_len(buf->head) - blob_pad_len(attr)));
}

blob_attr *pending_string(blob_buf *buf)
{
	return reinterpret_cast<blob_attr *>(reinterpret_cast<char *>(buf->head) + blob_pad_len(buf->head));
}

} // namespace

extern "C" {

bool blobmsg_check_attr(const blob_attr *attr, bool name)
{
	return attr && check_attr(attr, name, 0);
}

bool blobmsg_check_attr_len(const blob_attr *attr, bool name, size_t len)
{
	return attr && blob_attr_fits(attr, len) && check_attr(attr, name, 0);
}

int blobmsg_check_array_len(const blob_attr *attr, int type, size_t len)
{
	if (!attr || !blob_attr_fits(attr, len) || !name_header_ok(attr) || type > BLOBMSG_TYPE_LAST)
		return -1;
	if (blob_id(attr) != BLOBMSG_TYPE_ARRAY && blob_id(attr) != BLOBMSG_TYPE_TABLE)
		return -1;
	bool named = blob_id(attr) == BLOBMSG_TYPE_TABLE;
	int count = 0;
	blob_attr *pos;
	size_t rem = blobmsg_data_len(attr);
	__blob_for_each_attr(pos, blobmsg_data(attr), rem) {
		if (type != BLOBMSG_TYPE_UNSPEC && blob_id(pos) != static_cast<unsigned int>(type))
			return -1;
		if (!check_attr(pos, named, 1))
			return -1;
		count++;
	}
	return rem == 0 ? count : -1;
}

int blobmsg_check_array(const blob_attr *attr, int type)
{
	return attr ? blobmsg_check_array_len(attr, type, blob_pad_len(attr)) : -1;
}

int blobmsg_parse(const blobmsg_policy *policy, int policy_len, blob_attr **tb, void *data, unsigned int len)
{
	clear(tb, policy_len);
	if (!data || !len)
		return -EINVAL;
	auto *pos = static_cast<blob_attr *>(data);
	size_t rem = len;
	// A truncated last element ends the walk; what was found before stays.
	for (; parser_reaches(pos, rem); rem -= blob_pad_len(pos), pos = blob_next(pos)) {
		if (!element_ok(pos))
			return -1;
		if (!blob_is_extended(pos) || blobmsg_namelen(hdr_of(pos)) == 0)
			continue;
		for (int i = 0; i < policy_len; i++) {
			if (!tb[i] && type_matches(policy[i].type, blob_id(pos)) && name_is(pos, policy[i].name))
				tb[i] = pos;
		}
	}
	return 0;
}

// Not positional: slot i takes the next element of its type, elements of
// other types are passed over unchecked.
int blobmsg_parse_array(const blobmsg_policy *policy, int policy_len, blob_attr **tb, void *data,
			unsigned int len)
{
	clear(tb, policy_len);
	if (!data || !len)
		return 0;
	auto *pos = static_cast<blob_attr *>(data);
	size_t rem = len;
	int slot = 0;
	for (; slot < policy_len && parser_reaches(pos, rem); rem -= blob_pad_len(pos), pos = blob_next(pos)) {
		if (!type_matches(policy[slot].type, blob_id(pos)))
			continue;
		if (!element_ok(pos))
			return -1;
		tb[slot++] = pos;
	}
	return 0;
}

int blobmsg_add_field(blob_buf *buf, int type, const char *name, const void *data, unsigned int len)
{
	void *payload;
	if (!blobmsg_new(buf, type, name, len, &payload))
		return -1;
	if (len)
		std::memcpy(payload, data, len);
	return 0;
}

void *blobmsg_open_nested(blob_buf *buf, const char *name, bool array)
{
	if (!buf->head)
		return nullptr;
	size_t parent = static_cast<size_t>(reinterpret_cast<char *>(buf->head) - static_cast<char *>(buf->buf));
	void *payload;
	blob_attr *attr = blobmsg_new(buf, array ? BLOBMSG_TYPE_ARRAY : BLOBMSG_TYPE_TABLE, name, 0, &payload);
	if (!attr)
		return nullptr;
	uncount_last(buf, attr);
	buf->head = attr;
	// Same cookie form as blob_nest_start, closed by blob_nest_end.
	return reinterpret_cast<void *>(parent + 1);
}

void *blobmsg_alloc_string_buffer(blob_buf *buf, const char *name, unsigned int maxlen)
{
	void *data;
	blob_attr *attr = blobmsg_new(buf, BLOBMSG_TYPE_STRING, name, maxlen, &data);
	if (!attr)
		return nullptr;
	uncount_last(buf, attr);
	return data;
}

void *blobmsg_realloc_string_buffer(blob_buf *buf, unsigned int maxlen)
{
	blob_attr *attr = pending_string(buf);
	size_t attr_off = static_cast<size_t>(reinterpret_cast<char *>(attr) - static_cast<char *>(buf->buf));
	size_t data_rel = static_cast<size_t>(static_cast<char *>(blobmsg_data(attr)) - reinterpret_cast<char *>(attr));
	size_t end = attr_off + data_rel + ((static_cast<size_t>(maxlen) + 3u) & ~size_t(3));
	if (maxlen > BLOB_ATTR_LEN_MASK || end > BLOB_ATTR_LEN_MASK)
		return nullptr;
	if (end > static_cast<size_t>(buf->buflen) && !blob_buf_grow(buf, static_cast<int>(end) - buf->buflen))
		return nullptr;
	attr = pending_string(buf);
	blob_set_raw_len(attr, static_cast<unsigned int>(data_rel + maxlen));
	return reinterpret_cast<char *>(attr) + data_rel;
}

void blobmsg_add_string_buffer(blob_buf *buf)
{
	blob_attr *attr = pending_string(buf);
	char *data = static_cast<char *>(blobmsg_data(attr));
	size_t len = std::strlen(data) + 1;
	blob_set_raw_len(attr, static_cast<unsigned int>(static_cast<size_t>(data - reinterpret_cast<char *>(attr)) + len));
	blob_fill_pad(attr);
	blob_set_raw_len(buf->head, static_cast<unsigned int>(blob_raw_len(buf->head) + blob_pad_len(attr)));
}

int blobmsg_vprintf(blob_buf *buf, const char *name, const char *format, va_list arg)
{
	va_list measure;
	va_copy(measure, arg);
	int len = std::vsnprintf(nullptr, 0, format, measure);
	va_end(measure);
	if (len < 0)
		return -1;
	char *data = static_cast<char *>(blobmsg_alloc_string_buffer(buf, name, static_cast<unsigned int>(len) + 1));
	if (!data)
		return -1;
	std::vsnprintf(data, static_cast<size_t>(len) + 1, format, arg);
	blobmsg_add_string_buffer(buf);
	return len;
}

int blobmsg_printf(blob_buf *buf, const char *name, const char *format, ...)
{
	va_list arg;
	va_start(arg, format);
	int len = blobmsg_vprintf(buf, name, format, arg);
	va_end(arg);
	return len;
}

} // extern "C"
