/*
 * blob: a compact binary container of id/length tagged attributes
 * (host stand-in of libubox's blob.h). Header words are big-endian.
 */
#ifndef _BLOB_H__
#define _BLOB_H__

#include <stdbool.h>
#include <stdlib.h>
#include <stdint.h>
#include <string.h>
#include <stdio.h>
#include <errno.h>

#include "utils.h"

/* Reads and builds binary attributes, each a 32-bit header word followed by its payload and
   padding to 4 bytes. A container's payload is simply more attributes laid end to end, which the
   loop macros walk by padded length. The getters decode in place and check neither id nor length,
   so the caller must know what an attribute holds. The typed writers convert a value to big-endian
   and pass it to blob_put, which takes raw bytes. */
#define BLOB_COOKIE		0x01234567

enum {
	BLOB_ATTR_UNSPEC,
	BLOB_ATTR_NESTED,
	BLOB_ATTR_BINARY,
	BLOB_ATTR_STRING,
	BLOB_ATTR_INT8,
	BLOB_ATTR_INT16,
	BLOB_ATTR_INT32,
	BLOB_ATTR_INT64,
	BLOB_ATTR_DOUBLE,
	BLOB_ATTR_LAST
};

/* The header word holds a flag in bit 31, a 7-bit id and a 24-bit length. For example, 0x8300000d
   is an extended attribute with id 3 and length 13: 4 bytes of header and 9 of payload, padded to
   16. */
#define BLOB_ATTR_ID_MASK  0x7f000000
#define BLOB_ATTR_ID_SHIFT 24
#define BLOB_ATTR_LEN_MASK 0x00ffffff
/* Must stay a power of two, as blob_pad_len builds a bit mask from it. */
#define BLOB_ATTR_ALIGN    4
#define BLOB_ATTR_EXTENDED 0x80000000

/* Packed, so the compiler does not assume that an attribute is aligned in memory. */
struct blob_attr {
	uint32_t id_len;
	char data[];
} __packed;

struct blob_attr_info {
	unsigned int type;
	unsigned int minlen;
	unsigned int maxlen;
	bool (*validate)(const struct blob_attr_info *, struct blob_attr *);
};

struct blob_buf {
	struct blob_attr *head;
	bool (*grow)(struct blob_buf *buf, int minlen);
	int buflen;
	void *buf;
};

/* payload of an attribute */
static inline void *
blob_data(const struct blob_attr *attr)
{
	return (void *) attr->data;
}

/* id of an attribute */
static inline unsigned int
blob_id(const struct blob_attr *attr)
{
	/* The word is converted to host order before masking; the mask also drops the extended flag,
	   so it never shows up in the id. */
	int id = (be32_to_cpu(attr->id_len) & BLOB_ATTR_ID_MASK) >> BLOB_ATTR_ID_SHIFT;
	return id;
}

static inline bool
blob_is_extended(const struct blob_attr *attr)
{
	/* Converts the constant rather than the stored word; testing a single bit gives the same
	   answer either way. */
	return !!(attr->id_len & cpu_to_be32(BLOB_ATTR_EXTENDED));
}

/* length with the header, padding excluded */
static inline size_t
blob_raw_len(const struct blob_attr *attr)
{
	return be32_to_cpu(attr->id_len) & BLOB_ATTR_LEN_MASK;
}

/*
 * payload length, header excluded. As on the router, a length field below
 * the header size wraps to a huge value: check an attribute from outside
 * (blobmsg_check_attr) before walking it.
 */
static inline size_t
blob_len(const struct blob_attr *attr)
{
	return blob_raw_len(attr) - sizeof(struct blob_attr);
}

/* length with the header and the padding */
static inline size_t
blob_pad_len(const struct blob_attr *attr)
{
	unsigned int len = blob_raw_len(attr);
	/* Adding 3 and clearing the low two bits rounds up: 13 becomes 16, and 16 stays 16. A length
	   field of 0 stays 0, which is why the loops below refuse a child shorter than a header. */
	len = (len + BLOB_ATTR_ALIGN - 1) & ~(BLOB_ATTR_ALIGN - 1);
	return len;
}

static inline uint8_t
blob_get_u8(const struct blob_attr *attr)
{
	return *((uint8_t *) attr->data);
}

static inline uint16_t
blob_get_u16(const struct blob_attr *attr)
{
	uint16_t tmp;
	/* Copied with memcpy since the payload may not be aligned for a direct load; the wider getters
	   do the same. */
	memcpy(&tmp, attr->data, sizeof(tmp));
	return be16_to_cpu(tmp);
}

static inline uint32_t
blob_get_u32(const struct blob_attr *attr)
{
	uint32_t tmp;
	memcpy(&tmp, attr->data, sizeof(tmp));
	return be32_to_cpu(tmp);
}

static inline uint64_t
blob_get_u64(const struct blob_attr *attr)
{
	uint64_t tmp;
	memcpy(&tmp, attr->data, sizeof(tmp));
	return be64_to_cpu(tmp);
}

