/*
 * libubus behaviour against a scripted broker: status texts, signatures,
 * HELLO checks, timeouts and late replies, the 1 MiB request limit, calls
 * for our own objects arriving during a synchronous call, answers to bad
 * incoming calls, connection loss and re-registration after a reconnect.
 */
#include <gtest/gtest.h>

#include <time.h>

#include <string>
#include <vector>

#include "libubus_fake_broker.h"

namespace {

using namespace fake_broker;

int64_t now_ms()
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (int64_t) ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// Echoes the sequence number and peer of req, which is how the client finds the request that the
// status ends. For a call the peer field holds the called object's id, so with_objid repeats that
// id as an attribute.
bytes status_frame(const bytes &req, int status, bool with_objid = false)
{
	std::vector<bytes> attrs = { attr_u32(UBUS_ATTR_STATUS, (uint32_t) status) };
	if (with_objid)
		attrs.push_back(attr_u32(UBUS_ATTR_OBJID, frame_peer(req)));
	return frame(UBUS_MSG_STATUS, frame_seq(req), frame_peer(req), attrs);
}

/* ubusd's answer to an ADD_OBJECT: the new id (and type id), then STATUS 0 */
std::function<std::vector<bytes>(const bytes &)> added(uint32_t id, uint32_t type_id = 0)
{
	return [=](const bytes &req) {
		std::vector<bytes> attrs = { attr_u32(UBUS_ATTR_OBJID, id) };
		// Type id 0 sends no OBJTYPE back, as for an object whose type the client already named by
		// id.
		if (type_id)
			attrs.push_back(attr_u32(UBUS_ATTR_OBJTYPE, type_id));
		return std::vector<bytes>{ frame(UBUS_MSG_DATA, frame_seq(req), 0, attrs),
					   status_frame(req, 0) };
	};
}

/* the attribute with `id` of a frame's outer blob, empty when absent */
bytes outer_attr(const bytes &f, int id)
{
	// A frame is an 8-byte header followed by one outer blob, so f must hold at least 12 bytes;
	// the loop relies on the lengths stored in the blob.
	struct blob_attr *outer = (struct blob_attr *) (f.data() + 8);
	struct blob_attr *cur;
	size_t rem;

	blob_for_each_attr(cur, outer, rem)
		if ((int) blob_id(cur) == id)
			return blob_bytes(cur);
	return bytes();
}

int noop_handler(struct ubus_context *ctx, struct ubus_object *obj,
		 struct ubus_request_data *req, const char *method, struct blob_attr *msg)
{
	return 0;
}

TEST(LibubusClient, StatusTexts)
{
	static const struct {
		int status;
		const char *text;
	} rows[] = {
		{ 0, "Success" },
		{ 1, "Invalid command" },
		{ 2, "Invalid argument" },
		{ 3, "Method not found" },
		{ 4, "Not found" },
		{ 5, "No response" },
		{ 6, "Permission denied" },
		{ 7, "Request timed out" },
		{ 8, "Operation not supported" },
		{ 9, "Unknown error" },
		{ 10, "Connection failed" },
		{ 11, "Out of memory" },
		{ 12, "Parsing message data failed" },
		{ 13, "System error" },
		{ 14, "Unknown error: 14" },
		{ 99, "Unknown error: 99" },
		{ -1, "Unknown error: -1" },
	};
	// 13 is the last code with a text of its own; 14, 99 and -1 check that values on either side
	// of the table come back with the number in the text.
	for (const auto &r : rows) {
		SCOPED_TRACE(r.status);
		EXPECT_STREQ(ubus_strerror(r.status), r.text);
	}
}

// Order matters here: a mask bit selects an entry by its index, so 0x5, with bits 0 and 2 set,
// publishes a and c and leaves out b.
const struct blobmsg_policy abc_policy[] = {
	{ .name = "a", .type = BLOBMSG_TYPE_STRING },
	{ .name = "b", .type = BLOBMSG_TYPE_INT32 },
	{ .name = "c", .type = BLOBMSG_TYPE_BOOL },
};
const struct ubus_method masked_methods[] = {
	UBUS_METHOD_MASK("m", noop_handler, abc_policy, 0x5),
};
const struct ubus_method plain_methods[] = {
	UBUS_METHOD("m", noop_handler, abc_policy),
	UBUS_METHOD_NOARG("x", noop_handler),
};

TEST(LibubusClient, SignatureOfAnObjectType)
{
	static struct ubus_object_type masked = UBUS_OBJECT_TYPE("masked", masked_methods);
	static struct ubus_object_type plain = UBUS_OBJECT_TYPE("plain", plain_methods);
	static struct ubus_object_type empty = { "empty", 0, nullptr, 0 };
	static const struct {
		const char *name;
		struct ubus_object_type *type;
		const char *signature;
	} rows[] = {
		{ "mask publishes entries a and c", &masked,
		  "06000024" "82000020" "00016d00" "8500000c0001610000000003" "8500000c0001630000000007" },
		{ "policy in order, no-argument method as an empty table", &plain,
		  "06000038" "8200002c" "00016d00" "8500000c0001610000000003" "8500000c0001620000000005"
		  "8500000c0001630000000007" "82000008" "00017800" },
		{ "no methods", &empty, "06000004" },
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.name);
		Broker broker;
		broker.start({ accept_conn(0), send(0, hello(0x1111)), respond(0, added(0x2000, 0x3000)) });
		struct ubus_context *ctx = ubus_connect(broker.path.c_str());
		ASSERT_NE(ctx, nullptr);
		struct ubus_object obj = {};
		obj.name = "sig";
		obj.type = r.type;
		// The library writes the broker's type id into this static struct, and a non-zero id would
		// make it send OBJTYPE in place of the signature. Clearing it here and after the checks
		// keeps a repeated run in the same process working.
		r.type->id = 0;
		EXPECT_EQ(ubus_add_object(ctx, &obj), 0);
		EXPECT_EQ(obj.id, 0x2000u);
		EXPECT_EQ(r.type->id, 0x3000u);
		ubus_free(ctx);
		broker.finish();

		// Respond steps also store what they read and sending the greeting reads nothing, so index
		// 0 is the ADD_OBJECT request.
		bytes f = broker.captured_frame(0);
		// outer_attr leaves padding out while attr_str adds it; the two agree because "sig" and
		// its NUL fill exactly four bytes.
		EXPECT_EQ(hex(outer_attr(f, UBUS_ATTR_OBJPATH)), hex(attr_str(UBUS_ATTR_OBJPATH, "sig")));
		EXPECT_EQ(hex(outer_attr(f, UBUS_ATTR_SIGNATURE)), r.signature);
		r.type->id = 0;
	}
}

