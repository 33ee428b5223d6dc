/* Compile time of NEW_IP_FILTER for 1024 rules in force, each "TCP+UDP"
 * with "all_lan" on both sides (16 lines a rule), and the time the real
 * iptables-restore takes for the file. The daemon's side runs against the
 * fake support library (commands recorded, a canned interface dump), so it
 * measures our own work: the walk, the text and the file. Target: under
 * 20 ms. The restore runs in a network namespace of its own (root only). */
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fake_kestrel.h"
#include "ip_filter.h"
#include "loads.h"
#include "text.h"

namespace {

const int rules = 1024;

double ms_since(std::chrono::steady_clock::time_point t0)
{
	return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

void add_rules()
{
	for (int i = 0; i < rules; ++i) {
		auto *c = static_cast<ip_cfg *>(calloc(1, sizeof(ip_cfg)));
		if (!c)
			abort();
		format_text(c->name, "rule%d", i);
		c->enable = 1;
		c->id = i;
		format_text(c->src_ip, "192.168.%d.%d", 1 + i / 250, 1 + i % 250);
		copy_text(c->proto, "TCP+UDP");
		copy_text(c->dst_port, "1000-2000");
		c->end_h = 23;
		c->end_m = 59;
		copy_text(c->in_dev, "all_lan");
		copy_text(c->out_dev, "all_lan");
		c->active = 1;
		list_add_tail(&c->list, &ip_cfg_list);
	}
}

std::vector<std::string> load_files(const std::string &dir)
{
	std::vector<std::string> v;
	std::error_code ec;
	for (const auto &e : std::filesystem::directory_iterator(dir, ec))
		if (e.path().extension() == ".rules")
			v.push_back(e.path());
	return v;
}

/* CPU time of this process: the compile's own cost, apart from waiting
 * for the cores other work holds */
double cpu_ms()
{
	struct timespec ts;
	clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
	return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

double run_ms(const std::string &cmd)
{
	auto t0 = std::chrono::steady_clock::now();
	int rc = system(cmd.c_str());
	double ms = ms_since(t0);
	return rc == 0 ? ms : -1;
}

}

int main()
{
	char tmpl[] = "/tmp/ip_bench.XXXXXX";
	if (!mkdtemp(tmpl)) {
		perror("mkdtemp");
		return 1;
	}
	const std::string dir = std::string(tmpl) + "/work";
	fake::reset();
	restore_set_workdir(dir.c_str());
	fake::set_bus_reply("network.interface", "dump", R"({"interface":[
		{"interface":"lan","l3_device":"br-lan"},{"interface":"lan2","l3_device":"br-lan2"},
		{"interface":"wan1","l3_device":"eth0.2"},{"interface":"wan6","l3_device":"eth0.2"}]})");
	add_rules();

	/* the first run is the one the daemon pays after a change; the rest
	 * show how steady it is */
	std::vector<double> runs, cpu;
	std::string file;
	for (int i = 0; i < 21; ++i) {
		auto t0 = std::chrono::steady_clock::now();
		double c0 = cpu_ms();
		ip_rule_compile(&ip_rule_timeout);
		runs.push_back(ms_since(t0));
		cpu.push_back(cpu_ms() - c0);
		auto files = load_files(dir);
		if (files.size() != 1) {
			fprintf(stderr, "ip_bench: expected one load file, found %zu\n", files.size());
			return 1;
		}
		if (i == 0) {
			file = std::string(tmpl) + "/iptables.rules";
			std::filesystem::rename(files[0], file);
		} else {
			std::filesystem::remove(files[0]);
		}
	}
	double first = runs[0], first_cpu = cpu[0];
	std::sort(runs.begin() + 1, runs.end());
	std::sort(cpu.begin() + 1, cpu.end());
	std::ifstream in(file);
	long lines = std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n');
	printf("rules in force: %d (TCP+UDP, all_lan to all_lan), file: %ld lines, %lld bytes\n",
		rules, lines, (long long)std::filesystem::file_size(file));
	printf("daemon compile, wall: first %.2f ms, median %.2f ms, max %.2f ms over %zu more runs (target < 20 ms)\n",
		first, runs[runs.size() / 2 + 1], runs.back(), runs.size() - 1);
	printf("daemon compile, cpu:  first %.2f ms, median %.2f ms, max %.2f ms\n",
		first_cpu, cpu[cpu.size() / 2 + 1], cpu.back());

	if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0) {
		printf("iptables-restore: skipped (needs root for a network namespace)\n");
	} else if (system("iptables -w -N NEW_IP_FILTER") != 0) {
		printf("iptables-restore: skipped (iptables does not work here)\n");
	} else {
		double load = run_ms("iptables-restore -w 10 -n \"" + file + "\"");
		double again = run_ms("iptables-restore -w 10 -n \"" + file + "\"");
		FILE *p = popen("iptables -w -S NEW_IP_FILTER | grep -c '^-A'", "r");
		long loaded = 0;
		if (p) {
			if (fscanf(p, "%ld", &loaded) != 1)
				loaded = -1;
			pclose(p);
		}
		if (load < 0 || again < 0)
			printf("iptables-restore: failed\n");
		else
			printf("iptables-restore: %.1f ms into an empty chain, %.1f ms replacing it; %ld rules loaded\n",
				load, again, loaded);
	}
	ip_cfg_free_all();
	std::error_code ec;
	std::filesystem::remove_all(tmpl, ec);
	return 0;
}
