/*
 * blobmsg: named, typed blob attributes, the JSON-like message format of
 * ubus (host stand-in of libubox's blobmsg.h).
 */
#ifndef __BLOBMSG_H
#define __BLOBMSG_H

#include <stdarg.h>
#include "blob.h"

/* Adds names and JSON-like types to blob attributes: the blob id carries the type, and an extended
   attribute starts its payload with a name header, padded so that the value begins on a 4-byte
   step. Readers reach the value through blobmsg_data, which skips that header. The typed writers
   convert to big-endian and end in blobmsg_add_field. A message begins with blobmsg_buf_init, and
   each table or array opened in it must be closed with the cookie its open call returned. */
#define BLOBMSG_ALIGN	2
/* BLOBMSG_ALIGN is a shift count, not a size: 1 << 2 gives steps of 4, so 5 becomes 8. */
#define BLOBMSG_PADDING(len) (((len) + (1 << BLOBMSG_ALIGN) - 1) & ~((1 << BLOBMSG_ALIGN) - 1))

/* These numbers differ from the BLOB_ATTR ones: 4 is INT64 here but INT8 there, so the two sets
   must not be mixed. */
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
	/* Shares the number of INT8, so a message cannot tell a bool from an 8-bit integer. */
	BLOBMSG_TYPE_BOOL = BLOBMSG_TYPE_INT8,
	/* Equals 9, one past BLOBMSG_TYPE_LAST, so an array sized for the real types has no slot for
	   it. */
	BLOBMSG_CAST_INT64 = __BLOBMSG_TYPE_LAST,
};

struct blobmsg_hdr {
	/* Big-endian, and without the terminator, which blobmsg_hdrlen adds. */
	uint16_t namelen;
	uint8_t name[];
} __packed;

struct blobmsg_policy {
	const char *name;
	enum blobmsg_type type;
};

static inline int blobmsg_hdrlen(unsigned int namelen)
{
	/* Two length bytes, the name and its terminator, rounded up: "ab" needs 5 and takes 8, an
	   empty name needs 3 and takes 4. */
	return BLOBMSG_PADDING(sizeof(struct blobmsg_hdr) + namelen + 1);
}

static inline void blobmsg_clear_name(struct blob_attr *attr)
{
	struct blobmsg_hdr *hdr = (struct blobmsg_hdr *) blob_data(attr);
	/* Blanks the text but keeps namelen, so blobmsg_data still finds the value at the same offset. */
	hdr->name[0] = 0;
}

static inline const char *blobmsg_name(const struct blob_attr *attr)
{
	struct blobmsg_hdr *hdr = (struct blobmsg_hdr *) blob_data(attr);
	/* Meaningful only for an extended attribute; in a plain one these bytes belong to the value. */
	return (const char *) hdr->name;
}

static inline int blobmsg_type(const struct blob_attr *attr)
{
	return blob_id(attr);
}

static inline uint16_t blobmsg_namelen(const struct blobmsg_hdr *hdr)
{
	return be16_to_cpu(hdr->namelen);
}

/*
 * Value of a named attribute; children of a plain (non-extended) one. Like
 * the router's, these two trust the name header: a name length beyond the
 * attribute puts the value past its end and wraps the value length to a
 * huge one. Check an attribute from outside (blobmsg_check_attr) first.
 */
static inline void *blobmsg_data(const struct blob_attr *attr)
{
	struct blobmsg_hdr *hdr;
	char *data;

	if (!attr)
		return NULL;

	hdr = (struct blobmsg_hdr *) blob_data(attr);
	data = (char *) blob_data(attr);

	/* A plain attribute has no name header, so its value starts right at the payload. For an
	   extended one named "ab" it starts 8 bytes in. */
	if (blob_is_extended(attr))
		data += blobmsg_hdrlen(blobmsg_namelen(hdr));

	return data;
}

static inline size_t blobmsg_data_len(const struct blob_attr *attr)
{
	if (!attr)
		return 0;

	/* Takes the name header off the payload length. A 32-bit value named "ab" has a payload of 12,
	   less 8 for the header, which leaves 4. */
	return blob_len(attr) - ((char *) blobmsg_data(attr) - (char *) blob_data(attr));
}

static inline size_t blobmsg_len(const struct blob_attr *attr)
{
	return blobmsg_data_len(attr);
}

bool blobmsg_check_attr(const struct blob_attr *attr, bool name);
bool blobmsg_check_attr_len(const struct blob_attr *attr, bool name, size_t len);
bool blobmsg_check_attr_list(const struct blob_attr *attr, int type);
int blobmsg_check_array(const struct blob_attr *attr, int type);
int blobmsg_check_array_len(const struct blob_attr *attr, int type, size_t blob_len);

/* tb needs room for policy_len pointers, one for each policy entry. */
int blobmsg_parse(const struct blobmsg_policy *policy, int policy_len,
		  struct blob_attr **tb, void *data, unsigned int len);
