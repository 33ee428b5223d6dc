/* What rows the kernel refuses cost a refill of the domain list's set,
 * measured in the test sandbox (the recording ipset refuses the elements
 * that hold the text of /run/ipset-refuse):
 *
 *   tests/sandbox/sandbox.sh -e build/sandbox.env build/bench/refused_bench
 *
 * 20000 names, 1000 of them refused once the marker is written: refills
 * (one add each, a second after it) with no row refused, the first refill
 * that meets the refused rows, and the ones after it; with the log lines
 * each wrote. */
#include <algorithm>
#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

#include "harness.h"

namespace {

constexpr size_t ROWS = 20000, REFUSED = 1000;
constexpr int DEBOUNCE_MS = 1000;
const char DNS_SET[] = "domain_filter_dns_list";
const char MARKER[] = "refused-";

std::string name_of(size_t i)
{
	char text[64];
	/* every 20th name is one the kernel will refuse */
	snprintf(text, sizeof(text), "%s%05zu.example.com", i % (ROWS / REFUSED) ? "n" : MARKER, i);
	return text;
}

/* One change, then the time until the set holds it, less the debounce;
 * and the log lines the refill wrote. */
bool refill(const std::string &added, double &ms, int &lines)
{
	size_t log_before = harness::daemon_log().size();
	std::string add = R"({"action":"add","dns_array":[{"dns":")" + added + R"("}]})";
	long long t0 = harness::now_ms();
	if (harness::call_filter("domain_filter_deal", add.c_str()).status != 0)
		return false;
	bool in = harness::wait_until([&] {
		auto m = harness::ipset_members(DNS_SET);
		return std::find(m.begin(), m.end(), added) != m.end();
	}, 600000, 20);
	ms = (double)(harness::now_ms() - t0 - DEBOUNCE_MS);
	harness::loads_settled(60000);
	lines = (int)(harness::daemon_log().size() - log_before);
	return in;
}

} // namespace

int main()
{
	unlink("/run/ipset-refuse");
	std::string pkg = "config save 'param'\n\toption mode '0'\n";
	for (size_t i = 0; i < ROWS; i++)
		pkg += "config dns_zone\n\toption dns '" + name_of(i) + "'\n";
	if (!harness::reset() || !harness::uci_write("domain_filter", pkg) ||
			!harness::daemon_start() || !harness::wait_for_object("domain_filter", 60000) ||
			!harness::loads_settled(60000)) {
		fprintf(stderr, "refused_bench: the daemon did not start\n");
		return 1;
	}
	printf("refills of %zu names (after the 1 s debounce), %zu refused once marked\n", ROWS,
		REFUSED);
	int round = 0;
	auto run = [&](const char *what, int times) {
		for (int i = 0; i < times; i++) {
			double ms = 0;
			int lines = 0;
			std::string added = "added" + std::to_string(round++) + ".example.com";
			if (!refill(added, ms, lines)) {
				fprintf(stderr, "refused_bench: %s: the set never held %s\n", what,
					added.c_str());
				return false;
			}
			printf("  %-34s %9.1f ms, %d log lines\n", what, ms, lines);
		}
		return true;
	};
	bool ok = run("no row refused", 3);
	ok = ok && harness::write_file("/run/ipset-refuse", MARKER);
	ok = ok && run("first refill meeting the refused", 1) && run("later refills", 3);
	size_t members = harness::ipset_members(DNS_SET).size();
	printf("  the set holds %zu names (%zu listed, %zu refused)\n", members,
		ROWS + (size_t)round, REFUSED);
	unlink("/run/ipset-refuse");
	harness::daemon_stop(20000);
	return ok ? 0 : 1;
}
