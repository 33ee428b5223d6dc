/*
 * blob buffers: a growable buffer holding one head attribute and its
 * children. Nesting cookies are offsets into the buffer, so they survive a
 * reallocation; attribute pointers do not.
 */
#include <libubox/blob.h>

/* Builds and reads length-prefixed binary attributes held in one contiguous block. blob_buf_init
   writes the head, and later appends go through blob_add, after which the caller enlarges the
   length of buf->head to cover the new member. Opening a nest makes the new attribute the head, so
   appends land inside it until blob_nest_end adds its payload to the parent and makes the parent
   the head again. Parsing copies nothing: it fills the caller's table with pointers into the
   source attribute. */
static bool
blob_buffer_grow(struct blob_buf *buf, int minlen)
{
	/* Rounds up to the next multiple of 256, and an exact multiple gets a further step: 255 gives
	   256, 256 gives 512. */
	int delta = ((minlen / 256) + 1) * 256;
	void *n;

	/* The result goes to a local first, since a failed realloc leaves the old block allocated and
	   buf->buf must still point to it. */
	n = realloc(buf->buf, buf->buflen + delta);
	if (!n)
		return false;

	buf->buf = n;
	memset((char *) buf->buf + buf->buflen, 0, delta);
	buf->buflen += delta;
	return true;
}

static void
blob_init(struct blob_attr *attr, int id, unsigned int len)
{
	/* Id and length share one big-endian word; the mask keeps an oversized length out of the id
	   bits. */
	len &= BLOB_ATTR_LEN_MASK;
	len |= ((uint32_t) id << BLOB_ATTR_ID_SHIFT) & BLOB_ATTR_ID_MASK;
	attr->id_len = cpu_to_be32(len);
}

static inline struct blob_attr *
offset_to_attr(struct blob_buf *buf, int offset)
{
	void *ptr = (char *) buf->buf + offset - BLOB_COOKIE;
	return (struct blob_attr *) ptr;
}

/* The BLOB_COOKIE bias keeps the offset of an attribute at the very start of the buffer apart from
   NULL when it is handed out as a nest cookie. */
static inline int
attr_to_offset(struct blob_buf *buf, struct blob_attr *attr)
{
	return (char *) attr - (char *) buf->buf + BLOB_COOKIE;
}

/* The grow callback may move the block, so the head is carried across as an offset. A caller
   holding other attribute pointers must rebuild them the same way. A failed request leaves the
   head as it was. */
bool
blob_buf_grow(struct blob_buf *buf, int required)
{
	int offset_head = attr_to_offset(buf, buf->head);

	if (required <= 0 || (int64_t) buf->buflen + required > BLOB_ATTR_LEN_MASK)
		return false;
	if (!buf->grow || !buf->grow(buf, required))
		return false;

	buf->head = offset_to_attr(buf, offset_head);
	return true;
}

/* Writes a header at pos and zeroes the padding; payload excludes the header. The head's length is
   left alone, so the caller must count the new member. */
static struct blob_attr *
blob_add(struct blob_buf *buf, struct blob_attr *pos, int id, int payload)
{
	int offset = attr_to_offset(buf, pos);
	/* Byte position just past the unpadded attribute. At byte 100 a 10-byte payload ends at 114;
	   with buflen 256 `required` is -142 and nothing grows. */
	int64_t end = (int64_t) offset - BLOB_COOKIE + sizeof(struct blob_attr) + payload;
	int64_t required;
	struct blob_attr *attr;

	if (payload < 0)
		return NULL;

	/*
	 * Growth stops short of the 24-bit length field, but whatever fits the
	 * allocation goes in, as on the router: the last whole step of growth
	 * ends at 16 MiB, so an 8-byte member there wraps the head's length
	 * to 0 and the next ones overwrite the buffer from its start.
	 */
	required = end - buf->buflen;
	if (required > 0) {
		if (required > BLOB_ATTR_LEN_MASK || !blob_buf_grow(buf, (int) required))
			return NULL;
		attr = offset_to_attr(buf, offset);
	} else {
		attr = pos;
	}

	blob_init(attr, id, payload + sizeof(struct blob_attr));
	blob_fill_pad(attr);
	return attr;
}

