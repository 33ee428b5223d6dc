/* The MAC list against the fake support library: identity by address and
 * name, rename in place, duplicates from UCI, cut names, mode rules,
 * paging, load, save and the restore file of the set rebuild. */
#include <algorithm>
#include <cstdio>
#include <random>
#include <sys/stat.h>

#include "fake_kestrel.h"
#include "lists_util.h"
#include "loads.h"

using namespace lists_test;

namespace {

// Both fields are config text as typed, so the address need not be in the form the list prints.
struct mac_entry {
	std::string mac, name;
};

// Builds the UCI text that load() feeds to the loader. With a null mode there is no "save"
// section, so a load leaves mac_filter_mode as it was. Values go between single quotes unescaped,
// so a name with an apostrophe must not be passed here; such a name is tested through add().
std::string mac_package(const std::vector<mac_entry> &entries, const char *mode = nullptr)
{
	std::string text;
	if (mode)
		text += std::string("config save 'param'\n\toption mode '") + mode + "'\n\n";
	for (const auto &e : entries)
		text += "config mac_zone\n\toption mac '" + e.mac + "'\n\toption name '" + e.name + "'\n\n";
	return text;
}

/* "02:00:00:00:00:NN" in the support library's text form */
std::string mac_text(unsigned n)
{
	// 17 characters and the terminating NUL.
	char buf[18];
	// Only the low 16 bits of n count: 300 is 0x012C and gives 02:00:00:00:01:2C. Upper-case hex
	// matches what the list prints, so the result compares equal to a row.
	snprintf(buf, sizeof(buf), "02:00:00:00:%02X:%02X", (n >> 8) & 0xff, n & 0xff);
	return buf;
}

// These equal mac_text(10), mac_text(11) and mac_text(12), so a test that mixes them with
// mac_text() has to use other numbers to get distinct addresses.
const char A[] = "02:00:00:00:00:0A";
const char B[] = "02:00:00:00:00:0B";
const char C[] = "02:00:00:00:00:0C";

// The list, the mode, the two timers and the load queues are globals, so each test starts and ends
// by resetting them. Timers are not left to run: a test reads their pending flag to learn what a
// call armed, and calls the handler itself when it wants the effect.
class MacList : public ::testing::Test {
protected:
	temp_dir tmp;
	std::string workdir;

	void SetUp() override
	{
		fake::reset();
		workdir = tmp.path + "/wd";
		restore_set_workdir(workdir.c_str());
		mac_cfg_free_all();
		mac_filter_mode = 0;
		cancel_timers();
	}

	void TearDown() override
	{
		mac_cfg_free_all();
		mac_filter_mode = 0;
		cancel_timers();
		loads_reset();
		// Members are destroyed after TearDown, so the work directory setting is dropped before
		// tmp removes the directory it points into.
		restore_set_workdir(nullptr);
	}

	// Called between preparing a list and the step under test, so that a pending timer can only
	// come from that step.
	static void cancel_timers()
	{
		uloop_timeout_cancel(&mac_save_timeout);
		uloop_timeout_cancel(&mac_ipset_timeout);
	}

	// Returns the loader's trace from stdout. It does not empty the list, so a test that loads a
	// second time empties it first.
	static std::string load(const std::string &text)
	{
		fake::write_package("mac_filter", text);
		testing::internal::CaptureStdout();
		mac_filter_param_load();
		return testing::internal::GetCapturedStdout();
	}

	// Pointers are passed on untouched, so null reaches the function under test. Results seen
	// below: 0 for a new entry or a rename, -2 when the same address and name are already listed,
	// -1 for bad input.
	static int add(const char *mac, const char *name)
	{
		mac_req req = { mac, name };
		return do_mac_filter_mac_add(&req);
	}

	// Gives 0 when an entry with both this address and this name was removed, and -1 otherwise,
	// bad input included.
	static int del(const char *mac, const char *name)
	{
		mac_req req = { mac, name };
		return do_mac_filter_mac_del(&req);
	}

