/* A soak of the daemon's hand-off to the kernel, in the test sandbox:
 *
 *   tests/sandbox/sandbox.sh -e build/sandbox.env build/bench/soak_bench [SECONDS]
 *
 * For SECONDS (default 300): bursts of changes on all three lists (domain
 * names, MAC addresses, IP drop rules), now and then a slow ipset, a clean,
 * a mode change, and at random moments a kill -9 of the daemon and a
 * restart. After each burst, once the daemon is idle, the sets and the IP
 * chain must equal the lists the daemon answers, no temporary set may be
 * left, and the daemon's resident memory is noted. Prints one line per
 * idle check and a summary; exits non-zero if any check failed. */
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using strings = std::vector<std::string>;

const char DNS_SET[] = "domain_filter_dns_list";
const char MAC_SET[] = "mac_filter_mac_list";

strings sorted_upper(strings v)
{
	for (auto &t : v)
		for (auto &c : t)
			c = (char)toupper((unsigned char)c);
	std::sort(v.begin(), v.end());
	return v;
}

long rss_kb(pid_t pid)
{
	std::string status = harness::read_file("/proc/" + std::to_string(pid) + "/status");
	size_t at = status.find("VmRSS:");
	return at == std::string::npos ? -1 : atol(status.c_str() + at + 6);
}

std::mt19937 rng(12345);

int pick(int n)
{
	return (int)(rng() % (unsigned)n);
}

harness::call_result deal(const char *method, const std::string &json)
{
	return harness::call("domain_filter", method, json.c_str(), 10000);
}

void burst()
{
	int changes = 1 + pick(30);
	for (int i = 0; i < changes; i++) {
		int n = pick(400);
		switch (pick(8)) {
		case 0:
		case 1:
			deal("domain_filter_deal", R"({"action":"add","dns_array":[{"dns":"n)" +
				std::to_string(n) + R"(.example"}]})");
			break;
		case 2:
			deal("domain_filter_deal", R"({"action":"del","del_array":[{"dns":"n)" +
				std::to_string(n) + R"(.example"}]})");
			break;
		case 3:
			deal("mac_filter_deal", R"({"action":"add","mac_array":[{"mac":")" +
				harness::mac_text((size_t)n + 1) + R"(","name":"h"}]})");
			break;
		case 4:
			deal("mac_filter_deal", R"({"action":"del","del_array":[{"mac":")" +
				harness::mac_text((size_t)n + 1) + R"(","name":"h"}]})");
			break;
		case 5:
		case 6: {
			std::string rule = R"("name":"r","enable":1,"id":)" + std::to_string(n % 50) +
				R"(,"src_ip":"10.0.)" + std::to_string(n / 250) + "." +
				std::to_string(n % 250 + 1) +
				R"(","dst_ip":"","proto":"all","src_port":"","dst_port":"",)"
				R"("time_mode":0,"day_flags":0,"start_hour":0,"start_min":0,)"
				R"("end_hour":23,"end_min":59,"in_dev":"all","out_dev":"all","strategy":1)";
			if (pick(3))
				deal("ip_filter_deal", "{\"action\":\"add\"," + rule + "}");
			else
				deal("ip_filter_deal", "{\"action\":\"del\",\"del_array\":[{" + rule + "}]}");
			break;
		}
		default:
			if (pick(10) == 0)
				deal(pick(2) ? "domain_filter_deal" : "mac_filter_deal",
					R"({"action":"clean"})");
			else if (pick(4) == 0)
				deal(pick(2) ? "domain_filter_deal" : "mac_filter_deal",
					R"({"action":"set_mode","mode":)" + std::to_string(pick(2)) + "}");
			break;
		}
		if (pick(3) == 0)
			harness::sleep_ms(pick(1200));
	}
}