TEST(LibubusClient, HelloChecks)
{
	static const struct {
		const char *name;
		const char *frame;	/* what the broker greets with, then it closes */
		bool connects;
	} rows[] = {
		{ "plain hello", "000000000000123400000004", true },
		{ "hello with a body", "000000000000123400000008" "00000004", true },
		{ "client id 1", "000000000000000100000004", false },
		{ "not a hello", "000200000000123400000004", false },
		{ "version 1", "010000000000123400000004", false },
		{ "outer length 2", "000000000000123400000002", false },
		{ "nothing at all", "", false },
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.name);
		Broker broker;
		broker.start({ accept_conn(0), send(0, unhex(r.frame)), close_conn(0) });
		struct ubus_context ctx;
		int ret = ubus_connect_ctx(&ctx, broker.path.c_str());
		EXPECT_EQ(ret == 0, r.connects);
		// The context lives on the stack, so it is torn down with ubus_shutdown; ubus_free would
		// also free the struct itself.
		if (!ret)
			ubus_shutdown(&ctx);
		broker.finish();
	}
	EXPECT_EQ(ubus_connect("/nonexistent/ubus.sock"), nullptr);
}

TEST(LibubusClient, ReconnectResults)
{
	Broker broker;
	// Connection 1 greets with a DATA frame, so the second reconnect below reaches the broker but
	// fails the HELLO check; connection 2 lets the third one succeed.
	broker.start({ accept_conn(0), send(0, hello(0x1111)),
		       accept_conn(1), send(1, frame(UBUS_MSG_DATA, 0, 5, {})), close_conn(1),
		       accept_conn(2), send(2, hello(0x2222)) });
	struct ubus_context *ctx = ubus_connect(broker.path.c_str());
	ASSERT_NE(ctx, nullptr);
	EXPECT_EQ(ubus_reconnect(ctx, "/nonexistent/ubus.sock"), UBUS_STATUS_CONNECTION_FAILED);
	EXPECT_EQ(ubus_reconnect(ctx, broker.path.c_str()), UBUS_STATUS_UNKNOWN_ERROR);
	EXPECT_EQ(ubus_reconnect(ctx, broker.path.c_str()), 0);
	// local_id is kept in network byte order, hence the conversion before comparing.
	uint32_t id = htonl(0x2222);
	EXPECT_EQ(ctx->local_id, id);
	ubus_free(ctx);
	broker.finish();
}