/* Also restarts a used buffer, keeping its allocation and any grow callback already set. Before
   the first call buf and buflen must be zero or describe a real heap block, since both are read
   here. */
int
blob_buf_init(struct blob_buf *buf, int id)
{
	if (!buf->grow)
		buf->grow = blob_buffer_grow;

	buf->head = (struct blob_attr *) buf->buf;
	if (blob_add(buf, (struct blob_attr *) buf->buf, id, 0) == NULL)
		return -ENOMEM;

	return 0;
}

/* With head cleared, blob_new and blob_put_raw return NULL until blob_buf_init runs again. */
void
blob_buf_free(struct blob_buf *buf)
{
	free(buf->buf);
	buf->buf = NULL;
	buf->head = NULL;
	buf->buflen = 0;
}

void
blob_fill_pad(struct blob_attr *attr)
{
	char *buf = (char *) attr;
	int len = blob_pad_len(attr);
	int delta = len - blob_raw_len(attr);

	if (delta > 0)
		memset(buf + len - delta, 0, delta);
}

void
blob_set_raw_len(struct blob_attr *attr, unsigned int len)
{
	len &= BLOB_ATTR_LEN_MASK;
	attr->id_len &= ~cpu_to_be32(BLOB_ATTR_LEN_MASK);
	attr->id_len |= cpu_to_be32(len);
}

struct blob_attr *
blob_new(struct blob_buf *buf, int id, int payload)
{
	struct blob_attr *attr;

	if (!buf->head)
		return NULL;

	attr = blob_add(buf, blob_next(buf->head), id, payload);
	if (!attr)
		return NULL;

	/* Members start at the padded end of the head, so both lengths are padded: a head of 9 and a
	   member of 6 give 12 + 8 = 20. */
	blob_set_raw_len(buf->head, blob_pad_len(buf->head) + blob_pad_len(attr));
	return attr;
}

/* ptr holds a whole attribute, header included, and the copy replaces the header blob_add wrote.
   It must not point into this buffer, which may move before the copy. */
struct blob_attr *
blob_put_raw(struct blob_buf *buf, const void *ptr, unsigned int len)
{
	struct blob_attr *attr;

	if (len < sizeof(struct blob_attr) || !ptr || !buf->head)
		return NULL;

	attr = blob_add(buf, blob_next(buf->head), 0, len - sizeof(struct blob_attr));
	if (!attr)
		return NULL;
	blob_set_raw_len(buf->head, blob_pad_len(buf->head) + len);
	memcpy(attr, ptr, len);
	return attr;
}

struct blob_attr *
blob_put(struct blob_buf *buf, int id, const void *ptr, unsigned int len)
{
	struct blob_attr *attr;

	if (len > BLOB_ATTR_LEN_MASK)
		return NULL;

	attr = blob_new(buf, id, len);
	if (!attr)
		return NULL;

	if (ptr && len)
		memcpy(blob_data(attr), ptr, len);
	return attr;
}

void *
blob_nest_start(struct blob_buf *buf, int id)
{
	unsigned long offset;
	struct blob_attr *attr;

	if (!buf->head)
		return NULL;

	offset = attr_to_offset(buf, buf->head);
	attr = blob_new(buf, id, 0);
	if (!attr)
		return NULL;

	buf->head = attr;
	return (void *) offset;
}

/* Nests close in reverse order of opening, because the attribute closed is whatever buf->head is
   now. */
void
blob_nest_end(struct blob_buf *buf, void *cookie)
{
	unsigned long offset = (unsigned long) cookie - BLOB_COOKIE;
	struct blob_attr *attr;

	/* the router's library writes wherever the cookie points, far before
	 * the buffer for the NULL of a failed open: stop here instead */
	if ((unsigned long) cookie < BLOB_COOKIE || offset >= (unsigned long) buf->buflen) {
		fprintf(stderr, "blob_nest_end: cookie %p is no open nest of this buffer "
			"(a failed open returns NULL)\n", cookie);
		abort();
	}
	attr = offset_to_attr(buf, (unsigned long) cookie);

	/* Opening already counted the child's header in the parent, so its payload alone is added. A
	   parent of 4 becomes 8 on opening; with 8 bytes of members it closes at 16. */
	blob_set_raw_len(attr, blob_pad_len(attr) + blob_len(buf->head));
	buf->head = attr;
}

