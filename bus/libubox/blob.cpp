// Blob attribute buffers: building (with growth and nesting) and typed parsing.
#include <cerrno>
#include <cstdlib>
#include <cstring>

extern "C" {
#include <libubox/blob.h>
}

namespace {

// Growth granularity: most bus messages fit in the first step.
constexpr size_t grow_step = 256;

// Rounds up to the attribute alignment: 5 becomes 8, while 8 stays 8.
size_t pad4(size_t n)
{
	return (n + BLOB_ATTR_ALIGN - 1) & ~size_t(BLOB_ATTR_ALIGN - 1);
}

char *buf_base(const blob_buf *buf)
{
	return static_cast<char *>(buf->buf);
}

// Positions are kept as offsets from the buffer start, because growing may move the buffer and
// leave old pointers dangling.
size_t head_offset(const blob_buf *buf)
{
	return reinterpret_cast<char *>(buf->head) - buf_base(buf);
}

// Children of the open head are appended here; the head's length is always a
// multiple of 4 because every child is counted with its padding.
size_t append_offset(const blob_buf *buf)
{
	return head_offset(buf) + blob_pad_len(buf->head);
}

void set_id_len(blob_attr *attr, unsigned int id, size_t len)
{
	attr->id_len = cpu_to_be32(((id << BLOB_ATTR_ID_SHIFT) & BLOB_ATTR_ID_MASK) | (len & BLOB_ATTR_LEN_MASK));
}

// Only the open head is updated; an enclosing attribute learns the size of a nested one in
// blob_nest_end.
void add_to_head(blob_buf *buf, size_t bytes)
{
	blob_set_raw_len(buf->head, static_cast<unsigned int>(blob_raw_len(buf->head) + bytes));
}

// Each step adds (minlen / 256 + 1) * 256 bytes, as the platform's library
// does, so buflen tells callers the same story there and here.
bool realloc_grow(blob_buf *buf, int minlen)
{
	if (minlen < 0)
		return false;
	size_t have = static_cast<size_t>(buf->buflen);
	if (have + static_cast<size_t>(minlen) > BLOB_ATTR_LEN_MASK)
		return false;
	// An exact multiple of 256 still gains an extra step: minlen 4 adds 256 bytes, minlen 256 adds
	// 512.
	size_t size = have + (static_cast<size_t>(minlen) / grow_step + 1) * grow_step;
	void *p = std::realloc(buf->buf, size);
	if (!p)
		return false;
	// Assigned only after success, since a failed realloc leaves the old block allocated and its
	// contents valid.
	buf->buf = p;
	buf->buflen = static_cast<int>(size);
	return true;
}

// Makes room up to end (an offset from the buffer start), keeping head valid.
// Whole messages are bounded by what one length field can describe.
bool reserve(blob_buf *buf, size_t end)
{
	if (end > BLOB_ATTR_LEN_MASK)
		return false;
	if (end <= static_cast<size_t>(buf->buflen))
		return true;
	return blob_buf_grow(buf, static_cast<int>(end - static_cast<size_t>(buf->buflen)));
}

} // namespace