struct call_log {
	int data_calls = 0;
	std::vector<std::string> events;
};

void log_data(struct ubus_request *req, int type, struct blob_attr *msg)
{
	auto *log = static_cast<call_log *>(req->priv);
	log->data_calls++;
	log->events.push_back("data");
}

TEST(LibubusClient, TimeoutThenLateRepliesAreIgnored)
{
	Broker broker;
	broker.start({
		accept_conn(0), send(0, hello(0x1111)),
		capture(0, "first call, never answered"),
		respond(0, [&](const bytes &req) {
			// Frame 0 is the request that timed out; its sequence number and peer are needed to
			// build replies that arrive after the caller gave up.
			bytes first = broker.captured_frame(0);
			bytes data = frame(UBUS_MSG_DATA, frame_seq(req), frame_peer(req),
					   { attr_u32(UBUS_ATTR_OBJID, frame_peer(req)),
					     attr(UBUS_ATTR_DATA, {}) });
			bytes late = frame(UBUS_MSG_DATA, frame_seq(first), frame_peer(first),
					   { attr_u32(UBUS_ATTR_OBJID, frame_peer(first)),
					     attr(UBUS_ATTR_DATA, {}) });
			// The stale pair goes first and carries status 0, while the live call gets 3. If the
			// late frames were matched to the second call, it would return 0 or count two data
			// callbacks instead of one.
			return std::vector<bytes>{ late, status_frame(first, 0, true), data,
						   status_frame(req, 3, true) };
		}),
	});
	struct ubus_context *ctx = ubus_connect(broker.path.c_str());
	ASSERT_NE(ctx, nullptr);

	call_log log;
	int64_t start = now_ms();
	EXPECT_EQ(ubus_invoke(ctx, 0x1234, "m", nullptr, log_data, &log, 100), UBUS_STATUS_TIMEOUT);
	int64_t took = now_ms() - start;
	EXPECT_GE(took, 95);
	EXPECT_LT(took, 1000);

	EXPECT_EQ(ubus_invoke(ctx, 0x1234, "m", nullptr, log_data, &log, 2000),
		  UBUS_STATUS_METHOD_NOT_FOUND);
	EXPECT_EQ(log.data_calls, 1);
	ubus_free(ctx);
	broker.finish();
}

TEST(LibubusClient, RequestsOverOneMegabyteAreNotSent)
{
	Broker broker;
	broker.start({
		accept_conn(0), send(0, hello(0x1111)),
		respond(0, [](const bytes &req) {
			// The 8 bytes are the message header, which the 1 MiB limit does not count: 1048584
			// bytes travel in total.
			EXPECT_EQ(req.size(), 8u + 1048576u) << "the request at the limit";
			return std::vector<bytes>{ status_frame(req, 0, true) };
		}),
		respond(0, [](const bytes &req) {
			// Byte 1 is the message type. Had the refused request been sent, the broker would read
			// that INVOKE here ahead of the lookup.
			EXPECT_EQ(req[1], UBUS_MSG_LOOKUP) << "the over-size request went out";
			return std::vector<bytes>{ status_frame(req, UBUS_STATUS_NOT_FOUND) };
		}),
	});
	struct ubus_context *ctx = ubus_connect(broker.path.c_str());
	ASSERT_NE(ctx, nullptr);

	/* outer blob = head 4 + OBJID 8 + METHOD "m" 8 + DATA 4 + one UNSPEC
	 * member of 8 + n: exactly 1 MiB for n = 1048544 */
	std::vector<uint8_t> payload(1048548, 0xab);
	struct blob_buf msg = {};
	blob_buf_init(&msg, 0);
	blobmsg_add_field(&msg, BLOBMSG_TYPE_UNSPEC, "", payload.data(), 1048544);
	EXPECT_EQ(ubus_invoke(ctx, 0x1234, "m", msg.head, nullptr, nullptr, 5000), 0);

	blob_buf_init(&msg, 0);
	// Four bytes more bring the outer blob to 1048580, the next multiple of four above the limit,
	// and the call must fail before anything is written.
	blobmsg_add_field(&msg, BLOBMSG_TYPE_UNSPEC, "", payload.data(), 1048548);
	EXPECT_EQ(ubus_invoke(ctx, 0x1234, "m", msg.head, nullptr, nullptr, 5000),
		  UBUS_STATUS_INVALID_ARGUMENT);

	uint32_t id;
	EXPECT_EQ(ubus_lookup_id(ctx, "x", &id), UBUS_STATUS_NOT_FOUND);
	blob_buf_free(&msg);
	ubus_free(ctx);
	broker.finish();
}

