/*
 * blobmsg: validation, policy parsing and building of named attributes.
 * The checks and parsers bound every child by what is left of its container
 * before its header is used; the accessors in blobmsg.h trust the headers,
 * as on the router.
 */
#include <libubox/blobmsg.h>

/* Puts a name header in front of the payload of a blob attribute and checks, parses and builds
   attributes of that form. Both parsers pass a member through blobmsg_check_attr_len before
   storing a pointer to it in the caller's table. On the building side blobmsg_new lays out nests,
   fields and string buffers alike. A string buffer is reserved, filled by the caller and then
   committed with blobmsg_add_string_buffer; nothing else may be appended in between, as it would
   land on the same bytes. */
static const int blob_type[__BLOBMSG_TYPE_LAST] = {
	[BLOBMSG_TYPE_INT8] = BLOB_ATTR_INT8,
	[BLOBMSG_TYPE_INT16] = BLOB_ATTR_INT16,
	[BLOBMSG_TYPE_INT32] = BLOB_ATTR_INT32,
	[BLOBMSG_TYPE_INT64] = BLOB_ATTR_INT64,
	[BLOBMSG_TYPE_DOUBLE] = BLOB_ATTR_DOUBLE,
	[BLOBMSG_TYPE_STRING] = BLOB_ATTR_STRING,
	[BLOBMSG_TYPE_UNSPEC] = BLOB_ATTR_BINARY,
};

/* `name` demands a non-empty name, so a plain attribute passes only without it. The order matters:
   the smallest header must fit before namelen is read, and the full header before its terminator
   is. */
static bool
blobmsg_check_name(const struct blob_attr *attr, bool name)
{
	const struct blobmsg_hdr *hdr;
	uint16_t namelen;

	if (!blob_is_extended(attr))
		return !name;

	/* the smallest name header is 4 bytes */
	if (blob_len(attr) < (size_t) blobmsg_hdrlen(0))
		return false;

	hdr = (const struct blobmsg_hdr *) blob_data(attr);
	namelen = blobmsg_namelen(hdr);
	if (blob_len(attr) < (size_t) blobmsg_hdrlen(namelen))
		return false;

	if (hdr->name[namelen] != 0)
		return false;

	if (name && !namelen)
		return false;

	return true;
}

bool
blobmsg_check_attr_len(const struct blob_attr *attr, bool name, size_t len)
{
	int id;

	if (!attr || len < sizeof(struct blob_attr))
		return false;

	if (blob_raw_len(attr) < sizeof(struct blob_attr) || blob_raw_len(attr) > len)
		return false;

	if (!blobmsg_check_name(attr, name))
		return false;

	id = blob_id(attr);
	/* id indexes blob_type below, so the range test has to come first. */
	if (id > BLOBMSG_TYPE_LAST)
		return false;

	/* Tables and arrays have no entry in blob_type and read as 0. They pass here with their
	   members unchecked. */
	if (blob_type[id] == BLOB_ATTR_BINARY || !blob_type[id])
		return true;

	return blob_check_type(blobmsg_data(attr), blobmsg_data_len(attr), blob_type[id]);
}

/* Takes the bound from the attribute's own header, so the caller must already know that many bytes
   are present. */
bool
blobmsg_check_attr(const struct blob_attr *attr, bool name)
{
	if (!attr)
		return false;

	return blobmsg_check_attr_len(attr, name, blob_raw_len(attr));
}

/* Returns the member count, 0 for an empty container, or -1. One level is checked; the members of
   a nested container are not visited. */
int
blobmsg_check_array_len(const struct blob_attr *attr, int type, size_t blob_len)
{
	struct blob_attr *cur;
	size_t rem;
	bool name;
	int size = 0;

	if (type < 0 || type > BLOBMSG_TYPE_LAST)
		return -1;

	if (!blobmsg_check_attr_len(attr, false, blob_len))
		return -1;

	switch (blobmsg_type(attr)) {
	case BLOBMSG_TYPE_TABLE:
		name = true;
		break;
	case BLOBMSG_TYPE_ARRAY:
		name = false;
		break;
	default:
		return -1;
	}

	blobmsg_for_each_attr(cur, attr, rem) {
		if (type != BLOBMSG_TYPE_UNSPEC && blobmsg_type(cur) != type)
			return -1;

		if (!blobmsg_check_attr_len(cur, name, rem))
			return -1;

		size++;
	}

	return size;
}

int
blobmsg_check_array(const struct blob_attr *attr, int type)
{
	/* the router's library reads the header of whatever it is given */
	if (!attr) {
		fprintf(stderr, "blobmsg_check_array: NULL attribute\n");
		abort();
	}

	return blobmsg_check_array_len(attr, type, blob_raw_len(attr));
}

bool
blobmsg_check_attr_list(const struct blob_attr *attr, int type)
{
	return blobmsg_check_array(attr, type) >= 0;
}

