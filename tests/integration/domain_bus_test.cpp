/* The domain filter through the bus, in the sandbox: "set_mode" and the
 * DOMAIN_FILTER chain, list changes reaching the set and the UCI package
 * about a second later, the load at start-up, paging, and every refusal. */
#include <algorithm>
#include <cstdio>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"

namespace {

using harness::chain_rules;
using harness::expected_rules;
using names = std::vector<std::string>;

const char DNS_SET[] = "domain_filter_dns_list";
const char METHOD[] = "domain_filter_deal";
/* "<source file> <line> missing <attr>" */
const char MISSING[] = "^domain_filter_ubus[.a-z]* [0-9]+ missing ";

const std::vector<std::string> allow_rules = {
	"iptables -A DOMAIN_FILTER -m set --match-set domain_filter_dns_list src -j RETURN",
	"iptables -A DOMAIN_FILTER -j DROP",
};
const std::vector<std::string> block_rules = {
	"iptables -A DOMAIN_FILTER -m set --match-set domain_filter_dns_list src -j DROP",
};

std::string jstr(std::string_view s)
{
	std::string o = "\"";
	for (unsigned char c : s) {
		switch (c) {
		case '"': o += "\\\""; break;
		case '\\': o += "\\\\"; break;
		case '\n': o += "\\n"; break;
		case '\t': o += "\\t"; break;
		default:
			if (c < 0x20) {
				char esc[8];
				snprintf(esc, sizeof(esc), "\\u%04x", c);
				o += esc;
			} else {
				o += static_cast<char>(c);
			}
		}
	}
	return o + "\"";
}

/* [{"dns":"a"},...] */
std::string dns_elems(const names &list)
{
	std::string o = "[";
	for (size_t i = 0; i < list.size(); i++)
		o += (i ? ",{\"dns\":" : "{\"dns\":") + jstr(list[i]) + "}";
	return o + "]";
}

/* {"action":ACTION,"KEY":[{"dns":...},...]} */
std::string entries_req(const char *action, const char *key, const names &list)
{
	return std::string("{\"action\":\"") + action + "\",\"" + key + "\":" + dns_elems(list) + "}";
}

harness::call_result deal(const std::string &json)
{
	return harness::call_filter(METHOD, json.c_str());
}

/* The "get" reply for this mode and these entries, compact. */
std::string dns_reply(int mode, const names &list)
{
	std::string j = "{\"mode\":" + std::to_string(mode) + ",\"dns_list\":[";
	for (size_t i = 0; i < list.size(); i++)
		j += (i ? ",{\"dns\":" : "{\"dns\":") + jstr(list[i]) + "}";
	return harness::json_compact((j + "]}").c_str());
}

std::string get_reply(const char *json = R"({"action":"get"})")
{
	auto r = harness::call_filter(METHOD, json);
	EXPECT_EQ(0, r.status) << json;
	return r.reply;
}

std::string uci_quote(const std::string &v)
{
	std::string o = "'";
	for (char c : v)
		o += c == '\'' ? std::string("'\\''") : std::string(1, c);
	return o + "'";
}

/* The package as the save writes it. */
std::string domain_uci(int mode, const names &list)
{
	std::string t = "\nconfig save 'param'\n\toption mode '" + std::to_string(mode) + "'\n";
	for (const auto &n : list)
		t += "\nconfig dns_zone\n\toption dns " + uci_quote(n) + "\n";
	return t + "\n";
}

bool uci_is(const std::string &want)
{
	bool ok;
	return harness::uci_read("domain_filter", &ok) == want && ok;
}

bool set_is(const names &want)
{
	return harness::ipset_members(DNS_SET) == want;
}

/* Restore calls that swap a filled set into the domain set. */
std::vector<harness::ipset_call> domain_restores()
{
	/* a call is logged when it has ended: a running load is not there yet */
	harness::loads_settled();
	std::vector<harness::ipset_call> found;
	for (auto &c : harness::ipset_log())
		if (c.cmdline.find(" restore") != std::string::npos &&
		    std::count(c.input.begin(), c.input.end(),
			       "swap domain_filter_dns_list_tmp domain_filter_dns_list"))
			found.push_back(c);
	return found;
}

/* The names a refill added, in order. */
names added(const harness::ipset_call &c)
{
	static const std::string row = "add domain_filter_dns_list_tmp ";
	names n;
	for (const auto &l : c.input)
		if (l.rfind(row, 0) == 0)
			n.push_back(l.substr(row.size()));
	return n;
}

int calls_with(const std::string &cmdline)
{
	int n = 0;
	for (auto &c : harness::ipset_log())
		n += c.cmdline == cmdline;
	return n;
}

std::string lines_of(const std::vector<std::string> &lines)
{
	std::string t;
	for (auto &l : lines)
		t += l + "\n";
	return t;
}

/* Waits until DOMAIN_FILTER holds `rules`: the chain is written by a
 * queued load, after the answer. */
testing::AssertionResult chain_becomes(const std::vector<std::string> &rules)
{
	auto want = expected_rules("DOMAIN_FILTER", rules);
	if (harness::wait_until([&] { return chain_rules("DOMAIN_FILTER") == want; }, 10000))
		return testing::AssertionSuccess();
	return testing::AssertionFailure() << "want:\n" << lines_of(want) << "got:\n"
					   << lines_of(chain_rules("DOMAIN_FILTER"));
}

struct DomainBus : ::testing::Test {
	void SetUp() override { ASSERT_TRUE(harness::reset()); }
	/* a clean exit: sanitizer reports (leaks included) make it fail */
	void TearDown() override
	{
		EXPECT_EQ(0, harness::daemon_stop()) << harness::daemon_stderr();
	}

