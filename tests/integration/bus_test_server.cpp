/*
 * Test objects on the bus, served through libubus: "demo" and "aux" with the
 * methods the CLI checks call. Reconnects after a broker restart the way a
 * daemon does (connection_lost -> ubus_reconnect + ubus_add_uloop) and says
 * so on stdout ("ready", "reconnected").
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <libubus.h>

// Serves two ubus objects whose handlers each answer a call in a different way: data, no data,
// several messages, an error or no completion at all. main connects, registers both objects,
// prints "ready" and then lives in the uloop, from which libubus calls the handlers. When the
// broker goes away, connection_lost starts a retry loop on the same context until the connection
// is back. The handlers that build a reply share one blob buffer, so each must reset it before
// filling it.
static struct ubus_context *ctx;
static const char *sock_path;
static struct blob_buf b;
// Static because a deferred request must outlive the handler that deferred it.
static struct ubus_request_data hung;

enum { HELLO_NAME, HELLO_COUNT, __HELLO_MAX };
// blobmsg_parse stores the match for entry i in tb[i], so the enum values index both this table
// and tb.
static const struct blobmsg_policy hello_policy[] = {
	[HELLO_NAME] = { .name = "name", .type = BLOBMSG_TYPE_STRING },
	[HELLO_COUNT] = { .name = "count", .type = BLOBMSG_TYPE_INT32 },
};

static const struct blobmsg_policy status_policy[] = {
	{ .name = "code", .type = BLOBMSG_TYPE_INT32 },
};

// Only declares a signature for each listed type: its method runs aux_silent, which parses
// nothing.
static const struct blobmsg_policy types_policy[] = {
	{ .name = "s", .type = BLOBMSG_TYPE_STRING },
	{ .name = "i32", .type = BLOBMSG_TYPE_INT32 },
	{ .name = "b", .type = BLOBMSG_TYPE_BOOL },
	{ .name = "t", .type = BLOBMSG_TYPE_TABLE },
	{ .name = "a", .type = BLOBMSG_TYPE_ARRAY },
	{ .name = "i64", .type = BLOBMSG_TYPE_INT64 },
	{ .name = "i16", .type = BLOBMSG_TYPE_INT16 },
	{ .name = "d", .type = BLOBMSG_TYPE_DOUBLE },
	{ .name = "u", .type = BLOBMSG_TYPE_UNSPEC },
};

static int demo_hello(struct ubus_context *c, struct ubus_object *obj,
		      struct ubus_request_data *req, const char *method,
		      struct blob_attr *msg)
{
	struct blob_attr *tb[__HELLO_MAX];
	char greeting[256];

	// A field that is absent or of another type leaves its tb entry NULL, hence the fallbacks:
	// {"name":"bob","count":3} gives "hello bob" and 3, {} gives "hello (none)" and 0.
	blobmsg_parse(hello_policy, __HELLO_MAX, tb, blob_data(msg), blob_len(msg));
	snprintf(greeting, sizeof(greeting), "hello %s",
		 tb[HELLO_NAME] ? blobmsg_get_string(tb[HELLO_NAME]) : "(none)");

	blob_buf_init(&b, 0);
	blobmsg_add_string(&b, "greeting", greeting);
	blobmsg_add_u32(&b, "count", tb[HELLO_COUNT] ? blobmsg_get_u32(tb[HELLO_COUNT]) : 0);
	ubus_send_reply(c, req, b.head);
	return 0;
}

static int demo_fail(struct ubus_context *c, struct ubus_object *obj,
		     struct ubus_request_data *req, const char *method,
		     struct blob_attr *msg)
{
	return UBUS_STATUS_INVALID_ARGUMENT;
}

// Succeeds without sending any data message, whereas aux_empty sends one that holds no fields.
static int aux_silent(struct ubus_context *c, struct ubus_object *obj,
		      struct ubus_request_data *req, const char *method,
		      struct blob_attr *msg)
{
	return 0;
}

static int aux_empty(struct ubus_context *c, struct ubus_object *obj,
		     struct ubus_request_data *req, const char *method,
		     struct blob_attr *msg)
{
	blob_buf_init(&b, 0);
	ubus_send_reply(c, req, b.head);
	return 0;
}

static int aux_two(struct ubus_context *c, struct ubus_object *obj,
		   struct ubus_request_data *req, const char *method,
		   struct blob_attr *msg)
{
	int i;

	for (i = 1; i <= 2; i++) {
		// Resetting inside the loop keeps the messages apart: the first holds only part 1, the
		// second only part 2.
		blob_buf_init(&b, 0);
		blobmsg_add_u32(&b, "part", (uint32_t) i);
		ubus_send_reply(c, req, b.head);
	}
	return 0;
}

static int aux_hang(struct ubus_context *c, struct ubus_object *obj,
		    struct ubus_request_data *req, const char *method,
		    struct blob_attr *msg)
{
	/* deferred and never completed: the caller has to time out */
	ubus_defer_request(c, req, &hung);
	return 0;
}

