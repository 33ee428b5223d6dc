/* Real packets through NEW_IP_FILTER: two hosts in network namespaces of
 * their own, routed through the sandbox's namespace, whose FORWARD chain
 * jumps to NEW_IP_FILTER. All traffic stays inside these namespaces. */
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

#include "ip_rules.h"

namespace {

using namespace ip_it;

/* documentation ranges: nothing outside the namespaces answers them */
const char *const client_addr = "192.0.2.2";
const char *const server_addr = "198.51.100.2";

bool enter_netns(const char *name)
{
	int fd = open((std::string("/run/netns/") + name).c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return false;
	bool ok = setns(fd, CLONE_NEWNET) == 0;
	close(fd);
	return ok;
}

/* In the server host: accepts on the given ports and closes at once,
 * for at most a minute. */
pid_t start_server(std::initializer_list<int> ports)
{
	pid_t pid = fork();
	if (pid != 0)
		return pid;
	alarm(60);
	if (!enter_netns("h2"))
		_exit(2);
	std::vector<pollfd> fds;
	for (int port : ports) {
		int s = socket(AF_INET, SOCK_STREAM, 0);
		int one = 1;
		setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
		sockaddr_in a = {};
		a.sin_family = AF_INET;
		a.sin_port = htons(port);
		a.sin_addr.s_addr = htonl(INADDR_ANY);
		if (s < 0 || bind(s, (sockaddr *)&a, sizeof(a)) != 0 || listen(s, 16) != 0)
			_exit(3);
		fds.push_back({ s, POLLIN, 0 });
	}
	for (;;) {
		if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR)
			_exit(4);
		for (auto &p : fds)
			if (p.revents & POLLIN) {
				int c = accept(p.fd, nullptr, nullptr);
				if (c >= 0)
					close(c);
			}
	}
}

/* From the client host: true when a connection to the port is made within
 * the timeout. */
bool connects(int port, int timeout_ms = 1000)
{
	pid_t pid = fork();
	if (pid == 0) {
		alarm(10);
		if (!enter_netns("h1"))
			_exit(2);
		int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
		sockaddr_in a = {};
		a.sin_family = AF_INET;
		a.sin_port = htons(port);
		inet_pton(AF_INET, server_addr, &a.sin_addr);
		if (connect(s, (sockaddr *)&a, sizeof(a)) != 0 && errno != EINPROGRESS)
			_exit(1);
		pollfd p = { s, POLLOUT, 0 };
		if (poll(&p, 1, timeout_ms) != 1)
			_exit(1);
		int err = 0;
		socklen_t len = sizeof(err);
		getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len);
		_exit(err == 0 ? 0 : 1);
	}
	int status = 0;
	if (pid < 0 || waitpid(pid, &status, 0) != pid)
		return false;
	return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct IpPacket : Fixture {
	pid_t server = 0;

	void SetUp() override
	{
		Fixture::SetUp();
		const std::string net = std::string() +
			"set -e\n"
			"sysctl -qw net.ipv4.ip_forward=1\n"
			"ip netns add h1\n"
			"ip netns add h2\n"
			"ip link add r1 type veth peer name e1 netns h1\n"
			"ip link add r2 type veth peer name e2 netns h2\n"
			"ip addr add 192.0.2.1/24 dev r1\n"
			"ip addr add 198.51.100.1/24 dev r2\n"
			"ip link set r1 up\n"
			"ip link set r2 up\n"
			"ip -n h1 addr add " + client_addr + "/24 dev e1\n"
			"ip -n h2 addr add " + server_addr + "/24 dev e2\n"
			"for h in h1 h2; do ip -n $h link set lo up; done\n"
			"ip -n h1 link set e1 up\n"
			"ip -n h2 link set e2 up\n"
			"ip -n h1 route add default via 192.0.2.1\n"
			"ip -n h2 route add default via 198.51.100.1\n";
		auto r = harness::sh("(" + net + ") 2>&1");
		ASSERT_EQ(0, r.status) << r.out;
		server = start_server({ 5001, 5002 });
		ASSERT_GT(server, 0);
	}

	void TearDown() override
	{
		if (server > 0) {
			kill(server, SIGKILL);
			waitpid(server, nullptr, 0);
		}
		Fixture::TearDown();
	}
};

TEST_F(IpPacket, DropRuleStopsOnePortUntilItIsDeleted)
{
	start();
	/* the server may need a moment to listen */
	ASSERT_TRUE(harness::wait_until([] { return connects(5001, 200); }, 5000));
	EXPECT_TRUE(connects(5002));

	rule drop = { .proto = "tcp", .dst_port = "5001", .strategy = 1 };
	ASSERT_EQ(0, add(drop));
	ASSERT_TRUE(chain_becomes({ "-A NEW_IP_FILTER -p tcp --dport 5001 -j DROP" }, 10000));
	EXPECT_FALSE(connects(5001));
	EXPECT_TRUE(connects(5002));

	ASSERT_EQ(0, del(drop));
	ASSERT_TRUE(chain_becomes({}, 10000));
	EXPECT_TRUE(connects(5001));
}

}