	void start(bool append = false)
	{
		ASSERT_TRUE(harness::daemon_start({ .wrapper = {}, .append_output = append }));
		ASSERT_TRUE(harness::wait_for_object("domain_filter"))
			<< harness::daemon_stderr();
	}

	/* Empties the list and adds `list` (given head first), then waits
	 * until the set and the package show it: a known, settled state. */
	void settle_on(const names &list, int mode = 0)
	{
		ASSERT_EQ(0, deal(R"({"action":"clean"})").status);
		names reversed(list.rbegin(), list.rend());
		if (!list.empty()) {
			ASSERT_EQ(0, deal(entries_req("add", "dns_array", reversed)).status);
		}
		ASSERT_EQ(dns_reply(mode, list), get_reply());
		ASSERT_TRUE(harness::wait_until([&] { return set_is(list); }, 10000));
		ASSERT_TRUE(harness::wait_until([&] { return uci_is(domain_uci(mode, list)); }, 10000))
			<< harness::uci_read("domain_filter");
	}
};

/* ---- mode ---------------------------------------------------------- */

TEST_F(DomainBus, SetModeRewritesTheChainAtOnce)
{
	start();
	ASSERT_TRUE(chain_becomes(block_rules));

	struct step {
		int mode;
		const std::vector<std::string> *rules;
	};
	static const step steps[] = { { 1, &allow_rules }, { 0, &block_rules },
				      { 2, &block_rules }, { 1, &allow_rules },
				      { -7, &block_rules } };
	for (const auto &s : steps) {
		SCOPED_TRACE(s.mode);
		auto r = deal("{\"action\":\"set_mode\",\"mode\":" + std::to_string(s.mode) + "}");
		EXPECT_EQ(0, r.status);
		EXPECT_EQ("", r.reply);
		/* queued at once, not a second later */
		EXPECT_TRUE(chain_becomes(*s.rules));
		EXPECT_EQ(dns_reply(s.mode, {}), get_reply());
	}
	/* the burst is saved once it has settled, with the last value */
	EXPECT_TRUE(harness::wait_until([] { return uci_is(domain_uci(-7, {})); }, 10000))
		<< harness::uci_read("domain_filter");
	/* the set is not touched by a mode change: only the start-up flush */
	EXPECT_EQ(1, calls_with("ipset flush domain_filter_dns_list"));
}

TEST_F(DomainBus, SetModeToTheCurrentValueRunsNothing)
{
	start();
	ASSERT_EQ(0, deal(R"({"action":"set_mode","mode":1})").status);
	ASSERT_TRUE(harness::wait_until([] { return uci_is(domain_uci(1, {})); }, 10000));
	/* a rule of our own would go with a flush of the chain */
	ASSERT_EQ(0, harness::sh("iptables -w -A DOMAIN_FILTER -p udp -j ACCEPT").status);
	auto with_marker = chain_rules("DOMAIN_FILTER");
	ASSERT_EQ(3u, with_marker.size());
	ASSERT_TRUE(harness::uci_remove("domain_filter"));

	EXPECT_EQ(0, deal(R"({"action":"set_mode","mode":1})").status);
	EXPECT_EQ(with_marker, chain_rules("DOMAIN_FILTER"));
	/* and no save was armed */
	harness::sleep_ms(1400);
	bool ok;
	harness::uci_read("domain_filter", &ok);
	EXPECT_FALSE(ok);
}

/* ---- list changes -------------------------------------------------- */

TEST_F(DomainBus, ChangesReachTheSetAndThePackageASecondLater)
{
	struct step {
		const char *what;
		std::string request;
		names list; /* head first */
	};
	const step steps[] = {
		{ "add three", entries_req("add", "dns_array", { "a.example", "b.example", "c.example" }),
		  { "c.example", "b.example", "a.example" } },
		{ "add one new, one listed", entries_req("add", "dns_array", { "d.example", "b.example" }),
		  { "d.example", "c.example", "b.example", "a.example" } },
		{ "del one listed, one not", entries_req("del", "del_array", { "c.example", "x.example" }),
		  { "d.example", "b.example", "a.example" } },
		{ "recover one new, one listed",
		  entries_req("recover", "recover_array", { "e.example", "a.example" }),
		  { "e.example", "d.example", "b.example", "a.example" } },
		{ "del case-sensitive", entries_req("del", "del_array", { "E.EXAMPLE" }),
		  { "e.example", "d.example", "b.example", "a.example" } },
	};
	start();
	names before;
	for (const auto &s : steps) {
		SCOPED_TRACE(s.what);
		long long t0 = harness::now_ms();
		auto r = deal(s.request);
		ASSERT_EQ(0, r.status);
		EXPECT_EQ("", r.reply);
		/* the list changes at once, the set and the package only later:
		 * the set is still the old one while we look within the second */
		EXPECT_EQ(dns_reply(0, s.list), get_reply());
		names now = harness::ipset_members(DNS_SET);
		if (s.list != before && harness::now_ms() - t0 < 900) {
			EXPECT_EQ(before, now);
		}
		ASSERT_TRUE(harness::wait_until([&] { return set_is(s.list); }, 10000))
			<< lines_of(harness::ipset_members(DNS_SET));
		long long took = harness::now_ms() - t0;
		if (s.list != before) {
			EXPECT_GE(took, 900);
		}
		EXPECT_TRUE(harness::wait_until([&] { return uci_is(domain_uci(0, s.list)); }, 10000))
			<< harness::uci_read("domain_filter");
		before = s.list;
	}

	/* clean flushes the set at once; the save follows a second later */
	long long t0 = harness::now_ms();
	auto r = deal(R"({"action":"clean"})");
	ASSERT_EQ(0, r.status);
	EXPECT_EQ(dns_reply(0, {}), get_reply());
	std::string saved = harness::uci_read("domain_filter");
	if (harness::now_ms() - t0 < 900) {
		EXPECT_EQ(domain_uci(0, before), saved);
	}
	EXPECT_TRUE(harness::wait_until([] { return harness::ipset_members(DNS_SET).empty(); },
					10000));
	EXPECT_TRUE(harness::wait_until([] { return uci_is(domain_uci(0, {})); }, 10000))
		<< harness::uci_read("domain_filter");
	EXPECT_TRUE(harness::ipset_members(DNS_SET).empty());

	/* every restore read only its own rows and loaded all of them */
	for (const auto &c : domain_restores()) {
		EXPECT_EQ(0, c.status) << c.cmdline << "\n" << lines_of(c.errors);
		for (const auto &l : c.input) {
			EXPECT_NE(std::string::npos, l.find(" domain_filter_dns_list_tmp")) << l;
		}
	}
}

TEST_F(DomainBus, BurstOfChangesIsAppliedOnce)
{
	start();
	/* let the start-up rebuild pass */
	ASSERT_TRUE(harness::wait_until(
		[] { return calls_with("ipset flush domain_filter_dns_list") == 1; }, 10000));
	/* the changes merge while each comes within the second of the one
	 * before: a busy machine may stretch a gap past it */
	long long last = 0, widest = 0;
	for (int i = 0; i < 6; i++) {
		std::string name = "burst" + std::to_string(i) + ".example";
		long long t = harness::now_ms();
		ASSERT_EQ(0, deal(entries_req("add", "dns_array", { name })).status);
		if (i > 0)
			widest = std::max(widest, harness::now_ms() - last);
		last = t;
		harness::sleep_ms(150);
	}
	names want = { "burst5.example", "burst4.example", "burst3.example",
		       "burst2.example", "burst1.example", "burst0.example" };
	ASSERT_TRUE(harness::wait_until([&] { return set_is(want); }, 10000));
	EXPECT_TRUE(harness::wait_until([&] { return uci_is(domain_uci(0, want)); }, 10000));
	harness::sleep_ms(300);
	/* one refill, swapped in: the live set is flushed only at start-up */
	EXPECT_EQ(1, calls_with("ipset flush domain_filter_dns_list"));
	if (widest < 900) {
		EXPECT_EQ(1u, domain_restores().size());
	}
}

TEST_F(DomainBus, CleanIsSavedAndASetRebuildAfterItOnlyFlushes)
{
	start();
	settle_on({ "keep.example", "gone.example" });
	/* a change arms the rebuild; the clean inside that second empties the
	 * list, so the rebuild finds nothing to load */
	long long t0 = harness::now_ms();
	ASSERT_EQ(0, deal(entries_req("add", "dns_array", { "late.example" })).status);
	int restores = static_cast<int>(domain_restores().size());
	ASSERT_EQ(0, deal(R"({"action":"clean"})").status);
	/* a clean that came a second after the add, on a busy machine, found
	 * the rebuild already run */
	bool within = harness::now_ms() - t0 < 900;
	EXPECT_TRUE(harness::wait_until([] { return harness::ipset_members(DNS_SET).empty(); },
					10000));
	EXPECT_TRUE(harness::wait_until([] { return uci_is(domain_uci(0, {})); }, 10000));
	harness::sleep_ms(300);
	if (within) {
		EXPECT_EQ(restores, static_cast<int>(domain_restores().size()));
	}
	EXPECT_TRUE(harness::ipset_members(DNS_SET).empty());
	/* nothing left behind for a load to read */
	auto files = harness::sh(std::string("ls -A ") + harness::work_dir + " | grep -c rules");
	EXPECT_EQ("0\n", files.out);
}

/* A change answered with status 0 is not lost to a stop within its
 * second: the pending save is written at the stop. */
TEST_F(DomainBus, ChangesStoppedWithinASecondAreSavedAtTheStop)
{
	start();
	settle_on({ "b.example", "a.example" });
	ASSERT_EQ(0, deal(R"({"action":"clean"})").status);
	ASSERT_EQ(0, deal(entries_req("add", "dns_array", { "late.example" })).status);
	ASSERT_EQ(0, deal(R"({"action":"set_mode","mode":1})").status);
	ASSERT_EQ(0, harness::daemon_stop());
	EXPECT_EQ(domain_uci(1, { "late.example" }), harness::uci_read("domain_filter"));

	start();
	EXPECT_EQ(dns_reply(1, { "late.example" }), get_reply());
	EXPECT_TRUE(harness::wait_until([] { return set_is({ "late.example" }); }, 10000));
}

/* ---- names that a restore row cannot carry ------------------------- */

TEST_F(DomainBus, NamesWithBlanksOrQuotesStayInTheListButNeverReachTheSet)
{
	/* ipset would split these, unquote them or read them as its options */
	const names bad = { "two words.example", "tab\there.example", "line\nbreak.example",
			    "quo\"te.example", "trailing.example ", "vt\vhere.example",
			    "-exist", "-f", "-!", "-q.example" };
	start();
	names sent = { "first.example" };
	sent.insert(sent.end(), bad.begin(), bad.end());
	sent.push_back("last.example");
	ASSERT_EQ(0, deal(entries_req("add", "dns_array", sent)).status);
	names listed(sent.rbegin(), sent.rend());

	EXPECT_EQ(dns_reply(0, listed), get_reply());
	ASSERT_TRUE(harness::wait_until([] { return set_is({ "last.example", "first.example" }); },
					10000))
		<< lines_of(harness::ipset_members(DNS_SET));
	EXPECT_TRUE(harness::wait_until([&] { return uci_is(domain_uci(0, listed)); }, 10000))
		<< harness::uci_read("domain_filter");

	/* the one load read exactly the two safe rows */
	auto restores = domain_restores();
	ASSERT_EQ(1u, restores.size());
	EXPECT_EQ((names{ "last.example", "first.example" }), added(restores[0]))
		<< lines_of(restores[0].input);
	EXPECT_EQ(0, restores[0].status) << lines_of(restores[0].errors);

	/* a list of such names only: the rebuild has nothing to load */
	int flushes = calls_with("ipset flush domain_filter_dns_list");
	ASSERT_EQ(0, deal(entries_req("del", "del_array", { "first.example", "last.example" })).status);
	names only_bad(bad.rbegin(), bad.rend());
	EXPECT_EQ(dns_reply(0, only_bad), get_reply());
	EXPECT_TRUE(harness::wait_until([&] { return uci_is(domain_uci(0, only_bad)); }, 10000));
	EXPECT_TRUE(harness::wait_until(
		[&] { return calls_with("ipset flush domain_filter_dns_list") == flushes + 1; }, 10000));
	harness::sleep_ms(300);
	EXPECT_TRUE(harness::ipset_members(DNS_SET).empty());
	EXPECT_EQ(1u, domain_restores().size());

	/* they can be deleted by their exact text */
	ASSERT_EQ(0, deal(entries_req("del", "del_array", bad)).status);
	EXPECT_EQ(dns_reply(0, {}), get_reply());
}

TEST_F(DomainBus, NameOf300CharactersIsCutTo255)
{
	start();
	std::string full;
	for (int i = 0; full.size() < 300; i++)
		full += static_cast<char>('a' + i % 26);
	std::string cut = full.substr(0, 255);
	std::string exact255 = std::string(255, 'z');

	ASSERT_EQ(0, deal(entries_req("add", "dns_array", { full, exact255 })).status);
	EXPECT_EQ(dns_reply(0, { exact255, cut }), get_reply());
	ASSERT_TRUE(harness::wait_until([&] { return set_is({ exact255, cut }); }, 10000))
		<< lines_of(harness::ipset_members(DNS_SET));
	EXPECT_TRUE(harness::wait_until([&] { return uci_is(domain_uci(0, { exact255, cut })); },
					10000));

	/* the full text no longer names the stored one */
	ASSERT_EQ(0, deal(entries_req("del", "del_array", { full })).status);
	EXPECT_EQ(dns_reply(0, { exact255, cut }), get_reply());
	/* a name of exactly 255 characters is whole, and found */
	ASSERT_EQ(0, deal(entries_req("del", "del_array", { exact255 })).status);
	EXPECT_EQ(dns_reply(0, { cut }), get_reply());
	/* the cut text does */
	ASSERT_EQ(0, deal(entries_req("del", "del_array", { cut })).status);
	EXPECT_EQ(dns_reply(0, {}), get_reply());
}

TEST_F(DomainBus, TheSameLongNameTwiceStillLeavesTheOtherNamesInTheSet)
{
	start();
	std::string full(300, 'q');
	std::string cut(255, 'q');
	/* the full text is not found among the cut ones, so it is added twice */
	ASSERT_EQ(0, deal(entries_req("add", "dns_array", { "before.example", full })).status);
	ASSERT_EQ(0, deal(entries_req("add", "dns_array", { full, "after.example" })).status);
	names listed = { "after.example", cut, cut, "before.example" };
	EXPECT_EQ(dns_reply(0, listed), get_reply());
	EXPECT_TRUE(harness::wait_until([&] { return uci_is(domain_uci(0, listed)); }, 10000));
	/* one name in the set per distinct name of the list */
	EXPECT_TRUE(harness::wait_until(
		[&] {
			auto m = harness::ipset_members(DNS_SET);
			std::sort(m.begin(), m.end());
			names want = { "after.example", "before.example", cut };
			std::sort(want.begin(), want.end());
			return m == want;
		},
		10000))
		<< lines_of(harness::ipset_members(DNS_SET));
	for (const auto &c : domain_restores()) {
		EXPECT_TRUE(c.errors.empty()) << lines_of(c.errors);
	}
}

/* Equal or empty names loaded from the package: the set takes each name
 * once, and what follows them in the list still gets there. */
TEST_F(DomainBus, RepeatedAndEmptyNamesFromThePackageDoNotStopTheLoad)
{
	ASSERT_TRUE(harness::uci_write("domain_filter",
				       "config dns_zone\n\toption dns 'a.example'\n"
				       "config dns_zone\n\toption dns 'twice.example'\n"
				       "config dns_zone\n"
				       "config dns_zone\n\toption dns 'twice.example'\n"
				       "config dns_zone\n\toption dns 'b.example'\n"));
	start();
	EXPECT_EQ(dns_reply(0, { "a.example", "twice.example", "", "twice.example", "b.example" }),
		  get_reply());
	EXPECT_TRUE(harness::wait_until(
		[] {
			auto m = harness::ipset_members(DNS_SET);
			std::sort(m.begin(), m.end());
			return m == names{ "a.example", "b.example", "twice.example" };
		},
		10000))
		<< lines_of(harness::ipset_members(DNS_SET));
	for (const auto &c : domain_restores()) {
		EXPECT_TRUE(c.errors.empty()) << lines_of(c.input) << lines_of(c.errors);
	}
}

/* ---- start-up load ------------------------------------------------- */

TEST_F(DomainBus, RestartLoadsTheSameListInTheSameOrder)
{
	start();
	names first, second;
	for (int i = 1; i <= 6; i++)
		first.push_back("one" + std::to_string(i) + ".example");
	for (int i = 1; i <= 6; i++)
		second.push_back("two" + std::to_string(i) + ".example");
	ASSERT_EQ(0, deal(entries_req("add", "dns_array", first)).status);
	ASSERT_EQ(0, deal(entries_req("recover", "recover_array", second)).status);
	ASSERT_EQ(0, deal(R"({"action":"set_mode","mode":2})").status);
	names listed(second.rbegin(), second.rend());
	listed.insert(listed.end(), first.rbegin(), first.rend());
	ASSERT_TRUE(harness::wait_until([&] { return uci_is(domain_uci(2, listed)); }, 10000))
		<< harness::uci_read("domain_filter");
	std::string reply = get_reply();
	ASSERT_EQ(dns_reply(2, listed), reply);
	ASSERT_EQ(0, harness::daemon_stop());

	start();
	/* one trace line per entry, in list order, counted from [01] */
	EXPECT_TRUE(harness::wait_until([&] {
		return harness::count_containing(harness::split_lines(harness::daemon_stdout()),
			"domain_filter_param_load ") >= static_cast<int>(listed.size());
	}, 10000));
	std::vector<std::string> trace;
	for (const auto &l : harness::split_lines(harness::daemon_stdout()))
		if (l.rfind("domain_filter_param_load ", 0) == 0)
			trace.push_back(l);
	ASSERT_EQ(listed.size(), trace.size()) << harness::daemon_stdout();
	for (size_t i = 0; i < listed.size(); i++) {
		char ere[128];
		snprintf(ere, sizeof(ere), "^domain_filter_param_load [0-9]+ \\[%02zu\\] %s$", i + 1,
			 listed[i].c_str());
		EXPECT_TRUE(harness::matches(trace[i], ere)) << trace[i];
	}
	EXPECT_EQ(reply, get_reply());
	EXPECT_TRUE(chain_becomes(block_rules));
	EXPECT_TRUE(harness::wait_until([&] { return set_is(listed); }, 10000))
		<< lines_of(harness::ipset_members(DNS_SET));
	/* nothing changed, so nothing is saved: the package stays as it was */
	EXPECT_TRUE(uci_is(domain_uci(2, listed)));
}

TEST_F(DomainBus, LoadsAHandWrittenPackageInSectionOrder)
{
	ASSERT_TRUE(harness::uci_write("domain_filter",
				       "config dns_zone 'named'\n"
				       "\toption dns 'one.example'\n"
				       "config save 'whatever'\n"
				       "\toption mode '5'\n"
				       "\toption mode '1'\n"
				       "config dns_zone\n"
				       "\toption dns 'two.example'\n"
				       "config other\n"
				       "\toption dns 'ignored.example'\n"
				       "config dns_zone\n"
				       "config dns_zone\n"
				       "\toption dns 'early.example'\n"
				       "\toption dns 'later.example'\n"
				       "config dns_zone\n"
				       "\toption dns 'one.example'\n"));
	start();
	names listed = { "one.example", "two.example", "", "later.example", "one.example" };
	EXPECT_EQ(dns_reply(1, listed), get_reply());
	EXPECT_TRUE(chain_becomes(allow_rules));
	EXPECT_TRUE(harness::wait_until([] {
		return harness::count_containing(harness::split_lines(harness::daemon_stdout()),
			"domain_filter_param_load ") >= 5;
	}, 10000));
	auto trace = harness::split_lines(harness::daemon_stdout());
	EXPECT_EQ(5, harness::count_containing(trace, "domain_filter_param_load ")) << lines_of(trace);

	/* a delete takes the first of two equal names; an add is still refused */
	ASSERT_EQ(0, deal(entries_req("del", "del_array", { "one.example" })).status);
	ASSERT_EQ(0, deal(entries_req("add", "dns_array", { "one.example" })).status);
	names after = { "two.example", "", "later.example", "one.example" };
	EXPECT_EQ(dns_reply(1, after), get_reply());
	EXPECT_TRUE(harness::wait_until([&] { return uci_is(domain_uci(1, after)); }, 10000))
		<< harness::uci_read("domain_filter");
}

/* ---- "get" ----------------------------------------------------------- */

TEST_F(DomainBus, GetPagesTheList)
{
	start();
	names all;
	for (int i = 1; i <= 10; i++)
		all.push_back("n" + std::to_string(i) + ".example");
	/* added last first, so the list reads n1 .. n10 */
	names reversed(all.rbegin(), all.rend());
	ASSERT_EQ(0, deal(entries_req("add", "dns_array", reversed)).status);
	ASSERT_EQ(0, deal(R"({"action":"set_mode","mode":1})").status);

	struct page {
		const char *request;
		int first, last; /* entry numbers emitted, from 1; first > last: none */
	};
	static const page pages[] = {
		{ R"({"action":"get"})", 1, 10 },
		{ R"({"action":"get","start":2})", 1, 10 },
		{ R"({"action":"get","start":2,"count":0})", 1, 10 },
		{ R"({"action":"get","start":2,"count":3})", 3, 5 },
		{ R"({"action":"get","count":3})", 1, 3 },
		{ R"({"action":"get","start":8,"count":5})", 9, 10 },
		{ R"({"action":"get","start":9,"count":1})", 10, 10 },
		{ R"({"action":"get","start":10,"count":5})", 1, 0 },
		{ R"({"action":"get","start":50,"count":1})", 1, 0 },
		{ R"({"action":"get","start":-5,"count":2})", 1, 2 },
		{ R"({"action":"get","count":-1})", 1, 1 },
		{ R"({"action":"get","start":4,"count":-3})", 5, 5 },
		{ R"({"action":"get","start":10,"count":-1})", 1, 0 },
		/* of the wrong type: counted as missing */
		{ R"({"action":"get","start":"2","count":"3"})", 1, 10 },
		{ R"({"action":"get","count":1000})", 1, 10 },
	};
	for (const auto &p : pages) {
		SCOPED_TRACE(p.request);
		names want;
		for (int i = p.first; i <= p.last; i++)
			want.push_back(all[i - 1]);
		auto r = harness::call_filter(METHOD, p.request);
		EXPECT_EQ(0, r.status);
		EXPECT_EQ(1, r.replies);
		EXPECT_EQ(dns_reply(1, want), r.reply);
	}
}

TEST_F(DomainBus, GetOfAnEmptyListKeepsTheMode)
{
	start();
	EXPECT_EQ(R"({"mode":0,"dns_list":[]})", get_reply());
	ASSERT_EQ(0, deal(R"({"action":"set_mode","mode":3})").status);
	ASSERT_EQ(0, deal(entries_req("add", "dns_array", { "x.example" })).status);
	ASSERT_EQ(0, deal(R"({"action":"clean"})").status);
	EXPECT_EQ(R"({"mode":3,"dns_list":[]})", get_reply());
	EXPECT_EQ(R"({"mode":3,"dns_list":[]})", get_reply(R"({"action":"get","start":1,"count":1})"));
}

/* ---- refusals -------------------------------------------------------- */

struct refusal {
	const char *name;
	std::string request;
	int status;
	std::string log_ere; /* "": no line */
	names list_after;    /* from the base list c, b, a */
};

const names base = { "c.example", "b.example", "a.example" };

TEST_F(DomainBus, RefusedRequestsAnswerTheirStatusAndLogTheirLine)
{
	const std::string missing = MISSING;
	const refusal rows[] = {
		{ "no action", R"({"dns_array":[{"dns":"n.example"}]})", 2,
		  (missing + "action$"), base },
		{ "unknown action", R"({"action":"list"})", 2, "", base },
		{ "action of the wrong case", R"({"action":"Add","dns_array":[{"dns":"n.example"}]})", 2,
		  "", base },
		{ "set_mode without mode", R"({"action":"set_mode"})", 2, "", base },
		{ "set_mode with a string mode", R"({"action":"set_mode","mode":"1"})", 2, "", base },
		{ "add without dns_array", R"({"action":"add"})", 2, "", base },
		{ "add with a top-level dns only", R"({"action":"add","dns":"n.example"})", 2, "",
		  base },
		{ "add with dns_array not an array", R"({"action":"add","dns_array":{"dns":"n.example"}})",
		  2, "", base },
		{ "del without del_array", R"({"action":"del","dns":"a.example"})", 2, "", base },
		{ "recover without recover_array", R"({"action":"recover","dns_array":[{"dns":"n.example"}]})",
		  2, (missing + "recover_array$"), base },
		{ "mod without old_array", R"({"action":"mod","new_array":[{"dns":"n.example"}]})", 2,
		  (missing + "old_array or new_array$"), base },
		{ "mod without new_array", R"({"action":"mod","old_array":[{"dns":"a.example"}]})", 2,
		  (missing + "old_array or new_array$"), base },
		{ "add: a string before a table", R"({"action":"add","dns_array":["n.example",{"dns":"m.example"}]})",
		  2, "^domain_filter_deal: attr type 3\\.$", base },
		{ "add: a table before a string", R"({"action":"add","dns_array":[{"dns":"m.example"},"n.example"]})",
		  2, "^domain_filter_deal: attr type 3\\.$",
		  { "m.example", "c.example", "b.example", "a.example" } },
		{ "add: a number", R"({"action":"add","dns_array":[7]})", 2,
		  "^domain_filter_deal: attr type 5\\.$", base },
		{ "add: an array", R"({"action":"add","dns_array":[["n.example"]]})", 2,
		  "^domain_filter_deal: attr type 1\\.$", base },
		{ "add: second element without dns",
		  R"({"action":"add","dns_array":[{"dns":"m.example"},{"name":"n.example"},{"dns":"o.example"}]})",
		  2, (missing + "name$"), { "m.example", "c.example", "b.example", "a.example" } },
		{ "add: dns not a string", R"({"action":"add","dns_array":[{"dns":5}]})", 2,
		  (missing + "name$"), base },
		{ "del: element without dns", R"({"action":"del","del_array":[{"dns":"a.example"},{}]})", 2,
		  (missing + "name$"), { "c.example", "b.example" } },
		{ "recover: element not a table", R"({"action":"recover","recover_array":[true]})", 2,
		  "^domain_filter_deal: attr type 7\\.$", base },
		{ "mod: old element not a table",
		  R"({"action":"mod","old_array":["a.example"],"new_array":[{"dns":"n.example"}]})", 2,
		  "^domain_filter_deal: attr type 3\\.$", base },
		{ "mod: new element without dns",
		  R"({"action":"mod","old_array":[{"dns":"a.example"}],"new_array":[{"dns":"n.example"},{}]})",
		  2, (missing + "name$"), base },
	};
	start();
	for (const auto &row : rows) {
		SCOPED_TRACE(row.name);
		ASSERT_EQ(0, deal(R"({"action":"clean"})").status);
		ASSERT_EQ(0, deal(entries_req("add", "dns_array", { "a.example", "b.example", "c.example" }))
				     .status);
		size_t before = harness::daemon_log().size();
		auto r = deal(row.request);
		EXPECT_EQ(row.status, r.status);
		EXPECT_EQ("", r.reply);
		auto log = harness::daemon_log();
		ASSERT_EQ(before + (row.log_ere.empty() ? 0 : 1), log.size()) << harness::daemon_stderr();
		if (!row.log_ere.empty()) {
			EXPECT_TRUE(harness::matches(log.back(), row.log_ere.c_str())) << log.back();
		}
		EXPECT_EQ(dns_reply(0, row.list_after), get_reply());
	}
	/* a refused "set_mode" left the mode alone */
	EXPECT_EQ(expected_rules("DOMAIN_FILTER", block_rules), chain_rules("DOMAIN_FILTER"));
	EXPECT_TRUE(harness::daemon_running());
}

/* ---- "mod" ----------------------------------------------------------- */

struct mod_case {
	const char *name;
	names old_names, new_names;
	int status;
	names list_after; /* from the base list c, b, a */
};

std::string mod_req(const names &old_names, const names &new_names)
{
	return R"({"action":"mod","old_array":)" + dns_elems(old_names) +
	       R"(,"new_array":)" + dns_elems(new_names) + "}";
}

TEST_F(DomainBus, ModAnswersAndPutsTheOldEntryBack)
{
	static const mod_case cases[] = {
		{ "listed to new", { "b.example" }, { "n.example" }, 0,
		  { "n.example", "c.example", "a.example" } },
		{ "listed to itself", { "b.example" }, { "b.example" }, 0,
		  { "b.example", "c.example", "a.example" } },
		{ "listed to another listed", { "a.example" }, { "b.example" }, 8,
		  { "a.example", "c.example", "b.example" } },
		{ "not listed to new", { "x.example" }, { "n.example" }, 0,
		  { "n.example", "c.example", "b.example", "a.example" } },
		/* a refused change never adds what the delete did not remove */
		{ "not listed to listed: nothing is added", { "x.example" }, { "b.example" }, 8,
		  { "c.example", "b.example", "a.example" } },
		/* the new entry cannot be added (-1): the removed one comes back */
		{ "listed to an empty new_array", { "b.example" }, {}, 9,
		  { "b.example", "c.example", "a.example" } },
		{ "not listed to an empty new_array", { "x.example" }, {}, 9,
		  { "c.example", "b.example", "a.example" } },
		{ "both arrays empty", {}, {}, 9, { "c.example", "b.example", "a.example" } },
		{ "empty old_array to new", {}, { "n.example" }, 0,
		  { "n.example", "c.example", "b.example", "a.example" } },
		{ "the last old element wins", { "a.example", "b.example" }, { "n.example" }, 0,
		  { "n.example", "c.example", "a.example" } },
		{ "the last new element wins", { "a.example" }, { "m.example", "n.example" }, 0,
		  { "n.example", "c.example", "b.example" } },
	};
	start();
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		ASSERT_EQ(0, deal(R"({"action":"clean"})").status);
		ASSERT_EQ(0, deal(entries_req("add", "dns_array", { "a.example", "b.example", "c.example" }))
				     .status);
		size_t before = harness::daemon_log().size();
		auto r = deal(mod_req(c.old_names, c.new_names));
		EXPECT_EQ(c.status, r.status);
		EXPECT_EQ(dns_reply(0, c.list_after), get_reply());
		EXPECT_EQ(before, harness::daemon_log().size()) << harness::daemon_stderr();
	}
	/* the set and the package follow the last one */
	names last = cases[std::size(cases) - 1].list_after;
	EXPECT_TRUE(harness::wait_until([&] { return set_is(last); }, 10000))
		<< lines_of(harness::ipset_members(DNS_SET));
	EXPECT_TRUE(harness::wait_until([&] { return uci_is(domain_uci(0, last)); }, 10000));
}

