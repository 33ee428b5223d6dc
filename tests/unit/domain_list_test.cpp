/* The domain list against the fake support library: results and timers,
 * list order, duplicates from UCI, cut names, mode rules, paging, load,
 * save and the restore file of the set rebuild. */
#include <algorithm>
#include <random>
#include <sys/stat.h>

#include "fake_kestrel.h"
#include "lists_util.h"
#include "raw_blob.h"
#include "reply.h"
#include "loads.h"
#include "text.h"

using namespace lists_test;

namespace {

std::string uci_quote(const std::string &s)
{
	std::string out = "'";
	for (char c : s)
		out += c == '\'' ? std::string("'\\''") : std::string(1, c);
	return out + "'";
}

std::string dns_package(const std::vector<std::string> &names, const char *mode = nullptr)
{
	std::string text;
	if (mode)
		text += std::string("config save 'param'\n\toption mode '") + mode + "'\n\n";
	for (const auto &n : names)
		text += "config dns_zone\n\toption dns " + uci_quote(n) + "\n\n";
	return text;
}

class DomainList : public ::testing::Test {
protected:
	temp_dir tmp;
	std::string workdir;

	void SetUp() override
	{
		ulog_open(ULOG_STDIO, LOG_USER, NULL);
		fake::reset();
		workdir = tmp.path + "/wd";
		restore_set_workdir(workdir.c_str());
		domain_cfg_free_all();
		domain_filter_mode = 0;
		cancel_timers();
	}

	void TearDown() override
	{
		domain_cfg_free_all();
		domain_filter_mode = 0;
		cancel_timers();
		loads_reset();
		restore_set_workdir(nullptr);
	}

	static void cancel_timers()
	{
		uloop_timeout_cancel(&domain_save_timeout);
		uloop_timeout_cancel(&domain_ipset_timeout);
	}

	/* loads the package text; returns what the loader printed */
	static std::string load(const std::string &text)
	{
		fake::write_package("domain_filter", text);
		testing::internal::CaptureStdout();
		domain_filter_param_load();
		return testing::internal::GetCapturedStdout();
	}

	static int add(const char *dns)
	{
		domain_req req = { dns };
		return do_domain_filter_dns_add(&req);
	}

	static int del(const char *dns)
	{
		domain_req req = { dns };
		return do_domain_filter_dns_del(&req);
	}

	static reply get(int start, int count)
	{
		struct blob_buf buf = {};
		EXPECT_EQ(0, do_domain_filter_param_get(&buf, start, count));
		reply r = decode_reply(&buf, "dns_list");
		blob_buf_free(&buf);
		return r;
	}
};

TEST_F(DomainList, ResultsAndTimers)
{
	enum op { ADD, DEL, ADD_NULL_REQ, DEL_NULL_REQ };
	static const struct {
		const char *name;
		op what;
		const char *dns;
		int want;
		bool armed; /* both timers, or neither */
		std::vector<std::string> after;
	} rows[] = {
		{ "add new goes to the head", ADD, "new.com", 0, true, { "new.com", "b.com", "a.com" } },
		{ "add existing", ADD, "a.com", -2, false, { "b.com", "a.com" } },
		{ "add is case-sensitive", ADD, "A.com", 0, true, { "A.com", "b.com", "a.com" } },
		{ "add empty name", ADD, "", 0, true, { "", "b.com", "a.com" } },
		{ "add null name", ADD, nullptr, -1, false, { "b.com", "a.com" } },
		{ "add null request", ADD_NULL_REQ, nullptr, -1, false, { "b.com", "a.com" } },
		{ "del existing", DEL, "b.com", 0, true, { "a.com" } },
		{ "del missing", DEL, "c.com", -1, false, { "b.com", "a.com" } },
		{ "del prefix only", DEL, "a.co", -1, false, { "b.com", "a.com" } },
		{ "del null name", DEL, nullptr, -1, false, { "b.com", "a.com" } },
		{ "del null request", DEL_NULL_REQ, nullptr, -1, false, { "b.com", "a.com" } },
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.name);
		domain_cfg_free_all();
		ASSERT_EQ(0, add("a.com"));
		ASSERT_EQ(0, add("b.com"));
		cancel_timers();
		fake::commands.clear();

		int got = -99;
		switch (r.what) {
		case ADD: got = add(r.dns); break;
		case DEL: got = del(r.dns); break;
		case ADD_NULL_REQ: got = do_domain_filter_dns_add(nullptr); break;
		case DEL_NULL_REQ: got = do_domain_filter_dns_del(nullptr); break;
		}
		EXPECT_EQ(r.want, got);
		EXPECT_EQ(r.armed, domain_save_timeout.pending);
		EXPECT_EQ(r.armed, domain_ipset_timeout.pending);
		EXPECT_EQ(r.after, domain_names());
		EXPECT_TRUE(fake::commands.empty()) << "list operations run no command";
	}
}

