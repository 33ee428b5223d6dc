/* The domain filter's resolver way at full size, measured in the test
 * sandbox with the real dnsmasq:
 *
 *   tests/sandbox/sandbox.sh -e build/sandbox.env build/bench/resolver_bench [LOOKUPS]
 *
 * For no listed names and for 65536 (the list's size on the firmware):
 * 1. the time to write the dnsmasq file (through the daemon's writer) and
 *    to restart dnsmasq until it answers again;
 * 2. dnsmasq's resident memory after the restart;
 * 3. the time a lookup takes from the LAN client through the router's
 *    dnsmasq to the upstream and back, for names that are not listed and
 *    for subdomains of listed names (whose addresses dnsmasq then adds to
 *    the sets), median and p99 over LOOKUPS lookups of each kind (default
 *    2000). Every name is new, so every lookup is forwarded: only
 *    forwarded answers are matched against the list. Then as many
 *    lookups of one name that dnsmasq answers from its cache. */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "harness.h"
#include "resolver.h"

namespace {

constexpr size_t NAMES = 65536;

std::string listed_name(size_t i)
{
	char text[96];
	snprintf(text, sizeof(text), "n%05zu-a-rather-long-label.region.example.com", i);
	return text;
}

double now_us()
{
	using namespace std::chrono;
	return (double)duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

/* A UDP socket in the client's namespace. */
int lan_udp_socket()
{
	int self = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
	int lan = open("/run/netns/lan", O_RDONLY | O_CLOEXEC);
	int s = -1;
	if (self >= 0 && lan >= 0 && setns(lan, CLONE_NEWNET) == 0) {
		s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
		if (setns(self, CLONE_NEWNET) != 0)
			abort();
	}
	if (self >= 0)
		close(self);
	if (lan >= 0)
		close(lan);
	return s;
}

/* One A lookup of `name` from the client to the router's dnsmasq: its
 * time in microseconds, or -1 without an answer within two seconds. */
double lookup_us(int s, const std::string &name, uint16_t id)
{
	unsigned char q[512] = { (unsigned char)(id >> 8), (unsigned char)id, 1, 0, 0, 1 };
	size_t len = 12;
	size_t start = 0;
	while (start <= name.size()) {
		size_t dot = name.find('.', start);
		if (dot == std::string::npos)
			dot = name.size();
		q[len++] = (unsigned char)(dot - start);
		memcpy(q + len, name.data() + start, dot - start);
		len += dot - start;
		start = dot + 1;
	}
	q[len++] = 0;
	q[len++] = 0, q[len++] = 1; /* A */
	q[len++] = 0, q[len++] = 1; /* IN */
	sockaddr_in to = {};
	to.sin_family = AF_INET;
	to.sin_port = htons(53);
	inet_pton(AF_INET, harness::lab_router4, &to.sin_addr);
	double t = now_us();
	if (sendto(s, q, len, 0, (sockaddr *)&to, sizeof(to)) != (ssize_t)len)
		return -1;
	for (;;) {
		pollfd p = { s, POLLIN, 0 };
		if (poll(&p, 1, 2000) != 1)
			return -1;
		unsigned char r[1500];
		ssize_t n = recv(s, r, sizeof(r), 0);
		if (n >= 12 && r[0] == q[0] && r[1] == q[1])
			return now_us() - t;
	}
}

struct figures {
	double median, p99;
};

figures percentiles(std::vector<double> v)
{
	std::sort(v.begin(), v.end());
	if (v.empty())
		return { -1, -1 };
	return { v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)] };
}

long rss_kib()
{
	std::string pid = harness::read_file(harness::run_dir() + "/dnsmasq.pid");
	std::string status = harness::read_file("/proc/" + std::to_string(atoi(pid.c_str())) + "/status");
	size_t at = status.find("VmRSS:");
	return at == std::string::npos ? -1 : atol(status.c_str() + at + 6);
}

/* Writes the file with `count` names, restarts dnsmasq and waits until it
 * answers; prints the times. */
bool write_and_restart(size_t count, int s, uint16_t &id)
{
	static dnsmasq_conf c;
	std::string path = std::string(harness::lab_dnsmasq_dir) + "/domain_filter.conf";
	double t0 = now_us();
	if (dnsmasq_conf_open(c, path.c_str()) != 0)
		return false;
	for (size_t i = 0; i < count; i++)
		dnsmasq_conf_add(c, listed_name(i));
	if (dnsmasq_conf_finish(c) < 0)
		return false;
	double t1 = now_us();
	if (harness::sh(harness::lab_restart_command).status != 0)
		return false;
	int tries = 0;
	while (lookup_us(s, "up" + std::to_string(id) + ".probe.example.com", id) < 0) {
		++id;
		if (++tries > 30)
			return false;
	}
	++id;
	double t2 = now_us();
	printf("%6zu names: file written in %.1f ms (%ld KiB), dnsmasq restarted and answering "
	       "after %.1f ms more; its resident memory %ld KiB\n",
	       count, (t1 - t0) / 1000, (long)(harness::read_file(path).size() / 1024),
	       (t2 - t1) / 1000, rss_kib());
	return true;
}