/* Matches by position: policy[i] waits for the next member of its type, and members of another
   type are skipped without advancing i. With a policy of INT32, STRING and members "a", 5, "b", tb
   receives 5 and "b". */
int
blobmsg_parse_array(const struct blobmsg_policy *policy, int policy_len,
		    struct blob_attr **tb, void *data, unsigned int len)
{
	struct blob_attr *attr;
	size_t rem = len;
	int i = 0;

	if (policy_len > 0)
		memset(tb, 0, policy_len * sizeof(*tb));

	/* unlike blobmsg_parse, an empty area is no error here (as on the
	 * router); the router's library walks a NULL one of any length */
	if (!data && len) {
		fprintf(stderr, "blobmsg_parse_array: NULL data of %u bytes\n", len);
		abort();
	}

	if (policy_len <= 0)
		return 0;

	__blob_for_each_attr(attr, data, rem) {
		if (policy[i].type != BLOBMSG_TYPE_UNSPEC &&
		    blob_id(attr) != (unsigned int) policy[i].type)
			continue;

		if (!blobmsg_check_attr_len(attr, false, rem))
			return -1;

		if (tb[i])
			continue;

		tb[i++] = attr;
		if (i == policy_len)
			break;
	}

	return 0;
}

static bool
blobmsg_policy_match_type(const struct blobmsg_policy *p, const struct blob_attr *attr)
{
	switch (p->type) {
	case BLOBMSG_TYPE_UNSPEC:
		return true;
	/* Accepts four integer widths, so whoever reads the entry must look at the attribute's real
	   type before fetching the value. */
	case BLOBMSG_CAST_INT64:
		switch (blob_id(attr)) {
		case BLOBMSG_TYPE_INT8:
		case BLOBMSG_TYPE_INT16:
		case BLOBMSG_TYPE_INT32:
		case BLOBMSG_TYPE_INT64:
			return true;
		default:
			return false;
		}
	default:
		return blob_id(attr) == (unsigned int) p->type;
	}
}

/* Matches by name and type in any member order. A malformed member ends the parse with -1, and
   entries stored before it stay in tb. */
int
blobmsg_parse(const struct blobmsg_policy *policy, int policy_len,
	      struct blob_attr **tb, void *data, unsigned int len)
{
	const struct blobmsg_hdr *hdr;
	struct blob_attr *attr;
	size_t rem = len;
	int i;

	if (policy_len > 0)
		memset(tb, 0, policy_len * sizeof(*tb));

	if (!data || !len)
		return -EINVAL;

	__blob_for_each_attr(attr, data, rem) {
		uint16_t namelen;

		if (!blobmsg_check_attr_len(attr, false, rem))
			return -1;

		if (!blob_is_extended(attr))
			continue;

		hdr = (const struct blobmsg_hdr *) blob_data(attr);
		namelen = blobmsg_namelen(hdr);
		for (i = 0; i < policy_len; i++) {
			/* A filled slot is passed over, so the first of several members with the same name
			   wins, unlike blob_parse_untrusted, where the last does. */
			if (!policy[i].name || tb[i])
				continue;

			if (!blobmsg_policy_match_type(&policy[i], attr))
				continue;

			/* Lengths are compared first so that memcmp does not run past the end of the policy
			   name. */
			if (strlen(policy[i].name) != namelen ||
			    memcmp(policy[i].name, hdr->name, namelen) != 0)
				continue;

			tb[i] = attr;
		}
	}

	return 0;
}

/* name must not be NULL; the callers here substitute "". *data receives the payload address, which
   holds until the buffer next grows. */
static struct blob_attr *
blobmsg_new(struct blob_buf *buf, int type, const char *name, int payload_len, void **data)
{
	struct blob_attr *attr;
	struct blobmsg_hdr *hdr;
	size_t namelen = strlen(name);
	int attrlen;
	char *pad_start, *pad_end;

	if (namelen > UINT16_MAX || payload_len < 0 ||
	    namelen + (size_t) payload_len > BLOB_ATTR_LEN_MASK)
		return NULL;

	attrlen = blobmsg_hdrlen(namelen) + payload_len;
	attr = blob_new(buf, type, attrlen);
	if (!attr)
		return NULL;

	attr->id_len |= be32_to_cpu(BLOB_ATTR_EXTENDED);
	hdr = (struct blobmsg_hdr *) blob_data(attr);
	hdr->namelen = cpu_to_be16(namelen);
	memcpy(hdr->name, name, namelen);
	hdr->name[namelen] = '\0';

	/* The header is padded so that the payload starts aligned. For the name "ab", 2 length bytes,
	   2 characters and the terminator make 5, rounded up to 8, and the 4 bytes from the terminator
	   on are cleared. */
	pad_end = (char *) blobmsg_data(attr);
	pad_start = (char *) &hdr->name[namelen];
	if (pad_start < pad_end)
		memset(pad_start, 0, pad_end - pad_start);

	*data = pad_end;
	return attr;
}

static inline int
attr_to_offset(struct blob_buf *buf, struct blob_attr *attr)
{
	return (char *) attr - (char *) buf->buf + BLOB_COOKIE;
}