TEST_F(DomainList, AddsGoBeforeLoadedEntries)
{
	load(dns_package({ "a", "b", "c" }));
	EXPECT_EQ(0, add("x"));
	EXPECT_EQ(0, add("y"));
	EXPECT_EQ((std::vector<std::string>{ "y", "x", "a", "b", "c" }), domain_names());
	EXPECT_EQ((std::vector<std::string>{ "y", "x", "a", "b", "c" }), get(0, 0).dns);
}

/* Duplicates only come from UCI; every lookup must take the one nearest the
 * head, however the index holds them. */
TEST_F(DomainList, DuplicatesFromUciGoFirstFromHead)
{
	std::string out = load(dns_package({ "a", "b", "a", "c", "a" }));
	EXPECT_EQ(5u, split_lines(out).size());
	EXPECT_EQ(-2, add("a"));
	EXPECT_EQ(0, del("a"));
	EXPECT_EQ((std::vector<std::string>{ "b", "a", "c", "a" }), domain_names());
	EXPECT_EQ(0, del("a"));
	EXPECT_EQ((std::vector<std::string>{ "b", "c", "a" }), domain_names());
	EXPECT_EQ(-2, add("a"));
	EXPECT_EQ(0, add("d"));
	EXPECT_EQ(0, del("a"));
	EXPECT_EQ((std::vector<std::string>{ "d", "b", "c" }), domain_names());
	EXPECT_EQ(-1, del("a"));
	EXPECT_EQ(0, add("a"));
	EXPECT_EQ((std::vector<std::string>{ "a", "d", "b", "c" }), domain_names());
}

/* The list against a plain model of it (linear scans from the head), with
 * duplicates loaded first and enough names to make the index grow. */
TEST_F(DomainList, MatchesLinearModel)
{
	for (unsigned seed : { 1u, 2u, 3u }) {
		SCOPED_TRACE("seed " + std::to_string(seed));
		std::mt19937 rng(seed);
		domain_cfg_free_all();
		std::vector<std::string> model;
		size_t alphabet = seed == 3 ? 300 : 24;
		auto pick = [&] { return "n" + std::to_string(rng() % alphabet) + ".example.com"; };
		for (int i = 0; i < 40; i++)
			model.push_back(pick());
		load(dns_package(model));
		ASSERT_EQ(model, domain_names());

		for (int step = 0; step < 3000; step++) {
			std::string name = pick();
			auto it = std::find(model.begin(), model.end(), name);
			if (rng() % 2) {
				int want = it != model.end() ? -2 : 0;
				if (!want)
					model.insert(model.begin(), name);
				ASSERT_EQ(want, add(name.c_str())) << "add " << name << " at " << step;
			} else {
				int want = it != model.end() ? 0 : -1;
				if (!want)
					model.erase(it);
				ASSERT_EQ(want, del(name.c_str())) << "del " << name << " at " << step;
			}
			if (step % 50 == 0 || seed != 3) {
				ASSERT_EQ(model, domain_names()) << "after step " << step;
			}
		}
		ASSERT_EQ(model, domain_names());
	}
}

TEST_F(DomainList, LongNamesAreCutTo255)
{
	std::string n255(255, 'x'), n256(256, 'y'), n300(300, 'z');
	EXPECT_EQ(0, add(n255.c_str()));
	EXPECT_EQ(-2, add(n255.c_str())) << "255 characters fit whole";
	EXPECT_EQ(0, add(n256.c_str()));
	EXPECT_EQ(0, add(n300.c_str()));
	std::string cut300 = n300.substr(0, 255);
	EXPECT_EQ((std::vector<std::string>{ cut300, n256.substr(0, 255), n255 }), domain_names());
	EXPECT_EQ(cut300, get(0, 0).dns.front());

	/* the whole request text is compared with the stored cut text */
	cancel_timers();
	EXPECT_EQ(-1, del(n300.c_str()));
	EXPECT_FALSE(domain_save_timeout.pending);
	EXPECT_EQ(0, add(n300.c_str())) << "a second entry with the same cut text";
	EXPECT_EQ(4u, domain_names().size());
	EXPECT_EQ(0, del(cut300.c_str()));
	EXPECT_EQ(0, del(cut300.c_str()));
	EXPECT_EQ(-1, del(cut300.c_str()));
	EXPECT_EQ((std::vector<std::string>{ n256.substr(0, 255), n255 }), domain_names());
}