extern "C" {

// Replaces the length alone; the id and whatever other bits lie above the length mask are kept.
void blob_set_raw_len(blob_attr *attr, unsigned int len)
{
	uint32_t keep = be32_to_cpu(attr->id_len) & ~uint32_t(BLOB_ATTR_LEN_MASK);
	attr->id_len = cpu_to_be32(keep | (len & BLOB_ATTR_LEN_MASK));
}

void blob_fill_pad(blob_attr *attr)
{
	size_t raw = blob_raw_len(attr);
	std::memset(reinterpret_cast<char *>(attr) + raw, 0, blob_pad_len(attr) - raw);
}

bool blob_attr_equal(const blob_attr *a1, const blob_attr *a2)
{
	if (!a1 || !a2)
		return a1 == a2;
	// The header is part of the comparison, so equal payloads under different ids differ. Padding
	// is not compared.
	return blob_raw_len(a1) == blob_raw_len(a2) && std::memcmp(a1, a2, blob_raw_len(a1)) == 0;
}

// The copy comes from malloc and belongs to the caller. Returns NULL when out of memory or when
// the stated length is shorter than a header.
blob_attr *blob_memdup(blob_attr *attr)
{
	size_t raw = blob_raw_len(attr);
	if (raw < sizeof(blob_attr))
		return nullptr;
	auto *copy = static_cast<blob_attr *>(std::malloc(pad4(raw)));
	if (!copy)
		return nullptr;
	std::memcpy(copy, attr, raw);
	blob_fill_pad(copy);
	return copy;
}

bool blob_buf_grow(blob_buf *buf, int required)
{
	if (!buf->grow)
		return false;
	// Taken before the callback runs, because head can no longer be measured once the buffer has
	// moved.
	size_t off = buf->head ? head_offset(buf) : 0;
	int before = buf->buflen;
	if (!buf->grow(buf, required) || buf->buflen < before + required)
		return false;
	buf->head = reinterpret_cast<blob_attr *>(buf_base(buf) + off);
	return true;
}

// Starts a new message and keeps an allocation from earlier use, so the old contents are
// overwritten. grow must be NULL or a valid callback on entry, as it is tested before anything
// sets it.
int blob_buf_init(blob_buf *buf, int id)
{
	if (!buf->grow)
		buf->grow = realloc_grow;
	if (!buf->buf)
		buf->buflen = 0;
	buf->head = static_cast<blob_attr *>(buf->buf);
	if (buf->buflen < static_cast<int>(sizeof(blob_attr)) &&
	    !blob_buf_grow(buf, static_cast<int>(sizeof(blob_attr)) - buf->buflen))
		return -ENOMEM;
	buf->head = static_cast<blob_attr *>(buf->buf);
	set_id_len(buf->head, static_cast<unsigned int>(id), sizeof(blob_attr));
	return 0;
}

// grow is left in place, so blob_buf_init can use the same blob_buf again.
void blob_buf_free(blob_buf *buf)
{
	std::free(buf->buf);
	buf->buf = nullptr;
	buf->head = nullptr;
	buf->buflen = 0;
}

// Appends an attribute to the open head and zeroes only its padding; the caller fills the payload.
// A payload of 5 has a raw length of 9 and takes up 12 bytes. The returned pointer holds only
// until the buffer next grows.
blob_attr *blob_new(blob_buf *buf, int id, int payload)
{
	if (!buf->head || payload < 0 || static_cast<size_t>(payload) > BLOB_ATTR_LEN_MASK)
		return nullptr;
	size_t raw = sizeof(blob_attr) + static_cast<size_t>(payload);
	size_t off = append_offset(buf);
	if (!reserve(buf, off + pad4(raw)))
		return nullptr;
	auto *attr = reinterpret_cast<blob_attr *>(buf_base(buf) + off);
	set_id_len(attr, static_cast<unsigned int>(id), raw);
	blob_fill_pad(attr);
	add_to_head(buf, pad4(raw));
	return attr;
}

blob_attr *blob_put(blob_buf *buf, int id, const void *ptr, unsigned int len)
{
	// Tested before the cast to int, where a huge length could turn negative.
	if (len > BLOB_ATTR_LEN_MASK)
		return nullptr;
	blob_attr *attr = blob_new(buf, id, static_cast<int>(len));
	if (attr && len)
		std::memcpy(attr->data, ptr, len);
	return attr;
}

// Appends bytes without adding a header, so ptr should hold complete attributes if the result is
// to be parsed.
blob_attr *blob_put_raw(blob_buf *buf, const void *ptr, unsigned int len)
{
	if (!buf->head || len > BLOB_ATTR_LEN_MASK)
		return nullptr;
	size_t off = append_offset(buf);
	if (!reserve(buf, off + pad4(len)))
		return nullptr;
	char *dst = buf_base(buf) + off;
	if (len)
		std::memcpy(dst, ptr, len);
	std::memset(dst + len, 0, pad4(len) - len);
	add_to_head(buf, pad4(len));
	return reinterpret_cast<blob_attr *>(dst);
}

// The cookie is the parent's offset plus one, so that NULL means "open failed"
// and a close with it does nothing.
void *blob_nest_start(blob_buf *buf, int id)
{
	if (!buf->head)
		return nullptr;
	size_t parent = head_offset(buf);
	blob_attr *attr = blob_new(buf, id, 0);
	if (!attr)
		return nullptr;
	// blob_new has already counted the new header in the parent. It is taken back here because
	// blob_nest_end adds the whole nested length, header included: a nest holding one 8-byte child
	// adds 12, not 16.
	blob_set_raw_len(buf->head, static_cast<unsigned int>(blob_raw_len(buf->head) - sizeof(blob_attr)));
	buf->head = attr;
	return reinterpret_cast<void *>(parent + 1);
}

// Nests must be closed innermost first, since the current head is taken to be the one that the
// cookie's parent contains.
void blob_nest_end(blob_buf *buf, void *cookie)
{
	if (!cookie || !buf->head)
		return;
	blob_attr *nested = buf->head;
	buf->head = reinterpret_cast<blob_attr *>(buf_base(buf) + reinterpret_cast<uintptr_t>(cookie) - 1);
	add_to_head(buf, blob_pad_len(nested));
}

bool blob_check_type(const void *ptr, unsigned int len, int type)
{
	const char *data = static_cast<const char *>(ptr);
	switch (type) {
	case BLOB_ATTR_INT8: return len == 1;
	case BLOB_ATTR_INT16: return len == 2;
	case BLOB_ATTR_INT32: return len == 4;
	case BLOB_ATTR_INT64: return len == 8;
	case BLOB_ATTR_DOUBLE: return len == 8;
	// The length test comes first so that data[len - 1] is never read for an empty payload; even
	// an empty string carries its terminator.
	case BLOB_ATTR_STRING: return len >= 1 && data[len - 1] == '\0';
	default: return true;
	}
}

// Fills data with pointers into attr, indexed by id, so attr must outlive them. Entries that are
// absent or fail a check stay NULL, and the return value counts the ids found. info, when given,
// needs max entries.
int blob_parse(blob_attr *attr, blob_attr **data, const blob_attr_info *info, int max)
{
	if (max <= 0)
		return 0;
	std::memset(data, 0, sizeof(*data) * static_cast<size_t>(max));
	int found = 0;
	blob_attr *pos;
	size_t rem;
	blob_for_each_attr(pos, attr, rem) {
		unsigned int id = blob_id(pos);
		if (id >= static_cast<unsigned int>(max))
			continue;
		if (info) {
			const blob_attr_info &want = info[id];
			auto len = static_cast<unsigned int>(blob_len(pos));
			if (!blob_check_type(blob_data(pos), len, static_cast<int>(want.type)))
				continue;
			// A limit of 0 means that the bound is not checked.
			if ((want.minlen && len < want.minlen) || (want.maxlen && len > want.maxlen))
				continue;
			if (want.validate && !want.validate(&want, pos))
				continue;
		}
		// A repeated id counts once and its last valid occurrence wins.
		if (!data[id])
			found++;
		data[id] = pos;
	}
	return found;
}

int blob_parse_untrusted(blob_attr *attr, size_t attr_len, blob_attr **data, const blob_attr_info *info, int max)
{
	// The outer length must fit the bytes at hand before blob_parse walks by it; otherwise the
	// result is the same as for an empty message.
	if (!attr || !blob_attr_fits(attr, attr_len)) {
		if (max > 0)
			std::memset(data, 0, sizeof(*data) * static_cast<size_t>(max));
		return 0;
	}
	return blob_parse(attr, data, info, max);
}

} // extern "C"
