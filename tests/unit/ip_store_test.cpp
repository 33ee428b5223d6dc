/* The IP rule store: order by id, exact lookup, add/del/clean timers,
 * listing and the UCI round trip. */
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <regex.h>

#include "fake_kestrel.h"
#include "ip_filter.h"
#include "loads.h"

namespace {

// Builds a request with the four texts that add and delete insist on: name, proto, in_dev and
// out_dev. The request borrows the name pointer, so the string behind it must live as long as the
// request is used. Addresses and ports stay null.
ip_req make_req(const char *name, int32_t id)
{
	ip_req r = {};
	r.name = name;
	r.enable = 1;
	r.id = id;
	r.proto = "tcp";
	r.in_dev = "all_lan";
	r.out_dev = "all_wan";
	return r;
}

// Names come in list order, which is what the insertion tests compare.
std::vector<std::string> names()
{
	std::vector<std::string> v;
	ip_cfg *c;
	list_for_each_entry(c, &ip_cfg_list, list)
		v.push_back(c->name);
	return v;
}

/* one listed rule as "key=value" members, in reply order */
using listed = std::vector<std::string>;

// Runs the listing and turns the reply back into text, one vector per rule. The member order is
// kept, so the tests also fix the order in which fields are sent.
std::vector<listed> list_reply(int start, int count)
{
	static blob_buf buf;
	std::vector<listed> out;
	EXPECT_EQ(0, do_ip_filter_param_get(&buf, start, count));
	blob_attr *arr, *tbl, *m;
	size_t rem, rem_tbl, rem_m;
	blobmsg_for_each_attr(arr, buf.head, rem) {
		EXPECT_STREQ("list_array", blobmsg_name(arr));
		EXPECT_EQ(BLOBMSG_TYPE_ARRAY, blobmsg_type(arr));
		blobmsg_for_each_attr(tbl, arr, rem_tbl) {
			listed l;
			blobmsg_for_each_attr(m, tbl, rem_m) {
				// Strings are put in quotes, so a number sent as text does not pass for a number.
				// Integers are read back as signed, which shows a strategy of -1 as -1 and not as
				// 4294967295.
				std::string v = blobmsg_type(m) == BLOBMSG_TYPE_STRING
					? std::string("\"") + blobmsg_get_string(m) + "\""
					: std::to_string(int32_t(blobmsg_get_u32(m)));
				l.push_back(std::string(blobmsg_name(m)) + "=" + v);
			}
			out.push_back(l);
		}
	}
	blob_buf_free(&buf);
	return out;
}

// Extended regular expression search. A pattern that does not compile counts as no match, so a
// mistake in it fails the test, and the compiled expression is freed only after a successful
// regcomp.
bool matches(const std::string &text, const char *pattern)
{
	regex_t re;
	if (regcomp(&re, pattern, REG_EXTENDED | REG_NOSUB) != 0)
		return false;
	bool ok = regexec(&re, text.c_str(), 0, nullptr, 0) == 0;
	regfree(&re);
	return ok;
}

struct IpStore : testing::Test {
	std::string dir;

	void SetUp() override
	{
		fake::reset();
		// mkdtemp writes the final name over the X characters, so the template must be a writable
		// array and not a pointer to a literal.
		char tmpl[] = "/tmp/ip_store_test.XXXXXX";
		ASSERT_NE(nullptr, mkdtemp(tmpl));
		dir = tmpl;
		restore_set_workdir((dir + "/work").c_str());
		ip_cfg_free_all();
		cancel_timers();
	}

	void TearDown() override
	{
		ip_cfg_free_all();
		cancel_timers();
		loads_reset();
		// The work directory setting is undone before the directory tree is removed, so it does
		// not go on naming a path that is gone.
		restore_set_workdir(nullptr);
		std::error_code ec;
		// The overload with an error code does not throw, so a failed removal cannot break the
		// teardown.
		std::filesystem::remove_all(dir, ec);
	}