/* A cut ends at the last whole UTF-8 character that fits; bytes that are
 * no UTF-8 at all are cut where they are. */
TEST(TextFit, CutEndsAtAWholeCharacter)
{
	static const struct {
		const char *name, *text;
		size_t max, want;
	} rows[] = {
		{ "fits whole", "abc", 5, 3 },
		{ "plain cut", "abcdef", 4, 4 },
		{ "exact fit of a two-byte character", "a\xc3\xa9", 3, 3 },
		{ "inside a two-byte character", "a\xc3\xa9", 2, 1 },
		{ "after one byte of three", "\xe2\x82\xac" "x", 1, 0 },
		{ "after two bytes of three", "\xe2\x82\xac" "x", 2, 0 },
		{ "after three bytes of four", "a\xf0\x9f\x98\x80", 4, 1 },
		{ "just before a character", "\xc3\xa9" "ab", 2, 2 },
		{ "stray continuation bytes stay", "a\x80\x80\x80", 2, 2 },
		{ "an invalid lead byte stays", "\xff\x80\x80", 2, 2 },
		{ "more than three continuations", "\x80\x80\x80\x80\x80", 4, 4 },
		{ "null text", nullptr, 4, 0 },
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.name);
		EXPECT_EQ(r.want, text_fit(r.text, r.max));
	}
	char field[4];
	EXPECT_FALSE(copy_text(field, "a\xe2\x82\xac"));
	EXPECT_STREQ("a", field);
	EXPECT_TRUE(copy_text(field, "\xe2\x82\xac"));
	EXPECT_STREQ("\xe2\x82\xac", field);
}

/* 254 bytes and a two-byte character: the name keeps 254, so the reply and
 * the UCI text stay valid UTF-8, and a delete of the listed text finds it */
TEST_F(DomainList, CutNeverSplitsACharacter)
{
	const std::string name = std::string(254, 'a') + "\xc3\xa9" + "tail";
	const std::string kept(254, 'a');
	EXPECT_EQ(0, add(name.c_str()));
	EXPECT_EQ(kept, get(0, 0).dns.front());
	EXPECT_EQ(-2, add(kept.c_str())) << "the stored text is the cut one";
	EXPECT_EQ(0, del(kept.c_str()));
	EXPECT_TRUE(domain_names().empty());

	/* the same cut for a name read from the package */
	load(dns_package({ std::string(253, 'b') + "\xe2\x82\xac", std::string(300, 'c') }));
	EXPECT_EQ((std::vector<std::string>{ std::string(253, 'b'), std::string(255, 'c') }),
		domain_names());
}

TEST_F(DomainList, ModeRules)
{
	/* one commit: the chain is never seen empty or without allow's DROP */
	const std::string block = "*filter\n:DOMAIN_FILTER - [0:0]\n"
		"-A DOMAIN_FILTER -m set --match-set domain_filter_dns_list src -j DROP\nCOMMIT\n";
	const std::string allow = "*filter\n:DOMAIN_FILTER - [0:0]\n"
		"-A DOMAIN_FILTER -m set --match-set domain_filter_dns_list src -j RETURN\n"
		"-A DOMAIN_FILTER -j DROP\nCOMMIT\n";
	const std::vector<std::string> restore = { "iptables-restore -w 10 -n" };
	const struct {
		const char *name;
		int from, to;
		std::vector<std::string> want; /* empty: nothing runs, nothing armed */
		std::string input;
	} rows[] = {
		{ "0 to 1: allow", 0, 1, restore, allow },
		{ "1 to 0: block", 1, 0, restore, block },
		{ "0 to 2: block like 0", 0, 2, restore, block },
		{ "1 to -7: block", 1, -7, restore, block },
		{ "1 to 1: nothing", 1, 1, {}, "" },
		{ "2 to 2: nothing", 2, 2, {}, "" },
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.name);
		domain_filter_mode = r.from;
		cancel_timers();
		fake::commands.clear();
		EXPECT_EQ(0, do_domain_filter_mode_set(&r.to));
		EXPECT_EQ(r.to, domain_filter_mode);
		EXPECT_EQ(r.want, fake::commands);
		if (!r.want.empty()) {
			EXPECT_EQ(r.input, fake::inputs[0]);
		}
		EXPECT_EQ(!r.want.empty(), domain_save_timeout.pending);
		EXPECT_FALSE(domain_ipset_timeout.pending);
		EXPECT_EQ(r.to, get(0, 0).mode);
	}
}

