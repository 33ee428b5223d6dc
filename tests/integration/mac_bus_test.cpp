/* The MAC filter through the bus, in the sandbox: "set_mode" and the
 * NEW_MAC_FILTER chain, list changes reaching the set and the UCI package
 * about a second later, renames, spellings of one address, the load at
 * start-up, paging, and every refusal.
 *
 * The letter case of the address text the daemon writes is its support
 * library's choice, so replies and packages are compared without regard to
 * case (the names used here are all lower case); the modelled set keeps
 * addresses in upper case, as ipset does. */
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"

namespace {

using harness::chain_rules_both;
using harness::expected_rules_both;

// Serves both as an element sent in a request and as one expected back. In an expected list the
// order is the daemon's list order, head first; in a request it is the order of the array
// elements.
struct entry {
	std::string mac, name;
};
using entries = std::vector<entry>;

const char MAC_SET[] = "mac_filter_mac_list";
const char METHOD[] = "mac_filter_deal";
// Start of an extended regular expression. The rows that use it append the attribute name and a
// closing $, so the whole log line has to match.
const char MISSING[] = "^domain_filter_ubus[.a-z]* [0-9]+ missing ";

// The order carries the meaning, since the first matching rule decides: replies of known
// connections return first, then new connections from listed addresses, and what is left of the
// new ones is dropped. Mode 1 is expected to give these.
const std::vector<std::string> allow_rules = {
	"iptables -A NEW_MAC_FILTER -m conntrack --ctstate ESTABLISHED,RELATED -j RETURN",
	"iptables -A NEW_MAC_FILTER -m set --match-set mac_filter_mac_list src -m conntrack --ctstate NEW -j RETURN",
	"iptables -A NEW_MAC_FILTER -m conntrack --ctstate NEW -j DROP",
};
// Same matches as allow_rules with the last two verdicts swapped: a listed address is dropped and
// other new connections return. Modes 0 and 2 both give these, and so does a start without a
// package.
const std::vector<std::string> block_rules = {
	"iptables -A NEW_MAC_FILTER -m conntrack --ctstate ESTABLISHED,RELATED -j RETURN",
	"iptables -A NEW_MAC_FILTER -m set --match-set mac_filter_mac_list src -m conntrack --ctstate NEW -j DROP",
	"iptables -A NEW_MAC_FILTER -m conntrack --ctstate NEW -j RETURN",
};

// Addresses and names are kept in lower case because replies and packages are lowered before they
// are compared. X is the address that no expected list contains, for requests that must find
// nothing.
const entry A = { "02:00:00:00:00:0a", "a" };
const entry B = { "02:00:00:00:00:0b", "b" };
const entry C = { "02:00:00:00:00:0c", "c" };
const entry D = { "02:00:00:00:00:0d", "d" };
const entry N = { "02:00:00:00:00:1e", "new" };
const entry X = { "02:00:00:00:00:ff", "x" };

// The cast to unsigned char is required: tolower is undefined for a negative char other than EOF.
std::string lower(std::string s)
{
	for (auto &c : s)
		c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
	return s;
}

std::string upper(std::string s)
{
	for (auto &c : s)
		c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
	return s;
}

// Escapes quotes and backslashes only, so a"b becomes "a\"b". Control characters would pass
// through raw and make the JSON invalid; texts given here must not contain them.
std::string jstr(std::string_view s)
{
	std::string o = "\"";
	for (char c : s) {
		if (c == '"' || c == '\\')
			o += '\\';
		o += c;
	}
	return o + "\"";
}

// Builds the array for requests and for expected replies alike, so both use the same field order.
// The comma goes before each element except the first, and an empty list gives [].
std::string mac_elems(const entries &list)
{
	std::string o = "[";
	for (size_t i = 0; i < list.size(); i++)
		o += (i ? "," : "") + std::string("{\"mac\":") + jstr(list[i].mac) +
		     ",\"name\":" + jstr(list[i].name) + "}";
	return o + "]";
}

// The key differs by action: mac_array for add, del_array for del, recover_array for recover.
// Elements go out in the order given, and the daemon puts each new one at the head, so the last
// one sent ends up first.
std::string entries_req(const char *action, const char *key, const entries &list)
{
	return std::string("{\"action\":\"") + action + "\",\"" + key + "\":" + mac_elems(list) + "}";
}

harness::call_result deal(const std::string &json)
{
	return harness::call_filter(METHOD, json.c_str());
}

/* The "get" reply for this mode and these entries, compact, lower case. */
std::string mac_reply(int mode, const entries &list)
{
	std::string j = "{\"mode\":" + std::to_string(mode) + ",\"mac_list\":";
	return lower(harness::json_compact((j + mac_elems(list) + "}").c_str()));
}

// Checks the status with EXPECT because the ASSERT macros return without a value and cannot be
// used in a function that returns a string.
std::string get_reply(const char *json = R"({"action":"get"})")
{
	auto r = harness::call_filter(METHOD, json);
	EXPECT_EQ(0, r.status) << json;
	return lower(r.reply);
}

/* The package as the save writes it, lower case. */
std::string mac_uci(int mode, const entries &list)
{
	// The comparison is on the exact text, blank lines included: each section starts with an empty
	// line and one more newline ends the package. Mode 0 with no entries is the save section
	// followed by an empty line. Zones stand in list order, so a wrong order fails too.
	std::string t = "\nconfig save 'param'\n\toption mode '" + std::to_string(mode) + "'\n";
	for (const auto &e : list)
		t += "\nconfig mac_zone\n\toption mac '" + e.mac + "'\n\toption name '" + e.name + "'\n";
	return lower(t + "\n");
}

bool uci_is(const std::string &want)
{
	// Has no value until uci_read has run. The && evaluates the comparison, and with it the read,
	// before it looks at ok; a failed read never counts as a match.
	bool ok;
	return lower(harness::uci_read("mac_filter", &ok)) == want && ok;
}

// Keeps order and duplicates, and the vectors are compared element by element. A list holding one
// address twice therefore needs its expected members written out by hand, because a set holds an
// address once.
std::vector<std::string> set_of(const entries &list)
{
	std::vector<std::string> m;
	for (const auto &e : list)
		m.push_back(upper(e.mac));
	return m;
}

bool set_is(const entries &list)
{
	return harness::ipset_members(MAC_SET) == set_of(list);
}

std::vector<harness::ipset_call> mac_restores()
{
	/* a call is logged when it has ended: a running load is not there yet */
	harness::loads_settled();
	// rfind with position 0 is a starts-with test on the first input row, and the check for empty
	// input has to come before input[0] is touched.
	std::vector<harness::ipset_call> found;
	for (auto &c : harness::ipset_log())
		if (c.cmdline.find(" restore") != std::string::npos && !c.input.empty() &&
		    c.input[0].rfind("add mac_filter_mac_list ", 0) == 0)
			found.push_back(c);
	return found;
}

// Counts exact command lines; each comparison adds 0 or 1. Start-up itself runs one flush, so
// tests compare with 1, or with a count taken earlier, and not with 0.
int flushes()
{
	int n = 0;
	for (auto &c : harness::ipset_log())
		n += c.cmdline == "ipset flush mac_filter_mac_list";
	return n;
}

std::string lines_of(const std::vector<std::string> &lines)
{
	std::string t;
	for (auto &l : lines)
		t += l + "\n";
	return t;
}

/* Waits until NEW_MAC_FILTER holds `rules` in both families: the chains
 * are written by queued loads, after the answer. */
testing::AssertionResult chain_becomes(const std::vector<std::string> &rules)
{
	// Returns an AssertionResult so that callers can use it with ASSERT_TRUE or EXPECT_TRUE and
	// still get both rule lists printed. On a timeout the chain is read once more for the message,
	// so "got" may be slightly newer than the last poll.
	auto want = expected_rules_both("NEW_MAC_FILTER", rules);
	if (harness::wait_until([&] { return chain_rules_both("NEW_MAC_FILTER") == want; }, 10000))
		return testing::AssertionSuccess();
	return testing::AssertionFailure() << "want:\n" << lines_of(want) << "got:\n"
					   << lines_of(chain_rules_both("NEW_MAC_FILTER"));
}

// Turns a list written head first into the order in which it must be sent: to end with C, B, A the
// request has to add A, then B, then C.
entries reversed(const entries &list)
{
	return entries(list.rbegin(), list.rend());
}

// SetUp leaves the daemon stopped and each test calls start() itself, because some tests must
// write the UCI package before the daemon reads it, and one stops and starts it again midway.
struct MacBus : ::testing::Test {
	void SetUp() override { ASSERT_TRUE(harness::reset()); }
	/* a clean exit: sanitizer reports (leaks included) make it fail */
	void TearDown() override
	{
		EXPECT_EQ(0, harness::daemon_stop()) << harness::daemon_stderr();
	}

