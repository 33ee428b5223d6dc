/* The kernel's hash:ip sets and netfilter queue through netlink_sets.h, in
 * the sandbox's network namespace: what the calls change is read back with
 * the real /usr/sbin/ipset, and the queue holds real UDP datagrams on lo
 * until the accept verdict. */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <linux/netfilter/ipset/ip_set.h>
#include <linux/netfilter/ipset/ip_set_hash.h>

#include <gtest/gtest.h>

#include "harness.h"
#include "netlink_sets.h"

namespace {

using strings = std::vector<std::string>;

const char SET4[] = "nl_test4";
const char SET6[] = "nl_test6";
constexpr uint16_t QUEUE = 7;

set_elem elem(const char *text, uint32_t timeout = 0)
{
	set_elem e = {};
	bool v6 = strchr(text, ':');
	e.family = v6 ? 6 : 4;
	e.timeout = timeout;
	EXPECT_EQ(1, inet_pton(v6 ? AF_INET6 : AF_INET, text, e.addr)) << text;
	return e;
}

bool ipset(const std::string &args)
{
	auto r = harness::sh("/usr/sbin/ipset " + args + " 2>&1");
	if (r.status)
		ADD_FAILURE() << "ipset " << args << ": " << r.out;
	return r.status == 0;
}

/* member -> its remaining timeout, as `ipset list` shows them */
std::map<std::string, long> timeouts(const char *set)
{
	std::map<std::string, long> out;
	bool in = false;
	for (const auto &l : harness::split_lines(harness::sh(std::string("/usr/sbin/ipset list ") +
							      set + " 2>/dev/null").out)) {
		if (l == "Members:") {
			in = true;
		} else if (in && !l.empty()) {
			size_t t = l.find(" timeout ");
			out[l.substr(0, l.find(' '))] =
				t == std::string::npos ? -1 : std::stol(l.substr(t + 9));
		}
	}
	return out;
}

strings sorted_members(const char *set)
{
	auto m = harness::kernel_set_members(set);
	std::sort(m.begin(), m.end());
	return m;
}

struct netlink_sets : ::testing::Test {
	set_nl c = {};
	void SetUp() override
	{
		ASSERT_TRUE(harness::reset());
		ASSERT_TRUE(ipset(std::string("create ") + SET4 + " hash:ip family inet timeout 600"));
		ASSERT_TRUE(ipset(std::string("create ") + SET6 + " hash:ip family inet6 timeout 600"));
		ASSERT_EQ(0, set_nl_open(c));
	}
	void TearDown() override { set_nl_close(c); }

