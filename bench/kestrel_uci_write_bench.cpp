/* Time of direct_uci_open .. close(1) for 65536 sections in the shapes the
 * daemon saves (MAC list: 2 options, IP rules: 17), and of loading the
 * result back. Target: a save well under 100 ms. Usage: [directory]
 * (default: a fresh one under /tmp; the directory's file system decides
 * what fsync costs). */
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <ctime>
#include <vector>

#include <uci.h>

#include "kestrel_private.h"

namespace {

const int sections = 65536;

double ms_since(std::chrono::steady_clock::time_point t0)
{
	return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

/* CPU time of this process: what the save costs when other work shares
 * the cores (wall time then mostly measures the waiting) */
double cpu_ms()
{
	struct timespec ts;
	clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
	return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

int write_mac(const char *pkg)
{
	struct direct_uci *h = direct_uci_open(pkg);
	if (!h)
		return -1;
	direct_uci_add_section(h, "save", "param");
	direct_uci_add_option(h, "option", "mode", nullptr, 1);
	for (int i = 0; i < sections; i++) {
		char mac[18];
		snprintf(mac, sizeof(mac), "02:00:00:%02X:%02X:%02X", i >> 16, (i >> 8) & 255, i & 255);
		direct_uci_add_section(h, "mac_zone", nullptr);
		direct_uci_add_option(h, "option", "mac", mac, 0);
		direct_uci_add_option(h, "option", "name", "living room's laptop", 0);
	}
	return direct_uci_close(h, 1);
}

int write_ip(const char *pkg)
{
	static const char *texts[] = { "src_ip", "dst_ip", "proto", "src_port", "dst_port",
		"in_dev", "out_dev" };
	static const char *ints[] = { "id", "enable", "strategy", "time_mode", "day_flags",
		"start_h", "start_m", "end_h", "end_m", "ip_type" };
	struct direct_uci *h = direct_uci_open(pkg);
	if (!h)
		return -1;
	for (int i = 0; i < sections; i++) {
		direct_uci_add_section(h, "ip_zone", nullptr);
		for (const char *t : texts)
			direct_uci_add_option(h, "option", t, "192.168.1.10-192.168.1.200", 0);
		for (const char *n : ints)
			direct_uci_add_option(h, "option", n, nullptr, i);
	}
	return direct_uci_close(h, 1);
}

void run(const char *what, int (*write)(const char *))
{
	std::vector<double> times, cpu;
	for (int round = 0; round < 5; round++) {
		auto t0 = std::chrono::steady_clock::now();
		double c0 = cpu_ms();
		if (write(what) != 0) {
			fprintf(stderr, "%s: write failed\n", what);
			exit(1);
		}
		cpu.push_back(cpu_ms() - c0);
		times.push_back(ms_since(t0));
	}
	std::sort(times.begin(), times.end());
	std::sort(cpu.begin(), cpu.end());
	auto t0 = std::chrono::steady_clock::now();
	struct uci_package *p = easy_uci_load(what);
	double load = ms_since(t0);
	easy_uci_unload(p, 0);
	printf("%-10s %d sections: save median %.1f ms (min %.1f, max %.1f; CPU median %.1f ms);"
		" load %.1f ms\n", what, sections, times[2], times[0], times[4], cpu[2], load);
}

}

int main(int argc, char **argv)
{
	char tmpl[] = "/tmp/kestrel_bench.XXXXXX";
	std::string dir = argc > 1 ? argv[1] : mkdtemp(tmpl);
	kestrel_set_confdir(dir.c_str());
	run("mac_filter", write_mac);
	run("ip_filter", write_ip);
	if (argc <= 1)
		system(("rm -rf '" + dir + "'").c_str());
	return 0;
}
