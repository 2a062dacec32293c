/* JSON text to blobmsg and back (json-c underneath). */
#ifndef LIBUBOX_BLOBMSG_JSON_H
#define LIBUBOX_BLOBMSG_JSON_H

#include <stdbool.h>
#include "blobmsg.h"

struct json_object;

/* Members of a JSON object (or elements of an array) into buf. */
bool blobmsg_add_object(struct blob_buf *buf, struct json_object *obj);
bool blobmsg_add_json_element(struct blob_buf *buf, const char *name, struct json_object *obj);
/* The text must be one JSON object; false for anything else. */
bool blobmsg_add_json_from_string(struct blob_buf *buf, const char *str);

/* Formats an attribute's value differently (NULL = default formatting). */
typedef const char *(*blobmsg_json_format_t)(void *priv, struct blob_attr *attr);

/*
 * malloc'd JSON text, NULL on failure. list: only the contents of attr ({...}
 * for a table or a plain nested blob such as a buffer head, [...] for an
 * array, {} for a scalar); otherwise the element with its name,
 * "name":value (a plain head: its object if it was started as a table, else
 * null). indent < 0: compact form; indent >= 0: one member per line,
 * TAB-indented, starting at that level.
 */
char *blobmsg_format_json_with_cb(struct blob_attr *attr, bool list, blobmsg_json_format_t cb, void *priv,
				  int indent);
/* The element's value without its name. */
char *blobmsg_format_json_value_with_cb(struct blob_attr *attr, blobmsg_json_format_t cb, void *priv, int indent);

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
	return blobmsg_format_json_value_with_cb(attr, NULL, NULL, -1);
}

static inline char *blobmsg_format_json_value_indent(struct blob_attr *attr, int indent)
{
	return blobmsg_format_json_value_with_cb(attr, NULL, NULL, indent);
}

/* The members of the file's JSON object, appended at the current level. */
bool blobmsg_add_json_from_file(struct blob_buf *buf, const char *path);

#endif
