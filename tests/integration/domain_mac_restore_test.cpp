/* Background loads of both lists under a slow recording ipset: whatever
 * the two lists went through, once the daemon is idle each set holds
 * exactly its list, every load read only rows of its own set, and no load
 * ran on after a later flush of its set. */
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <csignal>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"

namespace {

using strings = std::vector<std::string>;

const char DNS_SET[] = "domain_filter_dns_list";
const char MAC_SET[] = "mac_filter_mac_list";

harness::call_result dns(const std::string &json)
{
	return harness::call_filter("domain_filter_deal", json.c_str(), 10000);
}

harness::call_result mac(const std::string &json)
{
	return harness::call_filter("mac_filter_deal", json.c_str(), 10000);
}

std::string dns_elems(const strings &list)
{
	std::string o = "[";
	for (size_t i = 0; i < list.size(); i++)
		o += (i ? ",{\"dns\":\"" : "{\"dns\":\"") + list[i] + "\"}";
	return o + "]";
}

/* addresses 02:00:00:00:HH:LL, named after their number */
std::string mac_of(int n)
{
	char text[18];
	snprintf(text, sizeof(text), "02:00:00:00:%02X:%02X", (n >> 8) & 0xff, n & 0xff);
	return text;
}

std::string mac_elems(const std::vector<int> &list, const char *prefix = "host")
{
	std::string o = "[";
	for (size_t i = 0; i < list.size(); i++)
		o += (i ? "," : "") + std::string("{\"mac\":\"") + mac_of(list[i]) + "\",\"name\":\"" +
		     prefix + std::to_string(list[i]) + "\"}";
	return o + "]";
}

strings listed_dns()
{
	auto r = dns(R"({"action":"get"})");
	EXPECT_EQ(0, r.status);
	return harness::text_values(r.reply, "dns");
}

std::string upper(std::string s)
{
	for (auto &c : s)
		c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
	return s;
}

strings listed_macs()
{
	auto r = mac(R"({"action":"get"})");
	EXPECT_EQ(0, r.status);
	strings m = harness::text_values(r.reply, "mac");
	for (auto &t : m)
		t = upper(t);
	return m;
}

bool sets_hold_their_lists()
{
	return harness::ipset_members(DNS_SET) == listed_dns() &&
	       harness::ipset_members(MAC_SET) == listed_macs();
}

std::string lines_of(const strings &lines)
{
	std::string t;
	for (auto &l : lines)
		t += l + "\n";
	return t;
}

std::string log_text()
{
	std::string t;
	for (const auto &c : harness::ipset_log()) {
		t += c.cmdline + " -> " + std::to_string(c.status) + "\n";
		for (const auto &l : c.input)
			t += "  | " + l + "\n";
		for (const auto &e : c.errors)
			t += "  ! " + e + "\n";
	}
	return t;
}

bool is_restore(const harness::ipset_call &c)
{
	return c.cmdline.find(" restore") != std::string::npos;
}

/* What the whole ipset log must show, whatever the timing was. */
void check_loads(const strings &final_dns, const strings &final_macs)
{
	auto log = harness::ipset_log();
	struct kind {
		const char *set;
		const strings *final_members;
		std::string tmp = std::string(set) + "_tmp";
		const harness::ipset_call *last_load = nullptr;
		bool flushed_after_last_load = false;
	} kinds[] = { { DNS_SET, &final_dns }, { MAC_SET, &final_macs } };

	for (const auto &c : log) {
		SCOPED_TRACE(c.cmdline);
		for (auto &k : kinds) {
			if (c.cmdline == std::string("ipset flush ") + k.set)
				k.flushed_after_last_load = true;
			if (!is_restore(c) ||
			    !std::count(c.input.begin(), c.input.end(), "swap " + k.tmp + " " + k.set))
				continue;
			/* one set per file, every row taken */
			for (const auto &l : c.input)
				EXPECT_NE(std::string::npos, l.find(" " + k.tmp)) << lines_of(c.input);
			EXPECT_EQ(0, c.status) << lines_of(c.errors);
			/* a set's queue runs one load at a time and a call is
			 * logged when it ends: the last in the log landed last,
			 * and the check below finds the newest list in it */
			k.last_load = &c;
			k.flushed_after_last_load = false;
		}
	}
	/* the last thing done to each set put exactly its list there */
	for (auto &k : kinds) {
		SCOPED_TRACE(k.set);
		if (k.final_members->empty()) {
			EXPECT_TRUE(!k.last_load || k.flushed_after_last_load);
			continue;
		}
		ASSERT_NE(nullptr, k.last_load);
		EXPECT_FALSE(k.flushed_after_last_load);
		/* addresses compared in the set's upper case */
		strings want, got;
		std::string row = "add " + k.tmp + " ";
		for (const auto &m : *k.final_members)
			want.push_back(upper(m));
		for (const auto &l : k.last_load->input)
			if (l.rfind(row, 0) == 0)
				got.push_back(upper(l.substr(row.size())));
		EXPECT_EQ(want, got);
	}
}

int flushes_of(const char *set)
{
	int n = 0;
	for (const auto &c : harness::ipset_log())
		n += c.cmdline == std::string("ipset flush ") + set;
	return n;
}


struct Restore : ::testing::Test {
	void SetUp() override { ASSERT_TRUE(harness::reset()); }
	void TearDown() override
	{
		/* -2: a case stopped it itself */
		int stopped = harness::daemon_stop(15000);
		EXPECT_TRUE(stopped == 0 || stopped == -2) << stopped << harness::daemon_stderr();
		harness::ipset_set_slow(0);
	}

