/* A stop request that arrives while the daemon is still loading its lists
 * must not be lost: procd sends SIGTERM once and kills a few seconds later. */
#include <signal.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "harness.h"

namespace {

/* exited and waiting to be reaped: the harness still owns the child */
bool exited(pid_t pid)
{
	std::string stat = harness::sh("cat /proc/" + std::to_string(pid) + "/stat 2>/dev/null").out;
	size_t paren = stat.rfind(')');
	return paren == std::string::npos || stat.compare(paren, 3, ") Z") == 0;
}

struct StopDuringStartUp : ::testing::Test {
	void SetUp() override { ASSERT_TRUE(harness::reset()); }
	void TearDown() override { harness::daemon_stop(); }
};

TEST_F(StopDuringStartUp, SigtermWhileLoadingEndsTheRunWithTeardown)
{
	/* enough entries that loading takes a noticeable time */
	std::string pkg = "\nconfig save 'param'\n\toption mode '1'\n";
	for (int i = 0; i < 20000; i++)
		pkg += "\nconfig dns_zone\n\toption dns 'host" + std::to_string(i) + ".example.com'\n";
	ASSERT_TRUE(harness::write_file(std::string(harness::config_dir) + "/domain_filter", pkg));

	ASSERT_TRUE(harness::daemon_start());
	/* as soon as it has begun to load (the first trace line) */
	ASSERT_TRUE(harness::wait_until([] {
		return harness::daemon_stdout().find("domain_filter_param_load") != std::string::npos;
	}, 5000));
	pid_t pid = harness::daemon_pid();
	ASSERT_GT(pid, 0);
	ASSERT_EQ(0, kill(pid, SIGTERM));

	/* one SIGTERM ends it, well before a kill would come, with teardown */
	EXPECT_TRUE(harness::wait_until([pid] { return exited(pid); }, 8000))
		<< "SIGTERM during start-up was lost";
	EXPECT_EQ(0, harness::daemon_stop());
	EXPECT_TRUE(harness::chain_rules("DOMAIN_FILTER").empty());
	EXPECT_FALSE(harness::ipset_exists("domain_filter_dns_list"));
}

} // namespace
