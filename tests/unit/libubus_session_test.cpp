/*
 * Our libubus and our ubusd against frames captured between the real ones.
 *
 * Client side: a scripted broker plays ubusd's frames of the capture (with
 * its ids), so every frame our libubus writes must equal the captured one
 * byte for byte. Broker side: the clients' frames go into the broker core
 * in process; its answers must equal the capture with the random ids
 * masked (each captured id must stand for one id of ours, consistently).
 */
#include <gtest/gtest.h>

#include <deque>
#include <map>

#include "libubus_fake_broker.h"

extern "C" {
#include "ubusd.h"
}

namespace {

using namespace fake_broker;

enum direction { TO_CLIENT, TO_BROKER };

/* vectors/ubus-session.txt: demo server on connection 1, one CLI process
 * per connection 2..7 (list, list -v, call hello, call nosuch, call
 * nothere, call fail) */
struct session_frame {
	int n;
	int conn;
	direction dir;
	const char *hex[4];
};

const session_frame session[] = {
	{ 1, 1, TO_CLIENT, {
	  "0000000035d264dc00000004" } },
	{ 2, 1, TO_BROKER, {
	  "00060001000000000000004c0200000964656d6f000000000600003c8200002c"
	  "000568656c6c6f008500001000046e616d65000000000003850000100005636f"
	  "756e7400000000058200000c00046661696c0000" } },
	{ 3, 1, TO_CLIENT, {
	  "0002000100000000000000140300000869b0e98605000008f55772f7" } },
	{ 4, 1, TO_CLIENT, {
	  "00010001000000000000000c0100000800000000" } },
	{ 5, 2, TO_CLIENT, {
	  "000000005b42593700000004" } },
	{ 6, 2, TO_BROKER, {
	  "000400010000000000000004" } },
	{ 7, 2, TO_CLIENT, {
	  "00020001000000000000005c0200000964656d6f000000000300000869b0e986"
	  "05000008f55772f70600003c8200002c000568656c6c6f008500001000046e61"
	  "6d65000000000003850000100005636f756e7400000000058200000c00046661"
	  "696c0000" } },
	{ 8, 2, TO_CLIENT, {
	  "00010001000000000000000c0100000800000000" } },
	{ 9, 3, TO_CLIENT, {
	  "00000000a7ce249e00000004" } },
	{ 10, 3, TO_BROKER, {
	  "000400010000000000000004" } },
	{ 11, 3, TO_CLIENT, {
	  "00020001000000000000005c0200000964656d6f000000000300000869b0e986"
	  "05000008f55772f70600003c8200002c000568656c6c6f008500001000046e61"
	  "6d65000000000003850000100005636f756e7400000000058200000c00046661"
	  "696c0000" } },
	{ 12, 3, TO_CLIENT, {
	  "00010001000000000000000c0100000800000000" } },
	{ 13, 4, TO_CLIENT, {
	  "000000001d13247d00000004" } },
	{ 14, 4, TO_BROKER, {
	  "0004000100000000000000100200000964656d6f00000000" } },
	{ 15, 4, TO_CLIENT, {
	  "00020001000000000000005c0200000964656d6f000000000300000869b0e986"
	  "05000008f55772f70600003c8200002c000568656c6c6f008500001000046e61"
	  "6d65000000000003850000100005636f756e7400000000058200000c00046661"
	  "696c0000" } },
	{ 16, 4, TO_CLIENT, {
	  "00010001000000000000000c0100000800000000" } },
	{ 17, 4, TO_BROKER, {
	  "0005000269b0e986000000400300000869b0e9860400000a68656c6c6f000000"
	  "070000288300001200046e616d650000776f726c64000000850000100005636f"
	  "756e740000000003" } },
	{ 18, 1, TO_CLIENT, {
	  "000500021d13247d000000580300000869b0e9860400000a68656c6c6f000000"
	  "0c000009726f6f74000000000d000009726f6f74000000000700002883000012"
	  "00046e616d650000776f726c64000000850000100005636f756e740000000003" } },
	{ 19, 1, TO_BROKER, {
	  "000200021d13247d0000003c0300000869b0e986070000308300001c00086772"
	  "656574696e67000068656c6c6f20776f726c6400850000100005636f756e7400"
	  "00000003" } },
	{ 20, 1, TO_BROKER, {
	  "000100021d13247d0000001401000008000000000300000869b0e986" } },
	{ 21, 4, TO_CLIENT, {
	  "0002000269b0e9860000003c0300000869b0e986070000308300001c00086772"
	  "656574696e67000068656c6c6f20776f726c6400850000100005636f756e7400"
	  "00000003" } },
	{ 22, 4, TO_CLIENT, {
	  "0001000269b0e9860000001401000008000000000300000869b0e986" } },
	{ 23, 5, TO_CLIENT, {
	  "00000000ab9b5e7400000004" } },
	{ 24, 5, TO_BROKER, {
	  "0004000100000000000000100200000964656d6f00000000" } },
	{ 25, 5, TO_CLIENT, {
	  "00020001000000000000005c0200000964656d6f000000000300000869b0e986"
	  "05000008f55772f70600003c8200002c000568656c6c6f008500001000046e61"
	  "6d65000000000003850000100005636f756e7400000000058200000c00046661"
	  "696c0000" } },
	{ 26, 5, TO_CLIENT, {
	  "00010001000000000000000c0100000800000000" } },
	{ 27, 5, TO_BROKER, {
	  "0005000269b0e9860000001c0300000869b0e9860400000b6e6f737563680000"
	  "07000004" } },
	{ 28, 1, TO_CLIENT, {
	  "00050002ab9b5e74000000340300000869b0e9860400000b6e6f737563680000"
	  "0c000009726f6f74000000000d000009726f6f740000000007000004" } },
	{ 29, 1, TO_BROKER, {
	  "00010002ab9b5e740000001401000008000000030300000869b0e986" } },
	{ 30, 5, TO_CLIENT, {
	  "0001000269b0e9860000001401000008000000030300000869b0e986" } },
	{ 31, 6, TO_CLIENT, {
	  "000000002d8ad01500000004" } },
	{ 32, 6, TO_BROKER, {
	  "0004000100000000000000100200000c6e6f746865726500" } },
	{ 33, 6, TO_CLIENT, {
	  "00010001000000000000000c0100000800000004" } },
	{ 34, 7, TO_CLIENT, {
	  "000000005c5d5fb800000004" } },
	{ 35, 7, TO_BROKER, {
	  "0004000100000000000000100200000964656d6f00000000" } },
	{ 36, 7, TO_CLIENT, {
	  "00020001000000000000005c0200000964656d6f000000000300000869b0e986"
	  "05000008f55772f70600003c8200002c000568656c6c6f008500001000046e61"
	  "6d65000000000003850000100005636f756e7400000000058200000c00046661"
	  "696c0000" } },
	{ 37, 7, TO_CLIENT, {
	  "00010001000000000000000c0100000800000000" } },
	{ 38, 7, TO_BROKER, {
	  "0005000269b0e9860000001c0300000869b0e986040000096661696c00000000"
	  "07000004" } },
	{ 39, 1, TO_CLIENT, {
	  "000500025c5d5fb8000000340300000869b0e986040000096661696c00000000"
	  "0c000009726f6f74000000000d000009726f6f740000000007000004" } },
	{ 40, 1, TO_BROKER, {
	  "000100025c5d5fb80000001401000008000000020300000869b0e986" } },
	{ 41, 7, TO_CLIENT, {
	  "0001000269b0e9860000001401000008000000020300000869b0e986" } },
	{ 42, 1, TO_BROKER, {
	  "00070002000000000000000c0300000869b0e986" } },
	{ 43, 1, TO_CLIENT, {
	  "0002000200000000000000140300000869b0e98605000008f55772f7" } },
	{ 44, 1, TO_CLIENT, {
	  "00010002000000000000000c0100000800000000" } },
};

/* ids ubusd drew at random in that capture */
const uint32_t session_random_ids[] = {
	0x35d264dc, 0x69b0e986, 0xf55772f7, 0x5b425937, 0xa7ce249e,
	0x1d13247d, 0xab9b5e74, 0x2d8ad015, 0x5c5d5fb8,
};

/* the client closed its connection after this frame */
const struct { int after; int conn; } session_closes[] = {
	{ 8, 2 }, { 12, 3 }, { 22, 4 }, { 30, 5 }, { 33, 6 }, { 41, 7 }, { 44, 1 },
};

/* vectors/ubus-raw-exchanges.txt: hand-made frames on one connection */
struct raw_frame {
	direction dir;
	const char *hex[3];
};

const raw_frame raw_exchanges[] = {
	/* PING carrying one attribute (OBJPATH "x") */
	{ TO_BROKER, {
	  "00030001000000000000000c0200000678000000" } },
	{ TO_CLIENT, {
	  "00020001000000000000000c0200000678000000" } },
	{ TO_CLIENT, {
	  "00010001000000000000000c0100000800000000" } },
	/* Unknown message type 12 */
	{ TO_BROKER, {
	  "000c00020000000000000004" } },
	{ TO_CLIENT, {
	  "00010002000000000000000c0100000800000001" } },
	/* HELLO sent by a client (ubusd has no handler for it) */
	{ TO_BROKER, {
	  "000000030000000000000004" } },
	{ TO_CLIENT, {
	  "00010003000000000000000c0100000800000001" } },
	/* LOOKUP with an empty OBJPATH */
	{ TO_BROKER, {
	  "00040004000000000000000c0200000500000000" } },
	{ TO_CLIENT, {
	  "00010004000000000000000c0100000800000002" } },
	/* LOOKUP with a wildcard that matches nothing ("zz*") */
	{ TO_BROKER, {
	  "00040005000000000000000c020000087a7a2a00" } },
	{ TO_CLIENT, {
	  "00010005000000000000000c0100000800000004" } },
	/* INVOKE without METHOD */
	{ TO_BROKER, {
	  "00050006000000000000000c0300000812345678" } },
	{ TO_CLIENT, {
	  "00010006000000000000000c0100000800000002" } },
	/* INVOKE of an object id that does not exist (header peer 0x12345678) */
	{ TO_BROKER, {
	  "0005000712345678000000180300000812345678040000066d00000007000004" } },
	{ TO_CLIENT, {
	  "00010007123456780000000c0100000800000004" } },
	/* ADD_OBJECT with no attributes (anonymous object, no path, no type) */
	{ TO_BROKER, {
	  "000600080000000000000004" } },
	{ TO_CLIENT, {
	  "00020008000000000000000c0300000845990394" } },
	{ TO_CLIENT, {
	  "00010008000000000000000c0100000800000000" } },
	/* ADD_OBJECT with OBJPATH but no SIGNATURE */
	{ TO_BROKER, {
	  "0006000900000000000000100200000b7261776f626a0000" } },
	{ TO_CLIENT, {
	  "00020009000000000000000c030000086c2e2d92" } },
	{ TO_CLIENT, {
	  "00010009000000000000000c0100000800000000" } },
	/* ADD_OBJECT with a path that is already registered */
	{ TO_BROKER, {
	  "0006000a00000000000000100200000b7261776f626a0000" } },
	{ TO_CLIENT, {
	  "0001000a000000000000000c0100000800000002" } },
	/* ADD_OBJECT with OBJPATH and a one-method SIGNATURE */
	{ TO_BROKER, {
	  "0006000b00000000000000280200000b72617773696700000600001882000014"
	  "00016d008500000c0001610000000003" } },
	{ TO_CLIENT, {
	  "0002000b000000000000001403000008131958d9050000086a697f00" } },
	{ TO_CLIENT, {
	  "0001000b000000000000000c0100000800000000" } },
	/* REMOVE_OBJECT of an unknown id */
	{ TO_BROKER, {
	  "0007000c000000000000000c0300000812345678" } },
	{ TO_CLIENT, {
	  "0001000c000000000000000c0100000800000004" } },
	/* REMOVE_OBJECT without OBJID */
	{ TO_BROKER, {
	  "0007000d0000000000000004" } },
	{ TO_CLIENT, {
	  "0001000d000000000000000c0100000800000002" } },
	/* PING with header version byte 1 (ubusd does not check the version; the echo keeps it) */
	{ TO_BROKER, {
	  "0103000e0000000000000004" } },
	{ TO_CLIENT, {
	  "0102000e0000000000000004" } },
	{ TO_CLIENT, {
	  "0001000e000000000000000c0100000800000000" } },
	/* LOOKUP of a path whose object has no type (registered without SIGNATURE) */
	{ TO_BROKER, {
	  "0004000f00000000000000100200000b7261776f626a0000" } },
	{ TO_CLIENT, {
	  "0001000f000000000000000c0100000800000000" } },
};

const uint32_t raw_random_ids[] = { 0x45990394, 0x6c2e2d92, 0x131958d9, 0x6a697f00 };

template <size_t N>
bytes frame_bytes(const char *const (&parts)[N])
{
	std::string s;
	for (const char *p : parts)
		if (p)
			s += p;
	return unhex(s.c_str());
}

const session_frame &session_at(int n)
{
	for (const auto &f : session)
		if (f.n == n)
			return f;
	ADD_FAILURE() << "no frame #" << n;
	return session[0];
}

bytes S(int n)
{
	return frame_bytes(session_at(n).hex);
}

/* the attribute with `id` in a frame's outer blob */
bytes outer_attr(const bytes &f, int id)
{
	struct blob_attr *outer = (struct blob_attr *) (f.data() + 8);
	struct blob_attr *cur;
	size_t rem;

	blob_for_each_attr(cur, outer, rem)
		if ((int) blob_id(cur) == id)
			return blob_bytes(cur);
	return bytes();
}

/* ----------- client side ----------- */

enum { HELLO_NAME, HELLO_COUNT, __HELLO_MAX };
const struct blobmsg_policy hello_policy[] = {
	[HELLO_NAME] = { .name = "name", .type = BLOBMSG_TYPE_STRING },
	[HELLO_COUNT] = { .name = "count", .type = BLOBMSG_TYPE_INT32 },
};

struct blob_buf reply_buf;
int hello_calls;

int demo_hello(struct ubus_context *ctx, struct ubus_object *obj,
	       struct ubus_request_data *req, const char *method,
	       struct blob_attr *msg)
{
	struct blob_attr *tb[__HELLO_MAX];
	std::string greeting = "hello ";

