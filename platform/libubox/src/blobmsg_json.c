/*
 * JSON <-> blobmsg. Parsing goes through json-c (lenient mode, as the
 * router's tools do); formatting is our own, byte for byte what ubus
 * clients print.
 */
#include <inttypes.h>
#include <stdio.h>
#include <json-c/json.h>

#include <libubox/blobmsg_json.h>

/* Converts json-c trees to blobmsg attributes and attributes back to JSON text. Inward,
   blobmsg_add_json_element recurses through the object and array helpers and opens one nest per
   container. Outward, an entry point sets up a strbuf on its stack, blobmsg_format_element and
   blobmsg_format_json_list call each other down the tree, and finish_strbuf hands over a heap
   string that the caller frees. */
static bool blobmsg_add_array(struct blob_buf *b, struct array_list *a);

/* Stops at the first member that fails; those added before it stay in the buffer. */
bool
blobmsg_add_object(struct blob_buf *b, json_object *obj)
{
	json_object_object_foreach(obj, key, val) {
		if (!blobmsg_add_json_element(b, key, val))
			return false;
	}
	return true;
}

static bool
blobmsg_add_array(struct blob_buf *b, struct array_list *a)
{
	size_t i, len;

	for (i = 0, len = array_list_length(a); i < len; i++) {
		/* Array members carry no name, and blobmsg turns the NULL into an empty one. */
		if (!blobmsg_add_json_element(b, NULL, array_list_get_idx(a, i)))
			return false;
	}
	return true;
}

bool
blobmsg_add_json_element(struct blob_buf *b, const char *name, json_object *obj)
{
	bool ret = true;
	void *c;

	/* json-c represents a JSON null as a NULL pointer and reports json_type_null for it, so obj
	   may be NULL here. */
	switch (json_object_get_type(obj)) {
	case json_type_object:
		c = blobmsg_open_table(b, name);
		if (!c)
			return false;
		/* A failure inside is remembered rather than returned at once, because the nest must be
		   closed for b->head to point to the parent again. */
		ret = blobmsg_add_object(b, obj);
		blobmsg_close_table(b, c);
		break;
	case json_type_array:
		c = blobmsg_open_array(b, name);
		if (!c)
			return false;
		ret = blobmsg_add_array(b, json_object_get_array(obj));
		blobmsg_close_array(b, c);
		break;
	case json_type_string:
		ret = !blobmsg_add_string(b, name, json_object_get_string(obj));
		break;
	case json_type_boolean:
		ret = !blobmsg_add_u8(b, name, json_object_get_boolean(obj));
		break;
	case json_type_int: {
		int64_t i64 = json_object_get_int64(obj);

		/* Uses 32 bits where the value fits: 2147483647 is stored as INT32, 2147483648 as INT64.
		   Negative values keep their bit pattern, and the formatter casts them back to signed. */
		if (i64 >= INT32_MIN && i64 <= INT32_MAX)
			ret = !blobmsg_add_u32(b, name, (uint32_t) i64);
		else
			ret = !blobmsg_add_u64(b, name, (uint64_t) i64);
		break;
	}
	case json_type_double:
		ret = !blobmsg_add_double(b, name, json_object_get_double(obj));
		break;
	case json_type_null:
		/* A null becomes an attribute of type UNSPEC without payload, which the formatter prints
		   as null again. */
		ret = !blobmsg_add_field(b, BLOBMSG_TYPE_UNSPEC, name, NULL, 0);
		break;
	default:
		return false;
	}
	return ret;
}

/* Takes over the caller's reference to obj and drops it whether or not adding worked. A top-level
   array or scalar gives false, as does a NULL from a failed parse. */
static bool
__blobmsg_add_json(struct blob_buf *b, json_object *obj)
{
	bool ret = false;

	if (!obj)
		return false;

	if (json_object_get_type(obj) == json_type_object)
		ret = blobmsg_add_object(b, obj);

	json_object_put(obj);
	return ret;
}

bool
blobmsg_add_json_from_file(struct blob_buf *b, const char *file)
{
	return __blobmsg_add_json(b, json_object_from_file(file));
}

bool
blobmsg_add_json_from_string(struct blob_buf *b, const char *str)
{
	if (!str)
		return false;

	return __blobmsg_add_json(b, json_tokener_parse(str));
}

