/* The domain and MAC lists at the sets' full size, through the bus:
 *
 *   lists_bench UBUSD DOMAIN_FILTER
 *
 * runs itself inside the test sandbox (tests/sandbox/sandbox.sh: private
 * namespaces, /tmp, /run and /etc/config) with that bus daemon and that
 * daemon, then for each list: restores 65536 distinct entries with
 * "recover" in calls of 8192, lists them back with paging, waits for the
 * save, restarts the daemon on the saved package, and prints the figures.
 * The save and the start-up load are also timed in this process, on the
 * same package, with the same code and support library as the daemon.
 * Then the daemon's resident memory with full lists and after cleans, in
 * both ways of matching names; with a last argument "memory", only that. */
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "domain.h"
#include "harness.h"
#include "mac.h"
#include "save_retry.h"

namespace {

constexpr int ENTRIES = 65536;
constexpr int BATCH = 8192;

double now_s()
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec + ts.tv_nsec / 1e9;
}

/* user + system seconds of a process */
double cpu_s(pid_t pid)
{
	std::string stat = harness::read_file("/proc/" + std::to_string(pid) + "/stat");
	size_t p = stat.rfind(')');
	if (p == std::string::npos)
		return -1;
	unsigned long utime = 0, stime = 0;
	/* fields after the name: state ppid pgrp session tty tpgid flags
	 * minflt cminflt majflt cmajflt utime stime */
	if (sscanf(stat.c_str() + p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu",
			&utime, &stime) != 2)
		return -1;
	return (double)(utime + stime) / sysconf(_SC_CLK_TCK);
}

/* resident memory in MiB */
double rss_mib(pid_t pid)
{
	std::string status = harness::read_file("/proc/" + std::to_string(pid) + "/status");
	size_t p = status.find("VmRSS:");
	return p == std::string::npos ? -1 : atol(status.c_str() + p + 6) / 1024.0;
}

struct ubus_conn {
	struct ubus_context *ctx = nullptr;
	uint32_t id = 0;
};

bool connect_filter(ubus_conn &c)
{
	c.ctx = ubus_connect(nullptr);
	if (!c.ctx || ubus_lookup_id(c.ctx, "domain_filter", &c.id) != 0) {
		fprintf(stderr, "lists_bench: no domain_filter on the bus\n");
		return false;
	}
	return true;
}

struct page_state {
	int rows;
	std::string first, last;
	const char *array, *key;
};

void page_cb(struct ubus_request *req, int type, struct blob_attr *msg)
{
	auto *st = (page_state *)req->priv;
	struct blob_attr *cur;
	size_t rem;
	blobmsg_for_each_attr(cur, msg, rem) {
		if (strcmp(blobmsg_name(cur), st->array) != 0)
			continue;
		struct blob_attr *row;
		size_t rrem;
		blobmsg_for_each_attr(row, cur, rrem) {
			struct blob_attr *f;
			size_t frem;
			blobmsg_for_each_attr(f, row, frem) {
				if (strcmp(blobmsg_name(f), st->key) != 0)
					continue;
				if (!st->rows++)
					st->first = blobmsg_get_string(f);
				st->last = blobmsg_get_string(f);
			}
		}
	}
}

struct list_kind {
	const char *title, *method, *package, *array, *key;
	/* entry i: adds its fields to an open table */
	void (*entry)(struct blob_buf *b, int i);
	void (*load)(void);
	void (*save)(void);
	void (*free_all)(void);
};

std::string dns_name(int i)
{
	return "host" + std::to_string(i) + ".example.com";
}

std::string mac_name(int i)
{
	char text[18];
	snprintf(text, sizeof(text), "02:00:00:%02X:%02X:%02X", (i >> 16) & 0xff, (i >> 8) & 0xff,
		i & 0xff);
	return text;
}

void dns_entry(struct blob_buf *b, int i)
{
	blobmsg_add_string(b, "dns", dns_name(i).c_str());
}

