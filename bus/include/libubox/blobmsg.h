/*
 * Named, typed values on top of blob attributes (the bus's JSON-like data):
 * extended bit set, id = type, then a 2-byte big-endian name length, the
 * name, a NUL, padding to 4, the payload.
 */
#ifndef LIBUBOX_BLOBMSG_H
#define LIBUBOX_BLOBMSG_H

#include <stdarg.h>
#include "blob.h"

#define BLOBMSG_ALIGN 2
#define BLOBMSG_PADDING(len) (((len) + (1 << BLOBMSG_ALIGN) - 1) & ~((1 << BLOBMSG_ALIGN) - 1))

enum blobmsg_type {
	BLOBMSG_TYPE_UNSPEC,
	BLOBMSG_TYPE_ARRAY,
	BLOBMSG_TYPE_TABLE,
	BLOBMSG_TYPE_STRING,
	BLOBMSG_TYPE_INT64,
	BLOBMSG_TYPE_INT32,
	BLOBMSG_TYPE_INT16,
	BLOBMSG_TYPE_INT8,
	BLOBMSG_TYPE_DOUBLE,
	__BLOBMSG_TYPE_LAST,
	BLOBMSG_TYPE_LAST = __BLOBMSG_TYPE_LAST - 1,
	BLOBMSG_TYPE_BOOL = BLOBMSG_TYPE_INT8,
	/* Policy only: accept any integer width and read it with blobmsg_cast_u64. */
	BLOBMSG_CAST_INT64 = __BLOBMSG_TYPE_LAST,
};

struct blobmsg_hdr {
	uint16_t namelen;
	uint8_t name[];
} __packed;

struct blobmsg_policy {
	const char *name;
	enum blobmsg_type type;
};

static inline int blobmsg_hdrlen(unsigned int namelen)
{
	return BLOBMSG_PADDING((int)sizeof(struct blobmsg_hdr) + (int)namelen + 1);
}

static inline unsigned int blobmsg_namelen(const struct blobmsg_hdr *hdr)
{
	return be16_to_cpu(hdr->namelen);
}

static inline const char *blobmsg_name(const struct blob_attr *attr)
{
	const struct blobmsg_hdr *hdr = (const struct blobmsg_hdr *)blob_data(attr);
	return (const char *)hdr->name;
}

static inline int blobmsg_type(const struct blob_attr *attr)
{
	return (int)blob_id(attr);
}

static inline uint16_t blobmsg_namelen_of(const struct blob_attr *attr)
{
	return (uint16_t)blobmsg_namelen((const struct blobmsg_hdr *)blob_data(attr));
}

/* Offset of the payload from the start of the blob payload, clamped to it. */
static inline size_t blobmsg_data_offset(const struct blob_attr *attr)
{
	size_t off;

	if (!blob_is_extended(attr))
		return 0;
	if (blob_len(attr) < sizeof(struct blobmsg_hdr))
		return blob_len(attr);
	off = (size_t)blobmsg_hdrlen(blobmsg_namelen_of(attr));
	return off < blob_len(attr) ? off : blob_len(attr);
}

static inline void *blobmsg_data(const struct blob_attr *attr)
{
	return (char *)blob_data(attr) + blobmsg_data_offset(attr);
}

static inline size_t blobmsg_data_len(const struct blob_attr *attr)
{
	return blob_len(attr) - blobmsg_data_offset(attr);
}

static inline size_t blobmsg_len(const struct blob_attr *attr)
{
	return blobmsg_data_len(attr);
}

static inline uint8_t blobmsg_get_u8(struct blob_attr *attr)
{
	return *(uint8_t *)blobmsg_data(attr);
}

static inline bool blobmsg_get_bool(struct blob_attr *attr)
{
	return blobmsg_get_u8(attr) != 0;
}

static inline uint16_t blobmsg_get_u16(struct blob_attr *attr)
{
	uint16_t v;
	memcpy(&v, blobmsg_data(attr), sizeof(v));
	return be16_to_cpu(v);
}

static inline uint32_t blobmsg_get_u32(struct blob_attr *attr)
{
	uint32_t v;
	memcpy(&v, blobmsg_data(attr), sizeof(v));
	return be32_to_cpu(v);
}

