/* Stand-in network manager: "network.interface" "dump" answered from a file */
extern "C" {
#include <libubox/blobmsg_json.h>
#include <libubox/uloop.h>
}
#include <libubus.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

const char *g_dump_path;
// Stays null without -s. The first connect and every reconnect use this same value, so both go to
// the same bus.
const char *g_socket;
struct ubus_context *g_ctx;
// Shared by all dump calls: each one resets it before filling it, and main frees it once after the
// loop ends.
struct blob_buf g_buf;

/* Whole file as a malloc'd text, or null. */
char *read_text(const char *path)
{
	FILE *f = fopen(path, "re");
	if (!f)
		return nullptr;
	size_t cap = 4096, len = 0;
	char *text = static_cast<char *>(malloc(cap));
	while (text) {
		// One byte stays free for the terminator: with cap 4096 at most 4095 bytes are read. A
		// short count ends the loop; a full one doubles cap to 8192 and reads on.
		len += fread(text + len, 1, cap - len - 1, f);
		if (len < cap - 1)
			break;
		cap *= 2;
		char *bigger = static_cast<char *>(realloc(text, cap));
		// A failed realloc leaves the old block allocated, so it is freed here; the null text then
		// ends the loop.
		if (!bigger)
			free(text);
		text = bigger;
	}
	bool bad = ferror(f);
	fclose(f);
	if (!text || bad) {
		free(text);
		return nullptr;
	}
	text[len] = '\0';
	return text;
}

/* The file is read at every call so tests can change the interfaces. */
int netmgr_dump(struct ubus_context *ctx, struct ubus_object *, struct ubus_request_data *req,
		const char *, struct blob_attr *)
{
	fprintf(stderr, "netmgr: dump\n");
	char *text = read_text(g_dump_path);
	if (!text) {
		fprintf(stderr, "netmgr: cannot read %s: %s\n", g_dump_path, strerror(errno));
		return UBUS_STATUS_NOT_FOUND;
	}
	blob_buf_init(&g_buf, 0);
	bool ok = blobmsg_add_json_from_string(&g_buf, text);
	free(text);
	// Valid JSON with an array at the top fails here too.
	if (!ok) {
		fprintf(stderr, "netmgr: %s is not a JSON object\n", g_dump_path);
		return UBUS_STATUS_PARSE_ERROR;
	}
	return ubus_send_reply(ctx, req, g_buf.head);
}

const struct ubus_method iface_methods[] = {
	UBUS_METHOD_NOARG("dump", netmgr_dump),
};

struct ubus_object_type iface_type = UBUS_OBJECT_TYPE("network.interface", iface_methods);

struct ubus_object iface_object = {
	.name = "network.interface",
	.type = &iface_type,
	.methods = iface_methods,
	.n_methods = ARRAY_SIZE(iface_methods),
};

void reconnect_cb(struct uloop_timeout *t);
struct uloop_timeout reconnect_timer = { .cb = reconnect_cb };

/* Tests restart ubusd; come back like the daemon does, every 200 ms. */
void reconnect_cb(struct uloop_timeout *t)
{
	if (ubus_reconnect(g_ctx, g_socket) != 0) {
		// The timer fires once per setting, so each failed try has to arm it again.
		uloop_timeout_set(&reconnect_timer, 200);
		return;
	}
	fprintf(stderr, "netmgr: reconnected\n");
	// Reconnecting opens a new socket, which the loop does not watch until it is added again.
	ubus_add_uloop(g_ctx);
}

void connection_lost(struct ubus_context *)
{
	// The first try is made at once; the 200 ms wait comes only after a failure.
	reconnect_cb(&reconnect_timer);
}

void usage(const char *prog)
{
	fprintf(stderr, "usage: %s [-s socket] dump.json\n", prog);
}

} // namespace

int main(int argc, char **argv)
{
	int opt;
	while ((opt = getopt(argc, argv, "s:")) != -1) {
		if (opt != 's') {
			usage(argv[0]);
			return 1;
		}
		g_socket = optarg;
	}
	// Exactly one argument must follow the options: "-s sock dump.json" gives argc 4 and optind 3.
	if (optind != argc - 1) {
		usage(argv[0]);
		return 1;
	}
	g_dump_path = argv[optind];

	uloop_init();
	g_ctx = ubus_connect(g_socket);
	if (!g_ctx) {
		fprintf(stderr, "netmgr: failed to connect to ubus\n");
		return 1;
	}
	// Replaces the library's default handler, which would end the loop when the bus goes away.
	g_ctx->connection_lost = connection_lost;
	ubus_add_uloop(g_ctx);
	int ret = ubus_add_object(g_ctx, &iface_object);
	if (ret) {
		fprintf(stderr, "netmgr: failed to add object: %s\n", ubus_strerror(ret));
		return 1;
	}
	uloop_run();
	ubus_free(g_ctx);
	blob_buf_free(&g_buf);
	uloop_done();
	return 0;
}