static const unsigned int blob_type_minlen[BLOB_ATTR_LAST] = {
	[BLOB_ATTR_STRING] = 1,
	[BLOB_ATTR_INT8] = sizeof(uint8_t),
	[BLOB_ATTR_INT16] = sizeof(uint16_t),
	[BLOB_ATTR_INT32] = sizeof(uint32_t),
	[BLOB_ATTR_INT64] = sizeof(uint64_t),
	[BLOB_ATTR_DOUBLE] = sizeof(double),
};

bool
blob_check_type(const void *ptr, unsigned int len, int type)
{
	const char *data = ptr;

	if (type < 0 || type >= BLOB_ATTR_LAST)
		return false;

	if (type >= BLOB_ATTR_INT8 && type <= BLOB_ATTR_INT64) {
		if (len != blob_type_minlen[type])
			return false;
	} else if (len < blob_type_minlen[type]) {
		return false;
	}

	/* The minimum length of 1 for strings has already refused len 0, so data[len - 1] exists. */
	if (type == BLOB_ATTR_STRING && data[len - 1] != 0)
		return false;

	return true;
}

static bool
blob_check_attr(const struct blob_attr *attr, const struct blob_attr_info *info, int max)
{
	unsigned int id = blob_id(attr);
	size_t len = blob_len(attr);

	if ((int) id >= max)
		return false;

	if (!info)
		return true;

	if (info[id].type != BLOB_ATTR_UNSPEC &&
	    !blob_check_type(blob_data(attr), len, info[id].type))
		return false;

	if (info[id].minlen && len < info[id].minlen)
		return false;

	if (info[id].maxlen && len > info[id].maxlen)
		return false;

	if (info[id].validate && !info[id].validate(&info[id], (struct blob_attr *) attr))
		return false;

	return true;
}

/* Returns the number of distinct ids found. A repeated id counts once and its last valid member
   wins. The table is cleared even when attr is unusable. */
int
blob_parse_untrusted(struct blob_attr *attr, size_t attr_len, struct blob_attr **data,
		     const struct blob_attr_info *info, int max)
{
	struct blob_attr *pos;
	size_t len;
	size_t rem;
	int found = 0;

	if (max <= 0)
		return 0;

	memset(data, 0, sizeof(struct blob_attr *) * max);
	if (!attr || attr_len < sizeof(struct blob_attr))
		return 0;

	len = blob_raw_len(attr);
	if (len < sizeof(struct blob_attr) || len > attr_len)
		return 0;

	rem = len - sizeof(struct blob_attr);
	__blob_for_each_attr(pos, blob_data(attr), rem) {
		/* Such a length gives no usable position for the next member, so the walk ends, whereas a
		   member that fails its policy is skipped. */
		if (blob_raw_len(pos) < sizeof(struct blob_attr))
			break;
		if (!blob_check_attr(pos, info, max))
			continue;
		if (!data[blob_id(pos)])
			found++;
		data[blob_id(pos)] = pos;
	}

	return found;
}

int
blob_parse(struct blob_attr *attr, struct blob_attr **data,
	   const struct blob_attr_info *info, int max)
{
	if (!attr)
		return blob_parse_untrusted(NULL, 0, data, info, max);

	return blob_parse_untrusted(attr, blob_raw_len(attr), data, info, max);
}

bool
blob_attr_equal(const struct blob_attr *a1, const struct blob_attr *a2)
{
	if (!a1 && !a2)
		return true;

	if (!a1 || !a2)
		return false;

	if (blob_pad_len(a1) != blob_pad_len(a2))
		return false;

	/* The header is compared too, so raw lengths 9 and 10, which both pad to 12, still differ. */
	return !memcmp(a1, a2, blob_raw_len(a1));
}

struct blob_attr *
blob_memdup(struct blob_attr *attr)
{
	struct blob_attr *ret;
	size_t size = blob_pad_len(attr);

	ret = malloc(size);
	if (!ret)
		return NULL;

	/* Copies the raw bytes and zeroes the padding itself, so the source need not have its padding
	   in memory. The caller frees the result. */
	memcpy(ret, attr, blob_raw_len(attr));
	blob_fill_pad(ret);
	return ret;
}