void mac_entry(struct blob_buf *b, int i)
{
	blobmsg_add_string(b, "mac", mac_name(i).c_str());
	blobmsg_add_string(b, "name", ("pc" + std::to_string(i)).c_str());
}

/* CPU seconds of this process */
double own_cpu_s()
{
	struct timespec ts;
	clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
	return ts.tv_sec + ts.tv_nsec / 1e9;
}

/* runs f with standard output thrown away (the loaders trace each entry);
 * wall seconds, and the CPU seconds it took in *cpu */
template <class F>
double timed_quiet(F f, double *cpu = nullptr)
{
	fflush(stdout);
	int saved = dup(1), null = open("/dev/null", O_WRONLY | O_CLOEXEC);
	dup2(null, 1);
	double t0 = now_s(), c0 = own_cpu_s();
	f();
	fflush(stdout);
	double t = now_s() - t0;
	if (cpu)
		*cpu = own_cpu_s() - c0;
	dup2(saved, 1);
	close(saved);
	close(null);
	return t;
}

bool run(const list_kind &k)
{
	if (!harness::reset() || !harness::daemon_start() || !harness::wait_for_object()) {
		fprintf(stderr, "lists_bench: the daemon did not come up\n");
		return false;
	}
	pid_t pid = harness::daemon_pid();
	harness::sleep_ms(1200); /* the start-up rebuilds are done */
	double rss0 = rss_mib(pid), cpu0 = cpu_s(pid);

	ubus_conn c;
	if (!connect_filter(c))
		return false;
	struct blob_buf b = {};
	double restore = 0;
	for (int first = 0; first < ENTRIES; first += BATCH) {
		blob_buf_init(&b, 0);
		blobmsg_add_string(&b, "action", "recover");
		void *arr = blobmsg_open_array(&b, "recover_array");
		for (int i = first; i < first + BATCH; i++) {
			void *t = blobmsg_open_table(&b, nullptr);
			k.entry(&b, i);
			blobmsg_close_table(&b, t);
		}
		blobmsg_close_array(&b, arr);
		double t0 = now_s();
		int st = ubus_invoke(c.ctx, c.id, k.method, b.head, nullptr, nullptr, 30000);
		restore += now_s() - t0;
		if (st != 0) {
			fprintf(stderr, "lists_bench: recover answered %d\n", st);
			return false;
		}
	}
	double last_change = now_s();
	double cpu1 = cpu_s(pid), rss1 = rss_mib(pid);

	/* the save: the package appears one debounce after the last change */
	std::string pkg = std::string(harness::config_dir) + "/" + k.package;
	struct stat st;
	bool saved = harness::wait_until([&] { return stat(pkg.c_str(), &st) == 0; }, 10000, 2);
	double save_seen = now_s() - last_change - FILTER_DEBOUNCE_MS / 1000.0;

	/* list back, 8192 a page */
	page_state pages = { 0, "", "", k.array, k.key };
	double t0 = now_s();
	for (int start = 0; start < ENTRIES; start += BATCH) {
		blob_buf_init(&b, 0);
		blobmsg_add_string(&b, "action", "get");
		blobmsg_add_u32(&b, "start", start);
		blobmsg_add_u32(&b, "count", BATCH);
		ubus_invoke(c.ctx, c.id, k.method, b.head, page_cb, &pages, 30000);
	}
	double listing = now_s() - t0;
	blob_buf_free(&b);
	ubus_free(c.ctx);

	/* restart on the saved package */
	/* the stop waits for a set load that is still running */
	double t_stop = now_s();
	harness::daemon_stop(60000);
	double stop = now_s() - t_stop;
	/* from the exec to the object on the bus (looked up every ms on one
	 * connection), then to the start-up loads settled */
	struct ubus_context *look = ubus_connect(nullptr);
	uint32_t look_id = 0;
	t0 = now_s();
	bool started = harness::daemon_start();
	while (started && look && ubus_lookup_id(look, "domain_filter", &look_id) != 0 &&
			now_s() - t0 < 20)
		usleep(1000);
	double to_object = now_s() - t0;
	if (look)
		ubus_free(look);
	if (!started || !harness::wait_for_object("domain_filter", 20000)) {
		fprintf(stderr, "lists_bench: the daemon did not come back\n");
		return false;
	}
	double restart = now_s() - t0;
	pid_t pid2 = harness::daemon_pid();
	double restart_cpu = cpu_s(pid2);
	int traces = 0;
	harness::wait_until([&] {
		std::string out = harness::daemon_stdout();
		traces = 0;
		for (size_t p = 0; (p = out.find("_param_load ", p)) != std::string::npos; p++)
			traces++;
		return traces >= ENTRIES;
	}, 5000);
	/* (a daemon that misses this SIGTERM is killed after 10 s) */
	harness::daemon_stop(10000);

	/* the same save and load in this process, on the daemon's package */
	k.free_all();
	/* the load first: like the daemon's, it runs on memory not touched yet */
	double load_cpu, parse_cpu;
	double load_ms = timed_quiet(k.load, &load_cpu) * 1000;
	double parse_ms = timed_quiet([&] { easy_uci_unload(easy_uci_load(k.package), 0); },
		&parse_cpu) * 1000;
	double save_ms = timed_quiet(k.save) * 1000;
	k.free_all();

	printf("%s: %d entries in %d calls of %d\n", k.title, ENTRIES, ENTRIES / BATCH, BATCH);
	printf("  restore through the bus      %8.3f s (%.2f us per added name)\n", restore,
		restore / ENTRIES * 1e6);
	printf("  daemon CPU for the restore   %8.3f s (%.2f us per added name)\n", cpu1 - cpu0,
		(cpu1 - cpu0) / ENTRIES * 1e6);
	printf("  daemon resident memory       %8.1f MiB before, %.1f MiB after (+%.1f MiB)\n",
		rss0, rss1, rss1 - rss0);
	printf("  listed back with paging      %8.1f ms, %d rows, first %s, last %s\n",
		listing * 1000, pages.rows, pages.first.c_str(), pages.last.c_str());
	printf("  package written              %8.1f ms after the debounce%s\n", save_seen * 1000,
		saved ? "" : " (never saved)");
	printf("  save in process              %8.1f ms\n", save_ms);
	printf("  restart: exec to the object  %8.1f ms\n", to_object * 1000);
	printf("  restart to the loads settled %8.1f ms (daemon CPU %.0f ms), %d trace lines\n",
		restart * 1000, restart_cpu * 1000, traces);
	printf("  start-up load in process     %8.1f ms, CPU %.1f ms (reading the package again: %.1f ms, CPU %.1f ms)\n",
		load_ms, load_cpu * 1000, parse_ms, parse_cpu * 1000);
	printf("  stop, waiting for the set load %6.1f ms\n", stop * 1000);
	fflush(stdout);
	return pages.rows == ENTRIES && saved;
}

