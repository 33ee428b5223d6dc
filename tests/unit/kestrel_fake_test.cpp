/* The fake support library behaves as the daemon's unit tests expect. */
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <libubox/blobmsg.h>
}
#include <libubus.h>
#include <uci.h>

#include "fake_kestrel.h"

namespace {

// These tests pin down what a fake support library does for code under test: shell commands are
// recorded rather than run, bus calls are answered from canned replies, the clock is set by the
// test, and UCI packages live in a directory of the fake's own. All of that is global state in the
// fake namespace, so the fixture resets it before each test. Callbacks report what they were given
// through the request's priv pointer.
struct FakeKestrel : testing::Test {
	void SetUp() override { fake::reset(); }
};

TEST_F(FakeKestrel, RecordsCommandsInsteadOfRunningThem)
{
	// Both calls return 0 because nothing runs: a real shell would turn "exit 3" into status 3.
	// The texts are kept in call order, unchanged.
	EXPECT_EQ(0, do_system("iptables -F NEW_IP_FILTER"));
	EXPECT_EQ(0, do_system("exit 3"));
	EXPECT_EQ((std::vector<std::string>{ "iptables -F NEW_IP_FILTER", "exit 3" }), fake::commands);
	fake::reset();
	EXPECT_TRUE(fake::commands.empty());
}

// Filled by record_reply. The defaults differ from what a delivered reply leaves behind, so a
// callback that never ran is noticed.
struct seen {
	void *priv = nullptr;
	int type = -1;
	std::vector<std::string> names;
	int calls = 0;
};

void record_reply(struct ubus_request *req, int type, struct blob_attr *msg)
{
	// The caller passes the address of its seen object as the last argument of ubus_call, and it
	// must arrive here as req->priv for the cast to hold.
	seen *s = (seen *)req->priv;
	s->calls++;
	s->priv = req->priv;
	s->type = type;
	struct blob_attr *cur;
	size_t rem;
	blobmsg_for_each_attr(cur, msg, rem)
		s->names.push_back(blobmsg_name(cur));
}

TEST_F(FakeKestrel, BusCallHandsTheCannedReplyToTheCallback)
{
	fake::set_bus_reply("network.interface", "dump",
		"{\"interface\":[{\"interface\":\"lan\",\"l3_device\":\"br-lan\"}],\"x\":1}");
	seen s;
	EXPECT_EQ(0, ubus_call("network.interface", "dump", nullptr, record_reply, &s));
	EXPECT_EQ(1, s.calls);
	EXPECT_EQ(&s, s.priv);
	EXPECT_EQ(UBUS_MSG_DATA, s.type);
	EXPECT_EQ((std::vector<std::string>{ "interface", "x" }), s.names);
	EXPECT_EQ(std::vector<std::string>{ "network.interface dump" }, fake::bus_calls);
}

/* The bytes of a raw reply are the message's data as given, the header
 * says their length, and a later JSON reply replaces them. */
TEST_F(FakeKestrel, BusCallHandsRawBytesAsTheMessage)
{
	/* a string "a" = "b" (type 3, length 12), then two stray bytes */
	const char attrs[] = "\x83\x00\x00\x0c\x00\x01\x61\x00\x62\x00\x00\x00\x01\x02";
	// The explicit length is needed because the data holds zero bytes, where a plain C string
	// would stop. Subtracting 1 drops the literal's own terminator, leaving 14 bytes: 12 for the
	// attribute and 2 stray.
	const std::string_view bytes(attrs, sizeof(attrs) - 1);
	fake::set_bus_reply_raw("network.interface", "dump", bytes);
	std::string got;
	EXPECT_EQ(0, ubus_call("network.interface", "dump", nullptr,
		[](struct ubus_request *req, int, struct blob_attr *msg) {
			*(std::string *)req->priv = std::string((const char *)blob_data(msg),
				blob_len(msg));
		}, &got));
	EXPECT_EQ(bytes, got);

	fake::set_bus_reply("network.interface", "dump", "{\"x\":1}");
	seen s;
	EXPECT_EQ(0, ubus_call("network.interface", "dump", nullptr, record_reply, &s));
	// Only "x" shows that the JSON reply took the place of the raw one rather than being added to
	// it.
	EXPECT_EQ(std::vector<std::string>{ "x" }, s.names);
}

TEST_F(FakeKestrel, BusCallWithoutAReplyFails)
{
	seen s;
	EXPECT_EQ(UBUS_STATUS_NOT_FOUND, ubus_call("network.interface", "dump", nullptr, record_reply, &s));
	// A reply is set first so that the null that follows has something to remove.
	fake::set_bus_reply("network.interface", "dump", "{}");
	fake::set_bus_reply("network.interface", "dump", nullptr);
	EXPECT_EQ(UBUS_STATUS_NOT_FOUND, ubus_call("network.interface", "dump", nullptr, record_reply, &s));
	// Replies are matched on object and method together: one for "status" does not answer "dump".
	fake::set_bus_reply("network.interface", "status", "{}");
	EXPECT_EQ(UBUS_STATUS_NOT_FOUND, ubus_call("network.interface", "dump", nullptr, record_reply, &s));
	EXPECT_EQ(0, s.calls);
	fake::reset();
	fake::set_bus_reply("a", "b", "{}");
	fake::reset();
	EXPECT_EQ(UBUS_STATUS_NOT_FOUND, ubus_call("a", "b", nullptr, record_reply, &s));
}

TEST_F(FakeKestrel, ClockIsSetByTheTest)
{
	struct tm tm;
	ASSERT_EQ(0, get_now_tm(&tm));
	// After a reset the clock stands in 2024 (tm_year counts from 1900), on a Wednesday in the
	// hour from 12:00.
	EXPECT_EQ(124, tm.tm_year);
	EXPECT_EQ(3, tm.tm_wday);
	EXPECT_EQ(12, tm.tm_hour);

	struct tm set = {};
	set.tm_year = 119;
	set.tm_wday = 6;
	set.tm_hour = 23;
	set.tm_min = 59;
	fake::set_now(set);
	ASSERT_EQ(0, get_now_tm(&tm));
	EXPECT_EQ(119, tm.tm_year);
	EXPECT_EQ(6, tm.tm_wday);
	EXPECT_EQ(59, tm.tm_min);

	fake::set_now_fails(true);
	EXPECT_EQ(-1, get_now_tm(&tm));
	fake::reset();
	ASSERT_EQ(0, get_now_tm(&tm));
	EXPECT_EQ(124, tm.tm_year);
}

TEST_F(FakeKestrel, UciWorksOnTheFakesDirectory)
{
	EXPECT_EQ("", fake::read_package("mac_filter"));
	EXPECT_FALSE(easy_uci_load("mac_filter"));

	fake::write_package("network", "config interface 'lan'\n\toption lan_mode '1'\n");
	struct uci_package *p = easy_uci_load("network");
	ASSERT_TRUE(p);
	int mode = 0;
	EXPECT_EQ(0, easy_uci_get(p, &mode, 0, "network.%s.lan_mode", "lan"));
	EXPECT_EQ(1, mode);
	EXPECT_EQ(0, easy_uci_unload(p, 0));

	struct direct_uci *h = direct_uci_open("mac_filter");
	ASSERT_TRUE(h);
	direct_uci_add_section(h, "save", "param");
	// With a null text the number is written instead, here as '1'.
	direct_uci_add_option(h, "option", "mode", nullptr, 1);
	EXPECT_EQ(0, direct_uci_close(h, 1));
	EXPECT_EQ("\nconfig save 'param'\n\toption mode '1'\n\n", fake::read_package("mac_filter"));

	/* every reset starts from an empty directory */
	std::string old = fake::confdir();
	fake::reset();
	EXPECT_NE(old, fake::confdir());
	EXPECT_EQ("", fake::read_package("mac_filter"));
	EXPECT_EQ("", fake::read_package("network"));
}

TEST_F(FakeKestrel, PureHelpersAreTheRealOnes)
{
	uint8_t mac[6];
	EXPECT_EQ(0, str2mac("aa-bb-cc-dd-ee-ff", mac));
	EXPECT_STREQ("AA:BB:CC:DD:EE:FF", mac2str_fmt(nullptr, mac));
	EXPECT_EQ(-1, str2mac("aa:bb", mac));
	char buf[4];
	EXPECT_STREQ("abc", strcpy_size(buf, "abcdef", sizeof(buf)));
}

}
