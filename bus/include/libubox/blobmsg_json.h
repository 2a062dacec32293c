/* JSON text to blobmsg and back (json-c underneath). */
#ifndef LIBUBOX_BLOBMSG_JSON_H
#define LIBUBOX_BLOBMSG_JSON_H

#include <stdbool.h>
#include "blobmsg.h"

#ifdef __cplusplus
extern "C" {
#endif

struct json_object;

/* Members of a JSON object (or elements of an array) into buf. */
bool blobmsg_add_object(struct blob_buf *buf, struct json_object *obj);
bool blobmsg_add_json_element(struct blob_buf *buf, const char *name, struct json_object *obj);
/* The text must be one JSON object; false for anything else. */
bool blobmsg_add_json_from_string(struct blob_buf *buf, const char *str);

/* Formats an attribute's value differently (NULL = default formatting). */
typedef const char *(*blobmsg_json_format_t)(void *priv, struct blob_attr *attr);

/*
 * malloc'd JSON text, NULL on failure. list: attr is a container whose
 * elements are printed ({...} for a table or a plain nested blob, [...] for an
 * array); otherwise attr alone is printed as a value. indent < 0: compact
 * form; indent >= 0: one member per line, TAB-indented, starting at that level.
 */
char *blobmsg_format_json_with_cb(struct blob_attr *attr, bool list, blobmsg_json_format_t cb, void *priv,
				  int indent);

static inline char *blobmsg_format_json(struct blob_attr *attr, bool list)
{
	return blobmsg_format_json_with_cb(attr, list, NULL, NULL, -1);
}

static inline char *blobmsg_format_json_indent(struct blob_attr *attr, bool list, int indent)
{
	return blobmsg_format_json_with_cb(attr, list, NULL, NULL, indent);
}

static inline char *blobmsg_format_json_value(struct blob_attr *attr)
{
	return blobmsg_format_json_with_cb(attr, false, NULL, NULL, -1);
}

#ifdef __cplusplus
}
#endif

#endif