int blobmsg_parse_array(const struct blobmsg_policy *policy, int policy_len,
			struct blob_attr **tb, void *data, unsigned int len);

static inline int
blobmsg_parse_attr(const struct blobmsg_policy *policy, int policy_len,
		   struct blob_attr **tb, struct blob_attr *data)
{
	/* Parses the children of data, not data itself; NULL is passed on as a NULL pointer with
	   length 0. */
	return blobmsg_parse(policy, policy_len, tb, blobmsg_data(data), blobmsg_len(data));
}

static inline int
blobmsg_parse_array_attr(const struct blobmsg_policy *policy, int policy_len,
			 struct blob_attr **tb, struct blob_attr *data)
{
	return blobmsg_parse_array(policy, policy_len, tb, blobmsg_data(data), blobmsg_len(data));
}

/* Takes the value bytes as they go on the wire, so numbers must already be big-endian. */
int blobmsg_add_field(struct blob_buf *buf, int type, const char *name,
		      const void *data, unsigned int len);

static inline int
blobmsg_add_double(struct blob_buf *buf, const char *name, double val)
{
	/* The union exposes the bits of the double so they can be swapped as an integer; the swapped
	   form stays in u64 and is not read as a double. */
	union {
		double d;
		uint64_t u64;
	} v;
	v.d = val;
	v.u64 = cpu_to_be64(v.u64);
	return blobmsg_add_field(buf, BLOBMSG_TYPE_DOUBLE, name, &v.u64, 8);
}

static inline int
blobmsg_add_u8(struct blob_buf *buf, const char *name, uint8_t val)
{
	return blobmsg_add_field(buf, BLOBMSG_TYPE_INT8, name, &val, 1);
}

static inline int
blobmsg_add_u16(struct blob_buf *buf, const char *name, uint16_t val)
{
	val = cpu_to_be16(val);
	return blobmsg_add_field(buf, BLOBMSG_TYPE_INT16, name, &val, 2);
}

static inline int
blobmsg_add_u32(struct blob_buf *buf, const char *name, uint32_t val)
{
	val = cpu_to_be32(val);
	return blobmsg_add_field(buf, BLOBMSG_TYPE_INT32, name, &val, 4);
}

static inline int
blobmsg_add_u64(struct blob_buf *buf, const char *name, uint64_t val)
{
	val = cpu_to_be64(val);
	return blobmsg_add_field(buf, BLOBMSG_TYPE_INT64, name, &val, 8);
}

static inline int
blobmsg_add_string(struct blob_buf *buf, const char *name, const char *string)
{
	return blobmsg_add_field(buf, BLOBMSG_TYPE_STRING, name, string, strlen(string) + 1);
}

static inline int
blobmsg_add_blob(struct blob_buf *buf, struct blob_attr *attr)
{
	/* The value is already in wire order and is passed on without a swap. The attribute needs a
	   name header, as blobmsg_name reads one unchecked. */
	return blobmsg_add_field(buf, blobmsg_type(attr), blobmsg_name(attr),
				 blobmsg_data(attr), blobmsg_data_len(attr));
}

void *blobmsg_open_nested(struct blob_buf *buf, const char *name, bool array);

static inline void *
blobmsg_open_array(struct blob_buf *buf, const char *name)
{
	return blobmsg_open_nested(buf, name, true);
}

static inline void *
blobmsg_open_table(struct blob_buf *buf, const char *name)
{
	return blobmsg_open_nested(buf, name, false);
}

static inline void
blobmsg_close_array(struct blob_buf *buf, void *cookie)
{
	/* Arrays and tables close alike, since the kind was settled when the container was opened. */
	blob_nest_end(buf, cookie);
}

static inline void
blobmsg_close_table(struct blob_buf *buf, void *cookie)
{
	blob_nest_end(buf, cookie);
}

static inline int blobmsg_buf_init(struct blob_buf *buf)
{
	/* Makes the outermost attribute a table; call it before adding fields. */
	return blob_buf_init(buf, BLOBMSG_TYPE_TABLE);
}

/* Getters read the value in place: no type or NULL check. */
static inline uint8_t blobmsg_get_u8(struct blob_attr *attr)
{
	return *(uint8_t *) blobmsg_data(attr);
}

static inline bool blobmsg_get_bool(struct blob_attr *attr)
{
	/* Conversion to bool turns any nonzero byte into true, so a stored 2 reads as true. */
	return *(uint8_t *) blobmsg_data(attr);
}

static inline uint16_t blobmsg_get_u16(struct blob_attr *attr)
{
	uint16_t tmp;
	memcpy(&tmp, blobmsg_data(attr), sizeof(tmp));
	return be16_to_cpu(tmp);
}