	void start()
	{
		ASSERT_TRUE(harness::daemon_start());
		ASSERT_TRUE(harness::wait_for_object("domain_filter"))
			<< harness::daemon_stderr();
	}

	/* Once the daemon is idle the sets hold the lists, and stay so. */
	void check_idle(double slow_s)
	{
		ASSERT_TRUE(harness::wait_until(sets_hold_their_lists, 15000, 50))
			<< "domain set:\n" << lines_of(harness::ipset_members(DNS_SET))
			<< "domain list:\n" << lines_of(listed_dns())
			<< "mac set:\n" << lines_of(harness::ipset_members(MAC_SET))
			<< "mac list:\n" << lines_of(listed_macs()) << log_text();
		size_t calls = harness::ipset_log().size();
		harness::sleep_ms(static_cast<int>(slow_s * 1000) + 800);
		EXPECT_TRUE(sets_hold_their_lists()) << log_text();
		EXPECT_EQ(calls, harness::ipset_log().size()) << log_text();
		check_loads(listed_dns(), listed_macs());
	}
};

TEST_F(Restore, BurstsToBothListsEndWithEachSetHoldingItsList)
{
	/* a load outlasts the debounce: the next rebuild comes while it runs */
	const double slow = 1.5;
	start();
	ASSERT_TRUE(harness::wait_until(
		[] { return flushes_of(DNS_SET) == 1 && flushes_of(MAC_SET) == 1; }, 10000));
	ASSERT_TRUE(harness::ipset_set_slow(slow));

	/* gaps shorter than the debounce merge changes; longer ones let a
	 * rebuild start while the previous load still sleeps */
	static const int gaps_ms[] = { 200, 1100, 300, 1200, 1050, 100, 1150 };
	int round = 0;
	for (int gap : gaps_ms) {
		SCOPED_TRACE(round);
		std::string r = std::to_string(round);
		strings names = { "r" + r + "a.example", "r" + r + "b.example", "r" + r + "c.example" };
		ASSERT_EQ(0, dns(R"({"action":"add","dns_array":)" + dns_elems(names) + "}").status);
		if (round > 0) {
			std::string prev = "r" + std::to_string(round - 1) + "b.example";
			ASSERT_EQ(0, dns(R"({"action":"del","del_array":)" + dns_elems({ prev }) + "}")
					     .status);
		}
		std::vector<int> hosts = { round * 4 + 1, round * 4 + 2, round * 4 + 3 };
		ASSERT_EQ(0, mac(R"({"action":"add","mac_array":)" + mac_elems(hosts) + "}").status);
		if (round > 0) {
			/* one deleted, one renamed (no rebuild of its own) */
			ASSERT_EQ(0, mac(R"({"action":"del","del_array":)" +
					 mac_elems({ (round - 1) * 4 + 2 }) + "}")
					     .status);
			ASSERT_EQ(0, mac(R"({"action":"add","mac_array":)" +
					 mac_elems({ (round - 1) * 4 + 3 }, "renamed") + "}")
					     .status);
		}
		if (round == 3) {
			ASSERT_EQ(0, dns(R"({"action":"clean"})").status);
			ASSERT_EQ(0, dns(R"({"action":"recover","recover_array":)" +
					 dns_elems({ "after-clean.example" }) + "}")
					     .status);
		}
		if (round == 5) {
			ASSERT_EQ(0, mac(R"({"action":"clean"})").status);
			ASSERT_EQ(0, mac(R"({"action":"add","mac_array":)" + mac_elems({ 999 }) + "}").status);
		}
		harness::sleep_ms(gap);
		round++;
	}
	/* both lists are long enough to show an order */
	EXPECT_GE(listed_dns().size(), 5u);
	EXPECT_GE(listed_macs().size(), 3u);
	check_idle(slow);
}

TEST_F(Restore, BothPackagesLoadedAtStartUpReachTheirOwnSets)
{
	std::string dns_pkg, mac_pkg;
	for (int i = 1; i <= 20; i++) {
		dns_pkg += "config dns_zone\n\toption dns 'boot" + std::to_string(i) + ".example'\n";
		mac_pkg += "config mac_zone\n\toption mac '" + mac_of(i) + "'\n\toption name 'h" +
			   std::to_string(i) + "'\n";
	}
	ASSERT_TRUE(harness::uci_write("domain_filter", dns_pkg));
	ASSERT_TRUE(harness::uci_write("mac_filter", mac_pkg));
	/* both rebuilds are armed in the same second: their loads overlap */
	const double slow = 0.6;
	ASSERT_TRUE(harness::ipset_set_slow(slow));
	start();
	ASSERT_EQ(20u, listed_dns().size());
	ASSERT_EQ(20u, listed_macs().size());
	check_idle(slow);
	int loads = 0;
	for (const auto &c : harness::ipset_log())
		loads += is_restore(c);
	EXPECT_EQ(2, loads) << log_text();
}

/* A clean (an immediate flush) while a load is waiting or running: the
 * load never brings the old rows back after it. */
TEST_F(Restore, ACleanDuringALoadLeavesTheSetEmpty)
{
	const double slow = 1.2;
	start();
	harness::settle_after_calls(false);
	ASSERT_TRUE(harness::wait_until(
		[] { return flushes_of(DNS_SET) == 1 && flushes_of(MAC_SET) == 1; }, 10000));
	ASSERT_TRUE(harness::ipset_set_slow(slow));

	/* twice: once cleaning as soon as both loads have started, once while
	 * they sleep inside ipset */
	static const int after_rebuild_ms[] = { 0, 500 };
	for (int delay : after_rebuild_ms) {
		SCOPED_TRACE(delay);
		ASSERT_EQ(0, dns(R"({"action":"add","dns_array":)" +
				 dns_elems({ "old1.example", "old2.example" }) + "}")
				     .status);
		ASSERT_EQ(0, mac(R"({"action":"add","mac_array":)" + mac_elems({ 1, 2 }) + "}").status);
		ASSERT_TRUE(harness::wait_until([] { return harness::daemon_children() >= 2; }, 10000));
		harness::sleep_ms(delay);
		ASSERT_EQ(0, dns(R"({"action":"clean"})").status);
		ASSERT_EQ(0, mac(R"({"action":"clean"})").status);
		/* the loads are killed, then the sets flushed */
		EXPECT_TRUE(harness::loads_settled(10000));
		EXPECT_TRUE(harness::wait_until([] {
			return harness::ipset_members(DNS_SET).empty() &&
			       harness::ipset_members(MAC_SET).empty();
		}, 10000)) << log_text();
		harness::sleep_ms(static_cast<int>(slow * 1000) + 800);
		EXPECT_TRUE(harness::ipset_members(DNS_SET).empty()) << log_text();
		EXPECT_TRUE(harness::ipset_members(MAC_SET).empty()) << log_text();
	}
	check_loads({}, {});
}

/* An observer reading the sets while a burst of rebuilds goes on, with
 * loads that overlap: each set only ever holds one of the lists it was
 * given, whole, never an empty or partly filled one. */
TEST_F(Restore, AnObserverOnlySeesWholeLists)
{
	const int N = 400;
	const double slow = 0.4;
	start();
	/* versions: a base list, then rounds that each drop some entries and
	 * add new ones */
	std::vector<strings> dns_versions(1);
	std::vector<std::vector<int>> mac_versions(1);
	for (int i = 0; i < N; i++) {
		dns_versions[0].push_back("v0n" + std::to_string(i) + ".example");
		mac_versions[0].push_back(i + 1);
	}
	ASSERT_EQ(0, dns(R"({"action":"add","dns_array":)" + dns_elems(dns_versions[0]) + "}").status);
	ASSERT_EQ(0, mac(R"({"action":"add","mac_array":)" + mac_elems(mac_versions[0]) + "}").status);
	auto sorted = [](strings v) {
		for (auto &t : v)
			t = upper(t);
		std::sort(v.begin(), v.end());
		return v;
	};
	auto mac_texts = [](const std::vector<int> &v) {
		strings t;
		for (int n : v)
			t.push_back(mac_of(n));
		return t;
	};
	ASSERT_TRUE(harness::wait_until(
		[&] {
			return sorted(harness::ipset_members(DNS_SET)) == sorted(dns_versions[0]) &&
			       sorted(harness::ipset_members(MAC_SET)) ==
				       sorted(mac_texts(mac_versions[0]));
		},
		8000));
	ASSERT_TRUE(harness::ipset_set_slow(slow));

	std::set<strings> dns_ok = { sorted(dns_versions[0]) }, mac_ok = { sorted(mac_texts(mac_versions[0])) };
	static const int gaps_ms[] = { 1100, 1300, 1150, 300, 1200, 1100 };
	for (size_t r = 1; r <= std::size(gaps_ms); r++) {
		strings d = dns_versions.back();
		std::vector<int> m = mac_versions.back();
		d.erase(d.begin(), d.begin() + 20);
		m.erase(m.begin(), m.begin() + 20);
		strings fresh;
		std::vector<int> mfresh;
		for (int i = 0; i < 20; i++) {
			fresh.push_back("v" + std::to_string(r) + "n" + std::to_string(i) + ".example");
			mfresh.push_back(1000 + static_cast<int>(r) * 20 + i);
		}
		d.insert(d.end(), fresh.begin(), fresh.end());
		m.insert(m.end(), mfresh.begin(), mfresh.end());
		dns_versions.push_back(d);
		mac_versions.push_back(m);
		dns_ok.insert(sorted(d));
		mac_ok.insert(sorted(mac_texts(m)));
		/* the lists between the delete and the add are whole lists too,
		 * should a rebuild ever fall between them */
		dns_ok.insert(sorted(strings(d.begin(), d.end() - 20)));
		mac_ok.insert(sorted(mac_texts(std::vector<int>(m.begin(), m.end() - 20))));
	}

	std::atomic<bool> done{ false };
	std::vector<strings> bad_dns, bad_mac;
	int looks = 0;
	std::thread observer([&] {
		while (!done) {
			auto d = sorted(harness::ipset_members(DNS_SET));
			auto m = sorted(harness::ipset_members(MAC_SET));
			if (!dns_ok.count(d))
				bad_dns.push_back(d);
			if (!mac_ok.count(m))
				bad_mac.push_back(m);
			looks++;
		}
	});
	for (size_t r = 1; r < dns_versions.size(); r++) {
		const strings &prev = dns_versions[r - 1], &next = dns_versions[r];
		strings gone(prev.begin(), prev.begin() + 20), fresh(next.end() - 20, next.end());
		std::vector<int> mgone(mac_versions[r - 1].begin(), mac_versions[r - 1].begin() + 20);
		std::vector<int> mfresh(mac_versions[r].end() - 20, mac_versions[r].end());
		/* a delete and an add a moment apart: one rebuild takes both */
		ASSERT_EQ(0, dns(R"({"action":"del","del_array":)" + dns_elems(gone) + "}").status);
		ASSERT_EQ(0, dns(R"({"action":"add","dns_array":)" + dns_elems(fresh) + "}").status);
		ASSERT_EQ(0, mac(R"({"action":"del","del_array":)" + mac_elems(mgone) + "}").status);
		ASSERT_EQ(0, mac(R"({"action":"add","mac_array":)" + mac_elems(mfresh) + "}").status);
		harness::sleep_ms(gaps_ms[r - 1]);
	}
	bool settled = harness::wait_until(
		[&] {
			return sorted(harness::ipset_members(DNS_SET)) == sorted(dns_versions.back()) &&
			       sorted(harness::ipset_members(MAC_SET)) ==
				       sorted(mac_texts(mac_versions.back()));
		},
		10000);
	done = true;
	observer.join();
	EXPECT_TRUE(settled) << log_text();
	EXPECT_GT(looks, 50);
	EXPECT_TRUE(bad_dns.empty()) << bad_dns.size() << " looks at the domain set saw a list of "
				     << bad_dns[0].size() << " names";
	EXPECT_TRUE(bad_mac.empty()) << bad_mac.size() << " looks at the MAC set saw a list of "
				     << bad_mac[0].size() << " addresses";
	/* the temporary sets go once the loads are done (the destroy comes
	 * just after the swap) */
	EXPECT_TRUE(harness::wait_until(
		[] {
			return !harness::ipset_exists("domain_filter_dns_list_tmp") &&
			       !harness::ipset_exists("mac_filter_mac_list_tmp");
		},
		5000))
		<< log_text();
}

/* A stop while a load runs far longer than procd would wait (a restore
 * stuck behind another process): the stop ends within a few seconds, its
 * flushes and destroys still run, and the load never lands after it. */
TEST_F(Restore, StopDoesNotWaitForAStuckLoad)
{
	start();
	ASSERT_EQ(0, dns(R"({"action":"add","dns_array":)" + dns_elems({ "a.example" }) + "}").status);
	ASSERT_EQ(0, mac(R"({"action":"add","mac_array":)" + mac_elems({ 1 }) + "}").status);
	ASSERT_TRUE(harness::wait_until(sets_hold_their_lists, 5000));
	ASSERT_TRUE(harness::ipset_set_slow(60));
	harness::settle_after_calls(false);
	ASSERT_EQ(0, dns(R"({"action":"add","dns_array":)" + dns_elems({ "b.example" }) + "}").status);
	ASSERT_EQ(0, mac(R"({"action":"add","mac_array":)" + mac_elems({ 2 }) + "}").status);
	ASSERT_TRUE(harness::wait_until([] { return harness::daemon_children() >= 2; }, 5000));
	/* the children of the loads, which must not outlive the stop */
	std::string loads = harness::sh("pgrep -P " + std::to_string(harness::daemon_pid())).out;

	long long t0 = harness::now_ms();
	EXPECT_EQ(0, harness::daemon_stop(10000)) << harness::daemon_stderr();
	long long took = harness::now_ms() - t0;
	EXPECT_LT(took, 6000);
	harness::ipset_set_slow(0);
	for (const char *set : { DNS_SET, MAC_SET, "domain_filter_dns_list_tmp", "mac_filter_mac_list_tmp" }) {
		SCOPED_TRACE(set);
		EXPECT_FALSE(harness::ipset_exists(set)) << log_text();
		EXPECT_FALSE(harness::kernel_set_exists(set));
	}
	EXPECT_TRUE(harness::chain_rules("DOMAIN_FILTER").empty());
	EXPECT_TRUE(harness::chain_rules("NEW_MAC_FILTER").empty());
	/* the loads were killed: nothing comes back */
	for (const auto &pid : harness::split_lines(loads))
		EXPECT_NE(0, kill(atoi(pid.c_str()), 0)) << pid << " is still there";
	harness::sleep_ms(500);
	EXPECT_TRUE(harness::ipset_sets().empty()) << log_text();
}

} // namespace