static inline uint64_t blobmsg_get_u64(struct blob_attr *attr)
{
	uint64_t v;
	memcpy(&v, blobmsg_data(attr), sizeof(v));
	return be64_to_cpu(v);
}

static inline double blobmsg_get_double(struct blob_attr *attr)
{
	uint64_t bits = blobmsg_get_u64(attr);
	double d;
	memcpy(&d, &bits, sizeof(d));
	return d;
}

static inline char *blobmsg_get_string(struct blob_attr *attr)
{
	return attr ? (char *)blobmsg_data(attr) : NULL;
}

/* Any integer width, widened (INT64 policies with BLOBMSG_CAST_INT64). */
static inline uint64_t blobmsg_cast_u64(struct blob_attr *attr)
{
	switch (blobmsg_type(attr)) {
	case BLOBMSG_TYPE_INT8: return blobmsg_get_u8(attr);
	case BLOBMSG_TYPE_INT16: return blobmsg_get_u16(attr);
	case BLOBMSG_TYPE_INT32: return blobmsg_get_u32(attr);
	case BLOBMSG_TYPE_INT64: return blobmsg_get_u64(attr);
	default: return 0;
	}
}

static inline int64_t blobmsg_cast_s64(struct blob_attr *attr)
{
	switch (blobmsg_type(attr)) {
	case BLOBMSG_TYPE_INT8: return (int8_t)blobmsg_get_u8(attr);
	case BLOBMSG_TYPE_INT16: return (int16_t)blobmsg_get_u16(attr);
	case BLOBMSG_TYPE_INT32: return (int32_t)blobmsg_get_u32(attr);
	case BLOBMSG_TYPE_INT64: return (int64_t)blobmsg_get_u64(attr);
	default: return 0;
	}
}

/*
 * Validation of one attribute that already lies inside its buffer: name
 * header, type number, payload size for the type, and (recursively) the
 * elements of arrays and tables. With name set, a non-empty name is required.
 */
bool blobmsg_check_attr(const struct blob_attr *attr, bool name);
bool blobmsg_check_attr_len(const struct blob_attr *attr, bool name, size_t len);
/* Element count when every element of attr has the type (any if UNSPEC), else -1. */
int blobmsg_check_array(const struct blob_attr *attr, int type);
int blobmsg_check_array_len(const struct blob_attr *attr, int type, size_t len);

static inline bool blobmsg_check_attr_list(const struct blob_attr *attr, int type)
{
	return blobmsg_check_array(attr, type) >= 0;
}

static inline bool blobmsg_check_attr_list_len(const struct blob_attr *attr, int type, size_t len)
{
	return blobmsg_check_array_len(attr, type, len) >= 0;
}

/*
 * Fills tb[0..policy_len) with the attributes of data whose name and type
 * match the policy entry (first match wins; absent or mistyped = NULL).
 * Returns 0; -EINVAL when data is NULL or empty; -1 when an element is
 * malformed (slots filled before it stay filled). A truncated last element
 * ends the walk. What tables and arrays hold is not checked here.
 */
int blobmsg_parse(const struct blobmsg_policy *policy, int policy_len, struct blob_attr **tb, void *data,
		  unsigned int len);
/*
 * Array elements: slot i takes the next element whose type is policy[i].type
 * (any type for UNSPEC); elements of other types are skipped. 0, or -1 when
 * an element of the awaited type is malformed.
 */
int blobmsg_parse_array(const struct blobmsg_policy *policy, int policy_len, struct blob_attr **tb,
			void *data, unsigned int len);

static inline int blobmsg_parse_attr(const struct blobmsg_policy *policy, int policy_len, struct blob_attr **tb,
				     struct blob_attr *data)
{
	if (!data)
		return blobmsg_parse(policy, policy_len, tb, NULL, 0);
	return blobmsg_parse(policy, policy_len, tb, blobmsg_data(data), (unsigned int)blobmsg_len(data));
}

static inline int blobmsg_parse_array_attr(const struct blobmsg_policy *policy, int policy_len,
					   struct blob_attr **tb, struct blob_attr *data)
{
	if (!data)
		return blobmsg_parse_array(policy, policy_len, tb, NULL, 0);
	return blobmsg_parse_array(policy, policy_len, tb, blobmsg_data(data), (unsigned int)blobmsg_len(data));
}

int blobmsg_add_field(struct blob_buf *buf, int type, const char *name, const void *data, unsigned int len);