// The handler signature has no user pointer, so the test passes its log through this global. It
// points at a local of the current round and is valid only until that round ends.
call_log *g_log;

int logging_handler(struct ubus_context *ctx, struct ubus_object *obj,
		    struct ubus_request_data *req, const char *method, struct blob_attr *msg)
{
	g_log->events.push_back(std::string("handler ") + method);
	return 0;
}

const struct ubus_method logging_methods[] = {
	UBUS_METHOD_NOARG("h", logging_handler),
};

TEST(LibubusClient, CallsForOwnObjectsWaitForTheSynchronousCall)
{
	for (bool in_uloop : { false, true }) {
		SCOPED_TRACE(in_uloop ? "socket in uloop" : "socket not in uloop");
		Broker broker;
		broker.start({
			accept_conn(0), send(0, hello(0x1111)),
			respond(0, added(0x1000)),
			respond(0, [](const bytes &req) {
				// The INVOKE for our own object is placed ahead of the answer the client waits
				// for. Running its handler on arrival would log "handler h" before "data".
				return std::vector<bytes>{
					frame(UBUS_MSG_INVOKE, 7, 0x999,
					      { attr_u32(UBUS_ATTR_OBJID, 0x1000), attr_str(UBUS_ATTR_METHOD, "h"),
						attr(UBUS_ATTR_DATA, {}) }),
					frame(UBUS_MSG_DATA, frame_seq(req), frame_peer(req),
					      { attr_u32(UBUS_ATTR_OBJID, frame_peer(req)),
						attr(UBUS_ATTR_DATA, {}) }),
					status_frame(req, 0, true),
				};
			}),
			expect(0, frame(UBUS_MSG_STATUS, 7, 0x999,
					{ attr_u32(UBUS_ATTR_STATUS, 0), attr_u32(UBUS_ATTR_OBJID, 0x1000) }),
			       "handler's status"),
		});
		struct ubus_context *ctx = ubus_connect(broker.path.c_str());
		ASSERT_NE(ctx, nullptr);
		struct ubus_object obj = {};
		obj.methods = logging_methods;
		obj.n_methods = ARRAY_SIZE(logging_methods);
		ASSERT_EQ(ubus_add_object(ctx, &obj), 0);
		if (in_uloop)
			ubus_add_uloop(ctx);

		call_log log;
		g_log = &log;
		// Outside uloop the queued call has been handled by the time this returns, so both events
		// are already in the log.
		EXPECT_EQ(ubus_invoke(ctx, 0x5555, "m", nullptr, log_data, &log, 2000), 0);
		if (in_uloop) {
			/* handled from a timer once the loop runs again */
			EXPECT_EQ(log.events, std::vector<std::string>{ "data" });
			// About one second at most: 100 rounds of 10 ms, ending as soon as the handler has
			// logged.
			for (int i = 0; i < 100 && log.events.size() < 2; i++)
				uloop_run_timeout(10);
		}
		EXPECT_EQ(log.events, (std::vector<std::string>{ "data", "handler h" }));
		broker.finish();
		ubus_free(ctx);
	}
}

