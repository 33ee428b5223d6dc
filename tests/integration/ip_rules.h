/* What the IP integration tests share: rule requests as JSON and waiting
 * for NEW_IP_FILTER to read back as expected. */
#ifndef IP_RULES_H
#define IP_RULES_H

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"

namespace ip_it {

struct rule {
	const char *name = "r";
	int enable = 1;
	int id = 1;
	const char *src_ip = "";
	const char *dst_ip = "";
	const char *proto = "tcp";
	const char *src_port = "";
	const char *dst_port = "";
	int time_mode = 0;
	int day_flags = 0;
	int start_hour = 0, start_min = 0, end_hour = 23, end_min = 59;
	const char *in_dev = "all";
	const char *out_dev = "all";
	int strategy = 0;
};

/* the rule's members, without braces (texts here need no escaping) */
inline std::string members(const rule &r)
{
	auto s = [](const char *k, const char *v) {
		return std::string("\"") + k + "\":\"" + v + "\",";
	};
	auto n = [](const char *k, int v) {
		return std::string("\"") + k + "\":" + std::to_string(v) + ",";
	};
	std::string j = s("name", r.name) + n("enable", r.enable) + n("id", r.id) +
		s("src_ip", r.src_ip) + s("dst_ip", r.dst_ip) + s("proto", r.proto) +
		s("src_port", r.src_port) + s("dst_port", r.dst_port) +
		n("time_mode", r.time_mode) + n("day_flags", r.day_flags) +
		n("start_hour", r.start_hour) + n("start_min", r.start_min) +
		n("end_hour", r.end_hour) + n("end_min", r.end_min) + s("in_dev", r.in_dev) +
		s("out_dev", r.out_dev);
	return j + "\"strategy\":" + std::to_string(r.strategy);
}

inline int add(const rule &r)
{
	std::string j = "{\"action\":\"add\"," + members(r) + "}";
	return harness::call_filter("ip_filter_deal", j.c_str()).status;
}

inline int del(const rule &r)
{
	std::string j = "{\"action\":\"del\",\"del_array\":[{" + members(r) + "}]}";
	return harness::call_filter("ip_filter_deal", j.c_str()).status;
}

inline int clean()
{
	return harness::call_filter("ip_filter_deal", R"({"action":"clean"})").status;
}

/* asks for the compile now instead of a second later */
inline int reload(int delay_ms)
{
	std::string j = "{\"delay\":" + std::to_string(delay_ms) + "}";
	return harness::call_filter("ip_filter_rule_reload", j.c_str()).status;
}

/* Waits until NEW_IP_FILTER reads back as `lines` (written as the daemon
 * writes them) would after loading them one by one. */
inline testing::AssertionResult chain_becomes(const std::vector<std::string> &lines,
	int timeout_ms = 5000)
{
	auto want = harness::expected_rules("NEW_IP_FILTER", lines);
	std::vector<std::string> got;
	bool ok = harness::wait_until(
		[&] {
			got = harness::chain_rules("NEW_IP_FILTER");
			return got == want;
		},
		timeout_ms, 50);
	if (ok)
		return testing::AssertionSuccess();
	auto r = testing::AssertionFailure() << "want:\n";
	for (auto &l : want)
		r << "  " << l << "\n";
	r << "got:\n";
	for (auto &l : got)
		r << "  " << l << "\n";
	return r << harness::daemon_stderr();
}

struct Fixture : testing::Test {
	void SetUp() override { ASSERT_TRUE(harness::reset()); }
	void TearDown() override { harness::daemon_stop(); }

	void start(const harness::daemon_options &opt = {})
	{
		ASSERT_TRUE(harness::daemon_start(opt));
		ASSERT_TRUE(harness::wait_for_object("domain_filter")) << harness::daemon_stderr();
	}
};

} // namespace ip_it

#endif
