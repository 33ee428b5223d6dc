/* Background loads through a real shell: the working directory is private
 * and never followed through a link, a superseded load never runs after a
 * newer flush, and after a burst of rebuilds of both lists, with a slow
 * recording ipset, each modelled set holds exactly its list. */
#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <random>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>

#include "lists_util.h"
#include "restore.h"
#include "text.h"

using namespace lists_test;

namespace {

void write_text(const std::string &path, const std::string &text)
{
	std::ofstream out(path, std::ios::binary | std::ios::trunc);
	out << text;
}

/* waits until no load file is left: every load has run or been skipped */
bool wait_quiet(const std::string &workdir)
{
	for (int i = 0; i < 1000; i++) {
		if (files_with(workdir, ".rules").empty())
			return true;
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	}
	return false;
}

class RestoreShell : public ::testing::Test {
protected:
	temp_dir tmp;
	std::string workdir, model;

	void SetUp() override
	{
		workdir = tmp.path + "/wd";
		model = tmp.path + "/model";
		restore_set_workdir(workdir.c_str());
	}

	void TearDown() override
	{
		wait_quiet(workdir);
		restore_set_workdir(nullptr);
	}

	/* a load file of `kind` holding `text`; its path */
	std::string new_file(const char *kind, const std::string &text)
	{
		char path[256];
		FILE *f = restore_open(kind, path, sizeof(path));
		EXPECT_TRUE(f);
		if (!f)
			return "";
		fputs(text.c_str(), f);
		fclose(f);
		return path;
	}
};

TEST_F(RestoreShell, WorkdirIsPrivate)
{
	temp_dir other;
	static const struct {
		const char *name;
		int want;
		bool root_only;
		void (*plant)(const std::string &wd, const std::string &other);
	} cases[] = {
		{ "missing: created", 0, false, [](const std::string &, const std::string &) {} },
		{ "ours but open: closed up", 0, false,
		  [](const std::string &wd, const std::string &) {
			  mkdir(wd.c_str(), 0777);
			  chmod(wd.c_str(), 0777);
		  } },
		{ "a symlink to our own directory", -1, false,
		  [](const std::string &wd, const std::string &o) { symlink(o.c_str(), wd.c_str()); } },
		{ "a regular file", -1, false,
		  [](const std::string &wd, const std::string &) { write_text(wd, "x"); } },
		{ "someone else's directory", -1, true,
		  [](const std::string &wd, const std::string &) {
			  mkdir(wd.c_str(), 0700);
			  if (chown(wd.c_str(), 65534, 65534) != 0)
				  ADD_FAILURE() << "chown";
		  } },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		if (c.root_only && geteuid() != 0)
			continue;
		temp_dir base;
		std::string wd = base.path + "/wd";
		restore_set_workdir(wd.c_str());
		c.plant(wd, other.path);
		EXPECT_EQ(c.want, workdir_init());

		struct stat st;
		if (c.want == 0) {
			ASSERT_EQ(0, lstat(wd.c_str(), &st));
			EXPECT_EQ(0700u, st.st_mode & 0777);
			continue;
		}
		/* refused: every later open fails, nothing is made anywhere */
		char path[256];
		testing::internal::CaptureStdout();
		FILE *f = restore_open("domain", path, sizeof(path));
		std::string out = testing::internal::GetCapturedStdout();
		EXPECT_EQ(nullptr, f);
		if (f)
			fclose(f);
		EXPECT_EQ(0u, out.find("open file " + wd + "/domain")) << out;
		EXPECT_EQ(2u, files_with(other.path, "").size()) << "only . and ..";
	}
}

TEST_F(RestoreShell, PlantedLinkIsNeverFollowed)
{
	std::string first = new_file("ip", "one\n");
	ASSERT_FALSE(first.empty());
	/* ...<kind>.<gen>.<n>.rules: plant a link where the next file goes */
	size_t dot = first.rfind(".rules");
	size_t num = first.rfind('.', dot - 1) + 1;
	unsigned long n = std::stoul(first.substr(num, dot - num));
	std::string next = first.substr(0, num) + std::to_string(n + 1) + ".rules";
	std::string target = tmp.path + "/target";
	write_text(target, "untouched\n");
	ASSERT_EQ(0, symlink(target.c_str(), next.c_str()));

	std::string second = new_file("ip", "two\n");
	EXPECT_NE(next, second);
	EXPECT_EQ("two\n", read_file(second));
	EXPECT_EQ("untouched\n", read_file(target));
	struct stat st;
	ASSERT_EQ(0, lstat(next.c_str(), &st));
	EXPECT_TRUE(S_ISLNK(st.st_mode));
	ASSERT_EQ(0, stat(second.c_str(), &st));
	EXPECT_EQ(0600u, st.st_mode & 0777);
	unlink(next.c_str());
	restore_discard(first.c_str());
	restore_discard(second.c_str());
}

/* flush empties the model and logs; a load sleeps, then appends its rows */
TEST_F(RestoreShell, SupersededLoadNeverRunsAfterFlush)
{
	std::string set = model + ".set", journal = model + ".journal";
	std::string flush = "echo flush >> \"" + journal + "\"; : > \"" + set + "\"";
	/* the load format takes the path once: it goes through a variable */
	std::string load_fmt = "f=\"%s\"; sleep 0.5; cat \"$f\" >> \"" + set +
		"\"; echo load $(cat \"$f\") >> \"" + journal + "\"";

	for (int round = 0; round < 3; round++) {
		SCOPED_TRACE("round " + std::to_string(round));
		unlink(journal.c_str());
		ASSERT_EQ(0, restore_flush("mac", flush.c_str()));
		restore_start("mac", new_file("mac", "A\n").c_str(), load_fmt.c_str());
		std::this_thread::sleep_for(std::chrono::milliseconds(100));
		/* a second load of the same generation, left waiting for the lock
		 * that the first one holds */
		restore_start("mac", new_file("mac", "B\n").c_str(), load_fmt.c_str());
		std::this_thread::sleep_for(std::chrono::milliseconds(50 * round));

		auto t0 = std::chrono::steady_clock::now();
		ASSERT_EQ(0, restore_flush("mac", flush.c_str()));
		auto waited = std::chrono::steady_clock::now() - t0;
		restore_start("mac", new_file("mac", "C\n").c_str(), load_fmt.c_str());
		ASSERT_TRUE(wait_quiet(workdir));

		EXPECT_EQ("C\n", read_file(set));
		/* A had the lock, so the flush waited for it; B was superseded
		 * while it waited and never ran */
		EXPECT_EQ((std::vector<std::string>{ "flush", "load A", "flush", "load C" }),
			split_lines(read_file(journal)));
		EXPECT_GE(waited, std::chrono::milliseconds(200));
	}
}

/* whether some process holds the kind's lock */
bool lock_held(const std::string &lock)
{
	int fd = open(lock.c_str(), O_RDWR | O_CLOEXEC);
	if (fd < 0)
		return false;
	bool held = flock(fd, LOCK_EX | LOCK_NB) != 0;
	close(fd);
	return held;
}

/* A load that holds the lock far longer than a stop may take (a restore
 * waiting for the xtables lock): the stop kills it, runs its command all
 * the same, and the load never lands afterwards. */
TEST_F(RestoreShell, StopDoesNotWaitForALoad)
{
	std::string out = model + ".stop";
	ASSERT_EQ(0, restore_flush("ip", ":"));
	std::string path = new_file("ip", "late\n");
	std::string load = "sleep 30; cat \"%s\" >> \"" + out + "\"";
	ASSERT_EQ(0, restore_start("ip", path.c_str(), load.c_str()));
	/* and one waiting behind it */
	ASSERT_EQ(0, restore_start("ip", new_file("ip", "later\n").c_str(), load.c_str()));
	std::string lock = workdir + "/ip.lock";
	for (int i = 0; i < 500 && !lock_held(lock); i++)
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	ASSERT_TRUE(lock_held(lock));

	auto t0 = std::chrono::steady_clock::now();
	EXPECT_EQ(0, restore_stop("ip", ("echo stop >> \"" + out + "\"").c_str()));
	auto took = std::chrono::steady_clock::now() - t0;
	EXPECT_LT(took, std::chrono::milliseconds(RESTORE_STOP_WAIT_MS + 3000));
	EXPECT_EQ("stop\n", read_file(out));
	/* the killed load removed its file and let the lock go */
	ASSERT_TRUE(wait_quiet(workdir));
	EXPECT_FALSE(lock_held(lock));
	std::this_thread::sleep_for(std::chrono::milliseconds(200));
	EXPECT_EQ("stop\n", read_file(out));
}

/* The generation cannot be written (a full /tmp; here the temp file's
 * place is taken): loads waiting behind a running one must still never
 * land after the flush, and the next load is not made to skip itself
 * unseen: it is refused with a log line until the generation is written. */
TEST_F(RestoreShell, UnwrittenGenerationDropsPendingLoadsAndSaysSo)
{
	ulog_open(ULOG_STDIO, LOG_USER, NULL);
	std::string set = model + ".set", journal = model + ".journal";
	std::string flush = "echo flush >> \"" + journal + "\"; : > \"" + set + "\"";
	/* the rows are read first, as ipset opens its file before it works */
	std::string reading = model + ".reading";
	std::string load_fmt = "rows=$(cat \"%s\") || exit 1; echo $rows >> \"" + reading +
		"\"; sleep 0.5; echo \"$rows\" >> \"" + set + "\"; echo load $rows >> \"" + journal + "\"";

	ASSERT_EQ(0, restore_flush("mac", flush.c_str()));
	restore_start("mac", new_file("mac", "A").c_str(), load_fmt.c_str());
	for (int i = 0; i < 500 && read_file(reading).empty(); i++)
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	ASSERT_EQ("A\n", read_file(reading));
	restore_start("mac", new_file("mac", "B").c_str(), load_fmt.c_str());

	std::string blocker = workdir + "/mac.gen.tmp";
	ASSERT_EQ(0, mkdir(blocker.c_str(), 0700));
	testing::internal::CaptureStderr();
	restore_flush("mac", flush.c_str());
	std::string log = testing::internal::GetCapturedStderr();
	EXPECT_NE(std::string::npos, log.find("mac loads: cannot write " + workdir + "/mac.gen: "))
		<< log;
	ASSERT_TRUE(wait_quiet(workdir));
	EXPECT_EQ((std::vector<std::string>{ "flush", "load A", "flush" }),
		split_lines(read_file(journal)));
	EXPECT_EQ("", read_file(set));

	/* a newer load is refused aloud while the generation is not written */
	char path[256];
	testing::internal::CaptureStderr();
	testing::internal::CaptureStdout();
	FILE *f = restore_open("mac", path, sizeof(path));
	std::string out = testing::internal::GetCapturedStdout();
	log = testing::internal::GetCapturedStderr();
	EXPECT_EQ(nullptr, f);
	if (f)
		fclose(f);
	EXPECT_NE(std::string::npos, log.find("mac loads: cannot write " + workdir + "/mac.gen: "))
		<< log;
	EXPECT_EQ("open file " + workdir + "/mac.gen failed\n", out);

	/* once it can be written, loads run again */
	ASSERT_EQ(0, rmdir(blocker.c_str()));
	restore_start("mac", new_file("mac", "C").c_str(), load_fmt.c_str());
	ASSERT_TRUE(wait_quiet(workdir));
	EXPECT_EQ((std::vector<std::string>{ "flush", "load A", "flush", "load C" }),
		split_lines(read_file(journal)));
}

TEST_F(RestoreShell, CommandsWithQuotesSurvive)
{
	std::string out = model + ".quotes";
	std::string flush = "echo 'it'\"'\"'s' > \"" + out + "\"";
	ASSERT_EQ(0, restore_flush("ip", flush.c_str()));
	EXPECT_EQ("it's\n", read_file(out));
	std::string path = new_file("ip", "row\n");
	std::string load = "printf '%%s' 'read: ' >> \"" + out + "\"; cat \"%s\" >> \"" + out + "\"";
	ASSERT_EQ(0, restore_start("ip", path.c_str(), load.c_str()));
	ASSERT_TRUE(wait_quiet(workdir));
	EXPECT_EQ("it's\nread: row\n", read_file(out));
}

/* A slow recording ipset: each set is a file with one element a line. */
class RestoreBurst : public RestoreShell {
protected:
	std::string old_path;

