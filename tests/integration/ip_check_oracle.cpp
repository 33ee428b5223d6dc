/* The IP rule check against the real iptables-restore: for every case of
 * the check's table, the lines the compiler writes for the rule are loaded
 * with --test, and iptables' verdict must be the check's, except where the
 * table says why a form that loads here is given up all the same. */
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "../unit/ip_check_cases.h"

namespace {

struct IpCheckOracle : testing::Test {
	std::string path;

	void SetUp() override
	{
		ASSERT_TRUE(harness::reset());
		ulog_open(ULOG_STDIO, LOG_USER, nullptr);
		path = harness::run_dir() + "/oracle.rules";
	}

	/* the restore file of `rules` as the compiler writes it, with or
	 * without the check */
	void write(std::vector<ip_cfg> &rules, bool checked)
	{
		FILE *f = fopen(path.c_str(), "w");
		ASSERT_NE(nullptr, f);
		INIT_LIST_HEAD(&ip_cfg_list);
		if (checked) {
			for (auto &c : rules)
				list_add_tail(&c.list, &ip_cfg_list);
			ip_rule_write_all(f);
			INIT_LIST_HEAD(&ip_cfg_list);
		} else {
			fprintf(f, "*filter\n:NEW_IP_FILTER -\n");
			for (auto &c : rules)
				ip_rule_lines(f, &c);
			fprintf(f, "COMMIT\n");
		}
		ASSERT_EQ(0, fclose(f));
	}

	/* iptables' answer, as the daemon's load command asks it */
	harness::cmd_result load(bool test)
	{
		return harness::sh(std::string("iptables-restore -w 10 -n ") + (test ? "--test " : "") +
			"\"" + path + "\" 2>&1");
	}
};

TEST_F(IpCheckOracle, EveryCaseLoadsExactlyWhenTheCheckTakesIt)
{
	for (const auto &row : ip_check::cases) {
		SCOPED_TRACE(row.name);
		ip_cfg c = {};
		ip_check::fill(c, row.t);
		bool taken = ip_rule_check(&c).field == nullptr;
		std::vector<ip_cfg> one = { c };
		write(one, false);
		auto r = load(true);
		bool loads = r.status == 0;
		if (row.loads_here) {
			EXPECT_FALSE(taken);
			EXPECT_TRUE(loads) << "the table says it loads here: " << row.loads_here;
		} else {
			EXPECT_EQ(taken, loads) << r.out;
		}
	}
}

TEST_F(IpCheckOracle, EveryCaseTakenLoadsInOneFile)
{
	std::vector<ip_cfg> rules;
	for (const auto &row : ip_check::cases) {
		ip_cfg c = {};
		ip_check::fill(c, row.t);
		rules.push_back(c);
	}
	write(rules, true);
	auto r = load(false);
	ASSERT_EQ(0, r.status) << r.out;

	size_t lines = 0;
	for (const auto &row : ip_check::cases)
		if (!row.refused)
			lines += strcmp(row.t.proto, "TCP+UDP") == 0 ? 2 : 1;
	EXPECT_EQ(lines, harness::chain_rules("NEW_IP_FILTER").size());
}

}
