/*
 * Conversion between JSON text (json-c) and blobmsg (host stand-in of
 * libubox's blobmsg_json.h). Link with -lblobmsg_json -lubox -ljson-c.
 */
#ifndef __BLOBMSG_JSON_H
#define __BLOBMSG_JSON_H

/* Declares the two directions between JSON and blobmsg: the add functions put parsed objects, text
   or a file into a blob_buf, and the format functions turn attributes into text. The short inline
   forms call the callback versions without a callback. */
struct json_object;

#include <stdbool.h>
#include "blobmsg.h"

bool blobmsg_add_object(struct blob_buf *b, struct json_object *obj);
bool blobmsg_add_json_element(struct blob_buf *b, const char *name, struct json_object *obj);
bool blobmsg_add_json_from_string(struct blob_buf *b, const char *str);
bool blobmsg_add_json_from_file(struct blob_buf *b, const char *file);

/* Receives the priv pointer given to the format call, so a formatter can keep its state there. */
typedef const char *(*blobmsg_json_format_t)(void *priv, struct blob_attr *attr);

char *blobmsg_format_json_with_cb(struct blob_attr *attr, bool list,
				  blobmsg_json_format_t cb, void *priv,
				  int indent);

static inline char *blobmsg_format_json(struct blob_attr *attr, bool list)
{
	/* An indent of -1 asks for output without line breaks; the caller frees the returned string. */
	return blobmsg_format_json_with_cb(attr, list, NULL, NULL, -1);
}

static inline char *blobmsg_format_json_indent(struct blob_attr *attr, bool list, int indent)
{
	return blobmsg_format_json_with_cb(attr, list, NULL, NULL, indent);
}

char *blobmsg_format_json_value_with_cb(struct blob_attr *attr,
					blobmsg_json_format_t cb, void *priv,
					int indent);

static inline char *blobmsg_format_json_value(struct blob_attr *attr)
{
	return blobmsg_format_json_value_with_cb(attr, NULL, NULL, -1);
}

static inline char *blobmsg_format_json_value_indent(struct blob_attr *attr, int indent)
{
	return blobmsg_format_json_value_with_cb(attr, NULL, NULL, indent);
}

#endif /* __BLOBMSG_JSON_H */