struct ubus_request_data later;

int defer_handler(struct ubus_context *ctx, struct ubus_object *obj,
		  struct ubus_request_data *req, const char *method, struct blob_attr *msg)
{
	// Deferring moves the duty to answer to later, so the handler's own return value 0 is not
	// sent; the caller sees the single status 5.
	ubus_defer_request(ctx, req, &later);
	ubus_complete_deferred_request(ctx, &later, 5);
	return 0;
}

int status7_handler(struct ubus_context *ctx, struct ubus_object *obj,
		    struct ubus_request_data *req, const char *method, struct blob_attr *msg)
{
	return UBUS_STATUS_TIMEOUT;
}

std::string any_method_seen;

int any_handler(struct ubus_context *ctx, struct ubus_object *obj,
		struct ubus_request_data *req, const char *method, struct blob_attr *msg)
{
	any_method_seen = method;
	return 0;
}

const struct ubus_method x_methods[] = {
	UBUS_METHOD_NOARG("ok", noop_handler),
	UBUS_METHOD_NOARG("status7", status7_handler),
	UBUS_METHOD_NOARG("later", defer_handler),
};
// A null name matches whatever method is asked for, so the handler has to look at its method
// argument.
const struct ubus_method y_methods[] = {
	{ nullptr, any_handler, 0, 0, nullptr, 0 },
};

TEST(LibubusClient, AnswersToIncomingCalls)
{
	// x must be added before y, as the script answers the first ADD_OBJECT with X and the second
	// with Y.
	const uint32_t X = 0x1000, Y = 0x2000;
	static const struct {
		const char *name;
		uint32_t object;
		const char *method;	/* nullptr: no METHOD attribute */
		bool data;
		bool no_reply;
		int status;		/* -1: no answer */
	} rows[] = {
		{ "handler result", X, "ok", true, false, 0 },
		{ "handler status", X, "status7", true, false, 7 },
		{ "unknown method", X, "nope", true, false, 3 },
		{ "missing DATA", X, "ok", false, false, 2 },
		{ "missing METHOD", X, nullptr, true, false, 2 },
		{ "unknown object", 0x4444, "ok", true, false, 4 },
		{ "no reply wanted", X, "ok", true, true, -1 },
		{ "deferred, completed at once", X, "later", true, false, 5 },
		{ "method without a name takes any", Y, "anything", true, false, 0 },
	};
	std::vector<Step> script = { accept_conn(0), send(0, hello(0x1111)),
				     respond(0, added(X)), respond(0, added(Y)) };
	uint16_t seq = 100;
	for (const auto &r : rows) {
		std::vector<bytes> attrs = { attr_u32(UBUS_ATTR_OBJID, r.object) };
		if (r.method)
			attrs.push_back(attr_str(UBUS_ATTR_METHOD, r.method));
		if (r.no_reply)
			attrs.push_back(attr(UBUS_ATTR_NO_REPLY, { 1 }));
		if (r.data)
			attrs.push_back(attr(UBUS_ATTR_DATA, {}));
		script.push_back(send(0, frame(UBUS_MSG_INVOKE, seq, 0x999, attrs), r.name));
		// A row without an answer adds no expect step, yet a stray status is still caught: "no
		// reply wanted" is call 106, and a status sent for it would be compared with the one
		// expected for 107.
		if (r.status >= 0)
			script.push_back(expect(0, frame(UBUS_MSG_STATUS, seq, 0x999,
							 { attr_u32(UBUS_ATTR_STATUS, (uint32_t) r.status),
							   attr_u32(UBUS_ATTR_OBJID, r.object) }),
						r.name));
		seq++;
	}

	Broker broker;
	broker.start(script);
	struct ubus_context *ctx = ubus_connect(broker.path.c_str());
	ASSERT_NE(ctx, nullptr);
	struct ubus_object x = {}, y = {};
	x.methods = x_methods;
	x.n_methods = ARRAY_SIZE(x_methods);
	y.methods = y_methods;
	y.n_methods = ARRAY_SIZE(y_methods);
	ASSERT_EQ(ubus_add_object(ctx, &x), 0);
	ASSERT_EQ(ubus_add_object(ctx, &y), 0);
	serve(ctx, broker);
	EXPECT_EQ(any_method_seen, "anything");
	ubus_free(ctx);
	broker.finish();
}

