/* How long an observer can see an incomplete set while a full list is
 * refilled, measured in the test sandbox:
 *
 *   tests/sandbox/sandbox.sh -e build/sandbox.env build/bench/set_swap_bench
 *
 * 1. The daemon with 65536 long domain names (the set's maxelem): rounds
 *    of one delete and one add, each refilled through the temporary set
 *    and a swap, while a thread reads the modelled set again and again.
 * 2. The same list refilled the way it was before the swap (flush the live
 *    set, then restore into it), through the same recording ipset.
 * 3. The kernel's own ipset with 65536 hash:ip entries, both ways, with an
 *    observer polling the entry count.
 * An incomplete look is one that finds fewer entries than the list has;
 * the gap is the time from the first incomplete look to the next whole
 * one. Refills are a second apart, so each gap is one refill's. */
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace {

constexpr size_t ENTRIES = 65536;
const char DNS_SET[] = "domain_filter_dns_list";

std::string name_of(size_t i, const char *tag = "n")
{
	char text[96];
	snprintf(text, sizeof(text), "%s%05zu-a-rather-long-label-as-cdn-names-have.region.example.com",
		 tag, i);
	return text;
}

/* Looks at a set until stopped: how many looks, how many incomplete, and
 * the longest run of incomplete looks in milliseconds. */
struct observer {
	std::atomic<bool> stop{ false };
	long looks = 0, incomplete = 0;
	long long longest_ms = 0;
	std::thread thread;

	template <class Count>
	void start(Count count)
	{
		thread = std::thread([this, count] {
			long long gap_start = -1;
			while (!stop) {
				size_t n = count();
				long long now = harness::now_ms();
				looks++;
				if (n < ENTRIES) {
					incomplete++;
					if (gap_start < 0)
						gap_start = now;
				} else if (gap_start >= 0) {
					longest_ms = std::max(longest_ms, now - gap_start);
					gap_start = -1;
				}
				/* a breath between looks: the model's writer needs its lock */
				harness::sleep_ms(2);
			}
		});
	}

	void finish(const char *what)
	{
		stop = true;
		thread.join();
		printf("%-44s %6ld looks, %6ld incomplete, longest gap %lld ms\n", what, looks,
		       incomplete, longest_ms);
	}
};

size_t model_count()
{
	return harness::ipset_members(DNS_SET).size();
}

size_t kernel_count(const char *set)
{
	auto r = harness::sh(std::string("/usr/sbin/ipset list -t ") + set + " 2>/dev/null");
	size_t at = r.out.find("Number of entries: ");
	return at == std::string::npos ? 0 : strtoul(r.out.c_str() + at + 19, nullptr, 10);
}

bool daemon_rounds()
{
	std::string pkg;
	for (size_t i = 0; i < ENTRIES; i++)
		pkg += "config dns_zone\n\toption dns '" + name_of(i) + "'\n";
	if (!harness::uci_write("domain_filter", pkg) || !harness::daemon_start() ||
	    !harness::wait_for_object("domain_filter", 60000))
		return false;
	long long t0 = harness::now_ms();
	if (!harness::wait_until([] { return model_count() == ENTRIES; }, 180000, 200))
		return false;
	printf("start-up fill of %zu names: %lld ms after the object was up\n", ENTRIES,
	       harness::now_ms() - t0);

	observer o;
	o.start(model_count);
	const int rounds = 4;
	for (int r = 0; r < rounds; r++) {
		std::string gone = name_of(r), fresh = name_of(r, "x");
		long long t = harness::now_ms();
		harness::call_filter("domain_filter_deal",
				     ("{\"action\":\"del\",\"del_array\":[{\"dns\":\"" + gone + "\"}]}").c_str());
		harness::call_filter("domain_filter_deal",
				     ("{\"action\":\"add\",\"dns_array\":[{\"dns\":\"" + fresh + "\"}]}").c_str());
		bool in = harness::wait_until(
			[&] {
				auto m = harness::ipset_members(DNS_SET);
				return !m.empty() && m.front() == fresh;
			},
			60000, 50);
		printf("round %d: the new list was in the set %lld ms after the change%s\n", r,
		       harness::now_ms() - t, in ? "" : " (never)");
	}
	o.finish("daemon, refill through a swap:");
	harness::daemon_stop(30000);
	return true;
}

void model_flush_then_restore()
{
	std::string rows;
	for (size_t i = 0; i < ENTRIES; i++)
		rows += std::string("add ") + DNS_SET + " " + name_of(i) + "\n";
	harness::write_file("/tmp/flush-restore.rules", rows);
	harness::sh(std::string("ipset create ") + DNS_SET + " hash:dns maxelem 65536 && ipset -f /tmp/flush-restore.rules restore");
	observer o;
	o.start(model_count);
	for (int r = 0; r < 4; r++) {
		harness::sh(std::string("ipset flush ") + DNS_SET +
			    " && ipset -f /tmp/flush-restore.rules restore");
		harness::sleep_ms(1000);
	}
	harness::sleep_ms(200);
	o.finish("recording ipset, flush then restore:");
	harness::sh(std::string("ipset destroy ") + DNS_SET);
}

void kernel_both_ways()
{
	std::string fill, swap;
	for (size_t i = 0; i < ENTRIES; i++) {
		char ip[32];
		snprintf(ip, sizeof(ip), "10.%zu.%zu.%zu", i >> 16, (i >> 8) & 255, i & 255);
		fill += std::string("add bench_live ") + ip + "\n";
		swap += std::string("add bench_tmp ") + ip + "\n";
	}
	harness::write_file("/tmp/kernel-fill.rules", fill);
	harness::write_file("/tmp/kernel-swap.rules",
			    "create bench_tmp hash:ip maxelem 65536\nflush bench_tmp\n" + swap +
				    "swap bench_tmp bench_live\ndestroy bench_tmp\n");
	const std::string ipset = "/usr/sbin/ipset";
	harness::sh(ipset + " create bench_live hash:ip maxelem 65536 && " + ipset +
		    " -f /tmp/kernel-fill.rules restore");

	long long t = harness::now_ms();
	harness::sh(ipset + " -exist -f /tmp/kernel-fill.rules restore");
	printf("kernel: restore of %zu hash:ip rows takes %lld ms\n", ENTRIES, harness::now_ms() - t);

	observer flush;
	flush.start([] { return kernel_count("bench_live"); });
	for (int r = 0; r < 4; r++) {
		harness::sh(ipset + " flush bench_live && " + ipset + " -f /tmp/kernel-fill.rules restore");
		harness::sleep_ms(1000);
	}
	harness::sleep_ms(200);
	flush.finish("kernel ipset, flush then restore:");

	observer swapped;
	swapped.start([] { return kernel_count("bench_live"); });
	for (int r = 0; r < 4; r++) {
		harness::sh(ipset + " -exist -f /tmp/kernel-swap.rules restore");
		harness::sleep_ms(1000);
	}
	harness::sleep_ms(200);
	swapped.finish("kernel ipset, fill a temporary set and swap:");
	harness::sh(ipset + " destroy bench_live");
}

} // namespace

int main()
{
	if (!harness::in_sandbox()) {
		fprintf(stderr, "usage: tests/sandbox/sandbox.sh -e BUILD/sandbox.env set_swap_bench\n");
		return 2;
	}
	setvbuf(stdout, nullptr, _IOLBF, 0);
	if (!harness::reset())
		return 1;
	bool ok = daemon_rounds();
	model_flush_then_restore();
	kernel_both_ways();
	return ok ? 0 : 1;
}