	static reply get(int start, int count)
	{
		struct blob_buf buf = {};
		EXPECT_EQ(0, do_mac_filter_param_get(&buf, start, count));
		reply r = decode_reply(&buf, "mac_list");
		// decode_reply copied the strings out of the buffer, so r stays valid after this.
		blob_buf_free(&buf);
		return r;
	}

	// Start 0 and count 0 ask for the whole list, head first. Going through the "get" reply means
	// the tests compare what a caller of that function would see.
	static std::vector<mac_row> rows() { return get(0, 0).macs; }
};

TEST_F(MacList, ResultsAndTimers)
{
	// The NULL_REQ operations pass no request at all, which differs from a request whose fields
	// are null.
	enum op { ADD, DEL, ADD_NULL_REQ, DEL_NULL_REQ };
	const std::string long_name(200, 'n');
	const struct {
		const char *name;
		op what;
		const char *mac, *text;
		int want;
		// Whether each timer must be pending afterwards. The set holds addresses only, so a rename
		// arms the save but not the rebuild.
		bool save, ipset;
		std::vector<mac_row> after;
	} cases[] = {
		{ "add new goes to the head", ADD, C, "carol", 0, true, true,
		  { { C, "carol" }, { B, "bob" }, { A, "alice" } } },
		{ "add existing", ADD, A, "alice", -2, false, false, { { B, "bob" }, { A, "alice" } } },
		{ "same bytes in other text", ADD, "02-00-00-00-00-0a", "alice", -2, false, false,
		  { { B, "bob" }, { A, "alice" } } },
		{ "rename in place arms only the save", ADD, A, "al", 0, true, false,
		  { { B, "bob" }, { A, "al" } } },
		{ "rename to a longer name", ADD, A, long_name.c_str(), 0, true, false,
		  { { B, "bob" }, { A, long_name.substr(0, 127) } } },
		{ "rename to an empty name", ADD, B, "", 0, true, false, { { B, "" }, { A, "alice" } } },
		{ "names are case-sensitive", ADD, A, "Alice", 0, true, false,
		  { { B, "bob" }, { A, "Alice" } } },
		{ "invalid address", ADD, "02:00:00:00:00", "x", -1, false, false,
		  { { B, "bob" }, { A, "alice" } } },
		{ "add null address", ADD, nullptr, "x", -1, false, false, { { B, "bob" }, { A, "alice" } } },
		{ "add null name", ADD, C, nullptr, -1, false, false, { { B, "bob" }, { A, "alice" } } },
		{ "add null request", ADD_NULL_REQ, nullptr, nullptr, -1, false, false,
		  { { B, "bob" }, { A, "alice" } } },
		{ "del existing", DEL, A, "alice", 0, true, true, { { B, "bob" } } },
		{ "del by other text of the bytes", DEL, "02-00-00-00-00-0b", "bob", 0, true, true,
		  { { A, "alice" } } },
		{ "del with another name", DEL, A, "bob", -1, false, false,
		  { { B, "bob" }, { A, "alice" } } },
		{ "del invalid address", DEL, "nonsense", "bob", -1, false, false,
		  { { B, "bob" }, { A, "alice" } } },
		{ "del null name", DEL, A, nullptr, -1, false, false, { { B, "bob" }, { A, "alice" } } },
		{ "del null request", DEL_NULL_REQ, nullptr, nullptr, -1, false, false,
		  { { B, "bob" }, { A, "alice" } } },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		mac_cfg_free_all();
		// Each add goes to the head, so every case starts from bob, alice in that order.
		ASSERT_EQ(0, add(A, "alice"));
		ASSERT_EQ(0, add(B, "bob"));
		// The two adds above armed both timers; left pending, they would fail the cases that
		// expect none.
		cancel_timers();
		fake::commands.clear();

		// A value none of the cases expects, so a case that called nothing could not pass.
		int got = -99;
		switch (c.what) {
		case ADD: got = add(c.mac, c.text); break;
		case DEL: got = del(c.mac, c.text); break;
		case ADD_NULL_REQ: got = do_mac_filter_mac_add(nullptr); break;
		case DEL_NULL_REQ: got = do_mac_filter_mac_del(nullptr); break;
		}
		EXPECT_EQ(c.want, got);
		EXPECT_EQ(c.save, mac_save_timeout.pending);
		EXPECT_EQ(c.ipset, mac_ipset_timeout.pending);
		EXPECT_EQ(c.after, rows());
		// Adding and deleting run no command themselves; the set changes later, through its timer.
		EXPECT_TRUE(fake::commands.empty());
	}
}

TEST_F(MacList, FindNeedsAddressAndName)
{
	add(A, "alice");
	// The first request differs from the listed text only in the case of a hex digit: addresses
	// compare by bytes, names by text.
	mac_req same = { "02:00:00:00:00:0a", "alice" }, other = { A, "alicia" }, bad = { "x", "alice" };
	EXPECT_NE(nullptr, macs_cfg_list_find(&same));
	EXPECT_EQ(nullptr, macs_cfg_list_find(&other));
	EXPECT_EQ(nullptr, macs_cfg_list_find(&bad));
}

TEST_F(MacList, AddsGoBeforeLoadedEntries)
{
	load(mac_package({ { A, "a" }, { B, "b" } }));
	EXPECT_EQ(0, add(C, "c"));
	EXPECT_EQ(0, add(mac_text(1).c_str(), "d"));
	EXPECT_EQ((std::vector<mac_row>{ { mac_text(1), "d" }, { C, "c" }, { A, "a" }, { B, "b" } }),
		rows());
}

/* Two entries for one address only come from UCI: rename, find and delete
 * must take the one nearest the head. */
TEST_F(MacList, DuplicatesFromUciGoFirstFromHead)
{
	load(mac_package({ { A, "x" }, { B, "b" }, { A, "y" }, { A, "x" } }));
	EXPECT_EQ(4u, rows().size());
	// The first entry for A is named x, yet this is no rename: an exact match further down is
	// looked for before any entry is renamed.
	EXPECT_EQ(-2, add(A, "y"));
	EXPECT_EQ(-2, add(A, "x"));
	cancel_timers();
	EXPECT_EQ(0, add(A, "z")) << "renames the first one";
	EXPECT_FALSE(mac_ipset_timeout.pending);
	EXPECT_EQ((std::vector<mac_row>{ { A, "z" }, { B, "b" }, { A, "y" }, { A, "x" } }), rows());
	EXPECT_EQ(0, del(A, "z"));
	EXPECT_EQ(0, add(A, "w")) << "renames the next one, now first";
	EXPECT_EQ((std::vector<mac_row>{ { B, "b" }, { A, "w" }, { A, "x" } }), rows());
	EXPECT_EQ(0, del(A, "x"));
	// Of the two entries that were loaded as A, x, one was renamed to z and then deleted, and the
	// line above removed the other.
	EXPECT_EQ(-1, del(A, "x"));
	EXPECT_EQ(0, del(A, "w"));
	EXPECT_EQ(0, add(A, "v")) << "no entry left: a new one at the head";
	EXPECT_EQ((std::vector<mac_row>{ { A, "v" }, { B, "b" } }), rows());
}

/* The list against a plain model of it (linear scans from the head). */
TEST_F(MacList, MatchesLinearModel)
{
	for (unsigned seed : { 1u, 2u, 3u }) {
		SCOPED_TRACE("seed " + std::to_string(seed));
		std::mt19937 rng(seed);
		mac_cfg_free_all();
		// 16 addresses with 4 names make only 64 pairs, so duplicates, renames and exact hits are
		// frequent. With 400 addresses the list grows longer and most adds are new entries.
		unsigned addresses = seed == 3 ? 400 : 16;
		static const char *const names[] = { "a", "b", "longer name", "" };
		auto pick = [&] {
			// Braces evaluate left to right, so the address is drawn before the name and a seed
			// always replays the same steps.
			return mac_row{ mac_text(rng() % addresses), names[rng() % 4] };
		};
		std::vector<mac_row> model;
		std::vector<mac_entry> loaded;
		for (int i = 0; i < 40; i++) {
			mac_row r = pick();
			model.push_back(r);
			// The load keeps duplicates, so the model starts with the same 40 rows in file order.
			loaded.push_back({ r.mac, r.name });
		}
		load(mac_package(loaded));
		ASSERT_EQ(model, rows());

		for (int step = 0; step < 3000; step++) {
			mac_row r = pick();
			// Both searches take the match nearest the head and are done before the model changes;
			// an insert or erase would invalidate the iterators.
			auto exact = std::find(model.begin(), model.end(), r);
			auto same = std::find_if(model.begin(), model.end(),
				[&](const mac_row &m) { return m.mac == r.mac; });
			if (rng() % 2) {
				int want = 0;
				if (exact != model.end())
					want = -2;
				else if (same != model.end())
					same->name = r.name;
				else
					model.insert(model.begin(), r);
				ASSERT_EQ(want, add(r.mac.c_str(), r.name.c_str())) << "add " << r << " at " << step;
			} else {
				int want = exact != model.end() ? 0 : -1;
				if (!want)
					model.erase(exact);
				ASSERT_EQ(want, del(r.mac.c_str(), r.name.c_str())) << "del " << r << " at " << step;
			}
			// The long list of seed 3 is compared only at every 50th step to keep the test quick.
			if (step % 50 == 0 || seed != 3) {
				ASSERT_EQ(model, rows()) << "after step " << step;
			}
		}
		// For seed 3 the last step, 2999, is not a multiple of 50, so the final state still has to
		// be compared.
		ASSERT_EQ(model, rows());
	}
}

TEST_F(MacList, CutNeverSplitsACharacter)
{
	/* 126 bytes and a three-byte character: 126 kept, in an add and in a
	 * rename of a listed address */
	const std::string name = std::string(126, 'x') + "\xe2\x82\xac";
	// The name has 129 bytes. A plain cut at 127 would keep the first byte of the last character,
	// which is not valid UTF-8 by itself.
	const std::string kept(126, 'x');
	EXPECT_EQ(0, add(A, name.c_str()));
	EXPECT_EQ(kept, rows().front().name);
	// Gives the listed entry another name, so that the next add takes the rename path instead of
	// making a new entry.
	EXPECT_EQ(0, add(A, "short"));
	EXPECT_EQ(0, add(A, name.c_str()));
	EXPECT_EQ(kept, rows().front().name);
	EXPECT_EQ(0, del(A, kept.c_str())) << "the listed text deletes the entry";
	EXPECT_TRUE(rows().empty());
}

TEST_F(MacList, LongNamesAreCutTo127)
{
	std::string n127(127, 'x'), n128(128, 'y');
	EXPECT_EQ(0, add(A, n127.c_str()));
	EXPECT_EQ(-2, add(A, n127.c_str())) << "127 characters fit whole";
	EXPECT_EQ(0, add(B, n128.c_str()));
	EXPECT_EQ(n128.substr(0, 127), rows().front().name);

	cancel_timers();
	EXPECT_EQ(-1, del(B, n128.c_str())) << "the full name no longer matches";
	// The whole 128 bytes are compared with the 127 stored ones, so they never match. Repeating
	// the same add is therefore a rename each time and arms the save again.
	EXPECT_EQ(0, add(B, n128.c_str())) << "renames in place instead of -2";
	EXPECT_TRUE(mac_save_timeout.pending);
	EXPECT_FALSE(mac_ipset_timeout.pending);
	EXPECT_EQ(2u, rows().size());
	EXPECT_EQ(0, del(B, n128.substr(0, 127).c_str()));
}

TEST_F(MacList, ModeRules)
{
	/* each family in one commit of its own, IPv4 first, the same lines
	 * for both: one set serves both */
	static const char *const block_rules =
		"-A NEW_MAC_FILTER -m conntrack --ctstate ESTABLISHED,RELATED -j RETURN\n"
		"-A NEW_MAC_FILTER -m set --match-set mac_filter_mac_list src -m conntrack --ctstate NEW -j DROP\n"
		"-A NEW_MAC_FILTER -m conntrack --ctstate NEW -j RETURN\n";
	// The first matching rule decides. A new connection from a listed address returns at the
	// second rule, and one from another address falls through to the third and is dropped; the
	// block rules swap the two verdicts.
	static const char *const allow_rules =
		"-A NEW_MAC_FILTER -m conntrack --ctstate ESTABLISHED,RELATED -j RETURN\n"
		"-A NEW_MAC_FILTER -m set --match-set mac_filter_mac_list src -m conntrack --ctstate NEW -j RETURN\n"
		"-A NEW_MAC_FILTER -m conntrack --ctstate NEW -j DROP\n";
	const std::vector<std::string> both = { "iptables-restore -w 10 -n",
		"ip6tables-restore -w 10 -n" };
	// With -n the restore keeps the other chains, while naming this chain creates or empties it,
	// so old rules do not pile up. COMMIT applies the table's lines together.
	auto commit = [](const char *rules) {
		return std::string("*filter\n:NEW_MAC_FILTER - [0:0]\n") + rules + "COMMIT\n";
	};
	const struct {
		const char *name;
		int from, to;
		std::vector<std::string> want;
		const char *rules;
	} cases[] = {
		{ "0 to 1: allow", 0, 1, both, allow_rules },
		{ "1 to 0: block", 1, 0, both, block_rules },
		{ "1 to 2: block like 0", 1, 2, both, block_rules },
		{ "0 to 0: nothing", 0, 0, {}, nullptr },
		{ "2 to 2: nothing", 2, 2, {}, nullptr },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		mac_filter_mode = c.from;
		cancel_timers();
		fake::commands.clear();
		fake::inputs.clear();
		// Setting the mode already in force must run nothing and save nothing, which is why those
		// cases have an empty want.
		EXPECT_EQ(0, do_mac_filter_mode_set(&c.to));
		EXPECT_EQ(c.to, mac_filter_mode);
		EXPECT_EQ(c.want, fake::commands);
		if (c.rules) {
			EXPECT_EQ(commit(c.rules), fake::inputs[0]);
			EXPECT_EQ(commit(c.rules), fake::inputs[1]);
		}
		EXPECT_EQ(!c.want.empty(), mac_save_timeout.pending);
		EXPECT_FALSE(mac_ipset_timeout.pending);
		EXPECT_EQ(c.to, get(0, 0).mode);
	}
	mac_filter_mode = 0;
	fake::commands.clear();
	fake::inputs.clear();
	// Unlike setting the mode, applying it writes both chains even though the mode has not
	// changed.
	mac_filter_mode_apply();
	EXPECT_EQ(both, fake::commands);
	EXPECT_EQ(commit(block_rules), fake::inputs[1]);
}

/* The IPv6 side fails on its own (no ip6tables, no chain): it is retried
 * and logged on its own, and the IPv4 chain is written once, never again
 * by the IPv6 side's retries. */
TEST_F(MacList, FamiliesAreQueuedApart)
{
	fake::commands.clear();
	// Outcomes are used in command order: the IPv4 restore succeeds and the IPv6 one ends with
	// status 1.
	fake::outcomes = { { 0, "" }, { 1, "ip6tables-restore: line 2 failed\n" } };
	// Sends the log to stderr, where the capture below can read it.
	ulog_open(ULOG_STDIO, LOG_USER, NULL);
	testing::internal::CaptureStderr();
	mac_filter_mode_apply();
	std::string log = testing::internal::GetCapturedStderr();
	EXPECT_EQ((std::vector<std::string>{ "iptables-restore -w 10 -n",
		"ip6tables-restore -w 10 -n" }), fake::commands);
	EXPECT_TRUE(load_idle(mac_chain_queue));
	ASSERT_TRUE(mac_chain6_queue.retry.pending);
	EXPECT_NE(std::string::npos, log.find("NEW_MAC_FILTER (IPv6): \"ip6tables-restore -w 10 -n\" "
		"failed with status 1")) << log;
	fake::commands.clear();
	fake::outcomes = { { 1, "" } };
	// No event loop runs here, so the retry is fired by hand. Cancelling first clears pending, as
	// the loop would, so the check below sees only a retry armed by the second failure.
	uloop_timeout_cancel(&mac_chain6_queue.retry);
	mac_chain6_queue.retry.cb(&mac_chain6_queue.retry);
	EXPECT_EQ((std::vector<std::string>{ "ip6tables-restore -w 10 -n" }), fake::commands);
	EXPECT_TRUE(mac_chain6_queue.retry.pending);
	uloop_timeout_cancel(&mac_chain6_queue.retry);
}

TEST_F(MacList, Paging)
{
	// Added from 10 down to 1, each at the head, so the list reads 1 to 10 and entry i stands at
	// index i - 1. Start 2 with count 3 thus skips 1 and 2 and gives 3, 4, 5.
	for (unsigned i = 10; i >= 1; i--)
		ASSERT_EQ(0, add(mac_text(i).c_str(), std::to_string(i).c_str()));
	static const struct {
		const char *name;
		int start, count;
		std::vector<unsigned> want;
	} cases[] = {
		{ "count 0 gives all", 7, 0, { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10 } },
		{ "start 2 count 3", 2, 3, { 3, 4, 5 } },
		{ "start 10 count 5", 10, 5, {} },
		{ "negative count gives one", 4, -2, { 5 } },
		{ "negative start", -1, 1, { 1 } },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		reply got = get(c.start, c.count);
		EXPECT_TRUE(got.has_mode);
		std::vector<mac_row> want;
		for (unsigned i : c.want)
			want.push_back({ mac_text(i), std::to_string(i) });
		EXPECT_EQ(want, got.macs);
	}
}

TEST_F(MacList, LoadTracesAndModes)
{
	static const struct {
		const char *name;
		std::string package;
		std::vector<mac_row> rows;
		std::vector<std::string> trace;
		int mode; /* 5 before the load */
	} cases[] = {
		{ "entries in file order, mode anywhere",
		  "config mac_zone\n\toption mac 'aa:bb:cc:dd:ee:ff'\n\toption name 'pc'\n\n"
		  "config save 'param'\n\toption mode '1'\n\n"
		  "config mac_zone\n\toption name 'tv'\n\toption mac '02-00-00-00-00-0A'\n",
		  { { "AA:BB:CC:DD:EE:FF", "pc" }, { A, "tv" } },
		  { "mac_filter_param_load N [01] AA:BB:CC:DD:EE:FF", "mac_filter_param_load N [02] " + std::string(A) },
		  1 },
		{ "no options: zero address, empty name",
		  "config mac_zone\n\nconfig other\n\toption mac '02:00:00:00:00:0b'\n",
		  { { "00:00:00:00:00:00", "" } }, { "mac_filter_param_load N [01] 00:00:00:00:00:00" }, 5 },
		{ "a bad address text gives zero bytes; a repeated option replaces the first",
		  "config mac_zone\n\toption mac '02:00:00:00:00:0a'\n\toption mac 'bad'\n"
		  "\toption name 'one'\n\toption name 'two'\n\n"
		  "config mac_zone\n\toption mac 'bad'\n",
		  { { "00:00:00:00:00:00", "two" }, { "00:00:00:00:00:00", "" } },
		  { "mac_filter_param_load N [01] 00:00:00:00:00:00", "mac_filter_param_load N [02] 00:00:00:00:00:00" },
		  5 },
		{ "the last mode wins", "config save 'x'\n\toption mode '4'\n\toption mode '2x'\n", {}, {}, 2 },
		{ "long names are cut", "config mac_zone\n\toption mac '" + std::string(A) + "'\n\toption name '" +
		  std::string(200, 'n') + "'\n", { { A, std::string(127, 'n') } },
		  { "mac_filter_param_load N [01] " + std::string(A) }, 5 },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		mac_cfg_free_all();
		// No package below sets 5, so finding it afterwards shows that the load left the mode
		// alone.
		mac_filter_mode = 5;
		std::string out = load(c.package);
		EXPECT_EQ(c.rows, rows());
		EXPECT_EQ(c.trace, trace_lines(out));
		EXPECT_EQ(c.mode, mac_filter_mode);
	}
}

TEST_F(MacList, SaveAndReloadKeepOrder)
{
	// Covers what could get lost on the way through the file: repeated entries, both kinds of
	// quotes in a name, entries added ahead of loaded ones, a rename in place and a negative mode.
	load(mac_package({ { A, "loaded" }, { B, "dup" }, { B, "dup" } }));
	add(C, "it's \"mine\"");
	add(mac_text(7).c_str(), "seven");
	add(A, "renamed");
	int mode = -3;
	do_mac_filter_mode_set(&mode);
	std::vector<mac_row> before = rows();

	mac_cfg_save(&mac_save_timeout);
	// Emptied so that the rows and the mode compared below can only come from the saved file.
	mac_cfg_free_all();
	mac_filter_mode = 0;
	load(fake::read_package("mac_filter"));
	EXPECT_EQ(before, rows());
	EXPECT_EQ(-3, mac_filter_mode);
}

/* a flush, and a temporary set a killed refill left goes too */
const std::vector<std::string> mac_flush = { "ipset flush mac_filter_mac_list",
	"ipset -q destroy mac_filter_mac_list_tmp" };

TEST_F(MacList, CleanFlushesAndArmsOnlySave)
{
	load(mac_package({ { A, "a" } }, "1"));
	fake::commands.clear();
	EXPECT_EQ(0, do_mac_filter_mac_clean());
	EXPECT_TRUE(rows().empty());
	EXPECT_TRUE(mac_save_timeout.pending);
	// The set is flushed within the call itself, so no rebuild is left to do.
	EXPECT_FALSE(mac_ipset_timeout.pending);
	EXPECT_EQ(mac_flush, fake::commands);

	// Saves and loads again to show that the emptied list reaches the file while the mode in it
	// survives.
	mac_cfg_save(&mac_save_timeout);
	mac_filter_mode = 0;
	load(fake::read_package("mac_filter"));
	EXPECT_TRUE(rows().empty());
	EXPECT_EQ(1, mac_filter_mode);
	EXPECT_EQ(0, add(A, "a")) << "the index is usable after a clean";
}

TEST_F(MacList, RebuildWritesRowsToItsOwnInput)
{
	load(mac_package({ { A, "with blank" }, { B, "b" } }));
	add("02-00-00-00-00-0c", "c");
	fake::commands.clear();
	/* the live set is not touched here: only the load swaps */
	mac_ipset_rebuild(&mac_ipset_timeout);
	ASSERT_EQ(2u, fake::commands.size());
	EXPECT_EQ("ipset -q destroy mac_filter_mac_list_tmp", fake::commands[0]);
	EXPECT_EQ("ipset -exist restore", fake::commands[1]);
	// The new content is built under a temporary name and swapped in, so the live set is never
	// seen half filled. Rows follow list order, and the address added with dashes comes out in the
	// usual form. The second command's -exist matters because a list loaded from UCI may repeat an
	// address.
	EXPECT_EQ("create mac_filter_mac_list_tmp hash:mac maxelem 65536\n"
		  "flush mac_filter_mac_list_tmp\n"
		  "add mac_filter_mac_list_tmp " + std::string(C) + "\n"
		  "add mac_filter_mac_list_tmp " + std::string(A) + "\n"
		  "add mac_filter_mac_list_tmp " + std::string(B) + "\n"
		  "swap mac_filter_mac_list_tmp mac_filter_mac_list\n"
		  "destroy mac_filter_mac_list_tmp\n", fake::inputs[1]);
	// An empty suffix matches every name, "." and ".." included, so 2 means an empty directory;
	// one that cannot be opened gives 0.
	EXPECT_TRUE(files_with(workdir, "").size() <= 2) << "no file made";

	/* empty list: flushed at once, no load, no file left */
	mac_cfg_free_all();
	fake::commands.clear();
	mac_ipset_rebuild(&mac_ipset_timeout);
	EXPECT_EQ(mac_flush, fake::commands);
}

}