const list_kind kinds[] = {
	{ "domain", "domain_filter_deal", "domain_filter", "dns_list", "dns", dns_entry,
	  domain_filter_param_load, [] { domain_save_state.write(); },
	  domain_cfg_free_all },
	{ "mac", "mac_filter_deal", "mac_filter", "mac_list", "mac", mac_entry, mac_filter_param_load,
	  [] { mac_save_state.write(); }, mac_cfg_free_all },
};

/* The daemon's resident memory (VmRSS) with the lists full, as packages
 * it starts on, and after "clean": once the start-up loads and the save
 * after a clean are done. */
double settled_rss()
{
	harness::loads_settled(30000);
	harness::sleep_ms(FILTER_DEBOUNCE_MS + 500); /* the save after a change */
	harness::loads_settled(30000);
	return rss_mib(harness::daemon_pid());
}

std::string dns_package(const char *match)
{
	std::string pkg = std::string("config save 'param'\n\toption mode '0'\n") +
		(match ? std::string("\toption match '") + match + "'\n" : "");
	for (int i = 0; i < ENTRIES; i++)
		pkg += "config dns_zone\n\toption dns '" + dns_name(i) + "'\n";
	return pkg;
}

std::string mac_package()
{
	std::string pkg = "config save 'param'\n\toption mode '0'\n";
	for (int i = 0; i < ENTRIES; i++)
		pkg += "config mac_zone\n\toption mac '" + mac_name(i) + "'\n\toption name 'host" +
			std::to_string(i) + "'\n";
	return pkg;
}

