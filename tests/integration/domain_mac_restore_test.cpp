/* Background loads of both lists under a slow recording ipset: whatever
 * the two lists went through, once the daemon is idle each set holds
 * exactly its list, every load read only rows of its own set, and no load
 * ran on after a later flush of its set. */
#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"

namespace {

using strings = std::vector<std::string>;

const char DNS_SET[] = "domain_filter_dns_list";
const char MAC_SET[] = "mac_filter_mac_list";
const char DNS_ROW[] = "add domain_filter_dns_list ";
const char MAC_ROW[] = "add mac_filter_mac_list ";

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

/* The texts of `key` in a compact reply, in order (plain texts only). */
strings values_of(const std::string &reply, const std::string &key)
{
	strings out;
	std::string needle = "\"" + key + "\":\"";
	for (size_t pos = reply.find(needle); pos != std::string::npos;
	     pos = reply.find(needle, pos)) {
		pos += needle.size();
		size_t end = reply.find('"', pos);
		out.push_back(reply.substr(pos, end - pos));
		pos = end;
	}
	return out;
}

strings listed_dns()
{
	auto r = dns(R"({"action":"get"})");
	EXPECT_EQ(0, r.status);
	return values_of(r.reply, "dns");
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
	strings m = values_of(r.reply, "mac");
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

bool rows_name(const harness::ipset_call &c, const char *row)
{
	for (const auto &l : c.input)
		if (l.rfind(row, 0) != 0)
			return false;
	return !c.input.empty();
}

/* What the whole ipset log must show, whatever the timing was. */
void check_loads(const strings &final_dns, const strings &final_macs)
{
	auto log = harness::ipset_log();
	struct kind {
		const char *set, *row;
		const strings *final_members;
		int loads_since_flush = 0;
		const harness::ipset_call *last_load = nullptr;
		bool flushed_after_last_load = false;
	} kinds[] = { { DNS_SET, DNS_ROW, &final_dns }, { MAC_SET, MAC_ROW, &final_macs } };

	for (const auto &c : log) {
		SCOPED_TRACE(c.cmdline);
		if (is_restore(c)) {
			/* one set per file, every row taken */
			bool dns_rows = rows_name(c, DNS_ROW), mac_rows = rows_name(c, MAC_ROW);
			EXPECT_TRUE(dns_rows != mac_rows) << lines_of(c.input);
			EXPECT_EQ(0, c.status) << lines_of(c.errors);
			for (auto &k : kinds) {
				if (!rows_name(c, k.row))
					continue;
				/* a load superseded by a flush never runs after it */
				EXPECT_EQ(0, k.loads_since_flush) << "two loads between flushes of " << k.set;
				k.loads_since_flush++;
				k.last_load = &c;
				k.flushed_after_last_load = false;
			}
			continue;
		}
		for (auto &k : kinds) {
			if (c.cmdline == std::string("ipset flush ") + k.set) {
				k.loads_since_flush = 0;
				k.flushed_after_last_load = true;
			}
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
		for (const auto &m : *k.final_members)
			want.push_back(upper(k.row + m));
		for (const auto &l : k.last_load->input)
			got.push_back(upper(l));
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
		EXPECT_EQ(0, harness::daemon_stop(15000)) << harness::daemon_stderr();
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
		[] { return flushes_of(DNS_SET) == 1 && flushes_of(MAC_SET) == 1; }, 3000));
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
	ASSERT_TRUE(harness::wait_until(
		[] { return flushes_of(DNS_SET) == 1 && flushes_of(MAC_SET) == 1; }, 3000));
	ASSERT_TRUE(harness::ipset_set_slow(slow));

	/* twice: once cleaning as soon as the rebuild has flushed (the load
	 * is about to start), once while the load sleeps inside ipset */
	static const int after_flush_ms[] = { 0, 500 };
	for (int delay : after_flush_ms) {
		SCOPED_TRACE(delay);
		int dns_flushes = flushes_of(DNS_SET), mac_flushes = flushes_of(MAC_SET);
		ASSERT_EQ(0, dns(R"({"action":"add","dns_array":)" +
				 dns_elems({ "old1.example", "old2.example" }) + "}")
				     .status);
		ASSERT_EQ(0, mac(R"({"action":"add","mac_array":)" + mac_elems({ 1, 2 }) + "}").status);
		ASSERT_TRUE(harness::wait_until(
			[&] {
				return flushes_of(DNS_SET) > dns_flushes &&
				       flushes_of(MAC_SET) > mac_flushes;
			},
			3000));
		harness::sleep_ms(delay);
		ASSERT_EQ(0, dns(R"({"action":"clean"})").status);
		ASSERT_EQ(0, mac(R"({"action":"clean"})").status);
		EXPECT_TRUE(harness::ipset_members(DNS_SET).empty());
		EXPECT_TRUE(harness::ipset_members(MAC_SET).empty());
		harness::sleep_ms(static_cast<int>(slow * 1000) + 800);
		EXPECT_TRUE(harness::ipset_members(DNS_SET).empty()) << log_text();
		EXPECT_TRUE(harness::ipset_members(MAC_SET).empty()) << log_text();
	}
	check_loads({}, {});
}

} // namespace