TEST_F(DomainList, Paging)
{
	for (int i = 10; i >= 1; i--)
		ASSERT_EQ(0, add(std::to_string(i).c_str()));
	static const struct {
		const char *name;
		int start, count;
		std::vector<std::string> want;
	} rows[] = {
		{ "count 0 gives all", 0, 0, { "1", "2", "3", "4", "5", "6", "7", "8", "9", "10" } },
		{ "count 0 ignores start", 2, 0, { "1", "2", "3", "4", "5", "6", "7", "8", "9", "10" } },
		{ "start 2 count 3", 2, 3, { "3", "4", "5" } },
		{ "count past the end", 8, 5, { "9", "10" } },
		{ "start at the end", 10, 5, {} },
		{ "start beyond the end", 50, 1, {} },
		{ "negative start skips nothing", -3, 2, { "1", "2" } },
		{ "negative count gives one", 0, -1, { "1" } },
		{ "negative count after start", 3, -5, { "4" } },
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.name);
		reply got = get(r.start, r.count);
		EXPECT_TRUE(got.has_mode);
		EXPECT_EQ(r.want, got.dns);
	}
	domain_cfg_free_all();
	reply empty = get(0, 0);
	EXPECT_TRUE(empty.has_mode);
	EXPECT_TRUE(empty.dns.empty());
}

/* A reply must fit one bus message with the headers around it. Each entry
 * is a table (8 bytes) holding "dns" (4 + 8 + the name and its NUL, padded
 * to 4); "mode" and the array's header take 16 each. 3798 names of 255
 * characters and one of 251 fill the room exactly. */
TEST_F(DomainList, ReplyStopsAtOneBusMessage)
{
	auto long_name = [](int i, size_t len) {
		std::string n = std::to_string(i) + ".";
		return n + std::string(len - n.size(), 'x');
	};
	for (int i = 0; i < 3798; i++)
		ASSERT_EQ(0, add(long_name(i, 255).c_str()));
	ASSERT_EQ(0u, (REPLY_DATA_MAX - 32 - 3798 * 276) % 4);
	static const struct {
		const char *name;
		size_t last_len;
		int want;
	} rows[] = {
		{ "exactly the room", 251, FILTER_OK },
		{ "four bytes more", 252, FILTER_TOO_BIG },
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.name);
		std::string last = long_name(9999, r.last_len);
		ASSERT_EQ(0, add(last.c_str()));
		struct blob_buf buf = {};
		buf.grow = raw_blob::doubling_grow;
		EXPECT_EQ(r.want, do_domain_filter_param_get(&buf, 0, 0));
		if (r.want == FILTER_OK) {
			EXPECT_EQ(REPLY_DATA_MAX, blob_len(buf.head));
			EXPECT_EQ(3799u, decode_reply(&buf, "dns_list").dns.size());
		}
		/* a page of it still fits */
		EXPECT_EQ(FILTER_OK, do_domain_filter_param_get(&buf, 3000, 1000));
		EXPECT_EQ(799u, decode_reply(&buf, "dns_list").dns.size());
		blob_buf_free(&buf);
		ASSERT_EQ(0, del(last.c_str()));
	}
}

