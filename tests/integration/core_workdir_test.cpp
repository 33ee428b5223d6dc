/* The daemon's working directory is private to it: created 0700, and
 * whatever someone planted at its path is never written through. */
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

/* Both start-up rebuilds have tried to write their restore files. */
bool rebuilds_refused()
{
	return harness::count_containing(harness::split_lines(harness::daemon_stdout()),
					 "open file /tmp/.domain_filter/") >= 2;
}

TEST_F(Workdir, IsCreatedPrivateAndUsed)
{
	ASSERT_TRUE(harness::daemon_start());
	ASSERT_TRUE(harness::wait_for_object());
	struct stat st;
	ASSERT_EQ(0, lstat(harness::work_dir, &st));
	EXPECT_TRUE(S_ISDIR(st.st_mode));
	EXPECT_EQ(0700u, st.st_mode & 07777);
	EXPECT_EQ(0u, st.st_uid);
	/* the rebuilds a second later find it usable */
	harness::sleep_ms(1500);
	EXPECT_EQ(0, harness::count_containing(harness::split_lines(harness::daemon_stdout()),
					       "open file"))
		<< harness::daemon_stdout();
}

TEST_F(Workdir, OurOwnDirectoryLeftTooOpenIsClosedUp)
{
	ASSERT_EQ(0, mkdir(harness::work_dir, 0700));
	ASSERT_EQ(0, chmod(harness::work_dir, 0777));
	ASSERT_TRUE(harness::daemon_start());
	ASSERT_TRUE(harness::wait_for_object());
	struct stat st;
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
		/* an entry in each list: their refills need a file */
		ASSERT_TRUE(harness::uci_write("domain_filter",
			"config dns_zone\n\toption dns 'a.example'\n"));
		ASSERT_TRUE(harness::uci_write("mac_filter",
			"config mac_zone\n\toption mac '02:00:00:00:00:01'\n\toption name 'a'\n"));

		ASSERT_TRUE(harness::daemon_start());
		ASSERT_TRUE(harness::wait_for_object());
		EXPECT_TRUE(harness::wait_until(rebuilds_refused, 3000)) << harness::daemon_stdout();

		EXPECT_EQ(0, harness::sh(r.check).status);
		if (r.watched) {
			EXPECT_TRUE(dir_empty(r.watched));
		}
		/* the rules and sets do not depend on the directory */
		EXPECT_TRUE(harness::ipset_exists("mac_filter_mac_list"));
		EXPECT_EQ(1u, harness::chain_rules("DOMAIN_FILTER").size());
		EXPECT_EQ(0, harness::daemon_stop());
		EXPECT_EQ(0, harness::sh(r.check).status);
		if (r.watched) {
			EXPECT_TRUE(dir_empty(r.watched));
		}
	}
}

} // namespace
