// sources: platform/libubus/ubusd.c platform/libubox/src/blob.c platform/libubox/src/blobmsg.c platform/libubox/src/uloop.c platform/libubox/src/utils.c
/*
 * ubusd's message handling fed arbitrary byte streams from two in-process
 * clients: a caller and the owner of a typed object "demo".
 *
 * Input: chunks of [head byte][data]; head bit 7 picks the client (0 the
 * caller, 1 the owner), bits 0..6 the data length. In the data, the words
 * "OBJ1", "TYP1", "CLI1" and "CLI2" are replaced by the object id, its type
 * id and the caller's and owner's client ids, so inputs can address them.
 * A client dropped for a bad stream is replaced by a new one.
 */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "ubusd.h"

/* vectors: ADD_OBJECT "demo" with methods hello {name, count} and fail */
static const uint8_t add_demo[] = {
	0x00, 0x06, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x4c,
	0x02, 0x00, 0x00, 0x09, 'd', 'e', 'm', 'o', 0x00, 0x00, 0x00, 0x00,
	0x06, 0x00, 0x00, 0x3c, 0x82, 0x00, 0x00, 0x2c, 0x00, 0x05, 'h', 'e',
	'l', 'l', 'o', 0x00, 0x85, 0x00, 0x00, 0x10, 0x00, 0x04, 'n', 'a',
	'm', 'e', 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x85, 0x00, 0x00, 0x10,
	0x00, 0x05, 'c', 'o', 'u', 'n', 't', 0x00, 0x00, 0x00, 0x00, 0x05,
	0x82, 0x00, 0x00, 0x0c, 0x00, 0x04, 'f', 'a', 'i', 'l', 0x00, 0x00,
};

static uint8_t last_data[64];

static void sink(struct ubusd_client *cl, const uint8_t *frame, size_t len)
{
	uint32_t outer;

	/* whatever ubusd sends must be one well-formed frame */
	if (len < 12)
		__builtin_trap();
	outer = (uint32_t) frame[9] << 16 | (uint32_t) frame[10] << 8 | frame[11];
	if (outer < 4 || 8 + outer != len)
		__builtin_trap();
	if (frame[1] == UBUS_MSG_DATA && len <= sizeof(last_data))
		memcpy(last_data, frame, len);
}

static void put_be32(uint8_t *p, uint32_t v)
{
	p[0] = (uint8_t) (v >> 24);
	p[1] = (uint8_t) (v >> 16);
	p[2] = (uint8_t) (v >> 8);
	p[3] = (uint8_t) v;
}

static uint32_t get_be32(const uint8_t *p)
{
	return (uint32_t) p[0] << 24 | (uint32_t) p[1] << 16 | (uint32_t) p[2] << 8 | p[3];
}

static void substitute(uint8_t *buf, size_t len, const char *magic, uint32_t id)
{
	size_t i;

	for (i = 0; i + 4 <= len; i++)
		if (!memcmp(buf + i, magic, 4))
			put_be32(buf + i, id);
}

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	struct ubusd_client *cl[2];
	uint32_t obj_id, type_id;
	uint8_t chunk[128];

	cl[1] = ubusd_client_new_sink(sink, NULL, 0, 0);
	if (!cl[1] || !ubusd_client_input(cl[1], add_demo, sizeof(add_demo)))
		__builtin_trap();
	obj_id = get_be32(last_data + 16);
	type_id = get_be32(last_data + 24);
	cl[0] = ubusd_client_new_sink(sink, NULL, 0, 0);

	while (size) {
		int who = data[0] >> 7;
		size_t n = data[0] & 0x7f;

		data++;
		size--;
		if (n > size)
			n = size;
		memcpy(chunk, data, n);
		data += n;
		size -= n;

		substitute(chunk, n, "OBJ1", obj_id);
		substitute(chunk, n, "TYP1", type_id);
		substitute(chunk, n, "CLI1", cl[0] ? cl[0]->id.id : 0);
		substitute(chunk, n, "CLI2", cl[1] ? cl[1]->id.id : 0);

		if (!cl[who])
			cl[who] = ubusd_client_new_sink(sink, NULL, 1000, 1000);
		if (cl[who] && !ubusd_client_input(cl[who], chunk, n))
			cl[who] = NULL;
	}

	ubusd_cleanup();
	return 0;
}