TEST_F(DomainList, LoadTracesAndModes)
{
	static const struct {
		const char *name;
		std::string package;
		std::vector<std::string> names, trace;
		int mode; /* 5 before the load */
	} rows[] = {
		{ "entries and mode, in file order",
		  "config dns_zone\n\toption dns 'a.com'\n\n"
		  "config save 'param'\n\toption mode '1'\n\n"
		  "config dns_zone\n\toption dns 'b.com'\n",
		  { "a.com", "b.com" },
		  { "domain_filter_param_load N [01] a.com", "domain_filter_param_load N [02] b.com" }, 1 },
		{ "no dns option: empty name; other types ignored",
		  "config dns_zone\n\toption other 'x'\n\n"
		  "config whatever\n\toption dns 'ignored'\n\n"
		  "config dns_zone\n\toption dns 'first'\n\toption dns 'second'\n",
		  { "", "second" },
		  { "domain_filter_param_load N [01] ", "domain_filter_param_load N [02] second" }, 5 },
		{ "the last mode wins, any save section",
		  "config save 'param'\n\toption mode '2'\n\toption mode '7'\n\n"
		  "config save 'other'\n\toption mode '3'\n", {}, {}, 3 },
		{ "a mode without a number is 0",
		  "config save 'param'\n\toption mode 'x'\n", {}, {}, 0 },
		{ "long names are cut", "config dns_zone\n\toption dns '" + std::string(300, 'q') + "'\n",
		  { std::string(255, 'q') }, { "domain_filter_param_load N [01] " + std::string(255, 'q') }, 5 },
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.name);
		domain_cfg_free_all();
		domain_filter_mode = 5;
		std::string out = load(r.package);
		EXPECT_EQ(r.names, domain_names());
		EXPECT_EQ(r.trace, trace_lines(out));
		EXPECT_EQ(r.mode, domain_filter_mode);
		EXPECT_TRUE(fake::commands.empty());
	}
}

TEST_F(DomainList, LoadWithoutPackage)
{
	domain_filter_mode = 0;
	testing::internal::CaptureStdout();
	domain_filter_param_load();
	EXPECT_EQ("", testing::internal::GetCapturedStdout());
	EXPECT_TRUE(domain_names().empty());
	EXPECT_EQ(0, domain_filter_mode);
}

TEST_F(DomainList, SaveAndReloadKeepOrder)
{
	load(dns_package({ "l1", "l2", "l1" }));
	ASSERT_EQ(0, add("a b"));
	ASSERT_EQ(0, add("it's \"quoted\"\tand\nbroken"));
	ASSERT_EQ(0, add("n1"));
	int mode = 2;
	do_domain_filter_mode_set(&mode);
	std::vector<std::string> before = domain_names();

	domain_cfg_save(&domain_save_timeout);
	std::string text = fake::read_package("domain_filter");
	EXPECT_NE(std::string::npos, text.find("config save 'param'")) << text;
	EXPECT_LT(text.find("'n1'"), text.find("'a b'")) << text;

	domain_cfg_free_all();
	domain_filter_mode = 0;
	load(text);
	EXPECT_EQ(before, domain_names());
	EXPECT_EQ(2, domain_filter_mode);
}

TEST_F(DomainList, SaveOfEmptyListKeepsOnlyTheMode)
{
	load(dns_package({ "a" }, "1"));
	do_domain_filter_dns_clean();
	domain_cfg_save(&domain_save_timeout);
	domain_filter_mode = 0;
	load(fake::read_package("domain_filter"));
	EXPECT_TRUE(domain_names().empty());
	EXPECT_EQ(1, domain_filter_mode);
}

TEST_F(DomainList, CleanFlushesAndArmsOnlySave)
{
	load(dns_package({ "a", "b" }));
	fake::commands.clear();
	EXPECT_EQ(0, do_domain_filter_dns_clean());
	EXPECT_TRUE(domain_names().empty());
	EXPECT_TRUE(domain_save_timeout.pending);
	EXPECT_FALSE(domain_ipset_timeout.pending);
	/* and a temporary set a killed refill left goes too */
	const std::vector<std::string> flush = { "ipset flush domain_filter_dns_list",
		"ipset -q destroy domain_filter_dns_list_tmp" };
	EXPECT_EQ(flush, fake::commands);

	/* clean of an empty list still flushes and arms the save */
	cancel_timers();
	fake::commands.clear();
	EXPECT_EQ(0, do_domain_filter_dns_clean());
	EXPECT_EQ(flush, fake::commands);
	EXPECT_TRUE(domain_save_timeout.pending);
	EXPECT_EQ(0, add("a")) << "the index is usable after a clean";
}

/* the restore a refill runs: its input comes on stdin, no file named */
const std::string restore_cmd = "ipset -exist restore";

/* what the recorded command `i` read */
std::string input_of(size_t i)
{
	return fake::inputs.count(i) ? fake::inputs[i] : "(no input)";
}

/* a refill file: the temporary set filled with `rows`, then swapped in */
std::string refill(const std::vector<std::string> &rows)
{
	std::string t = "create domain_filter_dns_list_tmp hash:dns maxelem 65536\n"
			 "flush domain_filter_dns_list_tmp\n";
	for (const auto &r : rows)
		t += "add domain_filter_dns_list_tmp " + r + "\n";
	return t + "swap domain_filter_dns_list_tmp domain_filter_dns_list\n"
		   "destroy domain_filter_dns_list_tmp\n";
}