std::vector<std::string> lost_events;

void record_complete(struct ubus_request *req, int ret)
{
	lost_events.push_back("complete " + std::to_string(ret));
}

void record_lost(struct ubus_context *ctx)
{
	lost_events.push_back("lost");
}

TEST(LibubusClient, ConnectionLostDuringACall)
{
	Broker broker;
	// The broker reads both requests before closing, so the loss hits one pending asynchronous
	// call and one synchronous call at once.
	broker.start({ accept_conn(0), send(0, hello(0x1111)), capture(0, "async"),
		       capture(0, "sync"), close_conn(0) });
	struct ubus_context *ctx = ubus_connect(broker.path.c_str());
	ASSERT_NE(ctx, nullptr);
	ctx->connection_lost = record_lost;
	lost_events.clear();

	struct ubus_request areq;
	ASSERT_EQ(ubus_invoke_async(ctx, 0x10, "a", nullptr, &areq), 0);
	// The struct is uninitialised until ubus_invoke_async fills it in, so the callback can only be
	// set afterwards, and before ubus_complete_request_async puts the request up for completion.
	areq.complete_cb = record_complete;
	ubus_complete_request_async(ctx, &areq);

	EXPECT_EQ(ubus_invoke(ctx, 0x20, "b", nullptr, nullptr, nullptr, 5000),
		  UBUS_STATUS_CONNECTION_FAILED);
	// The pending request is ended with 7, the timeout status, before the connection_lost hook
	// runs.
	EXPECT_EQ(lost_events, (std::vector<std::string>{ "complete 7", "lost" }));
	EXPECT_TRUE(ctx->sock.eof);

	/* until reconnected, requests cannot be sent */
	uint32_t id;
	EXPECT_EQ(ubus_invoke(ctx, 0x20, "b", nullptr, nullptr, nullptr, 5000),
		  UBUS_STATUS_INVALID_ARGUMENT);
	EXPECT_EQ(ubus_lookup_id(ctx, "x", &id), UBUS_STATUS_INVALID_ARGUMENT);
	EXPECT_EQ(lost_events.size(), 2u);
	ubus_free(ctx);
	broker.finish();
}

TEST(LibubusClient, ReplyThenHangUpInUloop)
{
	Broker broker;
	broker.start({ accept_conn(0), send(0, hello(0x1111)),
		       respond(0, [](const bytes &req) {
			       return std::vector<bytes>{ status_frame(req, 0, true) };
		       }),
		       close_conn(0) });
	struct ubus_context *ctx = ubus_connect(broker.path.c_str());
	ASSERT_NE(ctx, nullptr);
	ctx->connection_lost = record_lost;
	lost_events.clear();
	ubus_add_uloop(ctx);

	struct ubus_request areq;
	ASSERT_EQ(ubus_invoke_async(ctx, 0x10, "a", nullptr, &areq), 0);
	areq.complete_cb = record_complete;
	ubus_complete_request_async(ctx, &areq);
	broker.finish();	/* reply and hang-up are both in the socket now */

	for (int i = 0; i < 100 && lost_events.size() < 2; i++)
		uloop_run_timeout(10);
	// Status 0 shows that the buffered reply was handled before the hang-up; in the other order
	// the request would end with 7, as in the test above.
	EXPECT_EQ(lost_events, (std::vector<std::string>{ "complete 0", "lost" }));
	ubus_free(ctx);
}

// The hook receives only the context, so the socket path reaches it through this global, which has
// to be set before a loss can occur.
std::string g_path;
int reconnects;

void reconnect_on_loss(struct ubus_context *ctx)
{
	EXPECT_EQ(ubus_reconnect(ctx, g_path.c_str()), 0);
	reconnects++;
}