void lookups(size_t count, int s, uint16_t &id, int rounds)
{
	std::vector<double> unlisted, listed;
	for (int i = 0; i < rounds; i++) {
		double u = lookup_us(s, "q" + std::to_string(i) + "-" + std::to_string(count) +
			".unlisted.example.com", id++);
		/* spread over the whole list: a linear match meets every place */
		size_t k = count ? (size_t)i * 7919 % count : (size_t)i;
		double l = lookup_us(s, "q" + std::to_string(i) + "." + listed_name(k), id++);
		if (u >= 0)
			unlisted.push_back(u);
		if (l >= 0)
			listed.push_back(l);
	}
	/* one name again and again: dnsmasq has the answer in its cache */
	auto repeated = [&](const std::string &name) {
		std::vector<double> v;
		lookup_us(s, name, id++);
		for (int i = 0; i < rounds; i++) {
			double c = lookup_us(s, name, id++);
			if (c >= 0)
				v.push_back(c);
		}
		return percentiles(v);
	};
	figures fc = repeated("again.unlisted.example.com");
	figures fcl = repeated("again." + listed_name(count ? count - 1 : 0));
	figures fu = percentiles(unlisted), fl = percentiles(listed);
	printf("%6zu names: lookup of an unlisted name: median %.0f us, p99 %.0f us (%zu answered)\n",
	       count, fu.median, fu.p99, unlisted.size());
	printf("%6zu names: lookup under a listed name: median %.0f us, p99 %.0f us (%zu answered)\n",
	       count, fl.median, fl.p99, listed.size());
	printf("%6zu names: the same unlisted name again: median %.0f us, p99 %.0f us\n", count,
	       fc.median, fc.p99);
	printf("%6zu names: the same name under a listed one again: median %.0f us, p99 %.0f us\n",
	       count, fcl.median, fcl.p99);
	printf("%6zu names: addresses in the set: %zu\n", count,
	       harness::kernel_set_members(RESOLVER_SET4).size());
}

} // namespace

int main(int argc, char **argv)
{
	if (!harness::in_sandbox()) {
		fprintf(stderr, "usage: tests/sandbox/sandbox.sh -e BUILD/sandbox.env resolver_bench [LOOKUPS]\n");
		return 2;
	}
	int rounds = argc > 1 ? atoi(argv[1]) : 2000;
	setvbuf(stdout, nullptr, _IOLBF, 0);
	if (!harness::reset() ||
	    !harness::dns_lab_start({ { "example.com", "203.0.113.50", "2001:db8:3::50" } }))
		return 1;
	harness::sh("ipset create " RESOLVER_SET4 " hash:ip family inet timeout 86400 && "
		    "ipset create " RESOLVER_SET6 " hash:ip family inet6 timeout 86400");
	int s = lan_udp_socket();
	uint16_t id = 1;
	int status = 0;
	for (size_t count : { (size_t)0, NAMES }) {
		if (!write_and_restart(count, s, id)) {
			fprintf(stderr, "resolver_bench: dnsmasq did not come back with %zu names\n", count);
			status = 1;
			break;
		}
		harness::sh("ipset flush " RESOLVER_SET4 " && ipset flush " RESOLVER_SET6);
		lookups(count, s, id, rounds);
	}
	auto log = harness::split_lines(harness::read_file(harness::lab_dnsmasq_log));
	std::string last = "again." + listed_name(NAMES - 1);
	printf("%6zu names: the same name under a listed one again: forwarded %d times, answered "
	       "%d times from the cache\n", NAMES, harness::count_containing(log, "forwarded " + last),
	       harness::count_containing(log, "cached " + last));
	/* the restart alone, with the big file in place */
	double t = now_us();
	harness::sh(harness::lab_restart_command);
	for (int tries = 0; lookup_us(s, "again" + std::to_string(id) + ".example.com", id) < 0 &&
			tries < 30; tries++)
		id++;
	printf("%6zu names: restart alone, until answering: %.1f ms\n", NAMES, (now_us() - t) / 1000);
	close(s);
	harness::dns_lab_stop();
	return status;
}