	hello_calls++;
	blobmsg_parse(hello_policy, __HELLO_MAX, tb, blob_data(msg), blob_len(msg));
	greeting += tb[HELLO_NAME] ? blobmsg_get_string(tb[HELLO_NAME]) : "(none)";
	blob_buf_init(&reply_buf, 0);
	blobmsg_add_string(&reply_buf, "greeting", greeting.c_str());
	blobmsg_add_u32(&reply_buf, "count", tb[HELLO_COUNT] ? blobmsg_get_u32(tb[HELLO_COUNT]) : 0);
	ubus_send_reply(ctx, req, reply_buf.head);
	return 0;
}

int demo_fail(struct ubus_context *ctx, struct ubus_object *obj,
	      struct ubus_request_data *req, const char *method,
	      struct blob_attr *msg)
{
	return UBUS_STATUS_INVALID_ARGUMENT;
}

const struct ubus_method demo_methods[] = {
	UBUS_METHOD("hello", demo_hello, hello_policy),
	UBUS_METHOD_NOARG("fail", demo_fail),
};
struct ubus_object_type demo_type = UBUS_OBJECT_TYPE("demo", demo_methods);
struct ubus_object demo_object = {
	.name = "demo",
	.type = &demo_type,
	.methods = demo_methods,
	.n_methods = ARRAY_SIZE(demo_methods),
};

struct listed {
	uint32_t id, type_id;
	std::string path;
	bytes signature;
};

void collect_lookup(struct ubus_context *ctx, struct ubus_object_data *obj, void *priv)
{
	auto *out = static_cast<std::vector<listed> *>(priv);
	out->push_back({ obj->id, obj->type_id, obj->path,
			 obj->signature ? blob_bytes(obj->signature) : bytes() });
}

struct call_data {
	int calls = 0;
	int type = -1;
	bytes data;
};

void collect_data(struct ubus_request *req, int type, struct blob_attr *msg)
{
	auto *out = static_cast<call_data *>(req->priv);
	out->calls++;
	out->type = type;
	out->data = blob_bytes(msg);
}

TEST(LibubusSession, ClientFramesEqualTheCapture)
{
	Broker broker;
	enum { A, B, C, D, E, F };	/* connections 1, 2, 4, 5, 6, 7 of the capture */
	auto s = [](int c, int n) { return send(c, S(n), "#" + std::to_string(n)); };
	auto x = [](int c, int n) { return expect(c, S(n), "#" + std::to_string(n)); };

	broker.start({
		accept_conn(A), s(A, 1), x(A, 2), s(A, 3), s(A, 4),
		accept_conn(B), s(B, 5), x(B, 6), s(B, 7), s(B, 8), expect_eof(B),
		accept_conn(C), s(C, 13), x(C, 14), s(C, 15), s(C, 16), x(C, 17),
		s(C, 21), s(C, 22), expect_eof(C),
		s(A, 18), x(A, 19), x(A, 20),
		accept_conn(D), s(D, 23), x(D, 24), s(D, 25), s(D, 26), x(D, 27),
		s(D, 30), expect_eof(D),
		s(A, 28), x(A, 29),
		accept_conn(E), s(E, 31), x(E, 32), s(E, 33), expect_eof(E),
		accept_conn(F), s(F, 34), x(F, 35), s(F, 36), s(F, 37), x(F, 38),
		s(F, 41), expect_eof(F),
		s(A, 39), x(A, 40),
		x(A, 42), s(A, 43), s(A, 44), expect_eof(A),
	});
	const char *path = broker.path.c_str();

	/* the demo server: local_id keeps the HELLO's wire bytes */
	struct ubus_context *server = ubus_connect(path);
	ASSERT_NE(server, nullptr);
	bytes hello1 = S(1);
	EXPECT_EQ(memcmp(&server->local_id, &hello1[4], 4), 0);
	ASSERT_EQ(ubus_add_object(server, &demo_object), 0);
	EXPECT_EQ(demo_object.id, 0x69b0e986u);
	EXPECT_EQ(demo_type.id, 0xf55772f7u);

	/* ubus list */
	struct ubus_context *ctx = ubus_connect(path);
	ASSERT_NE(ctx, nullptr);
	std::vector<listed> objs;
	EXPECT_EQ(ubus_lookup(ctx, nullptr, collect_lookup, &objs), 0);
	ASSERT_EQ(objs.size(), 1u);
	EXPECT_EQ(objs[0].path, "demo");
	EXPECT_EQ(objs[0].id, 0x69b0e986u);
	EXPECT_EQ(objs[0].type_id, 0xf55772f7u);
	EXPECT_EQ(hex(objs[0].signature), hex(outer_attr(S(7), UBUS_ATTR_SIGNATURE)));
	ubus_free(ctx);

	/* ubus call demo hello {"name":"world","count":3} */
	ctx = ubus_connect(path);
	ASSERT_NE(ctx, nullptr);
	uint32_t id = 0;
	ASSERT_EQ(ubus_lookup_id(ctx, "demo", &id), 0);
	EXPECT_EQ(id, 0x69b0e986u);
	struct blob_buf args = {};
	blob_buf_init(&args, 0);
	blobmsg_add_string(&args, "name", "world");
	blobmsg_add_u32(&args, "count", 3);
	call_data got;
	EXPECT_EQ(ubus_invoke(ctx, id, "hello", args.head, collect_data, &got, 5000), 0);
	EXPECT_EQ(got.calls, 1);
	EXPECT_EQ(got.type, UBUS_MSG_DATA);
	EXPECT_EQ(hex(got.data), hex(outer_attr(S(21), UBUS_ATTR_DATA)));
	blob_buf_free(&args);
	ubus_free(ctx);

	/* the server answers its INVOKE */
	serve(server, broker, [&] { return broker.passed("#20"); });
	EXPECT_EQ(hello_calls, 1);

	/* ubus call demo nosuch */
	ctx = ubus_connect(path);
	ASSERT_NE(ctx, nullptr);
	ASSERT_EQ(ubus_lookup_id(ctx, "demo", &id), 0);
	got = call_data();
	EXPECT_EQ(ubus_invoke(ctx, id, "nosuch", nullptr, collect_data, &got, 5000),
		  UBUS_STATUS_METHOD_NOT_FOUND);
	EXPECT_EQ(got.calls, 0);
	ubus_free(ctx);
	serve(server, broker, [&] { return broker.passed("#29"); });

	/* ubus call nothere hello: the lookup fails, *id untouched */
	ctx = ubus_connect(path);
	ASSERT_NE(ctx, nullptr);
	id = 42;
	EXPECT_EQ(ubus_lookup_id(ctx, "nothere", &id), UBUS_STATUS_NOT_FOUND);
	EXPECT_EQ(id, 42u);
	ubus_free(ctx);

	/* ubus call demo fail */
	ctx = ubus_connect(path);
	ASSERT_NE(ctx, nullptr);
	ASSERT_EQ(ubus_lookup_id(ctx, "demo", &id), 0);
	EXPECT_EQ(ubus_invoke(ctx, id, "fail", nullptr, nullptr, nullptr, 5000),
		  UBUS_STATUS_INVALID_ARGUMENT);
	ubus_free(ctx);
	serve(server, broker, [&] { return broker.passed("#40"); });

	EXPECT_EQ(ubus_remove_object(server, &demo_object), 0);
	EXPECT_EQ(demo_object.id, 0u);
	ubus_free(server);
	broker.finish();
	blob_buf_free(&reply_buf);
}

/* ----------- broker side ----------- */

struct Replay {
	std::map<int, struct ubusd_client *> conns;
	std::map<struct ubusd_client *, std::deque<bytes>> outbox;
	std::map<uint32_t, uint32_t> to_ours;	/* captured id -> our id */
	std::map<uint32_t, uint32_t> to_theirs;
	std::vector<uint32_t> random_ids;