	int add(std::vector<set_elem> elems, int *first_err = nullptr)
	{
		return set_nl_add(c, SET4, SET6, elems, first_err);
	}
	int del(std::vector<set_elem> elems, int *first_err = nullptr)
	{
		return set_nl_del(c, SET4, SET6, elems, first_err);
	}
};

/* Each address in its family's set with its own timeout (0: for good), the
 * kernel counting down from the one given. */
TEST_F(netlink_sets, AddsBothFamiliesWithTheirTimeouts)
{
	const struct {
		const char *addr, *set;
		uint32_t timeout;
	} cases[] = {
		{ "192.0.2.1", SET4, 100 },
		{ "198.51.100.255", SET4, 86400 },
		{ "2001:db8::1", SET6, 300 },
		{ "2001:db8:ffff::abcd", SET6, 0 },
		{ "10.0.0.7", SET4, 0 },
		{ "::ffff:192.0.2.9", SET6, 7 },
	};
	std::vector<set_elem> elems;
	for (const auto &k : cases)
		elems.push_back(elem(k.addr, k.timeout));
	int first_err = -1;
	EXPECT_EQ(0, add(elems, &first_err));
	EXPECT_EQ(0, first_err);

	auto t4 = timeouts(SET4), t6 = timeouts(SET6);
	EXPECT_EQ(3u, t4.size());
	EXPECT_EQ(3u, t6.size());
	for (const auto &k : cases) {
		auto &t = k.set == SET4 ? t4 : t6;
		ASSERT_TRUE(t.count(k.addr)) << k.addr;
		EXPECT_LE(t[k.addr], (long)k.timeout) << k.addr;
		EXPECT_GE(t[k.addr], (long)k.timeout - 5) << k.addr;
	}
}

/* An element that is there takes the new timeout, and is no refusal. */
TEST_F(netlink_sets, AddAgainRenewsTheTimeout)
{
	ASSERT_EQ(0, add({ elem("192.0.2.1", 60), elem("2001:db8::1", 60) }));
	int first_err = -1;
	EXPECT_EQ(0, add({ elem("192.0.2.1", 500), elem("2001:db8::1", 900) }, &first_err));
	EXPECT_EQ(0, first_err);
	auto t4 = timeouts(SET4), t6 = timeouts(SET6);
	EXPECT_GE(t4["192.0.2.1"], 495);
	EXPECT_GE(t6["2001:db8::1"], 895);
	EXPECT_EQ(1u, t4.size());
	EXPECT_EQ(1u, t6.size());
}

/* More elements than one batch holds: every one gets in. */
TEST_F(netlink_sets, AddsMoreThanOneBatch)
{
	std::vector<set_elem> elems;
	for (int i = 0; i < 600; i++) {
		std::string a = "10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256);
		elems.push_back(elem(a.c_str(), 300));
		if (i % 3 == 0) {
			std::string b = "2001:db8::" + std::to_string(i);
			elems.push_back(elem(b.c_str(), 300));
		}
	}
	EXPECT_EQ(0, add(elems));
	EXPECT_EQ(600u, harness::kernel_set_members(SET4).size());
	EXPECT_EQ(200u, harness::kernel_set_members(SET6).size());
}

/* Removed elements leave, the others stay; one that is not there counts as
 * removed. */
TEST_F(netlink_sets, DelRemovesAndTakesAbsentOnes)
{
	ASSERT_EQ(0, add({ elem("192.0.2.1", 60), elem("192.0.2.2", 60), elem("2001:db8::1", 60),
			   elem("2001:db8::2", 60) }));
	int first_err = -1;
	EXPECT_EQ(0, del({ elem("192.0.2.1"), elem("2001:db8::2"), elem("192.0.2.99"),
			   elem("2001:db8::99") },
			 &first_err));
	EXPECT_EQ(0, first_err);
	EXPECT_EQ(strings{ "192.0.2.2" }, sorted_members(SET4));
	EXPECT_EQ(strings{ "2001:db8::1" }, sorted_members(SET6));
}

TEST_F(netlink_sets, FlushEmptiesOnlyThatSet)
{
	ASSERT_EQ(0, add({ elem("192.0.2.1", 60), elem("192.0.2.2", 60), elem("2001:db8::1", 60) }));
	EXPECT_EQ(0, set_nl_flush(c, SET4));
	EXPECT_EQ(strings{}, sorted_members(SET4));
	EXPECT_EQ(strings{ "2001:db8::1" }, sorted_members(SET6));
	/* the set stays, and takes elements again */
	EXPECT_EQ(0, add({ elem("192.0.2.3", 60) }));
	EXPECT_EQ(strings{ "192.0.2.3" }, sorted_members(SET4));

	EXPECT_EQ(-ENOENT, set_nl_flush(c, "nl_no_such_set"));
	/* no name would be the kernel's "flush every set" */
	EXPECT_EQ(-EINVAL, set_nl_flush(c, nullptr));
	EXPECT_EQ(-EINVAL, set_nl_flush(c, ""));
	EXPECT_EQ(strings{ "192.0.2.3" }, sorted_members(SET4));
	EXPECT_EQ(strings{ "2001:db8::1" }, sorted_members(SET6));
}

/* A full set refuses what does not fit; the rest of the batch still gets
 * in, and an element already there still takes a new timeout. */
TEST_F(netlink_sets, FullSetRefusesTheRest)
{
	ASSERT_TRUE(ipset("create nl_small hash:ip family inet timeout 600 maxelem 2"));
	std::vector<set_elem> elems = { elem("192.0.2.1", 60), elem("192.0.2.2", 60),
					elem("192.0.2.3", 60), elem("2001:db8::1", 60) };
	int first_err = 0;
	EXPECT_EQ(1, set_nl_add(c, "nl_small", SET6, elems, &first_err));
	EXPECT_EQ(IPSET_ERR_HASH_FULL, first_err);
	fprintf(stderr, "full set: first_err %d\n", first_err);
	EXPECT_EQ((strings{ "192.0.2.1", "192.0.2.2" }), sorted_members("nl_small"));
	EXPECT_EQ(strings{ "2001:db8::1" }, sorted_members(SET6));

	first_err = -1;
	std::vector<set_elem> again = { elem("192.0.2.2", 400) };
	EXPECT_EQ(0, set_nl_add(c, "nl_small", SET6, again, &first_err));
	EXPECT_EQ(0, first_err);
	EXPECT_GE(timeouts("nl_small")["192.0.2.2"], 395);

	/* of refusals for different reasons, the first one's is reported */
	const struct {
		std::vector<set_elem> elems;
		int first_err;
	} orders[] = {
		{ { elem("192.0.2.4", 60), elem("2001:db8::5", 60) }, IPSET_ERR_HASH_FULL },
		{ { elem("2001:db8::5", 60), elem("192.0.2.4", 60) }, ENOENT },
	};
	for (const auto &k : orders) {
		first_err = 0;
		EXPECT_EQ(2, set_nl_add(c, "nl_small", "nl_no_such_set", k.elems, &first_err));
		EXPECT_EQ(k.first_err, first_err);
	}
}

/* A set that is not there refuses its elements; the other family's still
 * get in, and the socket goes on. */
TEST_F(netlink_sets, MissingSetRefusesItsElements)
{
	std::vector<set_elem> elems = { elem("192.0.2.1", 60), elem("2001:db8::1", 60),
					elem("2001:db8::2", 60) };
	int first_err = 0;
	EXPECT_EQ(2, set_nl_add(c, SET4, "nl_no_such_set", elems, &first_err));
	EXPECT_EQ(ENOENT, first_err);
	fprintf(stderr, "missing set: first_err %d\n", first_err);
	EXPECT_EQ(strings{ "192.0.2.1" }, sorted_members(SET4));

	first_err = 0;
	EXPECT_EQ(3, set_nl_del(c, "nl_none4", "nl_none6", elems, &first_err));
	EXPECT_EQ(ENOENT, first_err);

	EXPECT_EQ(0, add({ elem("2001:db8::3", 60) }));
	EXPECT_EQ(strings{ "2001:db8::3" }, sorted_members(SET6));
}

/* A caller's mistake sends nothing, not a part of the batch. */
TEST_F(netlink_sets, BadArgumentsSendNothing)
{
	set_elem odd = elem("192.0.2.5", 60);
	odd.family = 5;
	const char long_name[] = "a_set_name_longer_than_the_kernel_takes";
	const struct {
		const char *what, *set4, *set6;
		std::vector<set_elem> elems;
	} cases[] = {
		{ "family 5", SET4, SET6, { elem("192.0.2.1", 60), odd } },
		{ "no IPv6 set", SET4, nullptr, { elem("192.0.2.1", 60), elem("2001:db8::1", 60) } },
		{ "empty IPv4 set name", "", SET6, { elem("2001:db8::1", 60), elem("192.0.2.1", 60) } },
		{ "name too long", long_name, SET6, { elem("192.0.2.1", 60) } },
	};
	for (const auto &k : cases) {
		int first_err = -1;
		EXPECT_EQ(-EINVAL, set_nl_add(c, k.set4, k.set6, k.elems, &first_err)) << k.what;
		EXPECT_EQ(0, first_err) << k.what;
		EXPECT_EQ(-EINVAL, set_nl_del(c, k.set4, k.set6, k.elems, nullptr)) << k.what;
	}
	EXPECT_EQ(strings{}, sorted_members(SET4));
	EXPECT_EQ(strings{}, sorted_members(SET6));
	/* an element of a family whose set is not given is a mistake only when
	 * there is one */
	EXPECT_EQ(0, set_nl_add(c, SET4, nullptr, std::vector<set_elem>{ elem("192.0.2.1", 60) },
				nullptr));
	EXPECT_EQ(0, set_nl_add(c, SET4, SET6, {}, nullptr));
}

TEST(netlink_sets_closed, CallsOnAClosedRecordFail)
{
	set_nl c = {};
	std::vector<set_elem> elems = { elem("192.0.2.1", 60) };
	EXPECT_EQ(-EBADF, set_nl_add(c, SET4, SET6, elems, nullptr));
	EXPECT_EQ(-EBADF, set_nl_flush(c, SET4));
	set_nl_close(c);
}

/* ---- the queue -------------------------------------------------------- */

struct family_case {
	const char *name, *tool, *loopback;
	int af;
	size_t header; /* IP and UDP header in front of the bytes sent */
};
const family_case families[] = {
	{ "IPv4", "iptables", "127.0.0.1", AF_INET, 20 + 8 },
	{ "IPv6", "ip6tables", "::1", AF_INET6, 40 + 8 },
};

/* a UDP socket bound to the loopback address of `f` on `port` (0: any) */
int udp_socket(const family_case &f, uint16_t port, uint16_t *bound = nullptr)
{
	int fd = socket(f.af, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	if (fd < 0)
		return -1;
	sockaddr_storage ss = {};
	socklen_t len;
	if (f.af == AF_INET) {
		auto *a = reinterpret_cast<sockaddr_in *>(&ss);
		a->sin_family = AF_INET;
		a->sin_port = htons(port);
		inet_pton(AF_INET, f.loopback, &a->sin_addr);
		len = sizeof(*a);
	} else {
		auto *a = reinterpret_cast<sockaddr_in6 *>(&ss);
		a->sin6_family = AF_INET6;
		a->sin6_port = htons(port);
		inet_pton(AF_INET6, f.loopback, &a->sin6_addr);
		len = sizeof(*a);
	}
	if (bind(fd, reinterpret_cast<sockaddr *>(&ss), len) < 0) {
		close(fd);
		return -1;
	}
	if (bound) {
		getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len);
		*bound = ntohs(f.af == AF_INET ? reinterpret_cast<sockaddr_in *>(&ss)->sin_port
					       : reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port);
	}
	return fd;
}

/* A "DNS server" on port 53 and a receiver on lo; what the receiver got. */
struct udp_pair {
	int server = -1, receiver = -1;
	uint16_t port = 0;
	const family_case *f = nullptr;