TEST_F(DomainList, RebuildSwapsSafeRowsInFromItsOwnInput)
{
	load(dns_package({ "loaded.com", "has blank.com" }));
	/* ipset would split, unquote or take these for its own options */
	static const char *const unsafe[] = { "tab\there.com", "line\nbreak.com", "quote\".com",
		"vt\vhere.com", "ff\fhere.com", "-exist", "-f", "-!", "--", "-q.example.com" };
	for (const char *u : unsafe)
		ASSERT_EQ(0, add(u));
	add("new.com");
	add("in-between.com");
	fake::commands.clear();

	/* the live set is not touched here: only the load swaps; a temporary
	 * set of another type would stop it, so it goes first */
	domain_ipset_rebuild(&domain_ipset_timeout);
	ASSERT_EQ(2u, fake::commands.size());
	EXPECT_EQ("ipset -q destroy domain_filter_dns_list_tmp", fake::commands[0]);
	EXPECT_EQ(restore_cmd, fake::commands[1]);
	EXPECT_TRUE(files_with(workdir, "").size() <= 2) << "no file made";
	EXPECT_TRUE(load_idle(domain_set_queue));

	EXPECT_EQ(refill({ "in-between.com", "new.com", "loaded.com" }), input_of(1));
	add("later.com");
	fake::commands.clear();
	fake::inputs.clear();
	domain_ipset_rebuild(&domain_ipset_timeout);
	ASSERT_EQ(2u, fake::commands.size());
	EXPECT_EQ(refill({ "later.com", "in-between.com", "new.com", "loaded.com" }), input_of(1));

	/* unsafe names stay in the list, the reply and UCI */
	std::vector<std::string> all = domain_names();
	EXPECT_EQ(std::size(unsafe) + 5, all.size());
	EXPECT_EQ(all.size(), get(0, 0).dns.size());
	domain_cfg_save(&domain_save_timeout);
	domain_cfg_free_all();
	load(fake::read_package("domain_filter"));
	EXPECT_EQ(all, domain_names());

}

TEST_F(DomainList, RebuildOfEmptyListStartsNoLoad)
{
	static const struct {
		const char *name;
		std::vector<std::string> names;
	} rows[] = {
		{ "empty list", {} },
		{ "only unsafe names", { "a b", "c\"d", "-exist", "" } },
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.name);
		domain_cfg_free_all();
		for (const auto &n : r.names)
			add(n.c_str());
		fake::commands.clear();
		domain_ipset_rebuild(&domain_ipset_timeout);
		const std::vector<std::string> flush = { "ipset flush domain_filter_dns_list",
			"ipset -q destroy domain_filter_dns_list_tmp" };
		EXPECT_EQ(flush, fake::commands);
		EXPECT_EQ(r.names.size(), domain_names().size());
	}
}

/* A planted working directory changes nothing for a refill: its input is
 * in memory, nothing is made in the directory. */
TEST_F(DomainList, RebuildWritesNothingThroughAPlantedWorkdir)
{
	temp_dir other;
	ASSERT_EQ(0, symlink(other.path.c_str(), workdir.c_str()));
	add("a.com");
	fake::commands.clear();
	domain_ipset_rebuild(&domain_ipset_timeout);
	ASSERT_EQ(2u, fake::commands.size());
	EXPECT_EQ(refill({ "a.com" }), input_of(1));
	EXPECT_TRUE(files_with(other.path, "").size() == 2) << "only . and ..";
	EXPECT_TRUE(load_idle(domain_set_queue));
}

/* what the stand-in ipset (and the real one) print when a restore stops */
std::string restore_error(int line, const char *why)
{
	return "ipset v7.17: Error in line " + std::to_string(line) + ": " + why + "\n";
}

/* The swap always comes: a row the kernel refuses is left out, and the
 * same input goes on from the row after it (the tool reads it from where
 * the one before stopped); one line per refill counts them with samples. */