	~Replay() { ubusd_cleanup(); }

	static void sink(struct ubusd_client *cl, const uint8_t *f, size_t len)
	{
		auto *r = static_cast<Replay *>(cl->priv);
		r->outbox[cl].push_back(bytes(f, f + len));
	}

	bool is_random(uint32_t v) const
	{
		return std::find(random_ids.begin(), random_ids.end(), v) != random_ids.end();
	}

	struct ubusd_client *conn(int n)
	{
		auto it = conns.find(n);
		if (it != conns.end())
			return it->second;
		struct ubusd_client *cl = ubusd_client_new_sink(sink, this, 0, 0);
		conns[n] = cl;
		return cl;
	}

	static uint32_t word(const bytes &f, size_t i)
	{
		return (uint32_t) f[i] << 24 | f[i + 1] << 16 | f[i + 2] << 8 | f[i + 3];
	}

	void to_broker(int n, bytes f, const std::string &label)
	{
		SCOPED_TRACE(label);
		for (size_t i = 0; i + 4 <= f.size(); i += 4) {
			uint32_t w = word(f, i);
			if (!is_random(w))
				continue;
			auto it = to_ours.find(w);
			ASSERT_NE(it, to_ours.end()) << "id " << std::hex << w << " not seen yet";
			uint32_t be = htonl(it->second);
			memcpy(&f[i], &be, 4);
		}
		ASSERT_TRUE(ubusd_client_input(conn(n), f.data(), f.size()));
	}

