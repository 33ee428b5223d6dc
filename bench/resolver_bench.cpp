/* The resolver way's reader of DNS answers, measured in the test sandbox
 * with the real dnsmasq on both sides of the router (harness.h, "the DNS
 * lab"):
 *
 *   tests/sandbox/sandbox.sh -e BUILD/sandbox.env BUILD/bench/resolver_bench [LOOKUPS [ROUNDS]]
 *
 * 1. The time of a forwarded lookup: the client asks the router's dnsmasq
 *    for a new name each time, so that it forwards to the upstream, whose
 *    answer then passes the queue. Timed from the client's namespace on a
 *    socket of our own, ROUNDS rounds of LOOKUPS lookups (default 3 x 2000)
 *    of each kind, interleaved: names under miss.example (never listed)
 *    and under hit.example (listed with the daemon, so every answer puts
 *    its address into the set). Without the queue (no daemon, empty queue
 *    chains: before the daemon starts and after it stopped), then with the
 *    daemon and 0, 1024, 65536 other names listed; at 65536 also in turns
 *    with the daemon's queue rules taken out, so that both sides meet the
 *    same load of the machine.
 * 2. The answers one core reads: the daemon pinned to one CPU, synthetic
 *    answers sent from port 53 of a wan address to the client (half for
 *    names under listed ones, with 10000 distinct addresses among them,
 *    half for unlisted names) at a fixed rate and as a flood, the daemon at
 *    its own priority and ahead of the machine's other programs (nice
 *    -10); the rate comes from the daemon's own count of answers read
 *    (get_match) in the middle of the sending. Answers the reader cannot
 *    take pass unread (fail-open), so the client gets them all either way.
 * 3. That answers never wait on the event loop: the lookup time while a
 *    second bus client adds and deletes 2000 names per call without pause
 *    (each change rebuilds the table of names and hands it over; listing
 *    2000 names per call, which hands nothing over, for comparison), and
 *    around the save of the 65536-name package, next to the idle figure;
 *    with one address learned and with 10000.
 * 4. The daemon's memory (VmRSS, VmHWM) at 65536 names, idle, after part
 *    3, after it learned the 10000 addresses of part 2, and after more
 *    changes of the list.
 * Where rounds repeat, a figure is the one of all rounds together, with
 * the range of the rounds' own figures in brackets. */
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "dns_learn.h"
#include "filter.h"
#include "harness.h"
#include "resolver.h"
#include "ubox.h"

