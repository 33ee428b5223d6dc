// sources: src/main.cpp src/dns_guard.cpp src/domain.cpp src/mac.cpp src/loads.cpp src/ipset_refill.cpp src/workdir.cpp src/save_retry.cpp src/resolver.cpp src/dns_learn.cpp src/dns_answer.cpp src/netlink_sets.cpp src/domain_filter_ubus.cpp src/ip/compiler.cpp src/ip/discovery.cpp src/ip/schedule.cpp src/ip/store.cpp tests/unit/fake_kestrel.cpp kestrel/config.cpp kestrel/text.cpp kestrel/schedule.cpp kestrel/uci_read.cpp kestrel/uci_write.cpp platform/libuci/uci.c platform/libuci/parse.c platform/libuci/commit.c platform/libubus/libubus.c platform/libubus/libubus-obj.c platform/libubox/src/avl.c platform/libubox/src/blob.c platform/libubox/src/blobmsg.c platform/libubox/src/blobmsg_json.c platform/libubox/src/ulog.c platform/libubox/src/uloop.c platform/libubox/src/utils.c
// pkg-config: json-c gtest libmnl libnetfilter_queue
// cflags: -DDOMAIN_FILTER_NO_MAIN -Wno-c99-designator
/*
 * The daemon's bus methods fed messages made of arbitrary bytes, over the
 * real lists and the fake support library (commands recorded, never run).
 * The first byte picks the entry point, the rest are the attributes of a
 * message as they could come off the bus, malformed headers included:
 *   0 domain_filter_deal, 1 mac_filter_deal, 2 ip_filter_deal: the
 *     attributes of the method's message;
 *   3 ip_filter_dev_get: the attributes of the network manager's "dump"
 *     reply it asks for.
 * The lists live across inputs, as in the running daemon; one that grows
 * past LIST_BOUND entries is cleaned, so every call stays quick. After each
 * call the saves, set rebuilds and rule compiles it armed run at once, on
 * what the inputs stored. Replies go out on a socket and are read back.
 */
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "domain.h"
#include "domain_filter_ubus.h"
#include "fake_kestrel.h"
#include "filter.h"
#include "ip_filter.h"
#include "mac.h"
#include "loads.h"

namespace {

constexpr size_t LIST_BOUND = 64;

struct ubus_context bus;   /* only its socket is used, to send replies */
int bus_peer = -1;          /* the other end, where replies are read */
std::string tmpdir, workdir;

size_t entries(const struct list_head *head)
{
	size_t n = 0;
	for (const struct list_head *p = head->next; p != head && n <= LIST_BOUND; p = p->next)
		n++;
	return n;
}

void drain_replies()
{
	char buf[65536];
	while (read(bus_peer, buf, sizeof(buf)) > 0)
		;
}

/* what a change arms, at once rather than a second later */
void run_timers()
{
	struct uloop_timeout *timers[] = {
		&domain_save_timeout, &domain_ipset_timeout,
		&mac_save_timeout, &mac_ipset_timeout,
		&ip_save_timeout, &ip_time_check_timeout, &ip_rule_timeout,
	};
	for (auto *t : timers) {
		if (!t->pending)
			continue;
		uloop_timeout_cancel(t);
		t->cb(t);
	}
	/* the time check arms itself again: it runs after the next input */
}

/* Loads are recorded and end at once, which removes their files; a load
 * that could not start leaves none either. Kept for files a failed step
 * may leave. */
void remove_load_files()
{
	DIR *d = opendir(workdir.c_str());
	if (!d)
		return;
	while (struct dirent *e = readdir(d)) {
		std::string_view name = e->d_name;
		if (name.size() > 6 && name.substr(name.size() - 6) == ".rules")
			unlink((workdir + "/" + e->d_name).c_str());
	}
	closedir(d);
}

int remove_entry(const char *path, const struct stat *, int, struct FTW *)
{
	return remove(path);
}

void remove_tmpdir()
{
	nftw(tmpdir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	char tmpl[] = "/tmp/methods_fuzz.XXXXXX";
	if (!mkdtemp(tmpl))
		abort();
	tmpdir = tmpl;
	workdir = tmpdir + "/wd";
	restore_set_workdir(workdir.c_str());
	/* loads are recorded, never run */
	load_set_spawn(fake::spawn);
	atexit(remove_tmpdir);

	log_init();
	/* The daemon's log lines are still formatted (the sanitizers check
	 * what they read) but go nowhere: libFuzzer and the sanitizers keep
	 * the real stderr for their reports. */
	FILE *null = fopen("/dev/null", "w");
	if (!null)
		abort();
	stderr = null;

	int sv[2];
	if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
		abort();
	/* a reply the socket cannot take at once fails to send, never blocks */
	fcntl(sv[0], F_SETFL, O_NONBLOCK);
	fcntl(sv[1], F_SETFL, O_NONBLOCK);
	bus.sock.fd = sv[0];
	bus_peer = sv[1];

	/* the loads' trace lines */
	if (!freopen("/dev/null", "w", stdout))
		abort();
	domain_filter_init();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1 || size > 65536)
		return 0;
	struct ubus_request_data req = {};
	const uint8_t pick = data[0] % 4;
	const std::string_view body(reinterpret_cast<const char *>(data + 1), size - 1);
	std::vector<char> msg = fake::blob_message(pick == 3 ? "" : body);
	auto *attr = reinterpret_cast<struct blob_attr *>(msg.data());

	switch (pick) {
	case 0:
		domain_filter_deal(&bus, nullptr, &req, "domain_filter_deal", attr);
		break;
	case 1:
		mac_filter_deal(&bus, nullptr, &req, "mac_filter_deal", attr);
		break;
	case 2:
		ip_filter_deal(&bus, nullptr, &req, "ip_filter_deal", attr);
		break;
	default:
		fake::set_bus_reply_raw("network.interface", "dump", body);
		ip_filter_dev_get(&bus, nullptr, &req, "ip_filter_dev_get", attr);
		break;
	}
	drain_replies();
	run_timers();
	remove_load_files();
	fake::commands.clear();
	fake::files.clear();
	fake::bus_calls.clear();

	if (entries(&domain_cfg_list) > LIST_BOUND)
		do_domain_filter_dns_clean();
	if (entries(&mac_cfg_list) > LIST_BOUND)
		do_mac_filter_mac_clean();
	if (entries(&ip_cfg_list) > LIST_BOUND)
		do_ip_filter_clean();
	return 0;
}