TEST_F(DomainList, RefillGoesOnPastRowsTheKernelRefuses)
{
	load(dns_package({ "a.com", "b.com", "c.com", "d.com" }));
	fake::commands.clear();
	/* lines: create, flush, add a, add b, add c, add d, swap, destroy */
	fake::outcomes = { { 0, "" }, { 1, restore_error(4, "Syntax error: b.com is bad") },
		/* the error line may come after a warning of the tool's */
		{ 1, "ipset v7.17: Warning: a note first\n" + restore_error(2, "Syntax error: d.com is bad") },
		{ 0, "" } };
	testing::internal::CaptureStderr();
	domain_ipset_rebuild(&domain_ipset_timeout);
	std::string log = testing::internal::GetCapturedStderr();

	ASSERT_EQ(4u, fake::commands.size());
	for (size_t i = 1; i < 4; i++)
		EXPECT_EQ(restore_cmd, fake::commands[i]);
	EXPECT_EQ(refill({ "a.com", "b.com", "c.com", "d.com" }), input_of(1));
	EXPECT_EQ("add domain_filter_dns_list_tmp c.com\nadd domain_filter_dns_list_tmp d.com\n"
		  "swap domain_filter_dns_list_tmp domain_filter_dns_list\n"
		  "destroy domain_filter_dns_list_tmp\n", input_of(2));
	EXPECT_EQ("swap domain_filter_dns_list_tmp domain_filter_dns_list\n"
		  "destroy domain_filter_dns_list_tmp\n", input_of(3));
	EXPECT_NE(std::string::npos, log.find("domain_filter_dns_list: 2 entries the kernel refuses "
		"left out until they change (2 new: \"b.com\" (Syntax error: b.com is bad), "
		"\"d.com\" (Syntax error: d.com is bad))")) << log;
	EXPECT_EQ(1u, split_lines(log).size()) << log;
	EXPECT_TRUE(load_idle(domain_set_queue)) << "done, nothing to try again";

	/* the next refills leave them out without a restart, until the list
	 * no longer holds them */
	static const struct {
		const char *name;
		const char *del;
		std::vector<std::string> rows;
		const char *log;
	} next[] = {
		{ "both left out", nullptr, { "a.com", "c.com" }, "2 entries the kernel refuses left out "
			"until they change (0 new)" },
		{ "b deleted", "b.com", { "a.com", "c.com" }, "1 entries the kernel refuses left out" },
		{ "b added again: tried again", nullptr, { "b.com", "a.com", "c.com" }, "1 entries" },
	};
	for (const auto &n : next) {
		SCOPED_TRACE(n.name);
		if (n.del) {
			ASSERT_EQ(0, del(n.del));
		} else if (n.rows.size() == 3) {
			ASSERT_EQ(0, add("b.com"));
		}
		fake::commands.clear();
		fake::inputs.clear();
		testing::internal::CaptureStderr();
		domain_ipset_rebuild(&domain_ipset_timeout);
		log = testing::internal::GetCapturedStderr();
		ASSERT_EQ(2u, fake::commands.size());
		EXPECT_EQ(refill(n.rows), input_of(1));
		EXPECT_NE(std::string::npos, log.find(n.log)) << log;
	}
}

TEST_F(DomainList, FullSetTakesNoMoreRowsButStillSwaps)
{
	load(dns_package({ "a.com", "b.com", "c.com" }));
	fake::commands.clear();
	fake::outcomes = { { 0, "" },
		{ 1, restore_error(4, "Hash is full, cannot add more elements") } };
	testing::internal::CaptureStderr();
	domain_ipset_rebuild(&domain_ipset_timeout);
	std::string log = testing::internal::GetCapturedStderr();
	ASSERT_EQ(3u, fake::commands.size());
	EXPECT_EQ("swap domain_filter_dns_list_tmp domain_filter_dns_list\n"
		  "destroy domain_filter_dns_list_tmp\n", input_of(2));
	EXPECT_NE(std::string::npos, log.find("the set is full; 2 entries left out")) << log;
}

/* A swap that fails because the set is gone or of another type makes the
 * set again from the temporary one, logged once. */
TEST_F(DomainList, RefillMakesAMissingSetAgain)
{
	load(dns_package({ "a.com" }));
	static const char *const why[] = { "The set with the given name does not exist",
		"The sets cannot be swapped: their type does not match" };
	for (const char *w : why) {
		SCOPED_TRACE(w);
		fake::commands.clear();
		/* lines: create, flush, add a, swap, destroy */
		fake::outcomes = { { 0, "" }, { 1, restore_error(4, w) } };
		testing::internal::CaptureStderr();
		domain_ipset_rebuild(&domain_ipset_timeout);
		std::string log = testing::internal::GetCapturedStderr();
		EXPECT_EQ((std::vector<std::string>{ "ipset -q destroy domain_filter_dns_list_tmp",
			restore_cmd, "ipset -q destroy domain_filter_dns_list",
			"ipset rename domain_filter_dns_list_tmp domain_filter_dns_list" }),
			fake::commands);
		EXPECT_EQ(1u, split_lines(log).size()) << log;
		EXPECT_NE(std::string::npos, log.find("the set is made again")) << log;
		EXPECT_TRUE(load_idle(domain_set_queue));
	}
}

