/* Real IPv6 packets through NEW_MAC_FILTER: two hosts in network namespaces
 * of their own, routed through the sandbox's namespace, whose ip6tables
 * FORWARD chain jumps to NEW_MAC_FILTER as the firewall include hooks it.
 * All traffic stays inside these namespaces.
 *
 * This kernel has no hash:mac, so the set's kernel placeholder (a list:set)
 * matches no packet by itself. To stand for the lookup a router makes of a
 * listed host's MAC address, a test puts a set holding that host's IPv6
 * address into the placeholder. */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"

namespace {

/* documentation prefix: nothing outside the namespaces answers it */
const char *const client_addr = "2001:db8:1::2";
const char *const server_addr = "2001:db8:2::2";
const char *const client_mac = "02:00:00:00:01:02";
const int port = 5001;

bool enter_netns(const char *path)
{
	int fd = open(path, O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return false;
	bool ok = setns(fd, CLONE_NEWNET) == 0;
	close(fd);
	return ok;
}

/* In the server host, for at most a minute: echoes what each connection
 * sends. */
pid_t start_echo_server()
{
	pid_t pid = fork();
	if (pid != 0)
		return pid;
	alarm(60);
	if (!enter_netns("/run/netns/h2"))
		_exit(2);
	int s = socket(AF_INET6, SOCK_STREAM, 0);
	int one = 1;
	setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
	sockaddr_in6 a = {};
	a.sin6_family = AF_INET6;
	a.sin6_port = htons(port);
	a.sin6_addr = in6addr_any;
	if (s < 0 || bind(s, (sockaddr *)&a, sizeof(a)) != 0 || listen(s, 16) != 0)
		_exit(3);
	std::vector<pollfd> fds = { { s, POLLIN, 0 } };
	for (;;) {
		if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR)
			_exit(4);
		for (size_t i = fds.size(); i-- > 1;) {
			if (!fds[i].revents)
				continue;
			char buf[256];
			ssize_t n = read(fds[i].fd, buf, sizeof(buf));
			if (n <= 0 || write(fds[i].fd, buf, (size_t)n) != n) {
				close(fds[i].fd);
				fds.erase(fds.begin() + (long)i);
			}
		}
		if (fds[0].revents & POLLIN) {
			int c = accept(s, nullptr, nullptr);
			if (c >= 0)
				fds.push_back({ c, POLLIN, 0 });
		}
	}
}

/* A TCP connection from the client host to the server, or -1 when none is
 * made within the timeout. The socket is made in the client's namespace
 * and keeps it; this process goes back to its own. */
int client_connect(int timeout_ms = 1000)
{
	int self = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
	if (self < 0)
		return -1;
	int s = -1;
	if (enter_netns("/run/netns/h1"))
		s = socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
	bool back = setns(self, CLONE_NEWNET) == 0;
	close(self);
	if (!back) {
		/* the harness's commands would run in the wrong namespace */
		fprintf(stderr, "mac_packet: cannot return to the sandbox's namespace\n");
		abort();
	}
	if (s < 0)
		return -1;
	sockaddr_in6 a = {};
	a.sin6_family = AF_INET6;
	a.sin6_port = htons(port);
	inet_pton(AF_INET6, server_addr, &a.sin6_addr);
	int err = 0;
	socklen_t len = sizeof(err);
	pollfd p = { s, POLLOUT, 0 };
	if ((connect(s, (sockaddr *)&a, sizeof(a)) != 0 && errno != EINPROGRESS) ||
	    poll(&p, 1, timeout_ms) != 1 || getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) != 0 ||
	    err != 0) {
		close(s);
		return -1;
	}
	return s;
}

/* Whether a new connection is made; it is closed again. */
bool connects(int timeout_ms = 1000)
{
	int s = client_connect(timeout_ms);
	if (s >= 0)
		close(s);
	return s >= 0;
}

/* Whether a byte sent on the connection comes back within a second. */
bool echoes(int s)
{
	char c = 'x';
	if (write(s, &c, 1) != 1)
		return false;
	pollfd p = { s, POLLIN, 0 };
	return poll(&p, 1, 1000) == 1 && read(s, &c, 1) == 1 && c == 'x';
}

struct MacPacket : ::testing::Test {
	pid_t server = 0;