/* the sets and the chain against the lists the daemon answers */
std::string mismatch()
{
	std::string why;
	auto d = harness::call_filter("domain_filter_deal", R"({"action":"get"})");
	auto m = harness::call_filter("mac_filter_deal", R"({"action":"get"})");
	auto ip = harness::call_filter("ip_filter_deal", R"({"action":"get"})");
	if (d.status || m.status || ip.status)
		return "a get failed";
	if (sorted_upper(harness::text_values(d.reply, "dns")) != sorted_upper(harness::ipset_members(DNS_SET)))
		why += " domain set";
	if (sorted_upper(harness::text_values(m.reply, "mac")) != sorted_upper(harness::ipset_members(MAC_SET)))
		why += " mac set";
	strings want;
	for (const auto &src : harness::text_values(ip.reply, "src_ip"))
		want.push_back("-A NEW_IP_FILTER -s " + src + "/32 -j DROP");
	strings got = harness::chain_rules("NEW_IP_FILTER");
	std::sort(want.begin(), want.end());
	std::sort(got.begin(), got.end());
	if (want != got)
		why += " ip chain (" + std::to_string(got.size()) + " rules, " +
		       std::to_string(want.size()) + " wanted)";
	for (const char *tmp : { "domain_filter_dns_list_tmp", "mac_filter_mac_list_tmp" })
		if (harness::ipset_exists(tmp))
			why += std::string(" ") + tmp + " left";
	return why;
}

bool start()
{
	return harness::daemon_start({ {}, true }) && harness::wait_for_object("domain_filter", 20000);
}

} // namespace

int main(int argc, char **argv)
{
	if (!harness::in_sandbox()) {
		fprintf(stderr, "run me inside tests/sandbox/sandbox.sh\n");
		return 2;
	}
	long long seconds = argc > 1 ? atoll(argv[1]) : 300;
	if (!harness::reset() || !start())
		return 1;
	long long end = harness::now_ms() + seconds * 1000;
	int checks = 0, failed = 0, kills = 0, bursts = 0;
	/* memory of each daemon process over its checks; the longest-lived
	 * one is reported */
	struct run {
		pid_t pid;
		int checks;
		long first, max, last;
	};
	std::vector<run> runs;
	while (harness::now_ms() < end) {
		harness::ipset_set_slow(pick(4) == 0 ? 0.3 : 0);
		burst();
		bursts++;
		if (pick(10) == 0) {
			/* at a random moment: during a burst's loads or its debounce */
			harness::sleep_ms(pick(1500));
			kill(harness::daemon_pid(), SIGKILL);
			harness::daemon_stop();
			kills++;
			if (!start()) {
				fprintf(stderr, "restart failed\n%s", harness::daemon_stderr().c_str());
				return 1;
			}
			continue;
		}
		/* idle: past the debounce, no load running, none to retry */
		harness::ipset_set_slow(0);
		harness::sleep_ms(1300);
		harness::loads_settled(20000);
		std::string why = mismatch();
		checks++;
		pid_t pid = harness::daemon_pid();
		long rss = rss_kb(pid);
		if (runs.empty() || runs.back().pid != pid)
			runs.push_back({ pid, 0, rss, rss, rss });
		run &r = runs.back();
		r.checks++;
		r.max = std::max(r.max, rss);
		r.last = rss;
		if (!why.empty())
			failed++;
		printf("check %d: %s, rss %ld kB (pid %d)\n", checks,
			why.empty() ? "sets and chain equal the lists" : ("MISMATCH:" + why).c_str(), rss,
			(int)pid);
		fflush(stdout);
	}
	run longest = {};
	for (const auto &r : runs)
		if (r.checks > longest.checks)
			longest = r;
	printf("soak: %lld s, %d bursts, %d kill -9 and restarts, %d idle checks, %d failed; "
	       "the longest-lived daemon (%d checks): rss %ld kB at its first check, %ld kB at "
	       "most, %ld kB at its last\n",
		seconds, bursts, kills, checks, failed, longest.checks, longest.first, longest.max,
		longest.last);
	harness::daemon_stop();
	return failed ? 1 : 0;
}