TEST_F(DomainList, RowsPastTheSetsSizeAreNotWritten)
{
	std::vector<std::string> names;
	for (int i = 0; i < 65536 + 3; i++)
		names.push_back("n" + std::to_string(i) + ".com");
	load(dns_package(names));
	fake::commands.clear();
	testing::internal::CaptureStderr();
	domain_ipset_rebuild(&domain_ipset_timeout);
	std::string log = testing::internal::GetCapturedStderr();
	ASSERT_EQ(2u, fake::commands.size());
	const std::string file = input_of(1);
	EXPECT_EQ(2u + 65536u + 2u, (size_t)std::count(file.begin(), file.end(), '\n'));
	EXPECT_NE(std::string::npos, file.find("add domain_filter_dns_list_tmp n65535.com\n"));
	EXPECT_EQ(std::string::npos, file.find("n65536.com"));
	EXPECT_NE(std::string::npos, log.find("domain_filter_dns_list: 3 entries do not fit the set "
		"(at most 65536), left out")) << log;
}

/* A failed load is tried again, later and later, logged once; a change
 * does not wait for the delay; a success is said once. */
TEST_F(DomainList, FailedLoadIsRetriedAndLoggedOnce)
{
	load(dns_package({ "a.com" }));
	fake::commands.clear();
	const fake::outcome refused = { 1, "ipset v7.17: Error in line 1: Kernel error received: "
		"set type not supported\n" };
	fake::outcomes = { { 0, "" }, refused };
	testing::internal::CaptureStderr();
	domain_ipset_rebuild(&domain_ipset_timeout);
	std::string log = testing::internal::GetCapturedStderr();
	EXPECT_NE(std::string::npos, log.find("domain_filter_dns_list: \"ipset -exist restore\"")) << log;
	EXPECT_NE(std::string::npos, log.find("failed with status 1: ipset v7.17: Error in line 1: "
		"Kernel error received: set type not supported; trying again in 1 s")) << log;
	ASSERT_TRUE(domain_set_queue.retry.pending);
	EXPECT_LE(uloop_timeout_remaining64(&domain_set_queue.retry), 1000);

	for (int64_t want : { 2000, 4000, 8000 }) {
		fake::outcomes = { { 0, "" }, refused };
		uloop_timeout_cancel(&domain_set_queue.retry);
		testing::internal::CaptureStderr();
		domain_set_queue.retry.cb(&domain_set_queue.retry);
		EXPECT_EQ("", testing::internal::GetCapturedStderr()) << "logged once";
		ASSERT_TRUE(domain_set_queue.retry.pending);
		EXPECT_GT(uloop_timeout_remaining64(&domain_set_queue.retry), want - 100);
		EXPECT_LE(uloop_timeout_remaining64(&domain_set_queue.retry), want);
	}

	/* a change runs at once, from the list as it is then */
	add("b.com");
	fake::commands.clear();
	testing::internal::CaptureStderr();
	domain_ipset_rebuild(&domain_ipset_timeout);
	log = testing::internal::GetCapturedStderr();
	ASSERT_EQ(2u, fake::commands.size());
	EXPECT_EQ(refill({ "b.com", "a.com" }), input_of(1));
	EXPECT_NE(std::string::npos, log.find("domain_filter_dns_list: loaded again after 4 failed "
		"tries")) << log;
	EXPECT_TRUE(load_idle(domain_set_queue));
}

TEST_F(DomainList, RetryDelayStopsGrowingAtAMinute)
{
	load(dns_package({ "a.com" }));
	for (int i = 0; i < 10; i++) {
		fake::outcomes = { { 0, "" }, { 1, "" } };
		uloop_timeout_cancel(&domain_set_queue.retry);
		testing::internal::CaptureStderr();
		domain_set_queue.pending |= LOAD_FILL;
		domain_set_queue.retry.cb(&domain_set_queue.retry);
		testing::internal::GetCapturedStderr();
	}
	EXPECT_GT(uloop_timeout_remaining64(&domain_set_queue.retry), 59000);
	EXPECT_LE(uloop_timeout_remaining64(&domain_set_queue.retry), 60000);
}

}
