/* libubus internals shared between its source files */
#ifndef __LIBUBUS_INTERNAL_H
#define __LIBUBUS_INTERNAL_H

#include "libubus.h"
#include "ubus_wire.h"

extern struct blob_buf ubus_buf;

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