static inline int8_t
blob_get_int8(const struct blob_attr *attr)
{
	/* The conversion reinterprets the bits as signed, so a stored 0xff reads as -1. */
	return blob_get_u8(attr);
}

static inline int16_t
blob_get_int16(const struct blob_attr *attr)
{
	return blob_get_u16(attr);
}

static inline int32_t
blob_get_int32(const struct blob_attr *attr)
{
	return blob_get_u32(attr);
}

static inline int64_t
blob_get_int64(const struct blob_attr *attr)
{
	return blob_get_u64(attr);
}

static inline const char *
blob_get_string(const struct blob_attr *attr)
{
	/* Points into the attribute, so it lives no longer than the buffer; the terminator is not
	   checked. */
	return attr->data;
}

static inline struct blob_attr *
blob_next(const struct blob_attr *attr)
{
	/* After the last child this points just past the container, so check the remaining length
	   before reading through it. */
	return (struct blob_attr *) ((char *) attr + blob_pad_len(attr));
}

extern void blob_fill_pad(struct blob_attr *attr);
extern void blob_set_raw_len(struct blob_attr *attr, unsigned int len);
extern bool blob_attr_equal(const struct blob_attr *a1, const struct blob_attr *a2);
extern int blob_buf_init(struct blob_buf *buf, int id);
extern void blob_buf_free(struct blob_buf *buf);
extern bool blob_buf_grow(struct blob_buf *buf, int required);
extern struct blob_attr *blob_new(struct blob_buf *buf, int id, int payload);
/* Returns a cookie that blob_nest_end needs to close the same container; close inner containers
   before outer ones. */
extern void *blob_nest_start(struct blob_buf *buf, int id);
extern void blob_nest_end(struct blob_buf *buf, void *cookie);
extern struct blob_attr *blob_put(struct blob_buf *buf, int id, const void *ptr, unsigned int len);
extern bool blob_check_type(const void *ptr, unsigned int len, int type);
extern int blob_parse(struct blob_attr *attr, struct blob_attr **data,
		      const struct blob_attr_info *info, int max);
extern int blob_parse_untrusted(struct blob_attr *attr, size_t attr_len,
				struct blob_attr **data,
				const struct blob_attr_info *info, int max);
extern struct blob_attr *blob_memdup(struct blob_attr *attr);
extern struct blob_attr *blob_put_raw(struct blob_buf *buf, const void *ptr, unsigned int len);

static inline struct blob_attr *
blob_put_string(struct blob_buf *buf, int id, const char *str)
{
	/* The terminator is stored too, letting blob_get_string return the payload as it is: "abc"
	   takes 4 payload bytes, a raw length of 8. */
	return blob_put(buf, id, str, strlen(str) + 1);
}

static inline struct blob_attr *
blob_put_u8(struct blob_buf *buf, int id, uint8_t val)
{
	return blob_put(buf, id, &val, sizeof(val));
}

static inline struct blob_attr *
blob_put_u16(struct blob_buf *buf, int id, uint16_t val)
{
	val = cpu_to_be16(val);
	return blob_put(buf, id, &val, sizeof(val));
}

static inline struct blob_attr *
blob_put_u32(struct blob_buf *buf, int id, uint32_t val)
{
	val = cpu_to_be32(val);
	return blob_put(buf, id, &val, sizeof(val));
}

static inline struct blob_attr *
blob_put_u64(struct blob_buf *buf, int id, uint64_t val)
{
	val = cpu_to_be64(val);
	return blob_put(buf, id, &val, sizeof(val));
}

/* Signed values share the unsigned writers because the stored bits are the same; blob_get_int8 and
   its siblings restore the sign. */
#define blob_put_int8	blob_put_u8
#define blob_put_int16	blob_put_u16
#define blob_put_int32	blob_put_u32
#define blob_put_int64	blob_put_u64

/*
 * Iteration stops when fewer than 4 bytes are left, when the next child's
 * padded length does not fit in what is left, or at a child shorter than a
 * header. It trusts `rem`: a container's own wrapped length (blob_len)
 * walks past its end.
 */
#define __blob_for_each_attr(pos, attr, rem) \
	for (pos = (struct blob_attr *) attr; \
	     rem >= sizeof(struct blob_attr) && (blob_pad_len(pos) <= rem) && \
	     (blob_pad_len(pos) >= sizeof(struct blob_attr)); \
	     rem -= blob_pad_len(pos), pos = blob_next(pos))

/* A NULL attr gives a rem of 0 and no pass. With 20 payload bytes and children of raw length 5 and
   12, rem goes 20, 12, 0. The step subtracts the length before moving pos, and reads it after the
   body, so the body must leave the child's header intact. */
#define blob_for_each_attr(pos, attr, rem) \
	for (rem = attr ? blob_len(attr) : 0, \
	     pos = (struct blob_attr *) (attr ? blob_data(attr) : NULL); \
	     rem >= sizeof(struct blob_attr) && (blob_pad_len(pos) <= rem) && \
	     (blob_pad_len(pos) >= sizeof(struct blob_attr)); \
	     rem -= blob_pad_len(pos), pos = blob_next(pos))

#endif /* _BLOB_H__ */