/* Closing adds the child's whole payload, name header included, which blobmsg_new has already
   counted once, so it is taken off the parent here. Without a name a parent of 4 goes to 12, then
   back to 8, and closing the empty nest makes it 12 again. The cookie is the parent's offset, as
   in blob_nest_start. */
void *
blobmsg_open_nested(struct blob_buf *buf, const char *name, bool array)
{
	struct blob_attr *head;
	int type = array ? BLOBMSG_TYPE_ARRAY : BLOBMSG_TYPE_TABLE;
	unsigned long offset;
	void *data;

	if (!buf->head)
		return NULL;

	offset = attr_to_offset(buf, buf->head);
	if (!name)
		name = "";

	head = blobmsg_new(buf, type, name, 0, &data);
	if (!head)
		return NULL;

	/* the parent gets the name header back when the nest is closed */
	blob_set_raw_len(buf->head, blob_pad_len(buf->head) - blobmsg_hdrlen(strlen(name)));
	buf->head = head;
	return (void *) offset;
}

int
blobmsg_add_field(struct blob_buf *buf, int type, const char *name,
		  const void *data, unsigned int len)
{
	struct blob_attr *attr;
	void *data_dest;

	if (len > BLOB_ATTR_LEN_MASK)
		return -1;

	attr = blobmsg_new(buf, type, name ? name : "", len, &data_dest);
	if (!attr)
		return -1;

	/* With NULL data and a non-zero len the payload is reserved but left unwritten. */
	if (len > 0 && data)
		memcpy(data_dest, data, len);

	return 0;
}

/* maxlen must include room for the terminator. The caller writes a terminated string to the
   returned address and then commits it. */
void *
blobmsg_alloc_string_buffer(struct blob_buf *buf, const char *name, unsigned int maxlen)
{
	struct blob_attr *attr;
	void *data_dest;

	if (maxlen > BLOB_ATTR_LEN_MASK)
		return NULL;

	attr = blobmsg_new(buf, BLOBMSG_TYPE_STRING, name ? name : "", maxlen, &data_dest);
	if (!attr)
		return NULL;

	/* leave the attribute outside the head until the string is added */
	blob_set_raw_len(buf->head, blob_pad_len(buf->head) - blob_pad_len(attr));
	/* Shrunk to header and name, the attribute is found again at blob_next(buf->head) by the two
	   functions below. */
	blob_set_raw_len(attr, blob_raw_len(attr) - maxlen);

	return data_dest;
}

void *
blobmsg_realloc_string_buffer(struct blob_buf *buf, unsigned int maxlen)
{
	struct blob_attr *attr = blob_next(buf->head);
	/* Byte index where the string starts, since the attribute's length does not cover the string
	   yet. With offset 100, buflen 256 and maxlen 200, 44 more bytes are needed. */
	int offset = attr_to_offset(buf, attr) + blob_pad_len(attr) - BLOB_COOKIE;
	int64_t required = (int64_t) maxlen - (buf->buflen - offset);

	if (required > 0) {
		if (required > BLOB_ATTR_LEN_MASK || !blob_buf_grow(buf, (int) required))
			return NULL;
		/* Growth may have moved the block, so the address returned earlier is stale and the caller
		   must go on with the new one. */
		attr = blob_next(buf->head);
	}

	return blobmsg_data(attr);
}

void
blobmsg_add_string_buffer(struct blob_buf *buf)
{
	struct blob_attr *attr;
	int attrlen, len;

	attr = blob_next(buf->head);
	attrlen = blob_raw_len(attr);
	/* Measured from the text itself, so less than the reserved size may be used. */
	len = strlen((char *) blobmsg_data(attr)) + 1;

	attrlen += len;
	blob_set_raw_len(attr, attrlen);
	blob_fill_pad(attr);

	blob_set_raw_len(buf->head, blob_raw_len(buf->head) + blob_pad_len(attr));
}

int
blobmsg_vprintf(struct blob_buf *buf, const char *name, const char *format, va_list arg)
{
	va_list arg2;
	char cbuf;
	char *sbuf;
	int len, ret;

	/* The measuring pass uses up its va_list, and arg is still needed for the real formatting. */
	va_copy(arg2, arg);
	len = vsnprintf(&cbuf, sizeof(cbuf), format, arg2);
	va_end(arg2);
	if (len < 0)
		return -1;

	sbuf = blobmsg_alloc_string_buffer(buf, name, len + 1);
	if (!sbuf)
		return -1;

	ret = vsnprintf(sbuf, len + 1, format, arg);
	if (ret < 0)
		return -1;

	blobmsg_add_string_buffer(buf);
	return ret;
}

int
blobmsg_printf(struct blob_buf *buf, const char *name, const char *format, ...)
{
	va_list ap;
	int ret;

	va_start(ap, format);
	ret = blobmsg_vprintf(buf, name, format, ap);
	va_end(ap);

	return ret;
}
