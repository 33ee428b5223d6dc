/* webd: start-up, the bus connection and shutdown */
#include "webd.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

const char *g_socket;
struct ubus_context *g_ctx;
bool g_bus_lost; /* from connection_lost until a reconnect succeeds */

void reconnect_cb(struct uloop_timeout *t);
struct uloop_timeout g_reconnect = { .cb = reconnect_cb };

/* the context a synchronous request waits on, while one does */
struct ubus_context *volatile g_sync_ctx;
volatile sig_atomic_t g_sync_cut;

/* Only the socket is touched here: the waiting request then reads the end
 * of the connection and fails as on a lost bus. */
void sync_alarm(int)
{
	struct ubus_context *ctx = g_sync_ctx;
	if (ctx && ctx->sock.fd >= 0) {
		shutdown(ctx->sock.fd, SHUT_RDWR);
		g_sync_cut = 1;
	}
}

/* ubusd went away: come back every 200 ms; ubus_reconnect registers the
 * session object again. */
void reconnect_cb(struct uloop_timeout *)
{
	/* lost inside a synchronous request: reconnect once it has failed */
	if (g_sync_ctx) {
		uloop_timeout_set(&g_reconnect, 0);
		return;
	}
	bus_sync_begin(g_ctx);
	int ret = ubus_reconnect(g_ctx, g_socket);
	if (bus_sync_end() && !ret)
		ret = UBUS_STATUS_TIMEOUT;
	if (ret != 0) {
		uloop_timeout_set(&g_reconnect, 200);
		return;
	}
	webd_log("bus connection back");
	g_bus_lost = false;
	ubus_add_uloop(g_ctx);
}

void connection_lost(struct ubus_context *)
{
	webd_log("bus connection lost");
	g_bus_lost = true;
	reconnect_cb(&g_reconnect);
}

char g_bound[128];

/* Said from inside the loop: uloop_run forgets a SIGTERM that came before
 * it started, and whoever waits for this line may send one at once. */
void announce_cb(struct uloop_timeout *)
{
	printf("webd: listening on http://%s/\n", g_bound);
}
struct uloop_timeout g_announce = { .cb = announce_cb };

void usage(const char *prog)
{
	fprintf(stderr,
		"usage: %s [-p ADDR:PORT] [-h DOCROOT] [-a ACL_DIR] [-c UCI_CONFDIR]\n"
		"          [-s UBUS_SOCKET] [-t SECONDS]\n"
		"Serves the files of DOCROOT and JSON-RPC over ubus at POST /ubus, with\n"
		"rpcd-style sessions (and the bus object \"session\").\n"
		"  -p ADDR:PORT   where to listen (default 127.0.0.1:8080; [::1]:8080 for\n"
		"                 IPv6; port 0 picks a free one)\n"
		"  -h DOCROOT     document root (default /www)\n"
		"  -a ACL_DIR     rpcd ACL files, *.json (default /usr/share/rpcd/acl.d)\n"
		"  -c UCI_CONFDIR where the UCI package \"rpcd\" with the users lies\n"
		"                 (default /etc/config)\n"
		"  -s UBUS_SOCKET bus socket (default: libubus's)\n"
		"  -t SECONDS     limit of one bus call (default 30)\n"
		"Prints \"webd: listening on http://ADDR:PORT/\" once it serves; ends on\n"
		"SIGTERM or SIGINT.\n",
		prog);
}

} // namespace

void bus_sync_begin(struct ubus_context *ctx)
{
	g_sync_cut = 0;
	g_sync_ctx = ctx;
	struct itimerval limit = {};
	limit.it_value.tv_sec = g_call_timeout_ms / 1000;
	limit.it_value.tv_usec = (g_call_timeout_ms % 1000) * 1000;
	setitimer(ITIMER_REAL, &limit, nullptr);
}

bool bus_sync_end(void)
{
	struct itimerval off = {};
	setitimer(ITIMER_REAL, &off, nullptr);
	g_sync_ctx = nullptr;
	if (g_sync_cut)
		webd_log("a bus request went unanswered for %d ms: connection cut", g_call_timeout_ms);
	return g_sync_cut;
}

struct ubus_context *webd_bus(void)
{
	return g_ctx && !g_bus_lost ? g_ctx : nullptr;
}

int main(int argc, char **argv)
{
	const char *listen_addr = "127.0.0.1:8080";
	const char *docroot = "/www";
	session_config cfg = { "/etc/config", "/usr/share/rpcd/acl.d" };
	int opt;
	while ((opt = getopt(argc, argv, "p:h:a:c:s:t:")) != -1) {
		switch (opt) {
		case 'p': listen_addr = optarg; break;
		case 'h': docroot = optarg; break;
		case 'a': cfg.acl_dir = optarg; break;
		case 'c': cfg.uci_confdir = optarg; break;
		case 's': g_socket = optarg; break;
		case 't': {
			char *end;
			long s = strtol(optarg, &end, 10);
			if (*end || s < 1 || s > 3600) {
				usage(argv[0]);
				return 1;
			}
			g_call_timeout_ms = (int)s * 1000;
			break;
		}
		default:
			usage(argv[0]);
			return 1;
		}
	}
	if (optind != argc) {
		usage(argv[0]);
		return 1;
	}
	/* stdout may be a pipe to syslog: every line goes out whole at once */
	setvbuf(stdout, nullptr, _IOLBF, 0);

	uloop_init();
	/* no SA_RESTART: the wait of a synchronous bus request must end */
	struct sigaction sa = {};
	sa.sa_handler = sync_alarm;
	sigemptyset(&sa.sa_mask);
	sigaction(SIGALRM, &sa, nullptr);
	session_init(cfg);
	g_ctx = ubus_connect(g_socket);
	if (!g_ctx) {
		webd_log("cannot connect to ubus");
		return 1;
	}
	g_ctx->connection_lost = connection_lost;
	ubus_add_uloop(g_ctx);
	bus_sync_begin(g_ctx);
	int ret = ubus_add_object(g_ctx, &session_object);
	if (bus_sync_end() || ret) {
		webd_log("cannot add the session object: %s", ubus_strerror(ret));
		ubus_free(g_ctx);
		return 1;
	}

	if (http_start(listen_addr, docroot, g_bound, sizeof(g_bound))) {
		ubus_free(g_ctx);
		return 1;
	}
	uloop_timeout_set(&g_announce, 0);

	uloop_run();

	http_stop();
	uloop_timeout_cancel(&g_reconnect);
	ubus_free(g_ctx);
	session_done();
	uloop_done();
	return 0;
}