TEST(LibubusClient, CallFailsWhenTheLinkDropsEvenIfReconnectedAtOnce)
{
	Broker broker;
	// expect_eof complains about any byte on connection 1, so the interrupted call must not be
	// sent again on the new link.
	broker.start({ accept_conn(0), send(0, hello(0x1111)), capture(0, "call"), close_conn(0),
		       accept_conn(1), send(1, hello(0x2222)), expect_eof(1) });
	g_path = broker.path;
	struct ubus_context *ctx = ubus_connect(broker.path.c_str());
	ASSERT_NE(ctx, nullptr);
	ctx->connection_lost = reconnect_on_loss;
	reconnects = 0;
	// By the time this returns the hook has already reconnected, but the old link's answer can no
	// longer come, so the result is the failure and not a 3000 ms timeout.
	EXPECT_EQ(ubus_invoke(ctx, 0x20, "b", nullptr, nullptr, nullptr, 3000),
		  UBUS_STATUS_CONNECTION_FAILED);
	EXPECT_EQ(reconnects, 1);
	// Must come before finish: closing the client side is what satisfies expect_eof, which
	// otherwise waits out its limit and reports the connection as open.
	ubus_free(ctx);
	broker.finish();
}

const struct ubus_method t_methods[] = {
	UBUS_METHOD("m", noop_handler, abc_policy),
};

TEST(LibubusClient, ReconnectRegistersObjectsAndTypesAgain)
{
	// Both objects share one type, so the second add can refer to the type id returned for the
	// first.
	static struct ubus_object_type type = UBUS_OBJECT_TYPE("t", t_methods);
	struct ubus_object o1 = {}, o2 = {};
	o1.name = "one";
	o1.type = &type;
	o2.name = "two";
	o2.type = &type;

	Broker broker;
	broker.start({
		accept_conn(0), send(0, hello(0x1111)),
		respond(0, added(0x1000, 0x7000), "first add"),
		respond(0, added(0x2000), "second add"),
		close_conn(0),
		accept_conn(1), send(1, hello(0x2222)),
		respond(1, added(0x3000, 0x8000), "re-add one"),
		respond(1, added(0x4000), "re-add two"),
		expect_eof(1),
	});
	g_path = broker.path;
	struct ubus_context *ctx = ubus_connect(broker.path.c_str());
	ASSERT_NE(ctx, nullptr);
	/* the close may already be seen while the second add completes */
	ctx->connection_lost = reconnect_on_loss;
	reconnects = 0;
	ASSERT_EQ(ubus_add_object(ctx, &o1), 0);
	ASSERT_EQ(ubus_add_object(ctx, &o2), 0);

	// reconnect_on_loss counts after ubus_reconnect has returned, so both objects have their new
	// ids when this stops. If the loss was already seen during the second add, it stops at once.
	serve(ctx, broker, [] { return reconnects > 0; });
	EXPECT_EQ(reconnects, 1);
	EXPECT_EQ(o1.id, 0x3000u);
	EXPECT_EQ(o2.id, 0x4000u);
	EXPECT_EQ(type.id, 0x8000u);
	ubus_free(ctx);
	broker.finish();

	/* a type known on the connection goes by id, a new connection's first
	 * object sends the signature again */
	static const struct {
		size_t frame;
		const char *path;
		uint32_t type_id;	/* 0: SIGNATURE expected */
	} rows[] = {
		{ 0, "one", 0 }, { 1, "two", 0x7000 }, { 2, "one", 0 }, { 3, "two", 0x8000 },
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.frame);
		bytes f = broker.captured_frame(r.frame);
		// outer_attr reads the frame from offset 8 without a length check, so a request that never
		// arrived has to stop the test here.
		ASSERT_FALSE(f.empty());
		EXPECT_EQ(f[1], UBUS_MSG_ADD_OBJECT);
		EXPECT_EQ(hex(outer_attr(f, UBUS_ATTR_OBJPATH)), hex(attr_str(UBUS_ATTR_OBJPATH, r.path)));
		if (r.type_id) {
			EXPECT_EQ(hex(outer_attr(f, UBUS_ATTR_OBJTYPE)),
				  hex(attr_u32(UBUS_ATTR_OBJTYPE, r.type_id)));
			EXPECT_TRUE(outer_attr(f, UBUS_ATTR_SIGNATURE).empty());
		} else {
			EXPECT_FALSE(outer_attr(f, UBUS_ATTR_SIGNATURE).empty());
			EXPECT_TRUE(outer_attr(f, UBUS_ATTR_OBJTYPE).empty());
		}
	}
}

} // namespace
