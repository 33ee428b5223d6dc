/* The daemon on the bus: no bus at start-up, losing and regaining ubusd,
 * and the requests every list method refuses the same way. */
#include <algorithm>

#include <gtest/gtest.h>

#include "harness.h"

namespace {

struct Bus : ::testing::Test {
	void SetUp() override { ASSERT_TRUE(harness::reset()); }
	void TearDown() override { harness::daemon_stop(); }

	void start()
	{
		ASSERT_TRUE(harness::daemon_start());
		ASSERT_TRUE(harness::wait_for_object("domain_filter"))
			<< harness::daemon_stderr();
	}
};

const char FAILED_LINE[] = "failed to reconnect, retry in 200 ms";
const char RECONNECTED_LINE[] = "reconnected to ubus, new id: ";

int log_count(const char *needle)
{
	return harness::count_containing(harness::daemon_log(), needle);
}

TEST_F(Bus, WithoutABusAtStartItKeepsRunningItsTimers)
{
	ASSERT_TRUE(harness::netmgr_stop());
	ASSERT_TRUE(harness::ubusd_kill());
	ASSERT_TRUE(harness::daemon_start());

	ASSERT_TRUE(harness::wait_until([] { return log_count("Failed to connect to ubus") == 1; },
					10000))
		<< harness::daemon_stderr();
	/* the set rebuilds armed at start-up still run a second later */
	EXPECT_TRUE(harness::wait_until(
		[] {
			int flushes = 0;
			for (auto &c : harness::ipset_log())
				if (c.cmdline == "ipset flush mac_filter_mac_list" ||
				    c.cmdline == "ipset flush domain_filter_dns_list")
					flushes++;
			return flushes == 2;
		},
		10000));
	EXPECT_TRUE(harness::daemon_running());

	/* a first connection that failed is not retried */
	ASSERT_TRUE(harness::ubusd_start());
	harness::sleep_ms(600);
	EXPECT_EQ(0, log_count(RECONNECTED_LINE));
	EXPECT_EQ(0, log_count(FAILED_LINE));
	EXPECT_EQ(4, harness::call_filter("domain_filter_deal", R"({"action":"get"})").status);
	EXPECT_TRUE(harness::daemon_running());

	/* and it still stops in order */
	EXPECT_EQ(0, harness::daemon_stop());
	EXPECT_FALSE(harness::ipset_exists("mac_filter_mac_list"));
	EXPECT_FALSE(harness::ipset_exists("domain_filter_dns_list"));
}

TEST_F(Bus, ReconnectsEvery200msUntilUbusdIsBack)
{
	start();
	auto before = harness::call_filter("domain_filter_deal", R"({"action":"get"})");
	ASSERT_EQ(0, before.status);

	ASSERT_TRUE(harness::ubusd_kill());
	long long down = harness::now_ms();
	ASSERT_TRUE(harness::wait_until([] { return log_count(FAILED_LINE) >= 1; }, 10000));
	harness::sleep_ms(1000);
	int failed = log_count(FAILED_LINE);
	long long elapsed = harness::now_ms() - down;
	/* one at once, then one per 200 ms: never more often; fewer only as
	 * far as a loaded machine delays the timer */
	int want = 1 + static_cast<int>(elapsed / 200);
	EXPECT_GE(failed, std::max(3, want / 2)) << elapsed << " ms";
	EXPECT_LE(failed, want + 1) << elapsed << " ms";
	EXPECT_EQ(0, log_count(RECONNECTED_LINE));
	EXPECT_TRUE(harness::daemon_running());

	ASSERT_TRUE(harness::ubusd_start());
	ASSERT_TRUE(harness::wait_until([] { return log_count(RECONNECTED_LINE) == 1; }, 10000))
		<< harness::daemon_stderr();
	auto log = harness::daemon_log();
	EXPECT_TRUE(harness::matches(log.back(), "^reconnected to ubus, new id: [0-9a-f]{8}$"))
		<< log.back();

	/* no retries once it is back */
	int settled = log_count(FAILED_LINE);
	harness::sleep_ms(500);
	EXPECT_EQ(settled, log_count(FAILED_LINE));

	/* its object came back with the connection, and answers */
	ASSERT_TRUE(harness::wait_for_object("domain_filter", 10000));
	auto after = harness::call_filter("domain_filter_deal", R"({"action":"get"})");
	EXPECT_EQ(0, after.status);
	EXPECT_EQ(before.reply, after.reply);
}

TEST_F(Bus, SurvivesTwoUbusdRestarts)
{
	start();
	for (int round = 1; round <= 2; round++) {
		SCOPED_TRACE(round);
		ASSERT_TRUE(harness::ubusd_kill());
		ASSERT_TRUE(harness::wait_until([] { return log_count(FAILED_LINE) >= 1; }, 10000));
		ASSERT_TRUE(harness::ubusd_start());
		ASSERT_TRUE(harness::wait_until(
			[round] { return log_count(RECONNECTED_LINE) == round; }, 10000));
		ASSERT_TRUE(harness::wait_for_object("domain_filter", 10000));
		EXPECT_EQ(0, harness::call_filter("mac_filter_deal", R"({"action":"get"})").status);
	}
}

struct refused_request {
	const char *name;
	const char *method;
	const char *json;
	bool logs_missing_action;
};

TEST_F(Bus, RequestsWithoutAKnownActionAnswer2)
{
	static const refused_request rows[] = {
		{ "domain: no action", "domain_filter_deal", R"({"mode":1})", true },
		{ "domain: empty message", "domain_filter_deal", R"({})", true },
		{ "domain: action not a string", "domain_filter_deal", R"({"action":1})", true },
		{ "domain: unknown action", "domain_filter_deal", R"({"action":"list"})", false },
		{ "domain: wrong case", "domain_filter_deal", R"({"action":"GET"})", false },
		{ "mac: no action", "mac_filter_deal", R"({"start":1})", true },
		{ "mac: unknown action", "mac_filter_deal", R"({"action":"list"})", false },
		{ "ip: no action", "ip_filter_deal", R"({"name":"x"})", true },
		{ "ip: unknown action", "ip_filter_deal", R"({"action":"list"})", false },
		{ "ip: no mode action", "ip_filter_deal", R"({"action":"set_mode","mode":1})", false },
	};
	start();
	for (const auto &r : rows) {
		SCOPED_TRACE(r.name);
		size_t before = harness::daemon_log().size();
		auto res = harness::call_filter(r.method, r.json);
		EXPECT_EQ(2, res.status);
		EXPECT_EQ("", res.reply);
		/* the log line is written before the answer goes out */
		auto log = harness::daemon_log();
		ASSERT_EQ(before + (r.logs_missing_action ? 1 : 0), log.size());
		if (r.logs_missing_action) {
			EXPECT_TRUE(harness::matches(
				log.back(), "^domain_filter_ubus[.a-z]* [0-9]+ missing action$"))
				<< log.back();
		}
	}
	EXPECT_TRUE(harness::daemon_running());
}

/* The read-only methods answer what "get" answers, page for page, and
 * nothing else in the message makes them change a list. */
TEST_F(Bus, ReadMethodsAnswerAsGet)
{
	start();
	ASSERT_EQ(0, harness::call_filter("domain_filter_deal",
		R"({"action":"add","dns_array":[{"dns":"a.test"},{"dns":"b.test"},{"dns":"c.test"}]})").status);
	ASSERT_EQ(0, harness::call_filter("domain_filter_deal", R"({"action":"set_mode","mode":1})").status);
	ASSERT_EQ(0, harness::call_filter("mac_filter_deal",
		R"({"action":"add","mac_array":[{"mac":"02:00:00:00:00:01","name":"one"},)"
		R"({"mac":"02:00:00:00:00:02","name":"two"}]})").status);
	for (int id : { 3, 1, 2 })
		ASSERT_EQ(0, harness::call_filter("ip_filter_deal", (R"({"action":"add","name":"r)" +
			std::to_string(id) + R"(","enable":0,"id":)" + std::to_string(id) +
			R"(,"proto":"all","time_mode":0,"in_dev":"all","out_dev":"all","strategy":1})").c_str()).status);

	static const struct {
		const char *deal, *get;
	} lists[] = {
		{ "domain_filter_deal", "domain_filter_get" },
		{ "mac_filter_deal", "mac_filter_get" },
		{ "ip_filter_deal", "ip_filter_get" },
	};
	static const struct {
		const char *name, *paging;
	} pages[] = {
		{ "no paging: everything", "" },
		{ "start 1 count 1", R"("start":1,"count":1)" },
		{ "count 0 ignores start", R"("start":2,"count":0)" },
		{ "start past the end", R"("start":10,"count":5)" },
		{ "negative count: at most one", R"("start":0,"count":-1)" },
	};
	for (const auto &l : lists) {
		for (const auto &p : pages) {
			SCOPED_TRACE(std::string(l.get) + ": " + p.name);
			std::string paging = p.paging;
			auto want = harness::call_filter(l.deal, ("{\"action\":\"get\"" +
				(paging.empty() ? "" : "," + paging) + "}").c_str());
			auto got = harness::call_filter(l.get, ("{" + paging + "}").c_str());
			EXPECT_EQ(0, want.status);
			EXPECT_EQ(want.status, got.status);
			EXPECT_EQ(want.reply, got.reply);
		}
		/* an action in the message is not read */
		EXPECT_EQ(0, harness::call_filter(l.get, R"({"action":"clean"})").status);
		EXPECT_EQ(harness::call_filter(l.deal, R"({"action":"get"})").reply,
			harness::call_filter(l.get, "{}").reply);
	}
	EXPECT_NE(std::string::npos, harness::call_filter("domain_filter_get", "{}").reply.find("c.test"));
}