	static void cancel_timers()
	{
		uloop_timeout_cancel(&ip_rule_timeout);
		uloop_timeout_cancel(&ip_save_timeout);
		uloop_timeout_cancel(&ip_time_check_timeout);
	}
};

TEST_F(IpStore, AddInsertsBeforeTheFirstGreaterId)
{
	const struct {
		const char *name;
		int32_t id;
	} adds[] = { { "a5", 5 }, { "b3", 3 }, { "c5", 5 }, { "d9", 9 }, { "e3", 3 } };
	// Equal ids do not count as greater, so a newcomer goes behind its equals. After a5, b3, c5
	// and d9 the list is b3 a5 c5 d9; e3 passes b3 and stops before a5, the first id above 3.
	for (const auto &a : adds) {
		ip_req r = make_req(a.name, a.id);
		EXPECT_EQ(0, do_ip_filter_add(&r));
	}
	EXPECT_EQ((std::vector<std::string>{ "b3", "e3", "a5", "c5", "d9" }), names());
}

TEST_F(IpStore, LoadKeepsFileOrderAndAddStillInsertsById)
{
	// The ids fall from 9 to 2 on purpose, so that sorting on load would show. The section of
	// another type has id 1 and must not be taken for a rule.
	fake::write_package("ip_filter",
		"config ip_zone\n\toption name 'nine'\n\toption id '9'\n"
		"config other\n\toption name 'skipped'\n\toption id '1'\n"
		"config ip_zone\n\toption name 'two'\n\toption id '2'\n");
	testing::internal::CaptureStdout();
	ip_filter_param_load();
	std::string out = testing::internal::GetCapturedStdout();
	// The number after the function name is left open. The one in brackets counts the rules taken,
	// so two is 02 although a skipped section stands before it.
	EXPECT_TRUE(matches(out, "^ip_filter_param_load [0-9]+ \\[01\\] nine\n"
				 "ip_filter_param_load [0-9]+ \\[02\\] two\n$")) << out;
	EXPECT_EQ((std::vector<std::string>{ "nine", "two" }), names());
	// Loading must not arm the save, as the rules have just come from the file.
	EXPECT_FALSE(ip_save_timeout.pending);

	ip_req r = make_req("five", 5);
	EXPECT_EQ(0, do_ip_filter_add(&r));
	// The first id greater than 5 is 9, so five goes to the front. Two stays last: an add does not
	// sort what was loaded.
	EXPECT_EQ((std::vector<std::string>{ "five", "nine", "two" }), names());
}

TEST_F(IpStore, LoadReadsEveryOptionAndCutsTexts)
{
	// 70 characters are more than the name field holds, so 63 are expected back. The device name
	// in the same section is cut to 15.
	std::string longname(70, 'n');
	fake::write_package("ip_filter",
		"config ip_zone\n"
		"\toption strategy '1'\n" /* any order */
		"\toption name '" + longname + "'\n"
		"\toption id '12abc'\n\toption enable '1'\n"
		"\toption src_ip '10.0.0.1'\n\toption dst_ip '10.0.0.2-10.0.0.9'\n"
		"\toption proto 'udp'\n\toption src_port '53'\n\toption dst_port '1000-2000'\n"
		"\toption time_mode '3'\n\toption day_flags '127'\n"
		"\toption start_h '8'\n\toption start_m '30'\n\toption end_h '17'\n\toption end_m '45'\n"
		"\toption in_dev 'a_very_long_device_name'\n\toption out_dev 'WAN1'\n"
		"\toption unknown 'x'\n"
		"config ip_zone\n\toption name 'bare'\n");
	// Loading prints a line per rule. The capture keeps that out of the test output and its text
	// is dropped.
	testing::internal::CaptureStdout();
	ip_filter_param_load();
	testing::internal::GetCapturedStdout();

	ASSERT_EQ(2u, names().size());
	const ip_cfg *c = list_first_entry(&ip_cfg_list, ip_cfg, list);
	EXPECT_EQ(std::string(63, 'n'), c->name);
	// Digits are read up to the first other character, so 12abc gives 12.
	EXPECT_EQ(12, c->id);
	EXPECT_EQ(1, c->enable);
	EXPECT_STREQ("10.0.0.1", c->src_ip);
	EXPECT_STREQ("10.0.0.2-10.0.0.9", c->dst_ip);
	EXPECT_STREQ("udp", c->proto);
	EXPECT_STREQ("53", c->src_port);
	EXPECT_STREQ("1000-2000", c->dst_port);
	EXPECT_EQ(3, c->time_mode);
	EXPECT_EQ(127, c->day_flags);
	EXPECT_EQ(8, c->start_h);
	EXPECT_EQ(30, c->start_m);
	EXPECT_EQ(17, c->end_h);
	EXPECT_EQ(45, c->end_m);
	EXPECT_STREQ("a_very_long_dev", c->in_dev);
	EXPECT_STREQ("WAN1", c->out_dev);
	EXPECT_EQ(1, c->strategy);
	// Loading copies the switch but does not decide whether the rule is in force, so active stays
	// 0 even with enable 1.
	EXPECT_EQ(0, c->active);

	const ip_cfg *bare = list_last_entry(&ip_cfg_list, ip_cfg, list);
	EXPECT_STREQ("bare", bare->name);
	// An option missing from the file stays zero or empty. In particular the end of the window is
	// 0 here, not the 23:59 that an add fills in.
	EXPECT_EQ(0, bare->end_h);
	EXPECT_STREQ("", bare->proto);
}

TEST_F(IpStore, MissingPackageLoadsNothing)
{
	ip_filter_param_load();
	EXPECT_TRUE(list_empty(&ip_cfg_list));
}

TEST_F(IpStore, LookupComparesWhatTheRequestCarries)
{
	// This rule has ports, an address and a mode 3 window, while plain has none of them, so
	// between them the rows can show which fields are compared and when.
	ip_req stored = make_req("r", 1);
	stored.src_ip = "10.0.0.1";
	stored.src_port = "1000";
	stored.dst_port = "80";
	stored.time_mode = 3;
	stored.day_flags = 62;
	stored.start_hour = 8;
	stored.end_hour = 18;
	ASSERT_EQ(0, do_ip_filter_add(&stored));
	ip_req plain = make_req("p", 2);
	ASSERT_EQ(0, do_ip_filter_add(&plain));

	// The request is taken by value, so a row changes its own copy and stored and plain stay as
	// they were added.
	auto with = [](ip_req r, auto &&change) {
		change(r);
		return r;
	};
	// A null port in the request matches whatever the rule has, but an empty port is compared as
	// text. A null address gets no such freedom: it equals the empty one. Days and window count in
	// mode 3 alone, as other modes ignore them.
	const struct {
		const char *name;
		ip_req req;
		const char *found; /* name of the rule found, or null */
	} rows[] = {
		{ "identical", stored, "r" },
		{ "no ports matches any ports",
		  with(stored, [](ip_req &r) { r.src_port = r.dst_port = nullptr; }), "r" },
		{ "other source port", with(stored, [](ip_req &r) { r.src_port = "1001"; }), nullptr },
		{ "empty port is a port", with(stored, [](ip_req &r) { r.dst_port = ""; }), nullptr },
		{ "absent source address is the empty one",
		  with(stored, [](ip_req &r) { r.src_ip = nullptr; }), nullptr },
		{ "absent addresses match a rule stored without them", plain, "p" },
		{ "empty address text likewise",
		  with(plain, [](ip_req &r) { r.src_ip = r.dst_ip = ""; }), "p" },
		{ "window compared in mode 3", with(stored, [](ip_req &r) { r.end_min = 1; }), nullptr },
		{ "day flags compared in mode 3", with(stored, [](ip_req &r) { r.day_flags = 1; }), nullptr },
		{ "window ignored in other modes",
		  with(plain, [](ip_req &r) { r.day_flags = 5; r.start_hour = 7; r.end_min = 3; }), "p" },
		{ "enable compared", with(plain, [](ip_req &r) { r.enable = 2; }), nullptr },
		{ "strategy compared", with(plain, [](ip_req &r) { r.strategy = 1; }), nullptr },
		{ "interface compared", with(plain, [](ip_req &r) { r.out_dev = "all"; }), nullptr },
		{ "name case matters", with(plain, [](ip_req &r) { r.name = "P"; }), nullptr },
	};
	for (const auto &row : rows) {
		SCOPED_TRACE(row.name);
		const ip_cfg *c = ip_cfg_list_find(&row.req);
		if (row.found) {
			// The assertion must come first, since the next line reads through the pointer.
			ASSERT_NE(nullptr, c);
			EXPECT_STREQ(row.found, c->name);
		} else {
			EXPECT_EQ(nullptr, c);
		}
	}
	EXPECT_EQ(nullptr, ip_cfg_list_find(nullptr));
}

TEST_F(IpStore, LongNameIsStoredCutAndNoLongerMatchesTheFullText)
{
	std::string longname(64, 'x');
	ip_req r = make_req(longname.c_str(), 1);
	ASSERT_EQ(0, do_ip_filter_add(&r));
	EXPECT_EQ(std::string(63, 'x'), names()[0]);
	// The request still carries 64 characters while the rule holds 63, so the same request that
	// added the rule does not find it.
	EXPECT_EQ(nullptr, ip_cfg_list_find(&r));
}

/* the rule's texts end at a whole UTF-8 character, added or loaded */
TEST_F(IpStore, CutsNeverSplitACharacter)
{
	// The last character takes two bytes, making 64. A plain cut at 63 would keep its first byte,
	// so the text must end at 62.
	const std::string name = std::string(62, 'n') + "\xc3\xa9";
	// Here the last character takes three bytes, making 16. A cut at 15 would leave two of them,
	// so 13 are kept.
	const std::string dev = std::string(13, 'd') + "\xe2\x82\xac";
	ip_req r = make_req(name.c_str(), 1);
	r.in_dev = dev.c_str();
	ASSERT_EQ(0, do_ip_filter_add(&r));
	const ip_cfg *c = list_first_entry(&ip_cfg_list, ip_cfg, list);
	EXPECT_EQ(std::string(62, 'n'), c->name);
	EXPECT_EQ(std::string(13, 'd'), c->in_dev);

	ip_cfg_free_all();
	fake::write_package("ip_filter", "config ip_zone\n\toption name '" + name +
		"'\n\toption out_dev '" + dev + "'\n");
	testing::internal::CaptureStdout();
	ip_filter_param_load();
	testing::internal::GetCapturedStdout();
	// The rule c pointed to was freed with the list, so the pointer has to be fetched again.
	c = list_first_entry(&ip_cfg_list, ip_cfg, list);
	EXPECT_EQ(std::string(62, 'n'), c->name);
	EXPECT_EQ(std::string(13, 'd'), c->out_dev);
}

TEST_F(IpStore, AddStoresTheWholeDayWindowForModesOtherThanThree)
{
	for (int mode : { 0, 1, 2, 4 }) {
		SCOPED_TRACE(mode);
		// The id is 1 in every round and equal ids are added behind, so without emptying the list
		// the first entry would still be the rule of the round before.
		ip_cfg_free_all();
		ip_req r = make_req("w", 1);
		r.time_mode = mode;
		r.day_flags = 5;
		r.start_hour = 8;
		r.start_min = 9;
		r.end_hour = 10;
		r.end_min = 11;
		ASSERT_EQ(0, do_ip_filter_add(&r));
		const ip_cfg *c = list_first_entry(&ip_cfg_list, ip_cfg, list);
		// The day flags are stored as given, yet the listing below reports 0 for them, because
		// they have no meaning outside mode 3. The window is replaced already when the rule is
		// stored.
		EXPECT_EQ(5, c->day_flags);
		EXPECT_EQ(0, c->start_h);
		EXPECT_EQ(0, c->start_m);
		EXPECT_EQ(23, c->end_h);
		EXPECT_EQ(59, c->end_m);
		EXPECT_EQ((listed{ "name=\"w\"", "enable=1", "id=1", "src_ip=\"\"", "dst_ip=\"\"",
			"proto=\"tcp\"", "src_port=\"\"", "dst_port=\"\"",
			"time_mode=" + std::to_string(mode), "day_flags=0", "start_hour=0",
			"start_min=0", "end_hour=23", "end_min=59", "in_dev=\"all_lan\"",
			"out_dev=\"all_wan\"", "strategy=0" }),
			list_reply(0, 0).at(0));
	}
	ip_cfg_free_all();
	ip_req r = make_req("c", 1);
	r.time_mode = 3;
	// 0x2a is listed as 42. In mode 3 the flags and the window come back exactly as they were
	// sent.
	r.day_flags = 0x2a;
	r.start_hour = 8;
	r.start_min = 9;
	r.end_hour = 10;
	r.end_min = 11;
	r.src_ip = "1.2.3.4";
	r.dst_port = "22";
	ASSERT_EQ(0, do_ip_filter_add(&r));
	EXPECT_EQ((listed{ "name=\"c\"", "enable=1", "id=1", "src_ip=\"1.2.3.4\"", "dst_ip=\"\"",
		"proto=\"tcp\"", "src_port=\"\"", "dst_port=\"22\"", "time_mode=3", "day_flags=42",
		"start_hour=8", "start_min=9", "end_hour=10", "end_min=11", "in_dev=\"all_lan\"",
		"out_dev=\"all_wan\"", "strategy=0" }),
		list_reply(0, 0).at(0));
}

TEST_F(IpStore, AddArmsTheCompileOnlyForARuleInForce)
{
	ip_req off = make_req("off", 1);
	off.enable = 0;
	ASSERT_EQ(0, do_ip_filter_add(&off));
	EXPECT_EQ(0, list_first_entry(&ip_cfg_list, ip_cfg, list)->active);
	EXPECT_FALSE(ip_rule_timeout.pending);
	// A rule that is off changes nothing in the chain but must still reach the file, so the save
	// is armed without the rebuild.
	EXPECT_TRUE(ip_save_timeout.pending);

	ip_req on = make_req("on", 2);
	on.enable = 2; /* any non-zero switch is on at add */
	ASSERT_EQ(0, do_ip_filter_add(&on));
	EXPECT_EQ(1, list_last_entry(&ip_cfg_list, ip_cfg, list)->active);
	EXPECT_TRUE(ip_rule_timeout.pending);
	// The rebuild is delayed and not run inside the add. More than 900 ms must be left, which
	// allows for the little time already gone.
	EXPECT_GT(uloop_timeout_remaining64(&ip_rule_timeout), 900);
}

TEST_F(IpStore, RefusedAddsChangeNothing)
{
	ip_req r = make_req("r", 1);
	ASSERT_EQ(0, do_ip_filter_add(&r));
	// The successful add has armed both timers. They are cancelled so that a pending timer at the
	// end can only come from a refused call.
	cancel_timers();

	// A duplicate has its own result, -2. Missing fields, a null request and a delete that finds
	// nothing give -1.
	EXPECT_EQ(-2, do_ip_filter_add(&r));
	const struct {
		const char *name;
		void (*clear)(ip_req &);
	} missing[] = {
		{ "name", [](ip_req &q) { q.name = nullptr; } },
		{ "proto", [](ip_req &q) { q.proto = nullptr; } },
		{ "in_dev", [](ip_req &q) { q.in_dev = nullptr; } },
		{ "out_dev", [](ip_req &q) { q.out_dev = nullptr; } },
	};
	for (const auto &m : missing) {
		SCOPED_TRACE(m.name);
		// A fresh request for every row, with a single field cleared, so the refusal is due to
		// that field.
		ip_req q = make_req("q", 2);
		m.clear(q);
		EXPECT_EQ(-1, do_ip_filter_add(&q));
		EXPECT_EQ(-1, do_ip_filter_del(&q));
	}
	EXPECT_EQ(-1, do_ip_filter_add(nullptr));
	EXPECT_EQ(-1, do_ip_filter_del(nullptr));
	// Same id but another name: the id alone does not pick a rule for deletion.
	ip_req other = make_req("other", 1);
	EXPECT_EQ(-1, do_ip_filter_del(&other));

	EXPECT_EQ(std::vector<std::string>{ "r" }, names());
	EXPECT_FALSE(ip_rule_timeout.pending);
	EXPECT_FALSE(ip_save_timeout.pending);
}

TEST_F(IpStore, DeleteRebuildsTheChainOnlyForARuleInForce)
{
	ip_req off = make_req("off", 1);
	off.enable = 0;
	ip_req on = make_req("on", 1);
	on.dst_port = "80";
	ASSERT_EQ(0, do_ip_filter_add(&off));
	ASSERT_EQ(0, do_ip_filter_add(&on));
	// Adding the rule in force armed the rebuild, which has to be cleared before the deletes can
	// be judged.
	cancel_timers();

	// The rule was not in force, so the chain does not hold it and the file alone has to change.
	EXPECT_EQ(0, do_ip_filter_del(&off));
	EXPECT_FALSE(ip_rule_timeout.pending);
	EXPECT_TRUE(ip_save_timeout.pending);

	on.dst_port = nullptr; /* a delete without ports takes the first match */
	EXPECT_EQ(0, do_ip_filter_del(&on));
	EXPECT_TRUE(ip_rule_timeout.pending);
	EXPECT_TRUE(list_empty(&ip_cfg_list));
}

TEST_F(IpStore, CleanFlushesAtOnceAndSavesWithoutCompiling)
{
	for (int id : { 1, 2 }) {
		ip_req r = make_req("r", id);
		ASSERT_EQ(0, do_ip_filter_add(&r));
	}
	cancel_timers();
	EXPECT_EQ(0, do_ip_filter_clean());
	EXPECT_TRUE(list_empty(&ip_cfg_list));
	// The flush runs during the call and not through the timer. With -n iptables-restore leaves
	// the rest of the table in place, and -w 10 waits up to ten seconds for the lock.
	EXPECT_EQ(std::vector<std::string>{ "iptables-restore -w 10 -n" }, fake::commands);
	EXPECT_TRUE(ip_save_timeout.pending);
	// The chain is already empty after the flush, so no rebuild is needed.
	EXPECT_FALSE(ip_rule_timeout.pending);

	/* an empty list is flushed and saved all the same */
	fake::commands.clear();
	// The save timer is still pending from the first clean and would make the last check pass by
	// itself.
	cancel_timers();
	EXPECT_EQ(0, do_ip_filter_clean());
	EXPECT_EQ(std::vector<std::string>{ "iptables-restore -w 10 -n" }, fake::commands);
	EXPECT_TRUE(ip_save_timeout.pending);
}

TEST_F(IpStore, ListingPagesThroughTheRules)
{
	for (int id = 1; id <= 5; ++id) {
		std::string n = "r" + std::to_string(id);
		ip_req r = make_req(n.c_str(), id);
		ASSERT_EQ(0, do_ip_filter_add(&r));
	}
	// Keeps the first member of each listed rule, its name, which is enough to tell the pages
	// apart.
	auto page = [](int start, int count) {
		std::vector<std::string> v;
		for (const auto &l : list_reply(start, count))
			v.push_back(l.at(0));
		return v;
	};
	using v = std::vector<std::string>;
	// A count of 0 lists everything and ignores the start, here 2. Otherwise start is a zero-based
	// index, so 2 with 2 gives r3 and r4. A negative start is read as 0, a negative count gives
	// one rule, and a start beyond the end gives none.
	EXPECT_EQ((v{ "name=\"r1\"", "name=\"r2\"", "name=\"r3\"", "name=\"r4\"", "name=\"r5\"" }),
		page(2, 0));
	EXPECT_EQ((v{ "name=\"r3\"", "name=\"r4\"" }), page(2, 2));
	EXPECT_EQ((v{ "name=\"r1\"", "name=\"r2\"" }), page(-3, 2));
	EXPECT_EQ((v{ "name=\"r1\"" }), page(0, -1));
	EXPECT_EQ(v{}, page(9, 1));
}

TEST_F(IpStore, SaveWritesEveryRuleAndLoadReadsItBack)
{
	ip_req a = make_req("alpha", 7);
	a.src_ip = "10.0.0.0/8";
	a.dst_port = "1-2";
	a.time_mode = 3;
	a.day_flags = 65;
	// A window from 22 to 6 runs over midnight. It must be saved and loaded as it stands, without
	// swapping or clamping.
	a.start_hour = 22;
	a.end_hour = 6;
	a.strategy = -1;
	ip_req b = make_req("beta", 3);
	b.enable = 0;
	ASSERT_EQ(0, do_ip_filter_add(&a));
	ASSERT_EQ(0, do_ip_filter_add(&b));
	// The timer callback is called directly, so the file is written now and the event loop is not
	// needed.
	ip_cfg_save(&ip_save_timeout);

	std::string text = fake::read_package("ip_filter");
	/* options in the fixed order, one section per rule in list order */
	const char *order[] = { "name", "id", "enable", "src_ip", "dst_ip", "proto", "src_port",
		"dst_port", "time_mode", "day_flags", "start_h", "start_m", "end_h", "end_m",
		"in_dev", "out_dev", "strategy" };
	size_t pos = text.find("ip_zone");
	ASSERT_NE(std::string::npos, pos) << text;
	// Every search starts where the last one matched, so an option found out of order fails. The
	// space after the name stops a longer option name from matching.
	for (const char *o : order) {
		size_t next = text.find(std::string("option ") + o + " ", pos);
		ASSERT_NE(std::string::npos, next) << o << "\n" << text;
		pos = next;
	}
	// beta has id 3 and alpha id 7, so beta comes first although it was added second.
	EXPECT_LT(text.find("'beta'"), text.find("'alpha'"));

	auto before = list_reply(0, 0);
	// Without this the comparison could pass on the rules still in memory.
	ip_cfg_free_all();
	testing::internal::CaptureStdout();
	ip_filter_param_load();
	testing::internal::GetCapturedStdout();
	// The order survives because saving follows the list and loading follows the file.
	EXPECT_EQ(before, list_reply(0, 0));
	EXPECT_EQ(-1, list_last_entry(&ip_cfg_list, ip_cfg, list)->strategy);
}

}