	/* the next frame the broker sent to `n` equals `want`, ids masked */
	void to_client(int n, const bytes &want, const std::string &label)
	{
		SCOPED_TRACE(label);
		auto &q = outbox[conn(n)];
		ASSERT_FALSE(q.empty()) << "broker sent nothing";
		bytes got = q.front();
		q.pop_front();
		ASSERT_EQ(got.size(), want.size()) << "want " << hex(want) << "\n got " << hex(got);
		for (size_t i = 0; i < want.size(); i += 4) {
			if (i + 4 <= want.size() && is_random(word(want, i))) {
				uint32_t theirs = word(want, i), ours = word(got, i);
				EXPECT_GE(ours, 1024u) << "at byte " << i;
				auto a = to_ours.emplace(theirs, ours);
				auto b = to_theirs.emplace(ours, theirs);
				EXPECT_EQ(a.first->second, ours) << "id at byte " << i << " inconsistent";
				EXPECT_EQ(b.first->second, theirs) << "id at byte " << i << " reused";
				continue;
			}
			size_t end = std::min(i + 4, want.size());
			EXPECT_TRUE(std::equal(want.begin() + i, want.begin() + end, got.begin() + i))
				<< "at byte " << i << "\n want " << hex(want) << "\n got  " << hex(got);
		}
	}