	void SetUp() override
	{
		ASSERT_TRUE(harness::reset());
		const std::string net = std::string() +
			"set -e\n"
			"sysctl -qw net.ipv6.conf.all.forwarding=1\n"
			"ip netns add h1\n"
			"ip netns add h2\n"
			"ip link add r1 type veth peer name e1 netns h1\n"
			"ip link add r2 type veth peer name e2 netns h2\n"
			"ip -n h1 link set e1 address " + client_mac + "\n"
			/* no duplicate address detection: the addresses work at once */
			"ip addr add 2001:db8:1::1/64 dev r1 nodad\n"
			"ip addr add 2001:db8:2::1/64 dev r2 nodad\n"
			"ip link set r1 up\n"
			"ip link set r2 up\n"
			"ip -n h1 addr add " + client_addr + "/64 dev e1 nodad\n"
			"ip -n h2 addr add " + server_addr + "/64 dev e2 nodad\n"
			"for h in h1 h2; do ip -n $h link set lo up; done\n"
			"ip -n h1 link set e1 up\n"
			"ip -n h2 link set e2 up\n"
			"ip -n h1 -6 route add default via 2001:db8:1::1\n"
			"ip -n h2 -6 route add default via 2001:db8:2::1\n";
		auto r = harness::sh("(" + net + ") 2>&1");
		ASSERT_EQ(0, r.status) << r.out;
		server = start_echo_server();
		ASSERT_GT(server, 0);
		ASSERT_TRUE(harness::daemon_start());
		ASSERT_TRUE(harness::wait_for_object()) << harness::daemon_stderr();
	}

	void TearDown() override
	{
		EXPECT_EQ(0, harness::daemon_stop()) << harness::daemon_stderr();
		if (server > 0) {
			kill(server, SIGKILL);
			waitpid(server, nullptr, 0);
		}
		/* the veth pairs go with the namespaces */
		harness::sh("ip netns del h1; ip netns del h2");
	}

	/* ...and waits for the IPv6 chain the packets pass, written by a
	 * queued load after the answer: its last rule is the mode's */
	static void set_mode(int mode)
	{
		std::string j = "{\"action\":\"set_mode\",\"mode\":" + std::to_string(mode) + "}";
		ASSERT_EQ(0, harness::call_filter("mac_filter_deal", j.c_str()).status);
		std::string last = std::string("-A NEW_MAC_FILTER -m conntrack --ctstate NEW -j ") +
				   (mode == 1 ? "DROP" : "RETURN");
		ASSERT_TRUE(harness::wait_until([&] {
			auto rules = harness::chain_rules("NEW_MAC_FILTER", harness::ip6);
			return rules.size() == 3 && rules.back() == last;
		}, 10000)) << testing::PrintToString(harness::chain_rules("NEW_MAC_FILTER", harness::ip6));
	}
};

TEST_F(MacPacket, AllowModeDropsNewConnectionsOfAnUnlistedHostOnly)
{
	/* block mode with an empty list: everything passes; the server may
	 * need a moment to listen */
	ASSERT_TRUE(harness::wait_until([] { return connects(200); }, 5000));
	int established = client_connect();
	ASSERT_GE(established, 0);
	ASSERT_TRUE(echoes(established));

	set_mode(1);
	EXPECT_FALSE(connects()) << "a new connection of an unlisted host";
	EXPECT_TRUE(echoes(established)) << "an established connection carries on";

	set_mode(0);
	EXPECT_TRUE(connects());
	EXPECT_TRUE(echoes(established));
	close(established);
}

TEST_F(MacPacket, BlockModeDropsNewConnectionsOfAListedHost)
{
	ASSERT_TRUE(harness::wait_until([] { return connects(200); }, 5000));
	int established = client_connect();
	ASSERT_GE(established, 0);

	std::string add = std::string(R"({"action":"add","mac_array":[{"mac":")") + client_mac +
			  R"(","name":"client"}]})";
	ASSERT_EQ(0, harness::call_filter("mac_filter_deal", add.c_str()).status);
	ASSERT_TRUE(harness::wait_until(
		[] { return !harness::ipset_members("mac_filter_mac_list").empty(); }, 10000));
	/* the kernel's side of the lookup (see the top of this file) */
	auto r = harness::sh(std::string("(/usr/sbin/ipset create listed6 hash:ip family inet6 && "
					 "/usr/sbin/ipset add listed6 ") +
			     client_addr + " && /usr/sbin/ipset add mac_filter_mac_list listed6) 2>&1");
	ASSERT_EQ(0, r.status) << r.out;

	EXPECT_FALSE(connects()) << "a new connection of a listed host";
	EXPECT_TRUE(echoes(established)) << "an established connection carries on";

	/* allow mode lets the listed host through */
	set_mode(1);
	EXPECT_TRUE(connects());
	close(established);
}

} // namespace
