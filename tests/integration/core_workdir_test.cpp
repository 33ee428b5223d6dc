/* The daemon's working directory is private to it: created 0700, and
 * whatever someone planted at its path is never written through. The loads
 * name no file in it: what they read comes on stdin, from memory. */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "harness.h"

namespace {

struct Workdir : ::testing::Test {
	void SetUp() override { ASSERT_TRUE(harness::reset()); }
	void TearDown() override { harness::daemon_stop(); }
};

bool dir_empty(const char *path)
{
	auto r = harness::sh(std::string("ls -A '") + path + "'");
	return r.status == 0 && r.out.empty();
}

/* Both start-up refills have loaded their one entry. */
bool refills_done()
{
	return harness::ipset_members("domain_filter_dns_list").size() == 1 &&
		harness::ipset_members("mac_filter_mac_list").size() == 1;
}

TEST_F(Workdir, IsCreatedPrivateAndUsed)
{
	ASSERT_TRUE(harness::daemon_start());
	ASSERT_TRUE(harness::wait_for_object());
	struct stat st;
	ASSERT_TRUE(harness::wait_until([&] { return lstat(harness::work_dir, &st) == 0; }, 10000));
	EXPECT_TRUE(S_ISDIR(st.st_mode));
	EXPECT_EQ(0700u, st.st_mode & 07777);
	EXPECT_EQ(0u, st.st_uid);
}

/* Load files that earlier versions named in the directory (a kill -9 mid
 * refill left them, megabytes in RAM) are gone once the daemon has
 * started; other files stay, and the refills make none. */
TEST_F(Workdir, LoadFilesOfEarlierVersionsAreRemovedAtStart)
{
	ASSERT_EQ(0, harness::sh("mkdir -m 0700 /tmp/.domain_filter && cd /tmp/.domain_filter && "
		"for f in load.77.0.rules load.77.1.rules ipset.rules iptables.rules keep; do "
		"echo x >$f; done").status);
	ASSERT_TRUE(harness::uci_write("domain_filter",
		"config dns_zone\n\toption dns 'a.example'\n"));
	ASSERT_TRUE(harness::uci_write("mac_filter",
		"config mac_zone\n\toption mac '02:00:00:00:00:01'\n\toption name 'a'\n"));
	ASSERT_TRUE(harness::daemon_start());
	ASSERT_TRUE(harness::wait_for_object());
	EXPECT_TRUE(harness::wait_until(refills_done, 10000));
	EXPECT_TRUE(harness::loads_settled());
	EXPECT_TRUE(harness::wait_until(
		[] { return harness::sh("ls -A /tmp/.domain_filter").out == "keep\n"; }, 10000));
	EXPECT_EQ("keep\n", harness::sh("ls -A /tmp/.domain_filter").out);
}

TEST_F(Workdir, OurOwnDirectoryLeftTooOpenIsClosedUp)
{
	ASSERT_EQ(0, mkdir(harness::work_dir, 0700));
	ASSERT_EQ(0, chmod(harness::work_dir, 0777));
	ASSERT_TRUE(harness::daemon_start());
	ASSERT_TRUE(harness::wait_for_object());
	struct stat st;
	EXPECT_TRUE(harness::wait_until([&] {
		return lstat(harness::work_dir, &st) == 0 && (st.st_mode & 07777) == 0700;
	}, 10000));
	ASSERT_EQ(0, lstat(harness::work_dir, &st));
	EXPECT_EQ(0700u, st.st_mode & 07777);
}

struct planted {
	const char *name;
	const char *setup; /* shell lines run before the start */
	const char *check; /* shell test that the plant is untouched */
	const char *watched; /* directory that must stay empty, or null */
};

TEST_F(Workdir, PlantedPathsAreNeverWrittenThrough)
{
	static const planted rows[] = {
		{ "symlink to a directory",
		  "mkdir /tmp/elsewhere && ln -s /tmp/elsewhere /tmp/.domain_filter",
		  "test -L /tmp/.domain_filter && test \"$(readlink /tmp/.domain_filter)\" = /tmp/elsewhere",
		  "/tmp/elsewhere" },
		{ "dangling symlink",
		  "ln -s /tmp/nowhere /tmp/.domain_filter",
		  "test -L /tmp/.domain_filter && ! test -e /tmp/nowhere",
		  nullptr },
		{ "directory of another user",
		  "mkdir -m 0777 /tmp/.domain_filter && chown 1000:1000 /tmp/.domain_filter",
		  "test \"$(stat -c %u:%a /tmp/.domain_filter)\" = 1000:777",
		  "/tmp/.domain_filter" },
		{ "regular file",
		  "echo planted >/tmp/.domain_filter",
		  "test -f /tmp/.domain_filter && test \"$(cat /tmp/.domain_filter)\" = planted",
		  nullptr },
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.name);
		ASSERT_TRUE(harness::reset());
		harness::sh("rm -rf /tmp/elsewhere");
		ASSERT_EQ(0, harness::sh(r.setup).status);
		/* an entry in each list: their refills once needed a file */
		ASSERT_TRUE(harness::uci_write("domain_filter",
			"config dns_zone\n\toption dns 'a.example'\n"));
		ASSERT_TRUE(harness::uci_write("mac_filter",
			"config mac_zone\n\toption mac '02:00:00:00:00:01'\n\toption name 'a'\n"));

		ASSERT_TRUE(harness::daemon_start());
		ASSERT_TRUE(harness::wait_for_object());
		/* the refills and the chain are written whatever is planted:
		 * waited for, as they are queued loads */
		EXPECT_TRUE(harness::wait_until(refills_done, 10000)) << harness::daemon_stdout();
		EXPECT_TRUE(harness::wait_until([] {
			return harness::chain_rules("DOMAIN_FILTER").size() == 1;
		}, 10000)) << harness::daemon_stdout();

		EXPECT_EQ(0, harness::sh(r.check).status);
		if (r.watched) {
			EXPECT_TRUE(dir_empty(r.watched));
		}
		EXPECT_TRUE(harness::loads_settled());
		EXPECT_EQ(0, harness::daemon_stop());
		EXPECT_EQ(0, harness::sh(r.check).status);
		if (r.watched) {
			EXPECT_TRUE(dir_empty(r.watched));
		}
	}
}

} // namespace