/* Output buffer; a failed allocation sets `failed` and drops the rest. */
struct strbuf {
	char *buf;
	/* Allocated size. pos counts the bytes written and stays below len, which leaves room for the
	   terminator. */
	size_t len;
	size_t pos;
	bool failed;

	/* May supply the text for a value; NULL from it selects the built-in format. */
	blobmsg_json_format_t custom_format;
	void *priv;
	bool indent;
	int indent_level;
};

static void
blobmsg_puts(struct strbuf *s, const char *c, size_t len)
{
	size_t need;

	if (s->failed || !len)
		return;

	need = s->pos + len + 1;
	if (need > s->len) {
		size_t nlen = s->len ? s->len : 64;
		char *n;

		/* Doubles from 64 until the text and a later terminator fit: 60 bytes used plus 10 new
		   need 71, so the size becomes 128. */
		while (nlen < need)
			nlen *= 2;
		n = realloc(s->buf, nlen);
		if (!n) {
			s->failed = true;
			return;
		}
		s->buf = n;
		s->len = nlen;
	}

	memcpy(s->buf + s->pos, c, len);
	s->pos += len;
}

static void
add_separator(struct strbuf *s)
{
	/* a line break, then at most 16 TABs */
	static const char indent_chars[] = "\n\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t";
	size_t len;

	if (!s->indent)
		return;

	/* Level 2 gives 3 bytes, the line break and two TABs. A negative level gives the line break
	   alone. */
	len = s->indent_level + 1;
	if (s->indent_level < 0)
		len = 1;
	if (len > sizeof(indent_chars) - 1)
		len = sizeof(indent_chars) - 1;

	blobmsg_puts(s, indent_chars, len);
}

static void
blobmsg_format_string(struct strbuf *s, const char *str)
{
	/* Unsigned, so that bytes from 0x80 up do not compare below the space character and pass
	   through unchanged. */
	const unsigned char *p;

	blobmsg_puts(s, "\"", 1);
	for (p = (const unsigned char *) str; *p; p++) {
		char escape = '\0';
		char buf[8];
		int len;

		switch (*p) {
		case '\b':
			escape = 'b';
			break;
		case '\n':
			escape = 'n';
			break;
		case '\t':
			escape = 't';
			break;
		case '\r':
			escape = 'r';
			break;
		case '"':
			escape = '"';
			break;
		case '\\':
			escape = '\\';
			break;
		}

		if (escape) {
			buf[0] = '\\';
			buf[1] = escape;
			len = 2;
		} else if (*p < ' ') {
			len = snprintf(buf, sizeof(buf), "\\u%04x", *p);
		} else {
			buf[0] = *p;
			len = 1;
		}
		blobmsg_puts(s, buf, len);
	}
	blobmsg_puts(s, "\"", 1);
}

static void blobmsg_format_json_list(struct strbuf *s, struct blob_attr *attr, size_t len, bool array);

/* Writes one member, with its name unless without_name is set. An attribute that fails the check
   writes nothing, so a whole result can be the empty string. */
static void
blobmsg_format_element(struct strbuf *s, struct blob_attr *attr, bool without_name, bool head)
{
	const char *data_str;
	char buf[400];
	void *data;
	size_t len;

	if (!blobmsg_check_attr(attr, false))
		return;

	/* a plain attribute has no name header to print */
	if (!without_name && blob_is_extended(attr) && blobmsg_name(attr)[0]) {
		blobmsg_format_string(s, blobmsg_name(attr));
		blobmsg_puts(s, ": ", s->indent ? 2 : 1);
	}

	data = blobmsg_data(attr);
	len = blobmsg_data_len(attr);

	if (!head && s->custom_format) {
		/* The returned text goes out as it is, without quoting or escaping, and is not freed here. */
		data_str = s->custom_format(s->priv, attr);
		if (data_str)
			goto out;
	}

	data_str = buf;
	switch (blob_id(attr)) {
	case BLOBMSG_TYPE_UNSPEC:
		snprintf(buf, sizeof(buf), "null");
		break;
	/* Booleans are stored as 8-bit integers, so any non-zero 8-bit value prints as true. */
	case BLOBMSG_TYPE_BOOL:
		snprintf(buf, sizeof(buf), "%s", *(uint8_t *) data ? "true" : "false");
		break;
	case BLOBMSG_TYPE_INT16:
		/* The accessors return unsigned values; the cast brings the sign back, so 0xffff prints as
		   -1. */
		snprintf(buf, sizeof(buf), "%" PRId16, (int16_t) blobmsg_get_u16(attr));
		break;
	case BLOBMSG_TYPE_INT32:
		snprintf(buf, sizeof(buf), "%" PRId32, (int32_t) blobmsg_get_u32(attr));
		break;
	case BLOBMSG_TYPE_INT64:
		snprintf(buf, sizeof(buf), "%" PRId64, (int64_t) blobmsg_get_u64(attr));
		break;
	case BLOBMSG_TYPE_DOUBLE:
		/* 316 characters at most, as on the router: the longest
		 * negative doubles lose their last decimal */
		snprintf(buf, 317, "%lf", blobmsg_get_double(attr));
		break;
	case BLOBMSG_TYPE_STRING:
		blobmsg_format_string(s, data);
		return;
	case BLOBMSG_TYPE_ARRAY:
		blobmsg_format_json_list(s, data, len, true);
		return;
	case BLOBMSG_TYPE_TABLE:
		blobmsg_format_json_list(s, data, len, false);
		return;
	default:
		return;
	}

out:
	blobmsg_puts(s, data_str, strlen(data_str));
}