/* How domain names are matched, as a method of its own for who may only
 * read: the reply of the "get_match" action, on either way, and nothing
 * else in the message is read. */
TEST_F(Bus, GetMatchMethodAnswersAsTheAction)
{
	static const struct {
		const char *name;
		bool hash_dns; /* the kernel matches names itself */
		const char *match;
	} ways[] = {
		{ "kernel way", true, R"("match":"kernel")" },
		{ "resolver way", false, R"("match":"resolver")" },
	};
	for (const auto &w : ways) {
		SCOPED_TRACE(w.name);
		ASSERT_TRUE(harness::reset());
		ASSERT_TRUE(harness::ipset_set_hash_dns(w.hash_dns));
		start();
		ASSERT_EQ(0, harness::call_filter("domain_filter_deal",
			R"({"action":"add","dns_array":[{"dns":"kept.test"}]})").status);

		/* the resolver's queue may still be starting: the two agree once
		 * it has settled */
		harness::call_result want, got;
		EXPECT_TRUE(harness::wait_until([&] {
			want = harness::call_filter("domain_filter_deal", R"({"action":"get_match"})");
			got = harness::call_filter("domain_filter_get_match");
			return want.status == 0 && got.status == 0 && want.reply == got.reply;
		}, 5000, 50)) << want.reply << " vs " << got.reply;
		EXPECT_NE(std::string::npos, got.reply.find(w.match)) << got.reply;

		/* an action or paging in the message is not read */
		EXPECT_EQ(0, harness::call_filter("domain_filter_get_match", R"({"action":"clean"})").status);
		EXPECT_EQ(0, harness::call_filter("domain_filter_get_match", R"({"start":0,"count":1})").status);
		EXPECT_NE(std::string::npos,
			harness::call_filter("domain_filter_get", "{}").reply.find("kept.test"));
		EXPECT_EQ(0, harness::daemon_stop());
	}
}

TEST_F(Bus, UnknownMethodAndObjectStatuses)
{
	start();
	EXPECT_EQ(3, harness::call_filter("no_such_method", "{}").status);
	EXPECT_EQ(4, harness::call("no_such_object", "get", "{}").status);
	/* the CLI sees the same object a client would */
	auto r = harness::sh("ubus call domain_filter domain_filter_deal '{\"action\":\"list\"}' 2>&1");
	EXPECT_EQ(254, r.status) << r.out;
	EXPECT_NE(std::string::npos, r.out.find("(Invalid argument)")) << r.out;
}

} // namespace