	void start()
	{
		ASSERT_TRUE(harness::daemon_start());
		// The filter methods can be called only once their object is on the bus, so no test may
		// send a request before this wait is over.
		ASSERT_TRUE(harness::wait_for_object("domain_filter"))
			<< harness::daemon_stderr();
	}

	/* A fresh list holding `list` (head first). */
	void reset_list(const entries &list)
	{
		// A clean empties the list but is not a mode change, and the last check expects mode 0.
		// Use this helper only in tests that have left the mode at 0.
		ASSERT_EQ(0, deal(R"({"action":"clean"})").status);
		if (!list.empty()) {
			ASSERT_EQ(0, deal(entries_req("add", "mac_array", reversed(list))).status);
		}
		ASSERT_EQ(mac_reply(0, list), get_reply());
	}

	/* ...and wait until the set and the package show it. */
	void settle_on(const entries &list)
	{
		// Waiting for both results means that the delayed refill and save of this list have shown
		// their effect before the caller takes counts or start times. Without that, their work
		// could be taken for the effect of the next request.
		reset_list(list);
		ASSERT_TRUE(harness::wait_until([&] { return set_is(list); }, 10000))
			<< lines_of(harness::ipset_members(MAC_SET));
		ASSERT_TRUE(harness::wait_until([&] { return uci_is(mac_uci(0, list)); }, 10000))
			<< harness::uci_read("mac_filter");
	}
};

/* ---- mode ---------------------------------------------------------- */

TEST_F(MacBus, SetModeGivesTheThreeRulesOfEachMode)
{
	start();
	ASSERT_TRUE(chain_becomes(block_rules));
	struct step {
		int mode;
		const std::vector<std::string> *rules;
	};
	// Allow and block rules alternate, so each step has to rewrite the chain to pass; a step that
	// did nothing would leave the other set of rules. Mode 2 gives the rules of mode 0, and only
	// the reply tells them apart.
	static const step steps[] = { { 1, &allow_rules }, { 0, &block_rules },
				      { 1, &allow_rules }, { 2, &block_rules },
				      { 1, &allow_rules } };
	for (const auto &s : steps) {
		SCOPED_TRACE(s.mode);
		auto r = deal("{\"action\":\"set_mode\",\"mode\":" + std::to_string(s.mode) + "}");
		EXPECT_EQ(0, r.status);
		EXPECT_EQ("", r.reply);
		/* the same three lines in each family */
		EXPECT_TRUE(chain_becomes(*s.rules));
		// Three rules in each of the two families, 3 x 2 = 6: rules appended to the old ones
		// instead of replacing them would give more.
		EXPECT_EQ(6u, chain_rules_both("NEW_MAC_FILTER").size());
		EXPECT_EQ(mac_reply(s.mode, {}), get_reply());
	}
	EXPECT_TRUE(harness::wait_until([] { return uci_is(mac_uci(1, {})); }, 10000))
		<< harness::uci_read("mac_filter");
	/* the mode never touches the set */
	EXPECT_EQ(1, flushes());
	EXPECT_TRUE(mac_restores().empty());
}

TEST_F(MacBus, SetModeToTheCurrentValueRunsNothing)
{
	start();
	ASSERT_EQ(0, deal(R"({"action":"set_mode","mode":1})").status);
	// The save of the first change must be over before the package is removed below. A late one
	// would write it again and look like the work of the second request.
	ASSERT_TRUE(harness::wait_until([] { return uci_is(mac_uci(1, {})); }, 10000));
	// A marker rule in each family, 6 + 2 = 8 rules in all. A rewrite of the chain would drop the
	// markers, even if the three normal rules came out the same.
	ASSERT_EQ(0, harness::sh("iptables -w -A NEW_MAC_FILTER -p udp -j ACCEPT && "
				 "ip6tables -w -A NEW_MAC_FILTER -p udp -j ACCEPT").status);
	auto with_marker = chain_rules_both("NEW_MAC_FILTER");
	ASSERT_EQ(8u, with_marker.size());
	ASSERT_TRUE(harness::uci_remove("mac_filter"));

	EXPECT_EQ(0, deal(R"({"action":"set_mode","mode":1})").status);
	EXPECT_EQ(with_marker, chain_rules_both("NEW_MAC_FILTER"));
	// Longer than the delay of about a second before a save, so an armed one would have put the
	// removed package back by now. That ok is false below shows it is still absent.
	harness::sleep_ms(1400);
	bool ok;
	harness::uci_read("mac_filter", &ok);
	EXPECT_FALSE(ok);
}

/* ---- list changes -------------------------------------------------- */

TEST_F(MacBus, ChangesReachTheSetAndThePackageASecondLater)
{
	struct step {
		const char *what;
		std::string request;
		entries list; /* head first */
	};
	// The steps build on each other: each list is the state after its request, starting from an
	// empty one. In the last row A is already listed and keeps its place, while D is new and goes
	// to the head, which gives D, C, A.
	const step steps[] = {
		{ "add two: the last one first", entries_req("add", "mac_array", { A, B }), { B, A } },
		{ "add one more", entries_req("add", "mac_array", { C }), { C, B, A } },
		{ "del by address and name", entries_req("del", "del_array", { B }), { C, A } },
		{ "del with another name deletes nothing",
		  entries_req("del", "del_array", { { A.mac, "not-a" } }), { C, A } },
		{ "del of an address not listed", entries_req("del", "del_array", { X }), { C, A } },
		{ "recover one new, one listed", entries_req("recover", "recover_array", { D, A }),
		  { D, C, A } },
	};
	start();
	entries before;
	for (const auto &s : steps) {
		SCOPED_TRACE(s.what);
		// Taken before the call, so the measured time includes the call itself. The limit of 900
		// ms leaves some slack below the nominal second.
		long long t0 = harness::now_ms();
		auto r = deal(s.request);
		ASSERT_EQ(0, r.status);
		EXPECT_EQ("", r.reply);
		EXPECT_EQ(mac_reply(0, s.list), get_reply());
		// Requests that delete nothing leave the set equal to the old one. The wait below then
		// succeeds at once, so the timing checks make sense only when the members differ.
		bool changed = set_of(s.list) != set_of(before);
		/* still the old set while we look within the second */
		auto now = harness::ipset_members(MAC_SET);
		// The clock is read after the set. If less than 900 ms have passed by then, the set was
		// surely read before the refill was due; on a slow machine the check is skipped instead of
		// failing.
		if (changed && harness::now_ms() - t0 < 900) {
			EXPECT_EQ(set_of(before), now);
		}
		ASSERT_TRUE(harness::wait_until([&] { return set_is(s.list); }, 10000))
			<< lines_of(harness::ipset_members(MAC_SET));
		if (changed) {
			EXPECT_GE(harness::now_ms() - t0, 900);
		}
		EXPECT_TRUE(harness::wait_until([&] { return uci_is(mac_uci(0, s.list)); }, 10000))
			<< harness::uci_read("mac_filter");
		before = s.list;
	}

	ASSERT_EQ(0, deal(R"({"action":"clean"})").status);
	EXPECT_EQ(mac_reply(0, {}), get_reply());
	EXPECT_TRUE(harness::wait_until([] { return harness::ipset_members(MAC_SET).empty(); },
					10000));
	EXPECT_TRUE(harness::wait_until([] { return uci_is(mac_uci(0, {})); }, 10000))
		<< harness::uci_read("mac_filter");

	for (const auto &c : mac_restores()) {
		EXPECT_EQ(0, c.status) << c.cmdline << "\n" << lines_of(c.errors);
	}
}

TEST_F(MacBus, CleanOfAnEmptyListStillFlushesAndSaves)
{
	start();
	// The start-up flush has to be seen first, or it could be mistaken for the flush of the clean
	// and the count of 2 would prove nothing.
	ASSERT_TRUE(harness::wait_until([] { return flushes() == 1; }, 10000));
	ASSERT_EQ(0, deal(R"({"action":"clean"})").status);
	EXPECT_TRUE(harness::wait_until([] { return flushes() == 2; }, 10000));
	EXPECT_TRUE(harness::wait_until([] { return uci_is(mac_uci(0, {})); }, 10000))
		<< harness::uci_read("mac_filter");
	// Time for a surplus flush to show up before the count is checked again.
	harness::sleep_ms(300);
	EXPECT_EQ(2, flushes());
	EXPECT_TRUE(mac_restores().empty());
}

TEST_F(MacBus, ARenameArmsOnlyTheSave)
{
	start();
	settle_on({ C, B, A });
	// Counts are taken after settle_on, so the refill of the base list is already in them and an
	// increase later can only come from the renames.
	int flushes_before = flushes();
	size_t restores_before = mac_restores().size();

	/* same address, new name: renamed where it stands */
	entry renamed = { B.mac, "renamed" };
	long long t0 = harness::now_ms();
	ASSERT_EQ(0, deal(entries_req("add", "mac_array", { renamed })).status);
	EXPECT_EQ(mac_reply(0, { C, renamed, A }), get_reply());
	EXPECT_TRUE(harness::wait_until([&] { return uci_is(mac_uci(0, { C, renamed, A })); }, 10000))
		<< harness::uci_read("mac_filter");
	EXPECT_GE(harness::now_ms() - t0, 900);

	/* a longer name, and the exact entry again (refused: nothing armed) */
	entry longer = { B.mac, "a name much longer than the one before it" };
	// The same entry twice in one request: the first renames B, the second then finds address and
	// name already listed. The request still answers 0 and the entry appears once.
	ASSERT_EQ(0, deal(entries_req("add", "mac_array", { longer, longer })).status);
	EXPECT_EQ(mac_reply(0, { C, longer, A }), get_reply());
	EXPECT_TRUE(harness::wait_until([&] { return uci_is(mac_uci(0, { C, longer, A })); }, 10000))
		<< harness::uci_read("mac_filter");

	harness::sleep_ms(300);
	EXPECT_EQ(flushes_before, flushes());
	EXPECT_EQ(restores_before, mac_restores().size());
	EXPECT_EQ(set_of({ C, B, A }), harness::ipset_members(MAC_SET));
}

TEST_F(MacBus, SpellingsThatReadAsTheSameBytesNameOneAddress)
{
	// Dashes or colons, and either letter case, read as the same six bytes. Each spelling is used
	// once to create the entry, and then all four are tried against it.
	static const char *spellings[] = { "aa-bb-cc-dd-ee-ff", "AA:BB:CC:DD:EE:FF",
					   "aa:bb:cc:dd:ee:ff", "Aa-bB-Cc-dD-eE-Ff" };
	start();
	for (const char *first : spellings) {
		SCOPED_TRACE(first);
		reset_list({});
		ASSERT_EQ(0, deal(entries_req("add", "mac_array", { { first, "host" } })).status);
		entry listed = { "aa:bb:cc:dd:ee:ff", "host" };
		for (const char *other : spellings) {
			SCOPED_TRACE(other);
			/* the exact entry again: refused */
			ASSERT_EQ(0, deal(entries_req("add", "mac_array", { { other, "host" } })).status);
			EXPECT_EQ(mac_reply(0, { listed }), get_reply());
		}
		/* another spelling with another name renames the one entry */
		ASSERT_EQ(0, deal(entries_req("add", "mac_array",
					      { { spellings[3], "renamed" }, D })).status);
		EXPECT_EQ(mac_reply(0, { D, { listed.mac, "renamed" } }), get_reply());
		/* and deletes it */
		ASSERT_EQ(0, deal(entries_req("del", "del_array", { { spellings[1], "renamed" } })).status);
		EXPECT_EQ(mac_reply(0, { D }), get_reply());
		// Puts the address back after the delete, so that each round ends with it ahead of D. The
		// check after the loop relies on this state from the last round.
		ASSERT_EQ(0, deal(entries_req("add", "mac_array", { { first, "host" } })).status);
	}
	EXPECT_TRUE(harness::wait_until(
		[] { return harness::ipset_members(MAC_SET) ==
			    std::vector<std::string>{ "AA:BB:CC:DD:EE:FF", upper(D.mac) }; },
		10000))
		<< lines_of(harness::ipset_members(MAC_SET));
}

TEST_F(MacBus, AnInvalidAddressIsRefusedWithoutAnError)
{
	// In turn: empty, plain words, five bytes, a letter that is no hex digit, seven bytes, the
	// dotted form, and a valid address followed by a space. The last one shows that the whole text
	// has to match.
	static const char *bad[] = {
		"",
		"not a mac",
		"02:00:00:00:00",
		"02:00:00:00:00:0g",
		"02:00:00:00:00:00:00",
		"0200.0000.000a",
		"02:00:00:00:00:0a ",
	};
	start();
	ASSERT_TRUE(harness::wait_until([] { return flushes() == 1; }, 10000));
	for (const char *text : bad) {
		SCOPED_TRACE(text);
		// The log must not grow for add, recover or del: a bad address is passed over silently,
		// with status 0 and an empty reply.
		size_t log_before = harness::daemon_log().size();
		auto r = deal(entries_req("add", "mac_array", { { text, "bad" } }));
		EXPECT_EQ(0, r.status);
		EXPECT_EQ("", r.reply);
		EXPECT_EQ(0, deal(entries_req("recover", "recover_array", { { text, "bad" } })).status);
		EXPECT_EQ(0, deal(entries_req("del", "del_array", { { text, "bad" } })).status);
		EXPECT_EQ(mac_reply(0, {}), get_reply());
		EXPECT_EQ(log_before, harness::daemon_log().size()) << harness::daemon_stderr();
	}
	/* nothing was armed */
	harness::sleep_ms(1400);
	// No save has happened since the reset, so the package must not exist and ok must come back
	// false.
	bool ok;
	harness::uci_read("mac_filter", &ok);
	EXPECT_FALSE(ok);
	EXPECT_EQ(1, flushes());

	/* a bad element among good ones is skipped */
	ASSERT_EQ(0, deal(entries_req("add", "mac_array", { A, { "zz", "bad" }, B })).status);
	EXPECT_EQ(mac_reply(0, { B, A }), get_reply());
}

TEST_F(MacBus, ANameOf128CharactersOrMoreIsCutTo127)
{
	start();
	// One name over the limit and one exactly at it: 200 characters are cut to 127, while the 127
	// of the other name stay whole.
	std::string full(200, 'n');
	std::string cut(127, 'n');
	std::string whole(127, 'w');
	ASSERT_EQ(0, deal(entries_req("add", "mac_array", { { A.mac, full }, { B.mac, whole } })).status);
	entries listed = { { B.mac, whole }, { A.mac, cut } };
	EXPECT_EQ(mac_reply(0, listed), get_reply());
	EXPECT_TRUE(harness::wait_until([&] { return uci_is(mac_uci(0, listed)); }, 10000));

	/* the full name no longer names the entry: a delete misses it, and
	 * an add renames it in place (to the same cut name) */
	ASSERT_EQ(0, deal(entries_req("del", "del_array", { { A.mac, full } })).status);
	EXPECT_EQ(mac_reply(0, listed), get_reply());
	ASSERT_EQ(0, deal(entries_req("add", "mac_array", { { A.mac, full } })).status);
	EXPECT_EQ(mac_reply(0, listed), get_reply());
	/* a name of exactly 127 characters is whole, and found */
	ASSERT_EQ(0, deal(entries_req("del", "del_array", { { B.mac, whole }, { A.mac, cut } })).status);
	EXPECT_EQ(mac_reply(0, {}), get_reply());
}

/* ---- start-up load ------------------------------------------------- */

TEST_F(MacBus, RestartLoadsTheSameListInTheSameOrder)
{
	start();
	entries first, second;
	for (int i = 1; i <= 6; i++) {
		// Room for the 17 characters of an address and the terminating zero.
		char mac[18];
		snprintf(mac, sizeof(mac), "02:00:00:00:01:%02x", i);
		first.push_back({ mac, "one" + std::to_string(i) });
		snprintf(mac, sizeof(mac), "02:00:00:00:02:%02x", i);
		second.push_back({ mac, "two" + std::to_string(i) });
	}
	ASSERT_EQ(0, deal(entries_req("add", "mac_array", first)).status);
	ASSERT_EQ(0, deal(entries_req("recover", "recover_array", second)).status);
	ASSERT_EQ(0, deal(R"({"action":"set_mode","mode":1})").status);
	// Both requests put their elements at the head one by one, and the second request came later.
	// The list therefore runs two6 to two1, then one6 to one1, twelve entries in all.
	entries listed = reversed(second);
	for (const auto &e : reversed(first))
		listed.push_back(e);
	// The restart reads only what was saved, so the package must hold the full list and the mode
	// before the daemon is stopped.
	ASSERT_TRUE(harness::wait_until([&] { return uci_is(mac_uci(1, listed)); }, 10000))
		<< harness::uci_read("mac_filter");
	std::string reply = get_reply();
	ASSERT_EQ(mac_reply(1, listed), reply);
	ASSERT_EQ(0, harness::daemon_stop());

	start();
	// The trace on standard output may arrive later than the bus object, so wait for a line per
	// entry before the lines are collected.
	EXPECT_TRUE(harness::wait_until([&] {
		return harness::count_containing(harness::split_lines(harness::daemon_stdout()),
			"mac_filter_param_load ") >= static_cast<int>(listed.size());
	}, 10000));
	std::vector<std::string> trace;
	for (const auto &l : harness::split_lines(harness::daemon_stdout()))
		if (l.rfind("mac_filter_param_load ", 0) == 0)
			trace.push_back(l);
	ASSERT_EQ(listed.size(), trace.size()) << harness::daemon_stdout();
	for (size_t i = 0; i < listed.size(); i++) {
		/* the entry's text is the address or the name */
		char ere[160];
		// The index in brackets counts from 1 with two digits, so the first entry is [01].
		// Matching it line by line proves the order of the load, not just the number of entries.
		snprintf(ere, sizeof(ere), "^mac_filter_param_load [0-9]+ \\[%02zu\\] (%s|%s|%s)$", i + 1,
			 listed[i].mac.c_str(), upper(listed[i].mac).c_str(), listed[i].name.c_str());
		EXPECT_TRUE(harness::matches(trace[i], ere)) << trace[i];
	}
	EXPECT_EQ(reply, get_reply());
	EXPECT_TRUE(chain_becomes(allow_rules));
	EXPECT_TRUE(harness::wait_until([&] { return set_is(listed); }, 10000))
		<< lines_of(harness::ipset_members(MAC_SET));
	EXPECT_TRUE(uci_is(mac_uci(1, listed)));
}

TEST_F(MacBus, LoadsAHandWrittenPackageInSectionOrder)
{
	// Covers options in either order, a repeated option (mode 4 then 1 gives 1, 'early' then
	// 'later' gives 'later'), a save section under another name, a zone without options, a section
	// of another type, which is ignored, and one address listed twice.
	ASSERT_TRUE(harness::uci_write("mac_filter",
				       "config mac_zone 'named'\n"
				       "\toption name 'first'\n"
				       "\toption mac '02:00:00:00:00:0a'\n"
				       "config save 'elsewhere'\n"
				       "\toption mode '4'\n"
				       "\toption mode '1'\n"
				       "config mac_zone\n"
				       "config other\n"
				       "\toption mac '02:00:00:00:00:ee'\n"
				       "config mac_zone\n"
				       "\toption mac '02:00:00:00:00:0b'\n"
				       "\toption name 'early'\n"
				       "\toption name 'later'\n"
				       "config mac_zone\n"
				       "\toption mac '02:00:00:00:00:0a'\n"
				       "\toption name 'second'\n"));
	start();
	// The load keeps the package order and does not merge duplicates, unlike an add. The zone
	// without options becomes the all-zero address with an empty name.
	entries listed = { { A.mac, "first" }, { "00:00:00:00:00:00", "" }, { B.mac, "later" },
			   { A.mac, "second" } };
	EXPECT_EQ(mac_reply(1, listed), get_reply());
	EXPECT_TRUE(chain_becomes(allow_rules));
	EXPECT_TRUE(harness::wait_until([] {
		return harness::count_containing(harness::split_lines(harness::daemon_stdout()),
			"mac_filter_param_load ") >= 4;
	}, 10000));
	auto out = harness::split_lines(harness::daemon_stdout());
	EXPECT_EQ(4, harness::count_containing(out, "mac_filter_param_load ")) << lines_of(out);

	/* identity is the address with the name: the second A goes alone */
	ASSERT_EQ(0, deal(entries_req("del", "del_array", { { A.mac, "second" } })).status);
	/* a new name for A renames the first A from the head */
	ASSERT_EQ(0, deal(entries_req("add", "mac_array", { { A.mac, "third" } })).status);
	// From the four loaded entries the delete takes away the last one and the rename changes the
	// first, so three remain and the order is unchanged.
	entries after = { { A.mac, "third" }, { "00:00:00:00:00:00", "" }, { B.mac, "later" } };
	EXPECT_EQ(mac_reply(1, after), get_reply());
	EXPECT_TRUE(harness::wait_until([&] { return uci_is(mac_uci(1, after)); }, 10000))
		<< harness::uci_read("mac_filter");
	/* hash:mac refuses the all-zero address, so it never goes to the set */
	entries in_set = { { A.mac, "third" }, { B.mac, "later" } };
	EXPECT_TRUE(harness::wait_until([&] { return set_is(in_set); }, 10000))
		<< lines_of(harness::ipset_members(MAC_SET));
	// Looks at the input of each logged ipset call, not just at the final members: the all-zero
	// address must not even be offered to the set.
	for (auto &c : harness::ipset_log())
		for (auto &row : c.input)
			EXPECT_EQ(std::string::npos, row.find("00:00:00:00:00:00")) << row;
}

/* One address loaded twice: the set takes it once, and the addresses after
 * it in the list still get there. */
TEST_F(MacBus, AnAddressLoadedTwiceDoesNotStopTheLoad)
{
	ASSERT_TRUE(harness::uci_write("mac_filter",
				       "config mac_zone\n\toption mac '02:00:00:00:00:0a'\n\toption name 'x'\n"
				       "config mac_zone\n\toption mac '02:00:00:00:00:0a'\n\toption name 'y'\n"
				       "config mac_zone\n\toption mac '02:00:00:00:00:0b'\n\toption name 'z'\n"));
	start();
	// The list keeps both entries, as they differ by name; only the set below reduces them to one
	// member.
	EXPECT_EQ(mac_reply(0, { { A.mac, "x" }, { A.mac, "y" }, { B.mac, "z" } }), get_reply());
	EXPECT_TRUE(harness::wait_until(
		[] {
			return harness::ipset_members(MAC_SET) ==
			       std::vector<std::string>{ upper(A.mac), upper(B.mac) };
		},
		10000))
		<< lines_of(harness::ipset_members(MAC_SET));
	for (const auto &c : mac_restores()) {
		EXPECT_TRUE(c.errors.empty()) << lines_of(c.input) << lines_of(c.errors);
	}
}

/* ---- "get" ----------------------------------------------------------- */

TEST_F(MacBus, GetPagesTheList)
{
	start();
	entries all;
	for (int i = 1; i <= 10; i++) {
		char mac[18];
		// Entry i gets 0x30 + i as its last byte, so host1 ends in 31 and host10 in 3a. The list
		// is sent reversed, which makes entry numbers equal to positions from the head.
		snprintf(mac, sizeof(mac), "02:00:00:00:00:%02x", 0x30 + i);
		all.push_back({ mac, "host" + std::to_string(i) });
	}
	ASSERT_EQ(0, deal(entries_req("add", "mac_array", reversed(all))).status);
	ASSERT_EQ(0, deal(R"({"action":"set_mode","mode":2})").status);

	struct page {
		const char *request;
		int first, last; /* entry numbers, from 1; first > last: none */
	};
	// start is the number of entries to skip and counts only together with a nonzero count: 2 and
	// 3 give entries 3 to 5, while start 7 alone gives all ten. A negative start is taken as 0, a
	// negative count as 1, and numbers sent as strings are treated as absent.
	static const page pages[] = {
		{ R"({"action":"get"})", 1, 10 },
		{ R"({"action":"get","start":7})", 1, 10 },
		{ R"({"action":"get","start":2,"count":0})", 1, 10 },
		{ R"({"action":"get","start":2,"count":3})", 3, 5 },
		{ R"({"action":"get","count":4})", 1, 4 },
		{ R"({"action":"get","start":9,"count":5})", 10, 10 },
		{ R"({"action":"get","start":10,"count":5})", 1, 0 },
		{ R"({"action":"get","start":11,"count":1})", 1, 0 },
		{ R"({"action":"get","start":-3,"count":2})", 1, 2 },
		{ R"({"action":"get","count":-1})", 1, 1 },
		{ R"({"action":"get","start":6,"count":-9})", 7, 7 },
		{ R"({"action":"get","start":"2","count":"3"})", 1, 10 },
	};
	for (const auto &p : pages) {
		SCOPED_TRACE(p.request);
		entries want;
		// With first 1 and last 0 the loop does not run. A page past the end is then expected as a
		// normal reply with an empty list, not as an error.
		for (int i = p.first; i <= p.last; i++)
			want.push_back(all[i - 1]);
		auto r = harness::call_filter(METHOD, p.request);
		EXPECT_EQ(0, r.status);
		EXPECT_EQ(1, r.replies);
		EXPECT_EQ(mac_reply(2, want), lower(r.reply));
	}
}

/* ---- refusals -------------------------------------------------------- */

struct refusal {
	const char *name;
	std::string request;
	int status;
	std::string log_ere; /* "": no line */
	// Can differ from the base list although the request was refused: elements are applied one by
	// one, and those before the bad one stay.
	entries list_after;  /* from the base list C, B, A */
};

TEST_F(MacBus, RefusedRequestsAnswerTheirStatusAndLogTheirLine)
{
	const std::string missing = MISSING;
	const entries base = { C, B, A };
	// The text of a one-element array, brackets included. Rows that need another element beside it
	// cut off one or both brackets with substr.
	const std::string n = mac_elems({ N });
	// The reading of an array stops at the first bad element. In the row with N, X and D, N is
	// added, X has no name and ends the request, and D is never reached. A missing mac is logged
	// under "name" as well.
	const refusal rows[] = {
		{ "no action", R"({"mac_array":)" + n + "}", 2, missing + "action$", base },
		{ "unknown action", R"({"action":"list"})", 2, "", base },
		{ "set_mode without mode", R"({"action":"set_mode"})", 2, "", base },
		{ "set_mode with a string mode", R"({"action":"set_mode","mode":"1"})", 2, "", base },
		/* the wording of this line is ours to choose: any one line */
		{ "add without mac_array", R"({"action":"add"})", 2, "^.+$", base },
		{ "add with a top-level entry only",
		  R"({"action":"add","mac":")" + N.mac + R"(","name":"new"})", 2, "^.+$", base },
		{ "del without del_array", R"({"action":"del","mac_array":)" + n + "}", 2, "", base },
		{ "recover without recover_array", R"({"action":"recover","mac_array":)" + n + "}", 2,
		  missing + "recover_array$", base },
		{ "mod without old_array", R"({"action":"mod","new_array":)" + n + "}", 2,
		  missing + "old_array or new_array$", base },
		{ "mod without new_array", R"({"action":"mod","old_array":)" + n + "}", 2,
		  missing + "old_array or new_array$", base },
		{ "add: element without mac", R"({"action":"add","mac_array":[{"name":"new"}]})", 2,
		  missing + "name$", base },
		{ "add: element without name",
		  R"({"action":"add","mac_array":[{"mac":")" + N.mac + R"("}]})", 2, missing + "name$",
		  base },
		{ "add: name not a string",
		  R"({"action":"add","mac_array":[{"mac":")" + N.mac + R"(","name":5}]})", 2,
		  missing + "name$", base },
		{ "add: a valid element, then one without name",
		  R"({"action":"add","mac_array":[{"mac":")" + N.mac + R"(","name":"new"},{"mac":")" +
			  X.mac + R"("},{"mac":")" + D.mac + R"(","name":"d"}]})",
		  2, missing + "name$", { N, C, B, A } },
		{ "add: a string before a table",
		  R"({"action":"add","mac_array":["x",)" + n.substr(1) + "}", 2,
		  "^mac_filter_deal: attr type 3\\.$", base },
		{ "add: a table before a string",
		  R"({"action":"add","mac_array":[)" + n.substr(1, n.size() - 2) + R"(,"x"]})", 2,
		  "^mac_filter_deal: attr type 3\\.$", { N, C, B, A } },
		{ "add: a number", R"({"action":"add","mac_array":[1]})", 2,
		  "^mac_filter_deal: attr type 5\\.$", base },
		{ "del: element without name",
		  R"({"action":"del","del_array":[{"mac":")" + A.mac + R"("}]})", 2, missing + "name$",
		  base },
		{ "recover: element not a table", R"({"action":"recover","recover_array":[[]]})", 2,
		  "^mac_filter_deal: attr type 1\\.$", base },
		{ "mod: old element not a table",
		  R"({"action":"mod","old_array":["x"],"new_array":)" + n + "}", 2,
		  "^mac_filter_deal: attr type 3\\.$", base },
		{ "mod: new element without mac",
		  R"({"action":"mod","old_array":)" + mac_elems({ A }) + R"(,"new_array":[{"name":"n"}]})",
		  2, missing + "name$", base },
	};
	start();
	for (const auto &row : rows) {
		SCOPED_TRACE(row.name);
		reset_list(base);
		// Taken after the base list is set up, so only lines logged by the refused request count.
		size_t before = harness::daemon_log().size();
		auto r = deal(row.request);
		EXPECT_EQ(row.status, r.status) << row.request;
		EXPECT_EQ("", r.reply);
		auto log = harness::daemon_log();
		// Exactly one new line, or none, depending on the row. This is an ASSERT because
		// log.back() below needs a line that belongs to this request.
		ASSERT_EQ(before + (row.log_ere.empty() ? 0 : 1), log.size()) << harness::daemon_stderr();
		if (!row.log_ere.empty()) {
			EXPECT_TRUE(harness::matches(log.back(), row.log_ere.c_str())) << log.back();
		}
		EXPECT_EQ(mac_reply(0, row.list_after), get_reply());
	}
	EXPECT_EQ(expected_rules_both("NEW_MAC_FILTER", block_rules),
		  chain_rules_both("NEW_MAC_FILTER"));
	EXPECT_TRUE(harness::daemon_running());
}