static void
blobmsg_format_json_list(struct strbuf *s, struct blob_attr *attr, size_t len, bool array)
{
	struct blob_attr *pos;
	bool first = true;
	size_t rem = len;

	blobmsg_puts(s, (array ? "[" : "{"), 1);
	/* Raised before the first separator and lowered before the last, so members sit one level
	   deeper than the closing bracket. An empty container gets both separators too. */
	s->indent_level++;
	add_separator(s);
	__blob_for_each_attr(pos, attr, rem) {
		if (!first) {
			blobmsg_puts(s, ",", 1);
			add_separator(s);
		}

		/* an invalid member prints nothing, but its comma stays */
		blobmsg_format_element(s, pos, array, false);
		first = false;
	}
	s->indent_level--;
	add_separator(s);
	blobmsg_puts(s, (array ? "]" : "}"), 1);
}

static void
setup_strbuf(struct strbuf *s, blobmsg_json_format_t cb, void *priv, int indent)
{
	memset(s, 0, sizeof(*s));
	s->custom_format = cb;
	s->priv = priv;
	/* A negative indent gives compact output; 0 or more turns indentation on and is the starting
	   level. */
	if (indent >= 0) {
		s->indent = true;
		s->indent_level = indent;
	}
}

static char *
finish_strbuf(struct strbuf *s)
{
	if (!s->failed)
		blobmsg_puts(s, "", 0);
	/* Nothing was written, so an empty string is allocated. This leaves NULL to mean a failed
	   allocation. */
	if (!s->failed && !s->buf) {
		s->buf = malloc(1);
		if (!s->buf)
			s->failed = true;
	}
	if (s->failed) {
		free(s->buf);
		return NULL;
	}

	s->buf[s->pos] = 0;
	return s->buf;
}

char *
blobmsg_format_json_with_cb(struct blob_attr *attr, bool list, blobmsg_json_format_t cb,
			    void *priv, int indent)
{
	struct strbuf s;
	bool array;

	if (!attr) {
		fprintf(stderr, "blobmsg_format_json: NULL attribute\n");
		abort();
	}

	setup_strbuf(&s, cb, priv, indent);
	/* A plain attribute counts as a table here, so a list made from it gets braces. */
	array = blob_is_extended(attr) && blobmsg_type(attr) == BLOBMSG_TYPE_ARRAY;

	if (list)
		blobmsg_format_json_list(&s, blobmsg_data(attr), blobmsg_data_len(attr), array);
	else
		blobmsg_format_element(&s, attr, false, false);

	return finish_strbuf(&s);
}

char *
blobmsg_format_json_value_with_cb(struct blob_attr *attr, blobmsg_json_format_t cb,
				  void *priv, int indent)
{
	struct strbuf s;

	if (!attr) {
		fprintf(stderr, "blobmsg_format_json_value: NULL attribute\n");
		abort();
	}

	setup_strbuf(&s, cb, priv, indent);
	blobmsg_format_element(&s, attr, true, false);

	return finish_strbuf(&s);
}