static inline uint32_t blobmsg_get_u32(struct blob_attr *attr)
{
	uint32_t tmp;
	memcpy(&tmp, blobmsg_data(attr), sizeof(tmp));
	return be32_to_cpu(tmp);
}

static inline uint64_t blobmsg_get_u64(struct blob_attr *attr)
{
	uint64_t tmp;
	/* Values start on 4-byte steps, which need not suit a direct 64-bit load, hence the copy. */
	memcpy(&tmp, blobmsg_data(attr), sizeof(tmp));
	return be64_to_cpu(tmp);
}

static inline uint64_t blobmsg_cast_u64(struct blob_attr *attr)
{
	/* Stays 0 for a type that is not an integer, so the caller cannot tell a string from a stored
	   zero. */
	uint64_t tmp = 0;

	/* The width must follow the stored type, or a wide read would run past a short value. Widening
	   here is unsigned: a 32-bit -1 comes back as 4294967295. */
	if (blobmsg_type(attr) == BLOBMSG_TYPE_INT64)
		tmp = blobmsg_get_u64(attr);
	else if (blobmsg_type(attr) == BLOBMSG_TYPE_INT32)
		tmp = blobmsg_get_u32(attr);
	else if (blobmsg_type(attr) == BLOBMSG_TYPE_INT16)
		tmp = blobmsg_get_u16(attr);
	else if (blobmsg_type(attr) == BLOBMSG_TYPE_INT8)
		tmp = blobmsg_get_u8(attr);

	return tmp;
}

/* The casts to the stored width come before widening and so extend the sign: an 8-bit 0xff gives
   -1, where blobmsg_cast_u64 gives 255. */
static inline int64_t blobmsg_cast_s64(struct blob_attr *attr)
{
	int64_t tmp = 0;

	if (blobmsg_type(attr) == BLOBMSG_TYPE_INT64)
		tmp = (int64_t) blobmsg_get_u64(attr);
	else if (blobmsg_type(attr) == BLOBMSG_TYPE_INT32)
		tmp = (int32_t) blobmsg_get_u32(attr);
	else if (blobmsg_type(attr) == BLOBMSG_TYPE_INT16)
		tmp = (int16_t) blobmsg_get_u16(attr);
	else if (blobmsg_type(attr) == BLOBMSG_TYPE_INT8)
		tmp = (int8_t) blobmsg_get_u8(attr);

	return tmp;
}

static inline double blobmsg_get_double(struct blob_attr *attr)
{
	union {
		double d;
		uint64_t u64;
	} v;
	/* Reverses blobmsg_add_double: the integer getter restores host order, then the bits are read
	   as a double. */
	v.u64 = blobmsg_get_u64(attr);
	return v.d;
}

static inline char *blobmsg_get_string(struct blob_attr *attr)
{
	/* Lets an absent optional field pass through as NULL, unlike the numeric getters, which would
	   dereference it. The type is not checked. */
	if (!attr)
		return NULL;

	return (char *) blobmsg_data(attr);
}

/* Lets the caller write text straight into the message: reserve room, write a terminated string,
   then call blobmsg_add_string_buffer to commit it. Growing may move the buffer, so continue with
   the pointer the realloc call returns. */
void *blobmsg_alloc_string_buffer(struct blob_buf *buf, const char *name, unsigned int maxlen);
void *blobmsg_realloc_string_buffer(struct blob_buf *buf, unsigned int maxlen);
void blobmsg_add_string_buffer(struct blob_buf *buf);

int blobmsg_vprintf(struct blob_buf *buf, const char *name, const char *format, va_list arg)
	__attribute__((format(printf, 3, 0)));
int blobmsg_printf(struct blob_buf *buf, const char *name, const char *format, ...)
	__attribute__((format(printf, 3, 4)));

/* Walks like blob_for_each_attr but starts behind the name header, so it suits named containers as
   well as plain ones. */
#define blobmsg_for_each_attr(pos, attr, rem) \
	for (rem = attr ? blobmsg_data_len(attr) : 0, \
	     pos = (struct blob_attr *) (attr ? blobmsg_data(attr) : NULL); \
	     rem >= sizeof(struct blob_attr) && (blob_pad_len(pos) <= rem) && \
	     (blob_pad_len(pos) >= sizeof(struct blob_attr)); \
	     rem -= blob_pad_len(pos), pos = blob_next(pos))

/* Here attr is the first child itself and rem must already hold the byte count, for instance from
   blobmsg_data and blobmsg_data_len. */
#define __blobmsg_for_each_attr(pos, attr, rem) \
	for (pos = (struct blob_attr *) attr; \
	     rem >= sizeof(struct blob_attr) && (blob_pad_len(pos) <= rem) && \
	     (blob_pad_len(pos) >= sizeof(struct blob_attr)); \
	     rem -= blob_pad_len(pos), pos = blob_next(pos))

#endif /* __BLOBMSG_H */
