/* Lists larger than one bus message, through the real bus in the sandbox:
 * an unpaged "get" is refused with 8 and the daemon stays on the bus, a
 * reply that just fits goes through whole, and a paged walk returns every
 * entry. */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"

namespace {

using names = std::vector<std::string>;

/* the longest reply data the daemon sends: the bus limit less the frame
 * and the attributes around the reply's own */
constexpr size_t REPLY_DATA_MAX = 1048576 - 24;

/* a daemon under the sanitizers takes seconds to grow its buffer to a
 * megabyte (libubox grows it 256 bytes at a time) */
constexpr int CALL_MS = 60000;

struct big_list {
	const char *name, *method, *package, *key;
	size_t entries, page;
	std::string (*section)(size_t i);
	std::string (*value)(size_t i); /* of `key` in the reply */
};

const big_list lists[] = {
	{ "domain", "domain_filter_deal", "domain_filter", "dns", 65536, 3000,
		[](size_t i) { return "config dns_zone\n\toption dns '" + harness::numbered_text(i, 255) + "'\n"; },
		[](size_t i) { return harness::numbered_text(i, 255); } },
	{ "mac", "mac_filter_deal", "mac_filter", "mac", 65536, 5000,
		[](size_t i) {
			return "config mac_zone\n\toption mac '" + harness::mac_text(i) + "'\n\toption name '" +
			       harness::numbered_text(i, 127) + "'\n";
		},
		harness::mac_text },
	{ "ip", "ip_filter_deal", "ip_filter", "name", 30000, 2000,
		[](size_t i) {
			return "config ip_zone\n\toption name '" + harness::numbered_text(i, 63) + "'\n\toption id '" +
			       std::to_string(i) + "'\n\toption enable '0'\n"
			       "\toption src_ip '192.168.100.100-192.168.100.200'\n"
			       "\toption proto 'tcp'\n\toption dst_port '1024:65535'\n"
			       "\toption time_mode '0'\n\toption in_dev 'LAN'\n"
			       "\toption out_dev 'WAN1'\n\toption strategy '0'\n";
		},
		[](size_t i) { return harness::numbered_text(i, 63); } },
};

struct Replies : ::testing::Test {
	void SetUp() override { ASSERT_TRUE(harness::reset()); }
	/* a stop may wait for the load of a big set */
	void TearDown() override { harness::daemon_stop(30000); }
};

/* The whole list in UCI before the start, then: two gets that would not
 * fit, refused with one line each; the daemon still answers on the same
 * connection; a paged walk returns every entry in list order. */
void refuse_then_walk(const big_list &l)
{
	std::string text;
	for (size_t i = 0; i < l.entries; i++)
		text += l.section(i);
	ASSERT_TRUE(harness::uci_write(l.package, text));
	ASSERT_TRUE(harness::daemon_start());
	ASSERT_TRUE(harness::wait_for_object("domain_filter", 120000));

	for (const char *req : { R"({"action":"get"})",
			R"({"action":"get","start":100,"count":30000})" }) {
		SCOPED_TRACE(req);
		auto r = harness::call_filter(l.method, req, CALL_MS);
		EXPECT_EQ(8, r.status);
		EXPECT_EQ("", r.reply);
	}
	EXPECT_EQ(2, harness::count_containing(harness::daemon_log(), std::string(l.method) +
		": the reply would exceed 1048552 bytes, ask for pages with start and count"));

	EXPECT_TRUE(harness::daemon_running());
	auto one = harness::call_filter(l.method, R"({"action":"get","count":1})", CALL_MS);
	EXPECT_EQ(0, one.status);
	EXPECT_EQ(names{ l.value(0) }, harness::text_values(one.reply, l.key));

	names all;
	for (size_t start = 0; start < l.entries; start += l.page) {
		std::string req = R"({"action":"get","start":)" + std::to_string(start) +
				  R"(,"count":)" + std::to_string(l.page) + "}";
		auto r = harness::call_filter(l.method, req.c_str(), CALL_MS);
		ASSERT_EQ(0, r.status) << req;
		names page = harness::text_values(r.reply, l.key);
		all.insert(all.end(), page.begin(), page.end());
	}
	ASSERT_EQ(l.entries, all.size());
	for (size_t i = 0; i < l.entries; i++)
		ASSERT_EQ(l.value(i), all[i]) << i;
	EXPECT_EQ(0, harness::count_containing(harness::daemon_log(), "reconnect"));
}

TEST_F(Replies, DomainListOf65536LongNames) { refuse_then_walk(lists[0]); }
TEST_F(Replies, MacListOf65536LongNames) { refuse_then_walk(lists[1]); }
TEST_F(Replies, IpListOf30000Rules) { refuse_then_walk(lists[2]); }

/* 3798 names of 255 characters and one of 251 make a reply of exactly the
 * room (entries of 276 bytes, "mode" and the array header 16 each): it goes
 * through the bus whole; four bytes more are refused. */
TEST_F(Replies, ReplyOfExactlyTheRoomGoesThrough)
{
	std::string text;
	for (size_t i = 0; i < 3798; i++)
		text += "config dns_zone\n\toption dns '" + harness::numbered_text(i, 255) + "'\n";
	text += "config dns_zone\n\toption dns '" + harness::numbered_text(9999, 251) + "'\n";
	ASSERT_EQ(REPLY_DATA_MAX, 32 + 3798 * 276 + 272u);
	ASSERT_TRUE(harness::uci_write("domain_filter", text));
	ASSERT_TRUE(harness::daemon_start());
	ASSERT_TRUE(harness::wait_for_object("domain_filter", 120000));

	auto whole = harness::call_filter("domain_filter_deal", R"({"action":"get"})", CALL_MS);
	EXPECT_EQ(0, whole.status);
	EXPECT_EQ(3799u, harness::text_values(whole.reply, "dns").size());

	std::string longer = harness::numbered_text(9999, 252);
	std::string mod = R"({"action":"mod","old_array":[{"dns":")" + harness::numbered_text(9999, 251) +
			  R"("}],"new_array":[{"dns":")" + longer + R"("}]})";
	ASSERT_EQ(0, harness::call_filter("domain_filter_deal", mod.c_str(), CALL_MS).status);
	EXPECT_EQ(8, harness::call_filter("domain_filter_deal", R"({"action":"get"})", CALL_MS).status);
	auto first = harness::call_filter("domain_filter_deal", R"({"action":"get","count":1})",
		CALL_MS);
	EXPECT_EQ(0, first.status);
	EXPECT_EQ(names{ longer }, harness::text_values(first.reply, "dns"));
}

}