namespace {

constexpr size_t NAMES = 65536;
constexpr size_t CHUNK = 2000;
constexpr size_t LEARNED = 10000;
constexpr int FLOOD_PORT = 33333;
constexpr double SEND_SECONDS = 3;

const harness::lab_name hit = { "hit.example", "203.0.113.50", "2001:db8:3::50" };
const harness::lab_name miss = { "miss.example", "203.0.113.51", "2001:db8:3::51" };

int64_t now_ns()
{
	timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

/* the list's names: of a length met in real lists */
std::string bulk_name(size_t i)
{
	char text[96];
	snprintf(text, sizeof(text), "n%05zu-a-rather-long-label.region.example.com", i);
	return text;
}

std::string churn_name(size_t i)
{
	return "churn" + std::to_string(i) + ".example.net";
}

std::string save_name(size_t i)
{
	return "save" + std::to_string(i) + ".example.org";
}

/* ---- DNS messages ------------------------------------------------------ */

void put_name(std::string &m, std::string_view name)
{
	while (!name.empty()) {
		size_t dot = name.find('.');
		std::string_view label = name.substr(0, dot);
		m += (char)label.size();
		m += label;
		name = dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
	}
	m += '\0';
}

void put16(std::string &m, unsigned v)
{
	m += (char)(v >> 8);
	m += (char)v;
}

/* a query (flags 0x0100) or an answer with one A record (0x8180) */
std::string dns_message(uint16_t id, std::string_view name, const uint32_t *addr)
{
	std::string m;
	put16(m, id);
	put16(m, addr ? 0x8180 : 0x0100);
	put16(m, 1);
	put16(m, addr ? 1 : 0);
	put16(m, 0);
	put16(m, 0);
	put_name(m, name);
	put16(m, 1); /* A */
	put16(m, 1); /* IN */
	if (addr) {
		put16(m, 0xc00c);
		put16(m, 1);
		put16(m, 1);
		put16(m, 0);
		put16(m, 300);
		put16(m, 4);
		m.append((const char *)addr, 4);
	}
	return m;
}

/* ---- lookups ------------------------------------------------------------ */

struct client {
	int fd = -1;
	uint64_t seq = 0;
};

bool client_open(client &c)
{
	c.fd = harness::lab_socket("lan", AF_INET, SOCK_DGRAM);
	sockaddr_in to = {};
	to.sin_family = AF_INET;
	to.sin_port = htons(53);
	inet_pton(AF_INET, harness::lab_router4, &to.sin_addr);
	return c.fd >= 0 && connect(c.fd, (sockaddr *)&to, sizeof(to)) == 0;
}

/* One A lookup of a new name under `domain`: microseconds until an answer
 * with an address, -1 without one within a second. `start` gets the time
 * it was sent. */
double lookup_us(client &c, const std::string &domain, int64_t *start = nullptr)
{
	uint16_t id = (uint16_t)++c.seq;
	std::string q = dns_message(id, "q" + std::to_string(c.seq) + "." + domain, nullptr);
	int64_t t0 = now_ns();
	if (start)
		*start = t0;
	if (send(c.fd, q.data(), q.size(), 0) != (ssize_t)q.size())
		return -1;
	for (;;) {
		int left = (int)(1000 - (now_ns() - t0) / 1000000);
		pollfd p = { c.fd, POLLIN, 0 };
		if (left <= 0 || poll(&p, 1, left) != 1)
			return -1;
		uint8_t r[512];
		ssize_t n = recv(c.fd, r, sizeof(r), 0);
		if (n >= 12 && r[0] == (id >> 8) && r[1] == (id & 0xff)) {
			double us = (double)(now_ns() - t0) / 1000;
			bool answered = (r[3] & 0x0f) == 0 && (r[6] || r[7]);
			return answered ? us : -1;
		}
	}
}

struct figures {
	double median = -1, p99 = -1, max = -1;
	size_t n = 0, over_ms = 0; /* lookups, those over a millisecond */
};

figures figures_of(std::vector<double> v)
{
	figures f;
	if (v.empty())
		return f;
	std::sort(v.begin(), v.end());
	f.median = v[v.size() / 2];
	f.p99 = v[std::min(v.size() - 1, v.size() * 99 / 100)];
	f.max = v.back();
	f.n = v.size();
	f.over_ms = (size_t)(v.end() - std::upper_bound(v.begin(), v.end(), 1000.0));
	return f;
}

/* lookups of one kind over rounds */
struct series {
	std::vector<double> all;
	std::vector<figures> rounds;
	size_t lost = 0;

	void add_round(const std::vector<double> &v)
	{
		all.insert(all.end(), v.begin(), v.end());
		rounds.push_back(figures_of(v));
	}
	void merge(const series &o)
	{
		all.insert(all.end(), o.all.begin(), o.all.end());
		rounds.insert(rounds.end(), o.rounds.begin(), o.rounds.end());
		lost += o.lost;
	}
	figures total() const { return figures_of(all); }
};

/* "412 [405-420]": the figure of all rounds, the range of the rounds' */
std::string cell(const series &s, double figures::*which)
{
	char text[64];
	double lo = 1e18, hi = -1;
	for (const figures &f : s.rounds) {
		if (!f.n)
			continue;
		lo = std::min(lo, f.*which);
		hi = std::max(hi, f.*which);
	}
	figures t = s.total();
	if (s.rounds.size() > 1 && hi >= 0)
		snprintf(text, sizeof(text), "%6.0f [%.0f-%.0f]", t.*which, lo, hi);
	else
		snprintf(text, sizeof(text), "%6.0f", t.*which);
	return text;
}

/* ROUNDS rounds of LOOKUPS lookups of each kind, interleaved, after a
 * few that are not counted */
void measure(client &c, int rounds, int lookups, series &unlisted, series &listed)
{
	for (int i = 0; i < 50; i++) {
		lookup_us(c, miss.name);
		lookup_us(c, hit.name);
	}
	for (int r = 0; r < rounds; r++) {
		std::vector<double> u, l;
		for (int i = 0; i < lookups; i++) {
			double a = lookup_us(c, miss.name), b = lookup_us(c, hit.name);
			if (a >= 0)
				u.push_back(a);
			else
				unlisted.lost++;
			if (b >= 0)
				l.push_back(b);
			else
				listed.lost++;
		}
		unlisted.add_round(u);
		listed.add_round(l);
	}
}

/* ---- the bus -------------------------------------------------------------- */

struct bus {
	ubus_context *ctx = nullptr;
	uint32_t id = 0;
	blob_buf b = {};
};

bool bus_open(bus &b)
{
	b.ctx = ubus_connect(nullptr);
	return b.ctx && ubus_lookup_id(b.ctx, "domain_filter", &b.id) == 0;
}

void bus_close(bus &b)
{
	blob_buf_free(&b.b);
	if (b.ctx)
		ubus_free(b.ctx);
	b.ctx = nullptr;
}

/* "add" or "del" of the names [first, first + n) in one call: its status */
int names_call(bus &b, const char *action, size_t first, size_t n, std::string (*name_of)(size_t))
{
	blob_buf_init(&b.b, 0);
	blobmsg_add_string(&b.b, "action", action);
	void *arr = blobmsg_open_array(&b.b, strcmp(action, "add") ? "del_array" : "dns_array");
	for (size_t i = first; i < first + n; i++) {
		void *t = blobmsg_open_table(&b.b, nullptr);
		blobmsg_add_string(&b.b, "dns", name_of(i).c_str());
		blobmsg_close_table(&b.b, t);
	}
	blobmsg_close_array(&b.b, arr);
	return ubus_invoke(b.ctx, b.id, "domain_filter_deal", b.b.head, nullptr, nullptr, 30000);
}

std::string hit_name(size_t)
{
	return hit.name;
}

std::string match_reply()
{
	return harness::call("domain_filter", "domain_filter_deal", R"({"action":"get_match"})").reply;
}

/* the reader's count of answers read; -1 when the daemon does not answer */
long long answers_read()
{
	std::string r = match_reply();
	size_t at = r.find("\"answers\":");
	return at == std::string::npos ? -1 : atoll(r.c_str() + at + 10);
}

/* The IPv4 rules of DNS_QUEUE_CHAIN ("-A ..." lines), the daemon's. */
std::vector<std::string> queue_rules4()
{
	std::vector<std::string> rules;
	for (auto &l : harness::split_lines(
		     harness::sh("iptables -w -t mangle -S " DNS_QUEUE_CHAIN).out))
		if (l.rfind("-A ", 0) == 0)
			rules.push_back(l);
	return rules;
}

bool queue_rules4_set(const std::vector<std::string> &rules)
{
	std::string cmds = "iptables -w -t mangle -F " DNS_QUEUE_CHAIN;
	for (const auto &r : rules)
		cmds += " && iptables -w -t mangle " + r;
	return harness::sh(cmds).status == 0 && queue_rules4() == rules;
}

/* Rounds that take turns: with the queue, then with the daemon's queue
 * rules taken out (it runs on), so that both meet the same load of the
 * machine. */
bool measure_paired(client &c, int rounds, int lookups, series *on, series *off)
{
	std::vector<std::string> rules = queue_rules4();
	if (rules.empty())
		return false;
	for (int r = 0; r < rounds; r++) {
		measure(c, 1, lookups, on[0], on[1]);
		if (!queue_rules4_set({}))
			return false;
		measure(c, 1, lookups, off[0], off[1]);
		if (!queue_rules4_set(rules))
			return false;
	}
	return true;
}

/* ---- the daemon as a process ---------------------------------------------- */

struct memory {
	long rss = -1, hwm = -1; /* KiB */
};

memory memory_of(pid_t pid)
{
	std::string s = harness::read_file("/proc/" + std::to_string(pid) + "/status");
	memory m;
	if (size_t at = s.find("VmRSS:"); at != std::string::npos)
		m.rss = atol(s.c_str() + at + 6);
	if (size_t at = s.find("VmHWM:"); at != std::string::npos)
		m.hwm = atol(s.c_str() + at + 6);
	return m;
}

/* user + system seconds of the whole process, all threads */
double cpu_s(pid_t pid)
{
	std::string stat = harness::read_file("/proc/" + std::to_string(pid) + "/stat");
	size_t p = stat.rfind(')');
	unsigned long utime = 0, stime = 0;
	if (p == std::string::npos ||
	    sscanf(stat.c_str() + p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu",
		   &utime, &stime) != 2)
		return -1;
	return (double)(utime + stime) / (double)sysconf(_SC_CLK_TCK);
}

/* busy and total jiffies of one CPU (softirq work included) */
struct cpu_time {
	unsigned long long busy = 0, total = 0;
};

cpu_time cpu_time_of(int cpu)
{
	std::string head = "cpu" + std::to_string(cpu) + " ";
	cpu_time t;
	for (const auto &l : harness::split_lines(harness::read_file("/proc/stat"))) {
		if (l.rfind(head, 0) != 0)
			continue;
		unsigned long long v[8] = {};
		sscanf(l.c_str() + head.size(), "%llu %llu %llu %llu %llu %llu %llu %llu", &v[0], &v[1],
		       &v[2], &v[3], &v[4], &v[5], &v[6], &v[7]);
		for (unsigned long long x : v)
			t.total += x;
		t.busy = t.total - v[3] - v[4]; /* less idle and iowait */
	}
	return t;
}

std::vector<int> allowed_cpus()
{
	cpu_set_t set;
	std::vector<int> cpus;
	if (sched_getaffinity(0, sizeof(set), &set) == 0)
		for (int i = 0; i < CPU_SETSIZE; i++)
			if (CPU_ISSET(i, &set))
				cpus.push_back(i);
	return cpus;
}

/* every thread of `pid` onto `cpus` (the threads it starts later follow
 * the thread that starts them) */
bool pin_process(pid_t pid, const std::vector<int> &cpus)
{
	cpu_set_t set;
	CPU_ZERO(&set);
	for (int c : cpus)
		CPU_SET(c, &set);
	DIR *d = opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
	if (!d)
		return false;
	bool ok = true;
	while (dirent *e = readdir(d))
		if (e->d_name[0] != '.')
			ok = sched_setaffinity(atoi(e->d_name), sizeof(set), &set) == 0 && ok;
	closedir(d);
	return ok;
}

/* Per thread of `pid`: nanoseconds on a CPU and waiting for one (runnable
 * but not running), from schedstat. */
struct thread_time {
	int tid;
	unsigned long long run, wait;
};

std::vector<thread_time> thread_times(pid_t pid)
{
	std::vector<thread_time> v;
	std::string dir = "/proc/" + std::to_string(pid) + "/task";
	DIR *d = opendir(dir.c_str());
	while (dirent *e = d ? readdir(d) : nullptr) {
		thread_time t = { atoi(e->d_name), 0, 0 };
		if (e->d_name[0] != '.' &&
		    sscanf(harness::read_file(dir + "/" + e->d_name + "/schedstat").c_str(), "%llu %llu",
			   &t.run, &t.wait) == 2)
			v.push_back(t);
	}
	if (d)
		closedir(d);
	return v;
}

/* The thread that ran most between the two samples (the reader, under a
 * flood): its share of the time on a CPU and waiting for one. */
void busiest_thread(const std::vector<thread_time> &a, const std::vector<thread_time> &b, double dt,
		    double *run, double *wait)
{
	*run = *wait = 0;
	for (const thread_time &y : b)
		for (const thread_time &x : a)
			if (x.tid == y.tid && (double)(y.run - x.run) / 1e9 / dt > *run) {
				*run = (double)(y.run - x.run) / 1e9 / dt;
				*wait = (double)(y.wait - x.wait) / 1e9 / dt;
			}
}

/* every thread of `pid` at that nice value */
bool renice_process(pid_t pid, int nice)
{
	DIR *d = opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
	if (!d)
		return false;
	bool ok = true;
	while (dirent *e = readdir(d))
		if (e->d_name[0] != '.')
			ok = setpriority(PRIO_PROCESS, (id_t)atoi(e->d_name), nice) == 0 && ok;
	closedir(d);
	return ok;
}

/* Datagrams that reached the client's UDP, read or dropped by a full
 * socket buffer: the kernel counts a datagram in InDatagrams only once it
 * is read (sink_drain()). */
long long client_datagrams()
{
	auto lines = harness::split_lines(harness::sh("ip netns exec lan cat /proc/net/snmp").out);
	for (size_t i = 0; i + 1 < lines.size(); i++) {
		if (lines[i].rfind("Udp: ", 0) != 0 || lines[i + 1].rfind("Udp: ", 0) != 0)
			continue;
		/* InDatagrams NoPorts InErrors (which hold the buffer's drops) */
		long long in = 0, noport = 0, err = 0;
		sscanf(lines[i + 1].c_str(), "Udp: %lld %lld %lld", &in, &noport, &err);
		return in + noport + err;
	}
	return -1;
}

/* The queue as the kernel tells it: packets it holds now, waiting for a
 * verdict, and the id of the last one it queued. */
struct queue_state {
	long long held = -1, id_sequence = -1;
};

queue_state queue_now()
{
	queue_state q;
	for (const auto &l : harness::split_lines(
		     harness::read_file("/proc/net/netfilter/nfnetlink_queue"))) {
		unsigned num = 0, portid = 0, mode = 0, range = 0, dropped = 0, user_dropped = 0;
		unsigned total = 0, seq = 0;
		if (sscanf(l.c_str(), "%u %u %u %u %u %u %u %u", &num, &portid, &total, &mode, &range,
			   &dropped, &user_dropped, &seq) == 8 && num == DNS_QUEUE_NUM) {
			q.held = total;
			q.id_sequence = seq;
		}
	}
	return q;
}

long long set_entries(const char *set)
{
	std::string out = harness::sh(std::string("/usr/sbin/ipset list -t ") + set).out;
	size_t at = out.find("Number of entries:");
	return at == std::string::npos ? -1 : atoll(out.c_str() + at + 18);
}

/* ---- answers sent from the wan ------------------------------------------- */

struct sender {
	int fd;
	const std::vector<std::string> *answers;
	double rate; /* per second; 0: as fast as it goes */
	int64_t until;
	int cpu;
	std::atomic<uint64_t> sent{ 0 };
};

void send_run(sender *s)
{
	cpu_set_t set;
	CPU_ZERO(&set);
	CPU_SET(s->cpu, &set);
	pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
	constexpr size_t BATCH = 64;
	mmsghdr msgs[BATCH];
	iovec iov[BATCH];
	size_t at = 0, total = s->answers->size();
	uint64_t sent = 0;
	int64_t t0 = now_ns();
	for (int64_t now = t0; now < s->until; now = now_ns()) {
		size_t want = BATCH;
		if (s->rate > 0) {
			double owed = (double)(now - t0) * s->rate / 1e9 - (double)sent;
			if (owed < 1) {
				timespec pause = { 0, 100000 };
				nanosleep(&pause, nullptr);
				continue;
			}
			want = std::min(BATCH, (size_t)owed);
		}
		for (size_t i = 0; i < want; i++) {
			const std::string &a = (*s->answers)[(at + i) % total];
			iov[i] = { (void *)a.data(), a.size() };
			msgs[i] = {};
			msgs[i].msg_hdr.msg_iov = &iov[i];
			msgs[i].msg_hdr.msg_iovlen = 1;
		}
		int n = sendmmsg(s->fd, msgs, (unsigned)want, 0);
		if (n > 0) {
			sent += (uint64_t)n;
			at = (at + (size_t)n) % total;
			s->sent = sent;
		}
	}
}

/* Half of them for names under listed ones, with LEARNED distinct
 * addresses of 198.18.0.0/15 (never a destination here), half for
 * unlisted names. */
std::vector<std::string> flood_answers()
{
	std::vector<std::string> a;
	for (size_t i = 0; i < LEARNED; i++) {
		uint32_t addr = htonl(0xc6120000u + (uint32_t)i);
		a.push_back(dns_message((uint16_t)i, "w" + std::to_string(i) + "." +
					bulk_name(i * 6151 % NAMES), &addr));
		uint32_t other = htonl(0xc6130000u + (uint32_t)i);
		a.push_back(dns_message((uint16_t)i, "w" + std::to_string(i) + "." + miss.name, &other));
	}
	return a;
}

/* a socket of the wan sending from port 53 of the hit address */
int wan_socket()
{
	int s = harness::lab_socket("wan", AF_INET, SOCK_DGRAM);
	int one = 1;
	sockaddr_in from = {}, to = {};
	from.sin_family = to.sin_family = AF_INET;
	from.sin_port = htons(53);
	to.sin_port = htons(FLOOD_PORT);
	inet_pton(AF_INET, hit.v4.c_str(), &from.sin_addr);
	inet_pton(AF_INET, harness::lab_client4, &to.sin_addr);
	if (s < 0 || setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0 ||
	    bind(s, (sockaddr *)&from, sizeof(from)) != 0 ||
	    connect(s, (sockaddr *)&to, sizeof(to)) != 0) {
		if (s >= 0)
			close(s);
		return -1;
	}
	return s;
}

/* The client's port for them, bound so that no ICMP goes back; read
 * only to count (sink_drain()): what its full buffer drops counts as
 * arrived too. */
int lan_sink()
{
	int s = harness::lab_socket("lan", AF_INET, SOCK_DGRAM);
	sockaddr_in at = {};
	at.sin_family = AF_INET;
	at.sin_port = htons(FLOOD_PORT);
	inet_pton(AF_INET, harness::lab_client4, &at.sin_addr);
	if (s < 0 || bind(s, (sockaddr *)&at, sizeof(at)) != 0)
		return -1;
	return s;
}

void sink_drain(int s)
{
	char buf[2048];
	while (recv(s, buf, sizeof(buf), MSG_DONTWAIT) >= 0)
		;
}

struct flood_result {
	double sent_rate = 0, read_rate = 0, cpu_busy = 0, daemon_cpu = 0, reader_run = 0,
	       reader_wait = 0;
	uint64_t sent = 0;
	long long read = 0, arrived = 0, queued = 0, held = 0;
};

/* Sends for SEND_SECONDS; the rates are taken between 0.5 s after the
 * start and 0.5 s before the end. */
flood_result send_answers(int fd, int sink, const std::vector<std::string> &answers, double rate,
			  pid_t daemon, int daemon_cpu, int send_cpu)
{
	flood_result r;
	sink_drain(sink);
	long long arrived0 = client_datagrams(), read0 = answers_read();
	queue_state q0 = queue_now();
	sender s = { fd, &answers, rate, now_ns() + (int64_t)(SEND_SECONDS * 1e9), send_cpu };
	std::thread t(send_run, &s);
	harness::sleep_ms(500);
	int64_t t1 = now_ns();
	uint64_t sent1 = s.sent;
	long long read1 = answers_read();
	cpu_time c1 = cpu_time_of(daemon_cpu);
	double p1 = cpu_s(daemon);
	auto threads1 = thread_times(daemon);
	harness::sleep_ms((int)(SEND_SECONDS * 1000) - 1000);
	int64_t t2 = now_ns();
	uint64_t sent2 = s.sent;
	long long read2 = answers_read();
	cpu_time c2 = cpu_time_of(daemon_cpu);
	double p2 = cpu_s(daemon);
	auto threads2 = thread_times(daemon);
	t.join();
	double dt = (double)(t2 - t1) / 1e9;
	r.sent = s.sent;
	r.sent_rate = (double)(sent2 - sent1) / dt;
	r.read_rate = (double)(read2 - read1) / dt;
	r.cpu_busy = c2.total > c1.total ? (double)(c2.busy - c1.busy) / (double)(c2.total - c1.total) : 0;
	r.daemon_cpu = (p2 - p1) / dt;
	busiest_thread(threads1, threads2, dt, &r.reader_run, &r.reader_wait);
	/* what the queue still held */
	long long last = -1;
	harness::wait_until([&] {
		long long now = answers_read();
		bool still = now == last;
		last = now;
		return still;
	}, 3000, 100);
	r.read = last - read0;
	harness::wait_until([&] {
		sink_drain(sink);
		return client_datagrams() - arrived0 >= (long long)r.sent;
	}, 2000);
	r.arrived = client_datagrams() - arrived0;
	queue_state q1 = queue_now();
	r.queued = q1.id_sequence - q0.id_sequence;
	r.held = q1.held;
	return r;
}

/* ---- the event loop kept busy ---------------------------------------- */

/* A second bus client that keeps the loop busy: adding and deleting
 * CHUNK names per call (every change hands a new table to the reader), or,
 * to compare, listing CHUNK names per call (nothing for the reader). */
struct churn {
	bool changes;
	std::atomic<bool> stop{ false };
	std::atomic<int> calls{ 0 }, failed{ 0 };
};

void churn_run(churn *c)
{
	bus b;
	if (!bus_open(b)) {
		c->failed++;
		bus_close(b);
		return;
	}
	for (size_t page = 0; !c->stop; page = (page + CHUNK) % NAMES) {
		int st[2] = {};
		if (c->changes) {
			st[0] = names_call(b, "add", 0, CHUNK, churn_name);
			st[1] = names_call(b, "del", 0, CHUNK, churn_name);
		} else {
			for (int &one : st) {
				blob_buf_init(&b.b, 0);
				blobmsg_add_string(&b.b, "action", "get");
				blobmsg_add_u32(&b.b, "start", (uint32_t)page);
				blobmsg_add_u32(&b.b, "count", CHUNK);
				one = ubus_invoke(b.ctx, b.id, "domain_filter_deal", b.b.head, nullptr,
						  nullptr, 30000);
			}
		}
		c->calls += 2;
		c->failed += (st[0] != 0) + (st[1] != 0);
	}
	bus_close(b);
}

/* The package's file, told apart by inode (a save renames a new one over
 * it), and whether a save is under way (its temporary file is there). */
struct package_state {
	ino_t ino = 0;
	timespec mtime = {};
	bool operator==(const package_state &o) const
	{
		return ino == o.ino && mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec;
	}
};

package_state package_now()
{
	struct stat st;
	package_state p;
	if (stat((std::string(harness::config_dir) + "/domain_filter").c_str(), &st) == 0) {
		p.ino = st.st_ino;
		p.mtime = st.st_mtim;
	}
	return p;
}

bool save_running()
{
	DIR *d = opendir(harness::config_dir);
	bool found = false;
	while (dirent *e = d ? readdir(d) : nullptr)
		found = found || !strncmp(e->d_name, ".domain_filter.uci-", 19);
	if (d)
		closedir(d);
	return found;
}

/* Until the package stays as it is for longer than the debounce. */
bool saves_done()
{
	package_state p = package_now();
	int64_t since = now_ns();
	return harness::wait_until([&] {
		package_state q = package_now();
		if (!(q == p)) {
			p = q;
			since = now_ns();
		}
		return now_ns() - since > (FILTER_DEBOUNCE_MS + 500) * 1000000LL;
	}, 30000);
}

struct busy_figures {
	series idle, churned, listing, saving, around_save;
	int churn_calls = 0, churn_failed = 0, list_calls = 0;
	double churn_s = 0, list_s = 0;
	std::vector<double> save_ms;
	/* CPU microseconds per call adding, deleting CHUNK names, of the
	 * reader and of the daemon's main thread (the loop) */
	double reader_us[2] = {}, loop_us[2] = {};
};

/* nanoseconds on a CPU of the daemon's main thread and of all the others
 * (the reader) */
void daemon_run_ns(pid_t pid, unsigned long long *loop, unsigned long long *reader)
{
	*loop = *reader = 0;
	for (const thread_time &t : thread_times(pid))
		*(t.tid == pid ? loop : reader) += t.run;
}

/* What a change of the list costs the reader (the table handed over, the
 * old one freed, and after a delete the claims pruned) and the loop, with
 * no answers to read: 20 additions and deletions of CHUNK names, each
 * given 50 ms to be handed over. */
void handover_cost(busy_figures &f)
{
	pid_t pid = harness::daemon_pid();
	bus b;
	if (!bus_open(b)) {
		bus_close(b);
		return;
	}
	constexpr int cycles = 20;
	unsigned long long sum[2][2] = {}; /* [add, del][loop, reader] */
	for (int i = 0; i < cycles; i++)
		for (int k = 0; k < 2; k++) {
			unsigned long long loop0, reader0, loop1, reader1;
			daemon_run_ns(pid, &loop0, &reader0);
			if (names_call(b, k ? "del" : "add", 0, CHUNK, churn_name) != 0)
				f.churn_failed++;
			harness::sleep_ms(50);
			daemon_run_ns(pid, &loop1, &reader1);
			sum[k][0] += loop1 - loop0;
			sum[k][1] += reader1 - reader0;
		}
	bus_close(b);
	for (int k = 0; k < 2; k++) {
		f.loop_us[k] = (double)sum[k][0] / 1e3 / cycles;
		f.reader_us[k] = (double)sum[k][1] / 1e3 / cycles;
	}
}

/* lookups while a churn of that kind runs: the calls made, seconds */
void measure_churned(client &c, int rounds, int lookups, bool changes, series &listed,
		     int *calls, int *failed, double *seconds)
{
	churn ch;
	ch.changes = changes;
	std::thread t(churn_run, &ch);
	harness::wait_until([&] { return ch.calls > 0 || ch.failed > 0; }, 5000, 1);
	int64_t t0 = now_ns();
	int calls0 = ch.calls;
	series unlisted;
	measure(c, rounds, lookups, unlisted, listed);
	*seconds = (double)(now_ns() - t0) / 1e9;
	*calls = ch.calls - calls0;
	ch.stop = true;
	t.join();
	*failed += ch.failed;
}

/* The lookup time idle, under the churn, and around saves of the whole
 * package, started by the addition of one name each. */
void measure_busy(client &c, int rounds, int lookups, busy_figures &f)
{
	series unused;
	measure(c, rounds, lookups, unused, f.idle);
	measure_churned(c, rounds, lookups, true, f.churned, &f.churn_calls, &f.churn_failed,
			&f.churn_s);
	measure_churned(c, rounds, lookups, false, f.listing, &f.list_calls, &f.churn_failed,
			&f.list_s);
	handover_cost(f);
	saves_done();

	static size_t trigger;
	bus b;
	if (!bus_open(b)) {
		bus_close(b);
		return;
	}
	for (int r = 0; r < rounds; r++) {
		package_state before = package_now();
		if (names_call(b, "add", trigger++, 1, save_name) != 0)
			break;
		/* the save began after the last look that saw none of it, and
		 * ended before the first look that saw the new package */
		int64_t added = now_ns(), quiet = added, began = 0, ended = 0;
		struct stamp {
			int64_t start;
			double us;
		};
		std::vector<stamp> stamps;
		while (now_ns() - added < 5000000000LL) {
			int64_t start;
			double us = lookup_us(c, hit.name, &start);
			if (us >= 0)
				stamps.push_back({ start, us });
			else
				f.saving.lost++;
			int64_t now = now_ns();
			bool done = !(package_now() == before);
			if (!began && (done || save_running()))
				began = quiet;
			if (!began)
				quiet = now;
			if (!ended && done)
				ended = now;
			if (ended && now - ended > 300000000LL)
				break;
		}
		if (!ended)
			break;
		std::vector<double> in, out;
		for (const stamp &s : stamps) {
			int64_t end = s.start + (int64_t)(s.us * 1000);
			bool overlaps = s.start <= ended && end >= began;
			(overlaps ? in : out).push_back(s.us);
		}
		f.saving.add_round(in);
		f.around_save.add_round(out);
		f.save_ms.push_back((double)(ended - began) / 1e6);
		saves_done();
	}
	bus_close(b);
}

/* ---- printing ------------------------------------------------------------- */

void print_latency_head(void)
{
	printf("  %-34s %-22s %-22s %-22s %-22s %s\n", "case", "unlisted median", "unlisted p99",
	       "listed median", "listed p99", "lost");
}

void print_latency(const char *what, const series &u, const series &l)
{
	printf("  %-34s %-22s %-22s %-22s %-22s %zu\n", what, cell(u, &figures::median).c_str(),
	       cell(u, &figures::p99).c_str(), cell(l, &figures::median).c_str(),
	       cell(l, &figures::p99).c_str(), u.lost + l.lost);
}

void print_busy_row(const char *what, const series &s)
{
	figures t = s.total();
	printf("  %-44s %-22s %-22s %8.0f %7zu %7zu %5zu\n", what, cell(s, &figures::median).c_str(),
	       cell(s, &figures::p99).c_str(), t.max, t.n, t.over_ms, s.lost);
}

void print_busy(const char *title, const busy_figures &f)
{
	printf("\n%s\n", title);
	printf("  %-44s %-22s %-22s %8s %7s %7s %5s\n", "lookup under a listed name", "median us",
	       "p99 us", "max us", "n", ">1 ms", "lost");
	print_busy_row("idle", f.idle);
	char what[96];
	snprintf(what, sizeof(what), "bus churn (%d calls of %zu names, %.0f/s)", f.churn_calls,
		 CHUNK, f.churn_calls / std::max(f.churn_s, 1e-9));
	print_busy_row(what, f.churned);
	snprintf(what, sizeof(what), "bus listing (%d calls of %zu names, %.0f/s)", f.list_calls,
		 CHUNK, f.list_calls / std::max(f.list_s, 1e-9));
	print_busy_row(what, f.listing);
	double lo = 1e18, hi = 0;
	for (double ms : f.save_ms) {
		lo = std::min(lo, ms);
		hi = std::max(hi, ms);
	}
	snprintf(what, sizeof(what), "overlapping a save (%zu, seen for %.0f-%.0f ms)", f.save_ms.size(),
		 f.save_ms.empty() ? 0 : lo, hi);
	print_busy_row(what, f.saving);
	print_busy_row("same runs, not overlapping the save", f.around_save);
	printf("  CPU per call of %zu names, no lookups: adding: reader %.0f us, loop %.0f us; "
	       "deleting: reader %.0f us, loop %.0f us\n", CHUNK, f.reader_us[0], f.loop_us[0],
	       f.reader_us[1], f.loop_us[1]);
	if (f.churn_failed)
		printf("  (%d churn calls failed)\n", f.churn_failed);
}

void print_memory(const char *what, const memory &m)
{
	printf("  %-44s VmRSS %7ld KiB   VmHWM %7ld KiB\n", what, m.rss, m.hwm);
}

/* ---- the run --------------------------------------------------------------- */

bool start_daemon(void)
{
	if (!harness::uci_write("domain_filter", "config save 'param'\n\toption mode '0'\n") ||
	    !harness::daemon_start() || !harness::wait_for_object("domain_filter", 10000))
		return false;
	return harness::wait_until(
		[] { return match_reply().rfind(R"({"match":"resolver","queue":"reading")", 0) == 0; },
		10000, 50);
}

/* the list grown to `count` bulk names (plus hit.example, added first) */
bool import_names(bus &b, size_t &have, size_t count, double *seconds)
{
	int64_t t0 = now_ns();
	if (have == 0 && names_call(b, "add", 0, 1, hit_name) != 0)
		return false;
	for (; have < count; have += std::min(CHUNK, count - have))
		if (names_call(b, "add", have, std::min(CHUNK, count - have), bulk_name) != 0)
			return false;
	*seconds = (double)(now_ns() - t0) / 1e9;
	/* the reader has the new table once the loop's next turn handed it
	 * over; the measure's first lookups are not counted anyway */
	return harness::loads_settled(10000);
}

/* what failed; the daemon and the lab stopped */
int give_up(const char *what)
{
	fprintf(stderr, "resolver_bench: %s\n", what);
	harness::daemon_stop();
	harness::dns_lab_stop();
	return 1;
}

} // namespace

int main(int argc, char **argv)
{
	if (!harness::in_sandbox()) {
		fprintf(stderr, "usage: tests/sandbox/sandbox.sh -e BUILD/sandbox.env "
				"BUILD/bench/resolver_bench [LOOKUPS [ROUNDS]]\n");
		return 2;
	}
	int lookups = argc > 1 ? atoi(argv[1]) : 2000;
	int rounds = argc > 2 ? atoi(argv[2]) : 3;
	if (lookups < 1 || rounds < 1)
		return 2;
	setvbuf(stdout, nullptr, _IOLBF, 0);
	harness::lab_options quiet;
	quiet.log_queries = false;
	if (!harness::reset() || !harness::ipset_set_hash_dns(false) ||
	    !harness::dns_lab_start({ hit, miss }, quiet)) {
		fprintf(stderr, "resolver_bench: the lab did not come up\n");
		return 1;
	}
	harness::settle_after_calls(false);
	client c;
	if (!client_open(c)) {
		return give_up("no client socket");
	}
	std::vector<int> cpus = allowed_cpus();
	std::string load = harness::read_file("/proc/loadavg");
	printf("resolver_bench: %d rounds of %d lookups of each kind; %zu CPUs; load average at "
	       "the start %s", rounds, lookups, cpus.size(), load.c_str());

	/* 1. no queue */
	series none_u, none_l;
	measure(c, rounds, lookups, none_u, none_l);

	struct row {
		size_t count;
		series u, l;
	};
	row rows[] = { { 0, {}, {} }, { 1024, {}, {} }, { NAMES, {}, {} } };
	if (!start_daemon()) {
		fprintf(stderr, "resolver_bench: %s\n%s\n", match_reply().c_str(),
			harness::daemon_stderr().c_str());
		return give_up("the daemon is not reading");
	}
	pid_t pid = harness::daemon_pid();
	memory at_start = memory_of(pid);
	bus b;
	if (!bus_open(b)) {
		return give_up("no domain_filter on the bus");
	}
	size_t have = 0;
	double import_s = 0;
	for (row &r : rows) {
		double s = 0;
		if (!import_names(b, have, r.count, &s)) {
			return give_up("the import of the names failed");
		}
		import_s += s;
		measure(c, rounds, lookups, r.u, r.l);
	}
	series on[2], off[2];
	if (!measure_paired(c, rounds, lookups, on, off)) {
		return give_up("cannot take the queue rules out and back");
	}
	saves_done();
	memory idle = memory_of(pid);

	/* 3. with one address learned (hit.example's) */
	busy_figures busy_few;
	measure_busy(c, rounds, lookups, busy_few);
	memory after_busy = memory_of(pid);

	/* 2. the reader on one CPU */
	int daemon_cpu = cpus.back(), send_cpu = cpus.front();
	pin_process(pid, { daemon_cpu });
	std::vector<std::string> answers = flood_answers();
	int wan = wan_socket(), sink = lan_sink();
	if (wan < 0 || sink < 0) {
		return give_up("no sockets for the answers");
	}
	/* the last rows with the daemon ahead of the other programs on its CPU
	 * (other builds share the machine) */
	struct flood_row {
		double rate;
		int nice;
		std::vector<flood_result> runs;
	};
	flood_row floods[] = { { 20000, 0, {} }, { 40000, 0, {} }, { 0, 0, {} }, { 20000, -10, {} },
			       { 0, -10, {} } };
	for (flood_row &f : floods) {
		renice_process(pid, f.nice);
		for (int r = 0; r < rounds; r++)
			f.runs.push_back(send_answers(wan, sink, answers, f.rate, pid, daemon_cpu, send_cpu));
	}
	renice_process(pid, 0);
	long long learned = set_entries(RESOLVER_SET4);
	memory after = memory_of(pid);
	pin_process(pid, cpus);
	close(wan);

	/* 3. again, with the addresses learned */
	busy_figures busy_many;
	measure_busy(c, rounds, lookups, busy_many);
	memory at_end = memory_of(pid);
	/* whether more changes of the list keep growing it */
	std::vector<memory> churned;
	for (int i = 0; i < 4; i++) {
		churn ch;
		ch.changes = true;
		std::thread t(churn_run, &ch);
		harness::sleep_ms(2000);
		ch.stop = true;
		t.join();
		harness::sleep_ms(300);
		churned.push_back(memory_of(pid));
	}
	long long answers_total = answers_read();
	std::string reply = match_reply();

	int stopped = harness::daemon_stop(10000);
	series after_u, after_l;
	measure(c, rounds, lookups, after_u, after_l);
	none_u.merge(after_u);
	none_l.merge(after_l);

	/* the figures */
	printf("\n1. forwarded lookup from the client (us), a new name each time; [range of the "
	       "rounds' figures]\n");
	print_latency_head();
	print_latency("no queue (before start, after stop)", none_u, none_l);
	for (const row &r : rows) {
		char what[64];
		snprintf(what, sizeof(what), "daemon, %zu names (+hit.example)", r.count);
		print_latency(what, r.u, r.l);
	}
	print_latency("65536 names, turns: the queue", on[0], on[1]);
	print_latency("65536 names, turns: rules taken out", off[0], off[1]);
	const row &full = rows[2];
	printf("  at %zu names, median minus no queue: unlisted %+.0f us, listed %+.0f us; p99: "
	       "%+.0f us, %+.0f us (aim: at most +50 us)\n", NAMES,
	       full.u.total().median - none_u.total().median,
	       full.l.total().median - none_l.total().median, full.u.total().p99 - none_u.total().p99,
	       full.l.total().p99 - none_l.total().p99);
	printf("  the same in turns (queue minus rules out): median unlisted %+.0f us, listed "
	       "%+.0f us; p99 %+.0f us, %+.0f us\n", on[0].total().median - off[0].total().median,
	       on[1].total().median - off[1].total().median, on[0].total().p99 - off[0].total().p99,
	       on[1].total().p99 - off[1].total().p99);
	printf("  import of %zu names through the bus in calls of %zu: %.2f s\n", NAMES, CHUNK, import_s);

	printf("\n2. synthetic answers through the queue, the daemon pinned to CPU %d, the sender "
	       "on CPU %d, %.0f s each\n", daemon_cpu, send_cpu, SEND_SECONDS);
	printf("  %-9s %5s %8s %8s %9s %9s %11s %13s   %s\n", "sent at", "nice", "sent/s", "read/s",
	       "CPU busy", "daemon", "read/CPU-s", "reader run/wait",
	       "read / queued / sent / arrived at the client; held by the queue after");
	for (const flood_row &f : floods)
		for (const flood_result &r : f.runs) {
			char rate[32];
			snprintf(rate, sizeof(rate), f.rate > 0 ? "%.0f/s" : "flood", f.rate);
			printf("  %-9s %5d %8.0f %8.0f %8.0f%% %8.0f%% %11.0f %7.0f%%/%3.0f%%   "
			       "%lld / %lld / %llu / %lld; %lld\n",
			       rate, f.nice, r.sent_rate, r.read_rate, r.cpu_busy * 100, r.daemon_cpu * 100,
			       r.daemon_cpu > 0 ? r.read_rate / r.daemon_cpu : 0, r.reader_run * 100,
			       r.reader_wait * 100, r.read, r.queued,
			       (unsigned long long)r.sent, r.arrived, r.held);
		}
	printf("  (rates between 0.5 s after the start and 0.5 s before the end; CPU busy: the "
	       "daemon's CPU as a whole, softirq and other programs included; daemon: its threads' "
	       "user+system time, of one CPU; read/CPU-s: answers read per second of that time; "
	       "reader run/wait: the time its busiest thread ran and waited, runnable, for the "
	       "CPU; aim: 20000/s or more)\n");

	print_busy("3. lookups while the event loop works, one address learned", busy_few);
	print_busy("3. the same, 10000 addresses learned", busy_many);

	printf("\n4. the daemon's memory\n");
	print_memory("started, no names", at_start);
	print_memory("65536 names, idle after the import", idle);
	print_memory("65536 names, after part 3's churn and saves", after_busy);
	char what[96];
	snprintf(what, sizeof(what), "65536 names, %lld addresses learned", learned);
	print_memory(what, after);
	print_memory("the same after part 3 again", at_end);
	for (size_t i = 0; i < churned.size(); i++) {
		snprintf(what, sizeof(what), "then after %zu x 2 s of add/del churn", i + 1);
		print_memory(what, churned[i]);
	}

	printf("\nget_match at the end: %s (%lld answers); daemon stop: %d; load average at the "
	       "end %s", reply.c_str(), answers_total, stopped, harness::read_file("/proc/loadavg").c_str());
	bus_close(b);
	close(sink);
	close(c.fd);
	harness::dns_lab_stop();
	return stopped == 0 ? 0 : 1;
}
