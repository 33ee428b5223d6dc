/* Framing helpers shared by libubus, ubusd and the CLI (private header) */
#ifndef __UBUS_WIRE_H
#define __UBUS_WIRE_H

#include <stdbool.h>
#include <stdint.h>
#include <string.h>
#include <arpa/inet.h>

#include <libubox/blob.h>
#include "ubusmsg.h"

/* build settings of the real bus, kept here rather than in public headers */
#ifndef UBUS_UNIX_SOCKET
#define UBUS_UNIX_SOCKET	"/var/run/ubus/ubus.sock"
#endif
#ifndef UBUS_MAX_MSGLEN
#define UBUS_MAX_MSGLEN		1048576
#endif

/* message header plus the outer blob's header word */
#define UBUS_FRAME_HEAD_LEN	12

/* Header fields read and written through memcpy: frames may sit at any
 * offset of a receive buffer when a peer sent an odd outer length. */
static inline void ubus_wire_get_hdr(const void *buf, struct ubus_msghdr *hdr)
{
	const uint8_t *p = (const uint8_t *) buf;
	uint16_t seq;
	uint32_t peer;

	hdr->version = p[0];
	hdr->type = p[1];
	memcpy(&seq, p + 2, 2);
	memcpy(&peer, p + 4, 4);
	hdr->seq = ntohs(seq);
	hdr->peer = ntohl(peer);
}

static inline void ubus_wire_put_hdr(void *buf, const struct ubus_msghdr *hdr)
{
	uint8_t *p = (uint8_t *) buf;
	uint16_t seq = htons(hdr->seq);
	uint32_t peer = htonl(hdr->peer);

	p[0] = hdr->version;
	p[1] = hdr->type;
	memcpy(p + 2, &seq, 2);
	memcpy(p + 4, &peer, 4);
}

/* length field of the outer blob header word that follows the header */
static inline uint32_t ubus_wire_outer_len(const void *buf)
{
	uint32_t w;

	memcpy(&w, (const uint8_t *) buf + 8, 4);
	return ntohl(w) & BLOB_ATTR_LEN_MASK;
}

static inline bool ubus_wire_check_attr(const struct blob_attr *attr, int id)
{
	const char *data = (const char *) blob_data(attr);
	unsigned int len = blob_len(attr);

	switch (id) {
	case UBUS_ATTR_STATUS:
	case UBUS_ATTR_OBJID:
	case UBUS_ATTR_OBJTYPE:
		return len == 4;
	case UBUS_ATTR_OBJPATH:
	case UBUS_ATTR_METHOD:
	case UBUS_ATTR_USER:
	case UBUS_ATTR_GROUP:
		return len > 0 && data[len - 1] == 0;
	default:
		return true;
	}
}

/*
 * Index the attributes of an outer blob by id. Attributes failing their type
 * check count as absent; with duplicates the later one wins.
 */
static inline void ubus_wire_parse(struct blob_attr *outer,
				   struct blob_attr *tb[UBUS_ATTR_MAX])
{
	struct blob_attr *cur;
	size_t rem;

	memset(tb, 0, sizeof(tb[0]) * UBUS_ATTR_MAX);
	blob_for_each_attr(cur, outer, rem) {
		unsigned int id = blob_id(cur);

		/* a length field of 1..3 passes the walk but has no header */
		if (blob_raw_len(cur) < sizeof(struct blob_attr))
			continue;
		if (id >= UBUS_ATTR_MAX || !ubus_wire_check_attr(cur, id))
			continue;
		tb[id] = cur;
	}
}

static inline uint32_t ubus_wire_get_u32(const struct blob_attr *attr)
{
	uint32_t v;

	memcpy(&v, blob_data(attr), 4);
	return ntohl(v);
}

#endif