static inline int blobmsg_buf_init(struct blob_buf *buf)
{
	return blob_buf_init(buf, BLOBMSG_TYPE_TABLE);
}

static inline int blobmsg_add_double(struct blob_buf *buf, const char *name, double val)
{
	uint64_t bits;
	memcpy(&bits, &val, sizeof(bits));
	bits = cpu_to_be64(bits);
	return blobmsg_add_field(buf, BLOBMSG_TYPE_DOUBLE, name, &bits, sizeof(bits));
}

static inline int blobmsg_add_u8(struct blob_buf *buf, const char *name, uint8_t val)
{
	return blobmsg_add_field(buf, BLOBMSG_TYPE_INT8, name, &val, sizeof(val));
}

static inline int blobmsg_add_u16(struct blob_buf *buf, const char *name, uint16_t val)
{
	val = cpu_to_be16(val);
	return blobmsg_add_field(buf, BLOBMSG_TYPE_INT16, name, &val, sizeof(val));
}

static inline int blobmsg_add_u32(struct blob_buf *buf, const char *name, uint32_t val)
{
	val = cpu_to_be32(val);
	return blobmsg_add_field(buf, BLOBMSG_TYPE_INT32, name, &val, sizeof(val));
}

static inline int blobmsg_add_u64(struct blob_buf *buf, const char *name, uint64_t val)
{
	val = cpu_to_be64(val);
	return blobmsg_add_field(buf, BLOBMSG_TYPE_INT64, name, &val, sizeof(val));
}

#define blobmsg_add_bool(buf, name, val) blobmsg_add_u8(buf, name, (uint8_t)!!(val))

static inline int blobmsg_add_string(struct blob_buf *buf, const char *name, const char *string)
{
	return blobmsg_add_field(buf, BLOBMSG_TYPE_STRING, name, string, (unsigned int)strlen(string) + 1);
}

/* Copies a blobmsg attribute (name, type and payload). */
static inline int blobmsg_add_blob(struct blob_buf *buf, struct blob_attr *attr)
{
	return blobmsg_add_field(buf, blobmsg_type(attr), blobmsg_name(attr), blobmsg_data(attr),
				 (unsigned int)blobmsg_data_len(attr));
}

/* Returns the cookie for the close call, NULL when the buffer cannot grow. */
void *blobmsg_open_nested(struct blob_buf *buf, const char *name, bool array);

static inline void *blobmsg_open_array(struct blob_buf *buf, const char *name)
{
	return blobmsg_open_nested(buf, name, true);
}

static inline void *blobmsg_open_table(struct blob_buf *buf, const char *name)
{
	return blobmsg_open_nested(buf, name, false);
}

static inline void blobmsg_close_array(struct blob_buf *buf, void *cookie)
{
	blob_nest_end(buf, cookie);
}

static inline void blobmsg_close_table(struct blob_buf *buf, void *cookie)
{
	blob_nest_end(buf, cookie);
}

/*
 * A string value written in place: reserve maxlen bytes, fill them, then
 * commit with the length actually used (or -1 for strlen).
 */
void *blobmsg_alloc_string_buffer(struct blob_buf *buf, const char *name, unsigned int maxlen);
void *blobmsg_realloc_string_buffer(struct blob_buf *buf, unsigned int maxlen);
void blobmsg_add_string_buffer(struct blob_buf *buf);
int blobmsg_vprintf(struct blob_buf *buf, const char *name, const char *format, va_list arg)
	__attribute__((format(printf, 3, 0)));
int blobmsg_printf(struct blob_buf *buf, const char *name, const char *format, ...)
	__attribute__((format(printf, 3, 4)));

#define blobmsg_for_each_attr(pos, attr, rem)                                    \
	for (rem = (attr) ? blobmsg_data_len(attr) : 0,                           \
	    pos = (struct blob_attr *)((attr) ? blobmsg_data(attr) : NULL);       \
	     blob_attr_fits(pos, rem); rem -= blob_attr_step(pos, rem), pos = blob_next(pos))

#define __blobmsg_for_each_attr(pos, attr, rem)                                  \
	for (pos = (struct blob_attr *)(attr); blob_attr_fits(pos, rem);         \
	     rem -= blob_attr_step(pos, rem), pos = blob_next(pos))

#endif