/* ---- "mod" ----------------------------------------------------------- */

struct mod_case {
	const char *name;
	entries old_entries, new_entries;
	int status;
	entries list_after; /* from the base list C, B, A */
};

std::string mod_req(const entries &old_entries, const entries &new_entries)
{
	return R"({"action":"mod","old_array":)" + mac_elems(old_entries) + R"(,"new_array":)" +
	       mac_elems(new_entries) + "}";
}

TEST_F(MacBus, ModAnswersAndPutsTheOldEntryBack)
{
	const entry A2 = { A.mac, "a2" };
	const entry B2 = { B.mac, "b2" };
	// The old entry is deleted first, then the new one is added; if the add is refused, a removed
	// entry returns at the head, so A to B leaves A, C, B. Status 8 means that the new entry is
	// already listed with the same name, 9 that there was no valid new entry. Of longer arrays
	// only the last elements count: A, B to D, N deletes B and adds N.
	const mod_case cases[] = {
		{ "listed to new", { A }, { N }, 0, { N, C, B } },
		{ "a new name moves the entry to the head", { A }, { A2 }, 0, { A2, C, B } },
		{ "another spelling of the same entry", { A }, { { upper(A.mac), A.name } }, 0,
		  { A, C, B } },
		{ "listed to another listed entry", { A }, { B }, 8, { A, C, B } },
		{ "listed to a listed address with a new name: renamed in place", { A }, { B2 }, 0,
		  { C, B2 } },
		/* the new entry fails with -1: the removed one comes back */
		{ "listed to an invalid address", { A }, { { "02:00:00:00:00", "bad" } }, 9,
		  { A, C, B } },
		{ "listed to an empty new_array", { A }, {}, 9, { A, C, B } },
		/* a refused change never adds what the delete did not remove */
		{ "not listed to an invalid address: nothing is added", { X },
		  { { "bad", "bad" } }, 9, { C, B, A } },
		{ "both arrays empty", {}, {}, 9, { C, B, A } },
		{ "not listed to new", { X }, { N }, 0, { N, C, B, A } },
		{ "listed address, other name, to new", { { A.mac, "other" } }, { N }, 0,
		  { N, C, B, A } },
		{ "not listed to listed: nothing is added", { X }, { B }, 8, { C, B, A } },
		{ "empty old_array to new", {}, { N }, 0, { N, C, B, A } },
		{ "the last elements win", { A, B }, { D, N }, 0, { N, C, A } },
	};
	start();
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		reset_list({ C, B, A });
		size_t before = harness::daemon_log().size();
		auto r = deal(mod_req(c.old_entries, c.new_entries));
		EXPECT_EQ(c.status, r.status);
		EXPECT_EQ("", r.reply);
		EXPECT_EQ(mac_reply(0, c.list_after), get_reply());
		// Holds for 8 and 9 as well: these refusals are told by the status alone and log nothing.
		EXPECT_EQ(before, harness::daemon_log().size()) << harness::daemon_stderr();
	}
	// Each round starts by resetting the list, so only the state of the last case, N, C, A, lasts
	// long enough to reach the set and the package.
	entries last = cases[std::size(cases) - 1].list_after;
	EXPECT_TRUE(harness::wait_until([&] { return set_is(last); }, 10000))
		<< lines_of(harness::ipset_members(MAC_SET));
	EXPECT_TRUE(harness::wait_until([&] { return uci_is(mac_uci(0, last)); }, 10000))
		<< harness::uci_read("mac_filter");
}

TEST_F(MacBus, RequestsThatChangeNothingArmNothing)
{
	start();
	// With the start-up flush already counted, the final check for 1 shows that none of the
	// requests below caused another.
	ASSERT_TRUE(harness::wait_until([] { return flushes() == 1; }, 10000));
	EXPECT_EQ(0, deal(R"({"action":"set_mode","mode":0})").status);
	EXPECT_EQ(0, deal(R"({"action":"add","mac_array":[]})").status);
	EXPECT_EQ(0, deal(R"({"action":"recover","recover_array":[]})").status);
	EXPECT_EQ(0, deal(entries_req("del", "del_array", { X })).status);
	// A refusal counts as no change too: with nothing removed and nothing added, neither a refill
	// nor a save may follow.
	EXPECT_EQ(9, deal(mod_req({}, {})).status);
	EXPECT_EQ(0, deal(R"({"action":"get","start":1,"count":2})").status);
	harness::sleep_ms(1400);
	bool ok;
	harness::uci_read("mac_filter", &ok);
	EXPECT_FALSE(ok);
	EXPECT_EQ(1, flushes());
}

} // namespace