	void SetUp() override
	{
		RestoreShell::SetUp();
		std::string bin = tmp.path + "/bin";
		mkdir(bin.c_str(), 0700);
		mkdir(model.c_str(), 0700);
		write_text(bin + "/ipset",
			"#!/bin/sh\n"
			"[ \"$1\" = -exist ] && shift\n"
			"case \"$1\" in\n"
			"flush) : > \"$MODEL_DIR/$2\" ;;\n"
			"-f) sleep \"$LOAD_DELAY\"\n"
			"    while read -r verb set elem; do\n"
			"        m=\"$MODEL_DIR/$set\"\n"
			"        case $verb in\n"
			"        create) touch \"$m\" ;;\n"
			"        flush) : > \"$m\" ;;\n"
			"        add) echo \"$elem\" >> \"$m\" ;;\n"
			"        swap) mv \"$m\" \"$m.x\"; mv \"$MODEL_DIR/$elem\" \"$m\"; mv \"$m.x\" \"$MODEL_DIR/$elem\" ;;\n"
			"        destroy) rm \"$m\" ;;\n"
			"        esac\n"
			"    done < \"$2\" ;;\n"
			"*) exit 1 ;;\n"
			"esac\n");
		chmod((bin + "/ipset").c_str(), 0700);
		const char *path = getenv("PATH");
		old_path = path ? path : "";
		setenv("PATH", (bin + ":" + old_path).c_str(), 1);
		setenv("MODEL_DIR", model.c_str(), 1);
		setenv("LOAD_DELAY", "0.1", 1);
		domain_cfg_free_all();
		mac_cfg_free_all();
	}