TEST_F(DomainBus, RequestsThatChangeNothingArmNothing)
{
	start();
	ASSERT_TRUE(harness::wait_until(
		[] { return calls_with("ipset flush domain_filter_dns_list") == 1; }, 10000));
	EXPECT_EQ(0, deal(R"({"action":"set_mode","mode":0})").status);
	EXPECT_EQ(0, deal(R"({"action":"add","dns_array":[]})").status);
	EXPECT_EQ(0, deal(R"({"action":"recover","recover_array":[]})").status);
	EXPECT_EQ(0, deal(R"({"action":"del","del_array":[{"dns":"x.example"}]})").status);
	EXPECT_EQ(0, deal(R"({"action":"del","del_array":[]})").status);
	EXPECT_EQ(9, deal(mod_req({}, {})).status);
	EXPECT_EQ(0, deal(R"({"action":"get","start":1,"count":2})").status);
	harness::sleep_ms(1400);
	bool ok;
	harness::uci_read("domain_filter", &ok);
	EXPECT_FALSE(ok);
	EXPECT_EQ(1, calls_with("ipset flush domain_filter_dns_list"));
	/* nothing but the start's line on how names are matched */
	EXPECT_EQ((std::vector<std::string>{ "domain filter: names matched by the kernel's hash:dns "
					     "set (match 'auto': the kernel knows hash:dns)" }),
		  harness::daemon_log());
}

} // namespace
