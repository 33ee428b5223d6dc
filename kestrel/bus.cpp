/* A synchronous call to another bus object, apart from the daemon's own
 * connection. */
#include <libubus.h>

#include "kestrel.h"

/* a missing or hung peer must not stall the caller's event loop for long */
static const int call_timeout_ms = 3000;

int ubus_call(const char *path, const char *method, struct blob_attr *msg,
	kestrel_data_cb cb, void *priv)
{
	if (!path || !method)
		return UBUS_STATUS_INVALID_ARGUMENT;
	struct ubus_context *ctx = ubus_connect(nullptr);
	if (!ctx)
		return UBUS_STATUS_CONNECTION_FAILED;
	uint32_t id;
	int ret = ubus_lookup_id(ctx, path, &id);
	if (ret == UBUS_STATUS_OK)
		ret = ubus_invoke(ctx, id, method, msg, cb, priv, call_timeout_ms);
	ubus_free(ctx);
	return ret;
}