	void close(int n)
	{
		auto it = conns.find(n);
		ASSERT_NE(it, conns.end());
		EXPECT_TRUE(outbox[it->second].empty()) << "unread frames for connection " << n;
		outbox.erase(it->second);
		ubusd_client_free(it->second);
		conns.erase(it);
	}

	void expect_quiet()
	{
		for (auto &[cl, q] : outbox)
			EXPECT_TRUE(q.empty()) << q.size() << " unexpected frames, first " << hex(q.front());
	}
};

TEST(LibubusSession, BrokerAnswersAsTheCapture)
{
	Replay r;
	r.random_ids.assign(std::begin(session_random_ids), std::end(session_random_ids));

	for (const auto &f : session) {
		std::string label = "#" + std::to_string(f.n);
		if (f.dir == TO_BROKER)
			r.to_broker(f.conn, frame_bytes(f.hex), label);
		else
			r.to_client(f.conn, frame_bytes(f.hex), label);
		for (const auto &c : session_closes)
			if (c.after == f.n)
				r.close(c.conn);
		if (HasFatalFailure())
			return;
	}
	r.expect_quiet();
}

TEST(LibubusSession, BrokerAnswersHandMadeFramesAsTheCapture)
{
	Replay r;
	r.random_ids.assign(std::begin(raw_random_ids), std::end(raw_random_ids));
	r.conn(1);
	r.outbox[r.conn(1)].clear();	/* its HELLO is not in the capture */

	int i = 0;
	for (const auto &f : raw_exchanges) {
		std::string label = "raw frame " + std::to_string(i++);
		if (f.dir == TO_BROKER)
			r.to_broker(1, frame_bytes(f.hex), label);
		else
			r.to_client(1, frame_bytes(f.hex), label);
		if (HasFatalFailure())
			return;
	}
	r.expect_quiet();
}

TEST(LibubusSession, BrokerRefusesToRemoveAnotherClientsObject)
{
	Replay r;
	r.random_ids.assign(std::begin(session_random_ids), std::end(session_random_ids));
	r.to_client(1, S(1), "owner hello");
	r.to_broker(1, S(2), "owner adds demo");
	r.to_client(1, S(3), "#3");
	r.to_client(1, S(4), "#4");

	/* another client: REMOVE_OBJECT of demo -> 6, forged DATA -> dropped */
	r.conn(2);
	r.outbox[r.conn(2)].clear();
	r.to_broker(2, frame(UBUS_MSG_REMOVE_OBJECT, 1, 0, { attr_u32(UBUS_ATTR_OBJID, 0x69b0e986) }),
		    "remove");
	r.to_client(2, unhex("00010001000000000000000c0100000800000006"), "status 6");
	r.to_broker(2, frame(UBUS_MSG_DATA, 1, 0x35d264dc,
			     { attr_u32(UBUS_ATTR_OBJID, 0x69b0e986), attr(UBUS_ATTR_DATA, {}) }),
		    "forged reply");
	r.expect_quiet();
}

TEST(LibubusSession, BrokerNamesTheCallersUserAndGroup)
{
	Replay r;
	r.random_ids.assign(std::begin(session_random_ids), std::end(session_random_ids));
	r.to_client(1, S(1), "owner hello");
	r.to_broker(1, S(2), "owner adds demo");
	r.to_client(1, S(3), "#3");
	r.to_client(1, S(4), "#4");

	/* a caller whose gid has no name: the number stands in */
	struct ubusd_client *caller = ubusd_client_new_sink(Replay::sink, &r, 0, 54321);
	r.conns[2] = caller;
	r.outbox[caller].clear();
	bytes invoke = frame(UBUS_MSG_INVOKE, 2, 0x69b0e986,
			     { attr_u32(UBUS_ATTR_OBJID, 0x69b0e986), attr_str(UBUS_ATTR_METHOD, "fail"),
			       attr(UBUS_ATTR_DATA, {}) });
	r.to_broker(2, invoke, "invoke");
	r.to_client(1, frame(UBUS_MSG_INVOKE, 2, caller->id.id,
			     { attr_u32(UBUS_ATTR_OBJID, 0x69b0e986), attr_str(UBUS_ATTR_METHOD, "fail"),
			       attr_str(UBUS_ATTR_USER, "root"), attr_str(UBUS_ATTR_GROUP, "54321"),
			       attr(UBUS_ATTR_DATA, {}) }),
		    "forwarded invoke");
	r.expect_quiet();
}

TEST(LibubusSession, BrokerSkipsAttributesShorterThanTheirHeader)
{
	Replay r;
	r.random_ids.assign(std::begin(session_random_ids), std::end(session_random_ids));
	r.to_client(1, S(1), "owner hello");
	r.to_broker(1, S(2), "owner adds demo");
	r.to_client(1, S(3), "#3");
	r.to_client(1, S(4), "#4");

	/* DATA with a length field of 2: padded to 4 it passes the walk */
	struct ubusd_client *caller = r.conn(2);
	r.outbox[caller].clear();
	bytes invoke = frame(UBUS_MSG_INVOKE, 2, 0x69b0e986,
			     { attr_u32(UBUS_ATTR_OBJID, 0x69b0e986), attr_str(UBUS_ATTR_METHOD, "fail"),
			       unhex("07000002") });
	r.to_broker(2, invoke, "invoke");
	r.to_client(1, frame(UBUS_MSG_INVOKE, 2, caller->id.id,
			     { attr_u32(UBUS_ATTR_OBJID, 0x69b0e986), attr_str(UBUS_ATTR_METHOD, "fail"),
			       attr_str(UBUS_ATTR_USER, "root"), attr_str(UBUS_ATTR_GROUP, "root") }),
		    "forwarded without DATA");
	r.expect_quiet();
}

/* the OBJPATH strings of the DATA frames, then the STATUS value */
std::pair<std::vector<std::string>, int> lookup_result(std::deque<bytes> &q)
{
	std::vector<std::string> paths;
	int status = -1;
	for (; !q.empty(); q.pop_front()) {
		const bytes &f = q.front();
		bytes p = outer_attr(f, UBUS_ATTR_OBJPATH);
		if (f[1] == UBUS_MSG_DATA && p.size() > 4)
			paths.push_back(std::string(reinterpret_cast<const char *>(p.data() + 4)));
		if (f[1] == UBUS_MSG_STATUS)
			status = f.back();
	}
	return { paths, status };
}

TEST(LibubusBroker, LookupOrderAndPatterns)
{
	Replay r;
	struct ubusd_client *owner = r.conn(1), *asker = r.conn(2);
	const bytes sig = attr(UBUS_ATTR_SIGNATURE, unhex("8200000800016d00"));
	uint16_t seq = 1;

	for (const char *path : { "b", "a.x", "a", "c", "a.notype" }) {
		std::vector<bytes> attrs = { attr_str(UBUS_ATTR_OBJPATH, path) };
		if (strcmp(path, "a.notype"))
			attrs.push_back(sig);
		bytes add = frame(UBUS_MSG_ADD_OBJECT, seq++, 0, attrs);
		ASSERT_TRUE(ubusd_client_input(owner, add.data(), add.size()));
	}

	static const struct {
		const char *pattern;	/* nullptr: list all */
		std::vector<std::string> paths;
		int status;
	} rows[] = {
		{ nullptr, { "a", "a.x", "b", "c" }, 0 },
		{ "a*", { "a", "a.x" }, 0 },
		{ "a", { "a" }, 0 },
		{ "a.no*", {}, 0 },		/* matched, but has no type */
		{ "a.notype", {}, 0 },
		{ "*", { "a", "a.x", "b", "c" }, 0 },
		{ "zz", {}, 4 },
		{ "a.y*", {}, 4 },
		{ "", {}, 2 },
	};
	r.outbox[asker].clear();
	for (const auto &row : rows) {
		SCOPED_TRACE(row.pattern ? row.pattern : "(all)");
		std::vector<bytes> attrs;
		if (row.pattern)
			attrs.push_back(attr_str(UBUS_ATTR_OBJPATH, row.pattern));
		bytes lookup = frame(UBUS_MSG_LOOKUP, seq++, 0, attrs);
		ASSERT_TRUE(ubusd_client_input(asker, lookup.data(), lookup.size()));
		auto [paths, status] = lookup_result(r.outbox[asker]);
		EXPECT_EQ(paths, row.paths);
		EXPECT_EQ(status, row.status);
	}

	/* the owner leaves: its objects go, the bus is empty but answers */
	r.outbox[owner].clear();
	r.close(1);
	bytes all = frame(UBUS_MSG_LOOKUP, seq++, 0, {});
	ASSERT_TRUE(ubusd_client_input(asker, all.data(), all.size()));
	auto [paths, status] = lookup_result(r.outbox[asker]);
	EXPECT_TRUE(paths.empty());
	EXPECT_EQ(status, 0);
}

} // namespace