static int aux_echo(struct ubus_context *c, struct ubus_object *obj,
		    struct ubus_request_data *req, const char *method,
		    struct blob_attr *msg)
{
	// The request's own attributes go back as the reply, and a failed send becomes the call's
	// status.
	return ubus_send_reply(c, req, msg);
}

static int aux_status(struct ubus_context *c, struct ubus_object *obj,
		      struct ubus_request_data *req, const char *method,
		      struct blob_attr *msg)
{
	struct blob_attr *tb[1];

	blobmsg_parse(status_policy, 1, tb, blob_data(msg), blob_len(msg));
	// The caller picks the status it gets back: {"code":4} ends the call with 4, no code with 0.
	return tb[0] ? (int) blobmsg_get_u32(tb[0]) : 0;
}

static int aux_datafail(struct ubus_context *c, struct ubus_object *obj,
			struct ubus_request_data *req, const char *method,
			struct blob_attr *msg)
{
	blob_buf_init(&b, 0);
	blobmsg_add_string(&b, "partial", "yes");
	// The data goes out before the error status, so the caller receives both for one call.
	ubus_send_reply(c, req, b.head);
	return UBUS_STATUS_NOT_SUPPORTED;
}

static const struct ubus_method demo_methods[] = {
	UBUS_METHOD("hello", demo_hello, hello_policy),
	UBUS_METHOD_NOARG("fail", demo_fail),
};
static struct ubus_object_type demo_type = UBUS_OBJECT_TYPE("demo", demo_methods);
static struct ubus_object demo_object = {
	.name = "demo",
	.type = &demo_type,
	.methods = demo_methods,
	.n_methods = ARRAY_SIZE(demo_methods),
};

static const struct ubus_method aux_methods[] = {
	UBUS_METHOD_NOARG("silent", aux_silent),
	UBUS_METHOD_NOARG("empty", aux_empty),
	UBUS_METHOD_NOARG("two", aux_two),
	UBUS_METHOD_NOARG("hang", aux_hang),
	UBUS_METHOD_NOARG("echo", aux_echo),
	UBUS_METHOD_MASK("status", aux_status, status_policy, 0x2),
	UBUS_METHOD("types", aux_silent, types_policy),
	UBUS_METHOD_NOARG("datafail", aux_datafail),
};
static struct ubus_object_type aux_type = UBUS_OBJECT_TYPE("aux", aux_methods);
static struct ubus_object aux_object = {
	.name = "aux",
	.type = &aux_type,
	.methods = aux_methods,
	.n_methods = ARRAY_SIZE(aux_methods),
};

static void reconnect_cb(struct uloop_timeout *t)
{
	// Nonzero means the broker is still unreachable, so the timer is armed again for 100 ms;
	// success leaves it unarmed. The objects need no adding here, as ubus_reconnect registers
	// those the context already holds.
	if (ubus_reconnect(ctx, sock_path)) {
		uloop_timeout_set(t, 100);
		return;
	}
	ubus_add_uloop(ctx);
	printf("reconnected\n");
	// Stdout is fully buffered when it is a pipe or file, so a waiting reader would not see the
	// line without the flush.
	fflush(stdout);
}

static struct uloop_timeout reconnect_timeout = { .cb = reconnect_cb };

static void connection_lost(struct ubus_context *c)
{
	// Called directly, so the first attempt is immediate and only later ones wait for the timer.
	reconnect_cb(&reconnect_timeout);
}

int main(int argc, char **argv)
{
	int ch;

	while ((ch = getopt(argc, argv, "s:")) != -1) {
		if (ch == 's')
			sock_path = optarg;
	}

	// Without -s the path stays NULL, which makes libubus use its default socket.
	ctx = ubus_connect(sock_path);
	if (!ctx) {
		fprintf(stderr, "Failed to connect to ubus\n");
		return 1;
	}
	// Replaces the libubus default handler, which would end the uloop when the connection drops.
	ctx->connection_lost = connection_lost;
	ubus_add_uloop(ctx);

	if (ubus_add_object(ctx, &demo_object) || ubus_add_object(ctx, &aux_object)) {
		fprintf(stderr, "Failed to add objects\n");
		return 1;
	}
	// Printed only once both objects are registered, so whoever reads it can call them at once.
	printf("ready\n");
	fflush(stdout);

	uloop_run();

	uloop_timeout_cancel(&reconnect_timeout);
	ubus_remove_object(ctx, &aux_object);
	ubus_remove_object(ctx, &demo_object);
	ubus_free(ctx);
	blob_buf_free(&b);
	uloop_done();
	return 0;
}