bool start_settled(void)
{
	return harness::daemon_start() && harness::wait_for_object("domain_filter", 30000);
}

bool memory(void)
{
	struct figure {
		std::string what;
		double mib;
	};
	std::vector<figure> figs;
	auto clean = [](const char *method) {
		return harness::call(
			"domain_filter", method, R"({"action":"clean"})", 30000).status == 0;
	};
	/* the kernel way (hash:dns known), then the resolver way */
	for (const char *match : { "kernel", "resolver" }) {
		std::string way = std::string(" (") + match + " way)";
		if (!harness::reset() || !harness::uci_write("domain_filter", dns_package(match)) ||
				!start_settled())
			return false;
		figs.push_back({ "empty MAC list, full domain list" + way, settled_rss() });
		harness::daemon_stop(20000);
		if (!harness::uci_write("mac_filter", mac_package()) || !start_settled())
			return false;
		figs.push_back({ "both lists full" + way, settled_rss() });
		if (!clean("domain_filter_deal"))
			return false;
		figs.push_back({ "after a clean of the domain list" + way, settled_rss() });
		if (!clean("mac_filter_deal"))
			return false;
		figs.push_back({ "after a clean of both lists" + way, settled_rss() });
		harness::daemon_stop(20000);
	}
	if (!harness::reset() || !start_settled())
		return false;
	figs.push_back({ "empty lists", settled_rss() });
	harness::daemon_stop(20000);
	printf("daemon resident memory (VmRSS), %d entries a list\n", ENTRIES);
	for (const auto &f : figs)
		printf("  %-52s %6.1f MiB\n", f.what.c_str(), f.mib);
	fflush(stdout);
	return true;
}

/* into the sandbox with the programs given and the sandbox's own tools */
int enter_sandbox(int argc, char **argv)
{
	if (argc != 3 && (argc != 4 || strcmp(argv[3], "memory"))) {
		fprintf(stderr, "usage: lists_bench UBUSD DOMAIN_FILTER [memory]\n");
		return 2;
	}
	char ubusd[PATH_MAX], daemon[PATH_MAX], self[PATH_MAX];
	if (!realpath(argv[1], ubusd) || !realpath(argv[2], daemon) ||
			!realpath("/proc/self/exe", self)) {
		fprintf(stderr, "lists_bench: %s\n", strerror(errno));
		return 2;
	}
	setenv("SANDBOX_UBUSD", ubusd, 1);
	setenv("SANDBOX_DAEMON", daemon, 1);
	setenv("SANDBOX_UBUS", LISTS_BENCH_UBUS, 1);
	setenv("SANDBOX_NETMGR", LISTS_BENCH_NETMGR, 1);
	setenv("SANDBOX_IPSET", LISTS_BENCH_IPSET, 1);
	execlp("sh", "sh", LISTS_BENCH_SANDBOX, "--", self, ubusd, daemon,
		argc == 4 ? argv[3] : (char *)nullptr, (char *)nullptr);
	fprintf(stderr, "lists_bench: cannot run sh: %s\n", strerror(errno));
	return 2;
}

}

int main(int argc, char **argv)
{
	if (!harness::in_sandbox())
		return enter_sandbox(argc, argv);
	bool ok = true;
	/* lists_bench ... memory: the memory figures only */
	if (argc > 1 && !strcmp(argv[argc - 1], "memory"))
		return memory() ? 0 : 1;
	for (const auto &k : kinds)
		ok = run(k) && ok;
	ok = memory() && ok;
	return ok ? 0 : 1;
}