	void TearDown() override
	{
		RestoreShell::TearDown();
		setenv("PATH", old_path.c_str(), 1);
		domain_cfg_free_all();
		mac_cfg_free_all();
		uloop_timeout_cancel(&domain_save_timeout);
		uloop_timeout_cancel(&domain_ipset_timeout);
		uloop_timeout_cancel(&mac_save_timeout);
		uloop_timeout_cancel(&mac_ipset_timeout);
	}

	std::vector<std::string> set_rows(const char *set)
	{
		auto rows = split_lines(read_file(model + "/" + set));
		std::sort(rows.begin(), rows.end());
		return rows;
	}
};

TEST_F(RestoreBurst, SetsHoldExactlyTheListsOnceIdle)
{
	std::mt19937 rng(7);
	std::vector<std::string> names, macs;
	for (int i = 0; i < 30; i++)
		names.push_back("host" + std::to_string(i) + ".example.com");
	names.push_back("has blank.example.com");
	for (int i = 0; i < 30; i++) {
		char buf[18];
		snprintf(buf, sizeof(buf), "02:00:00:00:00:%02X", i);
		macs.push_back(buf);
	}

	for (int round = 0; round < 12; round++) {
		for (int i = 0; i < 8; i++) {
			domain_req dreq = { names[rng() % names.size()].c_str() };
			mac_req mreq = { macs[rng() % macs.size()].c_str(), "n" };
			if (rng() % 3) {
				do_domain_filter_dns_add(&dreq);
				do_mac_filter_mac_add(&mreq);
			} else {
				do_domain_filter_dns_del(&dreq);
				do_mac_filter_mac_del(&mreq);
			}
		}
		switch (rng() % 6) {
		case 0: do_domain_filter_dns_clean(); break;
		case 1: do_mac_filter_mac_clean(); break;
		default: break;
		}
		/* rebuilds close together, as the two timers fire at start-up */
		if (rng() % 2) {
			domain_ipset_rebuild(&domain_ipset_timeout);
			mac_ipset_rebuild(&mac_ipset_timeout);
		} else {
			mac_ipset_rebuild(&mac_ipset_timeout);
			domain_ipset_rebuild(&domain_ipset_timeout);
		}
		if (rng() % 4 == 0)
			std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 150));
	}
	ASSERT_TRUE(wait_quiet(workdir));

	std::vector<std::string> want_dns, want_mac;
	for (const auto &n : domain_names())
		if (!text_unsafe_for_line(n))
			want_dns.push_back(n);
	struct blob_buf buf = {};
	do_mac_filter_param_get(&buf, 0, 0);
	for (const auto &r : decode_reply(&buf, "mac_list").macs)
		want_mac.push_back(r.mac);
	blob_buf_free(&buf);
	std::sort(want_dns.begin(), want_dns.end());
	std::sort(want_mac.begin(), want_mac.end());
	EXPECT_FALSE(want_dns.empty() && want_mac.empty()) << "the burst should leave something";
	EXPECT_EQ(want_dns, set_rows("domain_filter_dns_list"));
	EXPECT_EQ(want_mac, set_rows("mac_filter_mac_list"));
}

}