	bool open(const family_case &fam)
	{
		f = &fam;
		server = udp_socket(fam, 53);
		receiver = udp_socket(fam, 0, &port);
		return server >= 0 && receiver >= 0;
	}
	~udp_pair()
	{
		if (server >= 0)
			close(server);
		if (receiver >= 0)
			close(receiver);
	}
	bool send(const std::string &bytes)
	{
		sockaddr_storage ss = {};
		socklen_t len = sizeof(ss);
		return getsockname(receiver, reinterpret_cast<sockaddr *>(&ss), &len) == 0 &&
		       sendto(server, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr *>(&ss),
			      len) == (ssize_t)bytes.size();
	}
	/* the next datagram within timeout_ms, "" when none */
	std::string receive(int timeout_ms)
	{
		pollfd p = { receiver, POLLIN, 0 };
		if (poll(&p, 1, timeout_ms) != 1)
			return "";
		char buf[2048];
		ssize_t n = recv(receiver, buf, sizeof(buf), MSG_DONTWAIT);
		return n > 0 ? std::string(buf, (size_t)n) : "";
	}
};

struct seen_packet {
	uint32_t id;
	std::string payload;
};

void collect(const nfq_packet &p, void *arg)
{
	static_cast<std::vector<seen_packet> *>(arg)->push_back(
		{ p.id, std::string(reinterpret_cast<const char *>(p.payload), p.len) });
}

/* Packets read from the queue, waiting at most timeout_ms for `want`. */
std::vector<seen_packet> read_queue(nfq_nl &q, size_t want, int timeout_ms)
{
	std::vector<seen_packet> seen;
	long long deadline = harness::now_ms() + timeout_ms;
	while (seen.size() < want) {
		long long left = deadline - harness::now_ms();
		pollfd p = { nfq_nl_fd(q), POLLIN, 0 };
		if (left <= 0 || poll(&p, 1, (int)left) != 1)
			break;
		int n = nfq_nl_read(q, collect, &seen);
		EXPECT_GE(n, 0);
		if (n < 0)
			break;
	}
	return seen;
}

struct netlink_sets_queue : ::testing::Test {
	nfq_nl q = {};
	void SetUp() override
	{
		ASSERT_TRUE(harness::reset());
		for (const auto &f : families) {
			auto r = harness::sh(std::string(f.tool) + " -w -F OUTPUT && " + f.tool +
					     " -w -A OUTPUT -p udp --sport 53 -j NFQUEUE --queue-num " +
					     std::to_string(QUEUE) + " --queue-bypass 2>&1");
			ASSERT_EQ(0, r.status) << r.out;
		}
	}
	void TearDown() override { nfq_nl_close(q); }
};

/* A datagram from port 53 waits in the queue, whole and from its IP header
 * on, until the accept lets it on to the receiver. */
TEST_F(netlink_sets_queue, HoldsTheDatagramUntilAccepted)
{
	ASSERT_EQ(0, nfq_nl_open(q, QUEUE, 64));
	std::vector<seen_packet> early;
	EXPECT_EQ(0, nfq_nl_read(q, collect, &early)); /* nothing waits yet */
	for (const auto &f : families) {
		SCOPED_TRACE(f.name);
		udp_pair u;
		ASSERT_TRUE(u.open(f));
		std::string bytes = std::string("answer from ") + f.name;
		bytes += std::string(1000, 'x');
		ASSERT_TRUE(u.send(bytes));

		auto seen = read_queue(q, 1, 2000);
		ASSERT_EQ(1u, seen.size());
		const std::string &p = seen[0].payload;
		ASSERT_EQ(f.header + bytes.size(), p.size());
		EXPECT_EQ(f.af == AF_INET ? 4 : 6, (uint8_t)p[0] >> 4);
		EXPECT_EQ(bytes, p.substr(f.header));
		EXPECT_EQ("", u.receive(0)); /* held */

		EXPECT_EQ(0, nfq_nl_accept(q, seen[0].id));
		EXPECT_EQ(bytes, u.receive(2000));
	}
}

/* A second reader of the queue is refused while the first one reads it.
 * The kernel's own answer is EPERM, the same as to a reader without
 * CAP_NET_ADMIN; the open tells the two apart. */
TEST_F(netlink_sets_queue, SecondReaderIsBusy)
{
	ASSERT_EQ(0, nfq_nl_open(q, QUEUE, 64));
	nfq_nl other = {};
	int r = nfq_nl_open(other, QUEUE, 64);
	fprintf(stderr, "second open of queue %u: %d (%s)\n", QUEUE, r, strerror(-r));
	EXPECT_EQ(-EBUSY, r);
	EXPECT_EQ(nullptr, other.nl);
	EXPECT_EQ(-1, nfq_nl_fd(other));
	nfq_nl_close(other);

	/* the refusal left the first reader's queue alone */
	udp_pair u;
	ASSERT_TRUE(u.open(families[0]));
	ASSERT_TRUE(u.send("still queued"));
	auto seen = read_queue(q, 1, 2000);
	ASSERT_EQ(1u, seen.size());
	EXPECT_EQ(0, nfq_nl_accept(q, seen[0].id));
	EXPECT_EQ("still queued", u.receive(2000));

	/* another queue number is free */
	EXPECT_EQ(0, nfq_nl_open(other, QUEUE + 1, 64));
	nfq_nl_close(other);
}

/* Once the reader is gone the bypass lets datagrams through, and the queue
 * can be bound again. */
TEST_F(netlink_sets_queue, ClosedQueueIsBypassed)
{
	ASSERT_EQ(0, nfq_nl_open(q, QUEUE, 64));
	nfq_nl_close(q);
	EXPECT_EQ(-1, nfq_nl_fd(q));
	for (const auto &f : families) {
		SCOPED_TRACE(f.name);
		udp_pair u;
		ASSERT_TRUE(u.open(f));
		ASSERT_TRUE(u.send("passes"));
		EXPECT_EQ("passes", u.receive(2000));
	}
	ASSERT_EQ(0, nfq_nl_open(q, QUEUE, 64));
	udp_pair u;
	ASSERT_TRUE(u.open(families[0]));
	ASSERT_TRUE(u.send("queued again"));
	EXPECT_EQ(1u, read_queue(q, 1, 2000).size());
}

/* A full queue lets packets pass instead of dropping them; the one queued
 * still waits for its verdict. */
TEST_F(netlink_sets_queue, FullQueuePassesPackets)
{
	ASSERT_EQ(0, nfq_nl_open(q, QUEUE, 1));
	udp_pair u;
	ASSERT_TRUE(u.open(families[0]));
	for (const char *b : { "first", "second", "third" })
		ASSERT_TRUE(u.send(b));
	EXPECT_EQ("second", u.receive(2000));
	EXPECT_EQ("third", u.receive(2000));
	auto seen = read_queue(q, 1, 2000);
	ASSERT_EQ(1u, seen.size());
	EXPECT_EQ("first", seen[0].payload.substr(families[0].header));
	EXPECT_EQ(0, nfq_nl_accept(q, seen[0].id));
	EXPECT_EQ("first", u.receive(2000));
}

} // namespace
