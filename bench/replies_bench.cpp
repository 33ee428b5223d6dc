/* "get" of lists larger than one bus message, through the bus:
 *
 *   replies_bench UBUSD DOMAIN_FILTER
 *
 * runs itself inside the test sandbox with that bus daemon and that daemon,
 * and for a domain list of 65536 names of 255 characters, a MAC list of
 * 65536 entries with names of 127, and 30000 IP rules (each loaded from its
 * UCI package at start-up) prints what an unpaged "get" answers and how long
 * it takes, and how long a paged walk of the whole list takes for a few page
 * sizes. */
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <time.h>
#include <unistd.h>

#include "harness.h"
#include "ubox.h"

namespace {

double now_s()
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec + ts.tv_nsec / 1e9;
}

struct big_list {
	const char *title, *method, *package, *array;
	int entries;
	int pages[3];
	std::string (*section)(size_t i);
};

const big_list lists[] = {
	{ "domain, 65536 names of 255 characters", "domain_filter_deal", "domain_filter",
		"dns_list", 65536, { 500, 1000, 3000 },
		[](size_t i) { return "config dns_zone\n\toption dns '" + harness::numbered_text(i, 255) + "'\n"; } },
	{ "mac, 65536 entries with names of 127 characters", "mac_filter_deal", "mac_filter",
		"mac_list", 65536, { 500, 1000, 5000 },
		[](size_t i) {
			return "config mac_zone\n\toption mac '" + harness::mac_text(i) + "'\n\toption name '" +
			       harness::numbered_text(i, 127) + "'\n";
		} },
	{ "ip, 30000 rules", "ip_filter_deal", "ip_filter", "list_array", 30000,
		{ 100, 500, 1500 },
		[](size_t i) {
			return "config ip_zone\n\toption name '" + harness::numbered_text(i, 63) + "'\n\toption id '" +
			       std::to_string(i) + "'\n\toption enable '1'\n"
			       "\toption src_ip '192.168.100.100-192.168.100.200'\n"
			       "\toption proto 'tcp'\n\toption dst_port '1024:65535'\n"
			       "\toption time_mode '0'\n\toption in_dev 'LAN'\n"
			       "\toption out_dev 'WAN1'\n\toption strategy '0'\n";
		} },
};

/* rows of the replies received, and their bytes */
struct rows_seen {
	const char *array;
	int rows;
	size_t bytes;
};

void rows_cb(struct ubus_request *req, int type, struct blob_attr *msg)
{
	auto *st = (rows_seen *)req->priv;
	struct blob_attr *cur;
	size_t rem;
	st->bytes += blob_raw_len(msg);
	blobmsg_for_each_attr(cur, msg, rem) {
		if (strcmp(blobmsg_name(cur), st->array) != 0)
			continue;
		struct blob_attr *row;
		size_t rrem;
		blobmsg_for_each_attr(row, cur, rrem)
			st->rows++;
	}
}

int get(struct ubus_context *ctx, uint32_t id, const big_list &l, int start, int count,
	rows_seen *seen)
{
	struct blob_buf b = {};
	blob_buf_init(&b, 0);
	blobmsg_add_string(&b, "action", "get");
	if (count) {
		blobmsg_add_u32(&b, "start", start);
		blobmsg_add_u32(&b, "count", count);
	}
	int st = ubus_invoke(ctx, id, l.method, b.head, rows_cb, seen, 60000);
	blob_buf_free(&b);
	return st;
}

bool run(const big_list &l)
{
	std::string text;
	for (int i = 0; i < l.entries; i++)
		text += l.section(i);
	if (!harness::reset() || !harness::uci_write(l.package, text) ||
			!harness::daemon_start() || !harness::wait_for_object("domain_filter", 60000)) {
		fprintf(stderr, "replies_bench: the daemon did not come up\n");
		return false;
	}
	struct ubus_context *ctx = ubus_connect(nullptr);
	uint32_t id;
	if (!ctx || ubus_lookup_id(ctx, "domain_filter", &id) != 0) {
		fprintf(stderr, "replies_bench: no domain_filter on the bus\n");
		return false;
	}
	bool ok = true;
	printf("%s\n", l.title);

	rows_seen whole = { l.array, 0, 0 };
	double t0 = now_s();
	int st = get(ctx, id, l, 0, 0, &whole);
	printf("  unpaged get                  status %d, %d rows, in %.1f ms\n", st, whole.rows,
		(now_s() - t0) * 1000);
	ok = ok && st == UBUS_STATUS_NOT_SUPPORTED;

	for (int page : l.pages) {
		rows_seen seen = { l.array, 0, 0 };
		int calls = 0;
		t0 = now_s();
		for (int start = 0; start < l.entries; start += page, calls++) {
			if ((st = get(ctx, id, l, start, page, &seen)) != 0)
				break;
		}
		double t = now_s() - t0;
		printf("  paged walk, %5d a page     %8.1f ms, %d calls (%.2f ms each), %d rows, "
		       "%.1f MiB of replies\n", page, t * 1000, calls, t * 1000 / calls, seen.rows,
		       seen.bytes / 1048576.0);
		ok = ok && st == 0 && seen.rows == l.entries;
	}
	printf("  daemon still running         %s\n", harness::daemon_running() ? "yes" : "NO");
	fflush(stdout);
	ok = ok && harness::daemon_running();
	ubus_free(ctx);
	harness::daemon_stop(60000);
	return ok;
}

/* into the sandbox with the programs given and the sandbox's own tools */
int enter_sandbox(int argc, char **argv)
{
	if (argc != 3) {
		fprintf(stderr, "usage: replies_bench UBUSD DOMAIN_FILTER\n");
		return 2;
	}
	char ubusd[PATH_MAX], daemon[PATH_MAX], self[PATH_MAX];
	if (!realpath(argv[1], ubusd) || !realpath(argv[2], daemon) ||
			!realpath("/proc/self/exe", self)) {
		fprintf(stderr, "replies_bench: %s\n", strerror(errno));
		return 2;
	}
	setenv("SANDBOX_UBUSD", ubusd, 1);
	setenv("SANDBOX_DAEMON", daemon, 1);
	setenv("SANDBOX_UBUS", REPLIES_BENCH_UBUS, 1);
	setenv("SANDBOX_NETMGR", REPLIES_BENCH_NETMGR, 1);
	setenv("SANDBOX_IPSET", REPLIES_BENCH_IPSET, 1);
	execlp("sh", "sh", REPLIES_BENCH_SANDBOX, "--", self, ubusd, daemon, (char *)nullptr);
	fprintf(stderr, "replies_bench: cannot run sh: %s\n", strerror(errno));
	return 2;
}

}

int main(int argc, char **argv)
{
	if (!harness::in_sandbox())
		return enter_sandbox(argc, argv);
	bool ok = true;
	for (const auto &l : lists)
		ok = run(l) && ok;
	return ok ? 0 : 1;
}
