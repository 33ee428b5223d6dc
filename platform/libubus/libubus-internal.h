/* libubus internals shared between its source files */
#ifndef __LIBUBUS_INTERNAL_H
#define __LIBUBUS_INTERNAL_H

#include "libubus.h"
#include "ubus_wire.h"

extern struct blob_buf ubus_buf;

/*
 * What the library keeps per connection beyond the public record. Callers
 * may hand in their own storage (ubus_connect_ctx), sized by the public
 * record alone, so this lives apart and is found by the context's address.
 */
struct ubus_ctx_state {
	struct list_head list;
	struct ubus_context *ctx;

	/* the link died; cleared by a successful ubus_reconnect() */
	bool broken;

	/* receive buffer: bytes read from the socket, not yet dispatched */
	uint8_t *rbuf;
	uint32_t rbuf_len;
	uint32_t rbuf_size;

	/* a method's replies, held back to go out with its status */
	bool cork;
	uint8_t *wbuf;
	uint32_t wbuf_len;
	uint32_t wbuf_size;
};

/* NULL for a context that is not (or no longer) set up */
struct ubus_ctx_state *ubus_state(struct ubus_context *ctx);

int ubus_send_msg(struct ubus_context *ctx, uint16_t seq, struct blob_attr *msg,
		  int type, uint32_t peer);
void ubus_flush_replies(struct ubus_context *ctx);
int ubus_start_request(struct ubus_context *ctx, struct ubus_request *req,
		       struct blob_attr *msg, int type, uint32_t peer);
void ubus_set_req_status(struct ubus_request *req, int ret);

void ubus_process_invoke(struct ubus_context *ctx, const struct ubus_msghdr *hdr,
			 struct blob_attr *outer);
void ubus_queue_pending(struct ubus_context *ctx, const uint8_t *frame, uint32_t len);
void ubus_process_pending(struct ubus_context *ctx);
void ubus_drop_pending(struct ubus_context *ctx);
void ubus_refresh_objects(struct ubus_context *ctx);

#endif
