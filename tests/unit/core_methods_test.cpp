/* The three list methods over the real lists: dispatch, array walks, "mod",
 * the request parsers and the log lines, as a client sees them. */
#include <cstdio>
#include <cstring>
#include <set>

#include "core_test_util.h"
#include "raw_blob.h"
#include "reply.h"

using namespace core_test;

namespace {

// The values double as indexes: MalformedArrayElements looks up setup[] and methods[] by kind,
// with DOMAIN as 0, MAC as 1 and IP as 2. A new or moved enumerator needs both of those arrays
// changed with it.
enum list_kind { DOMAIN, MAC, IP };

// IP is served by the default branch, so a fourth list kind without a case of its own would be
// sent to the ip method with no error.
method_fn method_of(list_kind k)
{
	switch (k) {
	case DOMAIN:
		return domain_filter_deal;
	case MAC:
		return mac_filter_deal;
	default:
		return ip_filter_deal;
	}
}

// The state is compared as text. For the domain and mac lists it begins with the mode, as in
// "mode=0:b,a"; the ip list has no mode, so an empty one gives an empty string.
std::string state_of(list_kind k)
{
	switch (k) {
	case DOMAIN:
		return domain_state();
	case MAC:
		return mac_state();
	default:
		return ip_state();
	}
}

// One row is one complete scenario: packages on disk, a fresh start, the setup requests, then the
// single request whose answer, log and resulting list are checked.
struct method_case {
	const char *name;
	list_kind kind;
	std::vector<const char *> setup; /* each must answer 0 */
	const char *request;
	// In these tables 0 is a request carried out, 2 one that is unknown, incomplete or mistyped, 8
	// a "mod" whose new entry is already listed, and 9 a "mod" whose new entry could not be added.
	int status;
	// The whole log text, with the place of a check masked as "@", so that moving code does not
	// break the rows. An empty string demands that nothing is logged.
	const char *log;
	// Order matters in the comparison: domain and mac requests put new entries at the head, so
	// adding a and then b reads "b,a", while ip rules are sorted by id.
	const char *state; /* the list afterwards */
	/* UCI packages (name, text) in place before the start */
	std::vector<std::pair<const char *, const char *>> packages = {};
};

/* IP rules as the web interface sends them */
#define RULE(name, id, src) \
	"\"name\":\"" name "\",\"enable\":1,\"id\":" #id ",\"src_ip\":\"" src "\"," \
	"\"proto\":\"tcp\",\"time_mode\":0,\"in_dev\":\"lan\",\"out_dev\":\"wan\",\"strategy\":0"
// RULE has no braces of its own, so the same fields serve both after an action key, as here, and
// as a table inside an array. The id is given as a bare number and turned into text by the
// preprocessor; name and src must be string literals.
#define IP_ADD(name, id, src) "{\"action\":\"add\"," RULE(name, id, src) "}"

// These are macros and not constants because they are joined to the neighbouring JSON and state
// literals at compile time.
#define A "00:00:00:00:00:0A"
#define B "00:00:00:00:00:0B"
#define C "00:00:00:00:00:0C"

// Gives each test a started daemon, and run() a way to go through many rows with a fresh daemon
// for each, so that no row sees the lists or packages of the one before.
class Methods : public daemon_fixture {
protected:
	void SetUp() override
	{
		daemon_fixture::SetUp();
		start();
	}

	// A failed ASSERT in here returns from run() only and skips the rows that are left; the EXPECT
	// checks let the next row go on.
	void run(const std::vector<method_case> &rows)
	{
		for (const auto &r : rows) {
			SCOPED_TRACE(r.name);
			// The framework has already called SetUp() for the test, so each row first ends the
			// environment it finds. The last row's environment is left for the framework's own
			// TearDown().
			TearDown();
			// The base version is called on purpose: Methods::SetUp() would also start the daemon,
			// and the packages below must be on disk before the start that loads them.
			daemon_fixture::SetUp();
			for (const auto &[name, text] : r.packages)
				fake::write_package(name, text);
			start();
			// The setup requests go to the same method as the tested one. One that fails ends the
			// run, since the expected state would mean nothing without it.
			for (const char *s : r.setup)
				ASSERT_EQ(0, call(method_of(r.kind), s).status) << s;
			call_result got = call(method_of(r.kind), r.request);
			EXPECT_EQ(r.status, got.status);
			EXPECT_EQ(r.log, got.log);
			EXPECT_EQ(r.state, state_of(r.kind));
		}
	}
};

// A missing action and an unknown one both answer 2, but only the missing one is logged. The
// action must match as a whole, so "ADD" and "clean " with a trailing space are unknown and leave
// the list alone.
TEST_F(Methods, Dispatch)
{
	run({
		{ "domain: no action", DOMAIN, {}, "{\"dns_array\":[{\"dns\":\"a\"}]}",
			2, "@ missing action\n", "mode=0:" },
		{ "mac: no action", MAC, {}, "{\"mode\":1}", 2, "@ missing action\n", "mode=0:" },
		{ "ip: no action", IP, {}, "{" RULE("r", 1, "1.1.1.1") "}",
			2, "@ missing action\n", "" },
		{ "action of the wrong type counts as missing", DOMAIN, {}, "{\"action\":1}",
			2, "@ missing action\n", "mode=0:" },
		{ "domain: unknown action", DOMAIN, {}, "{\"action\":\"list\"}", 2, "", "mode=0:" },
		{ "mac: unknown action", MAC, {}, "{\"action\":\"list\"}", 2, "", "mode=0:" },
		{ "ip: unknown action", IP, {}, "{\"action\":\"list\"}", 2, "", "" },
		{ "ip: no mode action", IP, {}, "{\"action\":\"set_mode\",\"mode\":1}", 2, "", "" },
		{ "actions are case-sensitive", DOMAIN, {},
			"{\"action\":\"ADD\",\"dns_array\":[{\"dns\":\"a\"}]}", 2, "", "mode=0:" },
		{ "no prefix match", DOMAIN, {}, "{\"action\":\"clean \"}", 2, "", "mode=0:" },
		{ "domain: clean keeps the mode", DOMAIN,
			{ "{\"action\":\"set_mode\",\"mode\":1}",
			  "{\"action\":\"add\",\"dns_array\":[{\"dns\":\"a\"},{\"dns\":\"b\"}]}" },
			"{\"action\":\"clean\"}", 0, "", "mode=1:" },
		{ "mac: clean", MAC,
			{ "{\"action\":\"add\",\"mac_array\":[{\"mac\":\"" A "\",\"name\":\"a\"}]}" },
			"{\"action\":\"clean\"}", 0, "", "mode=0:" },
		{ "ip: clean", IP, { IP_ADD("r", 1, "1.1.1.1") }, "{\"action\":\"clean\"}", 0, "", "" },
	});
}

/* rpcd adds its session to every call made through the web server */
TEST_F(Methods, SessionAttributeIgnored)
{
	// The extra key stands before the action, between action and mode, and inside an array
	// element, so both the request parsers and the element parser must skip it wherever it
	// appears.
	run({
		{ "domain add", DOMAIN, {},
			"{\"ubus_rpc_session\":\"0123abcd\",\"action\":\"add\","
			"\"dns_array\":[{\"dns\":\"a\",\"ubus_rpc_session\":\"x\"}]}",
			0, "", "mode=0:a" },
		{ "mac set_mode", MAC, {},
			"{\"action\":\"set_mode\",\"ubus_rpc_session\":\"0123abcd\",\"mode\":1}",
			0, "", "mode=1:" },
		{ "ip add", IP, {},
			"{\"ubus_rpc_session\":\"0123abcd\",\"action\":\"add\"," RULE("r", 1, "1.1.1.1") "}",
			0, "", "1/r/1.1.1.1" },
	});
}

// A mode of the wrong type is treated like a missing one: status 2, nothing logged, and the mode
// stays 0. An integer is stored as it comes, which the mac row shows with -5.
TEST_F(Methods, SetMode)
{
	run({
		{ "domain: without mode", DOMAIN, {}, "{\"action\":\"set_mode\"}", 2, "", "mode=0:" },
		{ "domain: mode as a string", DOMAIN, {}, "{\"action\":\"set_mode\",\"mode\":\"1\"}",
			2, "", "mode=0:" },
		{ "domain: mode 1", DOMAIN, {}, "{\"action\":\"set_mode\",\"mode\":1}", 0, "", "mode=1:" },
		{ "mac: without mode", MAC, {}, "{\"action\":\"set_mode\"}", 2, "", "mode=0:" },
		{ "mac: mode as a string", MAC, {}, "{\"action\":\"set_mode\",\"mode\":\"1\"}",
			2, "", "mode=0:" },
		{ "mac: no range test", MAC, {}, "{\"action\":\"set_mode\",\"mode\":-5}",
			0, "", "mode=-5:" },
	});
}

// "add", "del" and "recover" act on each element as they reach it and stop at the first bad one,
// so what came before it stays done. With b listed, adding a, b, c puts a at the head, skips b and
// puts c at the head, giving c,a,b.
TEST_F(Methods, ArrayWalks)
{
	// The number after "attr type" is the blobmsg type of the refused element: 3 for a string, 1
	// for an array, 5 for an integer. An array attribute that is itself of the wrong type counts
	// as missing, as the row with a table for dns_array shows.
	run({
		{ "domain: string then table adds nothing", DOMAIN, {},
			"{\"action\":\"add\",\"dns_array\":[\"x\",{\"dns\":\"a\"}]}",
			2, "domain_filter_deal: attr type 3.\n", "mode=0:" },
		{ "domain: table then string keeps the first", DOMAIN, {},
			"{\"action\":\"add\",\"dns_array\":[{\"dns\":\"a\"},\"x\"]}",
			2, "domain_filter_deal: attr type 3.\n", "mode=0:a" },
		{ "domain: nested array element", DOMAIN, {},
			"{\"action\":\"add\",\"dns_array\":[[{\"dns\":\"a\"}]]}",
			2, "domain_filter_deal: attr type 1.\n", "mode=0:" },
		{ "domain: element without dns", DOMAIN, {},
			"{\"action\":\"add\",\"dns_array\":[{\"dns\":\"a\"},{\"name\":\"b\"},{\"dns\":\"c\"}]}",
			2, "@ missing name\n", "mode=0:a" },
		{ "domain: dns of the wrong type", DOMAIN, {},
			"{\"action\":\"add\",\"dns_array\":[{\"dns\":7}]}", 2, "@ missing name\n", "mode=0:" },
		{ "domain: empty array", DOMAIN, {}, "{\"action\":\"add\",\"dns_array\":[]}",
			0, "", "mode=0:" },
		{ "domain: a table is not an array", DOMAIN, {},
			"{\"action\":\"add\",\"dns_array\":{\"dns\":\"a\"}}", 2, "", "mode=0:" },
		{ "domain: top-level dns only", DOMAIN, {}, "{\"action\":\"add\",\"dns\":\"a\"}",
			2, "", "mode=0:" },
		{ "domain: duplicates skipped silently", DOMAIN,
			{ "{\"action\":\"add\",\"dns_array\":[{\"dns\":\"b\"}]}" },
			"{\"action\":\"add\",\"dns_array\":[{\"dns\":\"a\"},{\"dns\":\"b\"},{\"dns\":\"c\"}]}",
			0, "", "mode=0:c,a,b" },
		{ "domain: del of an unknown name", DOMAIN,
			{ "{\"action\":\"add\",\"dns_array\":[{\"dns\":\"a\"}]}" },
			"{\"action\":\"del\",\"del_array\":[{\"dns\":\"x\"}]}", 0, "", "mode=0:a" },
		{ "domain: del stops at a bad element", DOMAIN,
			{ "{\"action\":\"add\",\"dns_array\":[{\"dns\":\"a\"},{\"dns\":\"b\"}]}" },
			"{\"action\":\"del\",\"del_array\":[{\"dns\":\"a\"},5,{\"dns\":\"b\"}]}",
			2, "domain_filter_deal: attr type 5.\n", "mode=0:b" },
		{ "domain: recover adds and skips what is there", DOMAIN,
			{ "{\"action\":\"add\",\"dns_array\":[{\"dns\":\"a\"}]}" },
			"{\"action\":\"recover\",\"recover_array\":[{\"dns\":\"a\"},{\"dns\":\"b\"}]}",
			0, "", "mode=0:b,a" },

		{ "mac: listed in reverse", MAC, {},
			"{\"action\":\"add\",\"mac_array\":[{\"mac\":\"" A "\",\"name\":\"a\"},"
			"{\"mac\":\"" B "\",\"name\":\"b\"}]}",
			0, "", "mode=0:" B "=b," A "=a" },
		{ "mac: string then table adds nothing", MAC, {},
			"{\"action\":\"add\",\"mac_array\":[\"x\",{\"mac\":\"" A "\",\"name\":\"a\"}]}",
			2, "mac_filter_deal: attr type 3.\n", "mode=0:" },
		{ "mac: table then string keeps the first", MAC, {},
			"{\"action\":\"add\",\"mac_array\":[{\"mac\":\"" A "\",\"name\":\"a\"},\"x\"]}",
			2, "mac_filter_deal: attr type 3.\n", "mode=0:" A "=a" },
		{ "mac: element without name", MAC, {},
			"{\"action\":\"add\",\"mac_array\":[{\"mac\":\"" A "\",\"name\":\"a\"},"
			"{\"mac\":\"" B "\"}]}",
			2, "@ missing name\n", "mode=0:" A "=a" },
		{ "mac: element without mac", MAC, {},
			"{\"action\":\"add\",\"mac_array\":[{\"name\":\"a\"}]}", 2, "@ missing name\n", "mode=0:" },
		{ "mac: an empty name is a name", MAC, {},
			"{\"action\":\"add\",\"mac_array\":[{\"mac\":\"" A "\",\"name\":\"\"}]}",
			0, "", "mode=0:" A "=" },
		{ "mac: bad address skipped silently", MAC, {},
			"{\"action\":\"add\",\"mac_array\":[{\"mac\":\"zz\",\"name\":\"a\"}]}", 0, "", "mode=0:" },
		{ "mac: top-level entry without mac_array", MAC, {},
			"{\"action\":\"add\",\"mac\":\"" A "\",\"name\":\"a\"}",
			2, "@ missing mac_array\n", "mode=0:" },
		{ "mac: del needs the name too", MAC,
			{ "{\"action\":\"add\",\"mac_array\":[{\"mac\":\"" A "\",\"name\":\"a\"}]}" },
			"{\"action\":\"del\",\"del_array\":[{\"mac\":\"" A "\",\"name\":\"other\"}]}",
			0, "", "mode=0:" A "=a" },
		{ "mac: recover", MAC,
			{ "{\"action\":\"add\",\"mac_array\":[{\"mac\":\"" A "\",\"name\":\"a\"}]}" },
			"{\"action\":\"recover\",\"recover_array\":[{\"mac\":\"" A "\",\"name\":\"a\"},"
			"{\"mac\":\"" B "\",\"name\":\"b\"}]}",
			0, "", "mode=0:" B "=b," A "=a" },

		{ "ip: del stops at a string", IP,
			{ IP_ADD("r1", 1, "1.1.1.1"), IP_ADD("r2", 2, "2.2.2.2"), IP_ADD("r3", 3, "3.3.3.3") },
			"{\"action\":\"del\",\"del_array\":[{" RULE("r1", 1, "1.1.1.1") "},\"r2\",{"
			RULE("r3", 3, "3.3.3.3") "}]}",
			2, "ip_filter_deal: attr type 3.\n", "2/r2/2.2.2.2,3/r3/3.3.3.3" },
		{ "ip: del element with an incomplete rule", IP, { IP_ADD("r1", 1, "1.1.1.1") },
			"{\"action\":\"del\",\"del_array\":[{\"name\":\"r1\"}]}",
			2, "@ missing enable\n", "1/r1/1.1.1.1" },
		{ "ip: recover", IP, { IP_ADD("r2", 2, "2.2.2.2") },
			"{\"action\":\"recover\",\"recover_array\":[{" RULE("r2", 2, "2.2.2.2") "},{"
			RULE("r1", 1, "1.1.1.1") "}]}",
			0, "", "1/r1/1.1.1.1,2/r2/2.2.2.2" },
	});
}

/* What each method says when the array of "del" or "recover" is missing */
TEST_F(Methods, MissingArrays)
{
	// The methods differ here and the rows pin that: "del" without its array is silent for domain
	// and mac but logged for ip, while "recover" and "mod" log in all three. Two of the "mod" rows
	// pass one empty array, so it is the other one that is missing.
	run({
		{ "domain del", DOMAIN, {}, "{\"action\":\"del\"}", 2, "", "mode=0:" },
		{ "mac del", MAC, {}, "{\"action\":\"del\"}", 2, "", "mode=0:" },
		{ "ip del", IP, {}, "{\"action\":\"del\"}", 2, "@ missing del_array\n", "" },
		{ "domain recover", DOMAIN, {}, "{\"action\":\"recover\"}",
			2, "@ missing recover_array\n", "mode=0:" },
		{ "mac recover", MAC, {}, "{\"action\":\"recover\"}",
			2, "@ missing recover_array\n", "mode=0:" },
		{ "ip recover", IP, {}, "{\"action\":\"recover\"}",
			2, "@ missing recover_array\n", "" },
		{ "recover array of the wrong type", DOMAIN, {},
			"{\"action\":\"recover\",\"recover_array\":\"a\"}",
			2, "@ missing recover_array\n", "mode=0:" },
		{ "domain mod without new", DOMAIN, {}, "{\"action\":\"mod\",\"old_array\":[]}",
			2, "@ missing old_array or new_array\n", "mode=0:" },
		{ "mac mod without old", MAC, {}, "{\"action\":\"mod\",\"new_array\":[]}",
			2, "@ missing old_array or new_array\n", "mode=0:" },
		{ "ip mod without both", IP, {}, "{\"action\":\"mod\"}",
			2, "@ missing old_array or new_array\n", "" },
	});
}

// Several elements still make one macro argument, because the comma between them is written as the
// string ",". An empty string as the argument gives an empty array.
#define DNS_ADD(elems) "{\"action\":\"add\",\"dns_array\":[" elems "]}"
// The arguments are pasted in as raw JSON, so a row can also pass something that is not a table,
// such as a quoted string, to test the refusal.
#define DNS_MOD(old, new_) "{\"action\":\"mod\",\"old_array\":[" old "],\"new_array\":[" new_ "]}"
#define D(n) "{\"dns\":\"" n "\"}"
#define M(mac, n) "{\"mac\":\"" mac "\",\"name\":\"" n "\"}"
#define MAC_ADD(elems) "{\"action\":\"add\",\"mac_array\":[" elems "]}"

// "mod" parses both arrays completely, then deletes the old entry, then adds the new one; if that
// add fails, the deleted entry is put back. Hence a bad element changes nothing, and an old entry
// that was not found leaves nothing to put back.
TEST_F(Methods, Mod)
{
	// The put-back goes to the head, so a refused change can still reorder a list. Adding a then b
	// gives b,a; changing a to b removes a, finds b present, puts a back in front and answers 8
	// with a,b. Only the last element of each array counts: old a,b with new d on c,b,a removes
	// just b and gives d,c,a.
	run({
		{ "domain: to a new name", DOMAIN, { DNS_ADD(D("b") "," D("a")) },
			DNS_MOD(D("a"), D("c")), 0, "", "mode=0:c,b" },
		{ "domain: to an existing name puts the old one back", DOMAIN,
			{ DNS_ADD(D("a") "," D("b")) },
			DNS_MOD(D("a"), D("b")), 8, "", "mode=0:a,b" },
		{ "domain: from an unknown name", DOMAIN, { DNS_ADD(D("a")) },
			DNS_MOD(D("x"), D("b")), 0, "", "mode=0:b,a" },
		/* a refused change never adds what the delete did not remove */
		{ "domain: from an unknown name to an existing one adds nothing", DOMAIN,
			{ DNS_ADD(D("b")) },
			DNS_MOD(D("x"), D("b")), 8, "", "mode=0:b" },
		/* the add of the new entry fails: the removed one is put back */
		{ "domain: empty new array puts the old one back", DOMAIN,
			{ DNS_ADD(D("a") "," D("b")) },
			DNS_MOD(D("a"), ""), 9, "", "mode=0:a,b" },
		{ "domain: both empty", DOMAIN, { DNS_ADD(D("a")) }, DNS_MOD("", ""), 9, "", "mode=0:a" },
		{ "domain: the last old element wins", DOMAIN, { DNS_ADD(D("a") "," D("b") "," D("c")) },
			DNS_MOD(D("a") "," D("b"), D("d")), 0, "", "mode=0:d,c,a" },
		{ "domain: the last new element wins", DOMAIN, { DNS_ADD(D("a")) },
			DNS_MOD(D("a"), D("x") "," D("y")), 0, "", "mode=0:y" },
		{ "domain: bad old element changes nothing", DOMAIN, { DNS_ADD(D("a")) },
			DNS_MOD("\"a\"", D("b")), 2, "domain_filter_deal: attr type 3.\n", "mode=0:a" },
		{ "domain: incomplete new element changes nothing", DOMAIN, { DNS_ADD(D("a")) },
			DNS_MOD(D("a"), D("b") ",{}"), 2, "@ missing name\n", "mode=0:a" },

		{ "mac: refused address puts the old one back", MAC,
			{ MAC_ADD(M(A, "a") "," M(B, "b")) },
			"{\"action\":\"mod\",\"old_array\":[" M(A, "a") "],\"new_array\":[" M("nonsense", "n") "]}",
			9, "", "mode=0:" A "=a," B "=b" },
		{ "mac: both empty", MAC, { MAC_ADD(M(A, "a")) },
			"{\"action\":\"mod\",\"old_array\":[],\"new_array\":[]}", 9, "", "mode=0:" A "=a" },
		{ "mac: to an existing entry", MAC, { MAC_ADD(M(A, "a") "," M(B, "b")) },
			"{\"action\":\"mod\",\"old_array\":[" M(A, "a") "],\"new_array\":[" M(B, "b") "]}",
			8, "", "mode=0:" A "=a," B "=b" },
		{ "mac: rename moves to the head", MAC, { MAC_ADD(M(A, "a") "," M(B, "b")) },
			"{\"action\":\"mod\",\"old_array\":[" M(A, "a") "],\"new_array\":[" M(A, "z") "]}",
			0, "", "mode=0:" A "=z," B "=b" },
		{ "mac: from an unknown entry to an existing one adds nothing", MAC,
			{ MAC_ADD(M(B, "b")) },
			"{\"action\":\"mod\",\"old_array\":[" M(C, "c") "],\"new_array\":[" M(B, "b") "]}",
			8, "", "mode=0:" B "=b" },
		{ "mac: element without name changes nothing", MAC, { MAC_ADD(M(A, "a")) },
			"{\"action\":\"mod\",\"old_array\":[" M(A, "a") "],\"new_array\":[{\"mac\":\"" C "\"}]}",
			2, "@ missing name\n", "mode=0:" A "=a" },

		{ "ip: empty new array puts the old rule back", IP,
			{ IP_ADD("r1", 1, "1.1.1.1"), IP_ADD("r2", 1, "2.2.2.2") },
			"{\"action\":\"mod\",\"old_array\":[{" RULE("r1", 1, "1.1.1.1") "}],\"new_array\":[]}",
			9, "", "1/r2/2.2.2.2,1/r1/1.1.1.1" },
		{ "ip: empty old array adds the new rule", IP, { IP_ADD("r1", 1, "1.1.1.1") },
			"{\"action\":\"mod\",\"old_array\":[],\"new_array\":[{" RULE("r2", 2, "2.2.2.2") "}]}",
			0, "", "1/r1/1.1.1.1,2/r2/2.2.2.2" },
		{ "ip: empty old array, duplicate new rule", IP, { IP_ADD("r1", 1, "1.1.1.1") },
			"{\"action\":\"mod\",\"old_array\":[],\"new_array\":[{" RULE("r1", 1, "1.1.1.1") "}]}",
			8, "", "1/r1/1.1.1.1" },
		{ "ip: from an unknown rule to an existing one adds nothing", IP,
			{ IP_ADD("r1", 1, "1.1.1.1") },
			"{\"action\":\"mod\",\"old_array\":[{" RULE("r9", 9, "9.9.9.9") "}],"
			"\"new_array\":[{" RULE("r1", 1, "1.1.1.1") "}]}",
			8, "", "1/r1/1.1.1.1" },
		{ "ip: to a new rule", IP, { IP_ADD("r1", 1, "1.1.1.1") },
			"{\"action\":\"mod\",\"old_array\":[{" RULE("r1", 1, "1.1.1.1") "}],"
			"\"new_array\":[{" RULE("r9", 9, "9.9.9.9") "}]}",
			0, "", "9/r9/9.9.9.9" },
		/* tables merge into one record: the second keeps the first's src_ip */
		{ "ip: old tables merge", IP, { IP_ADD("r1", 1, "1.1.1.1") },
			"{\"action\":\"mod\",\"old_array\":[{" RULE("other", 5, "1.1.1.1") "},"
			"{\"name\":\"r1\",\"enable\":1,\"id\":1,\"proto\":\"tcp\",\"time_mode\":0,"
			"\"in_dev\":\"lan\",\"out_dev\":\"wan\",\"strategy\":0}],"
			"\"new_array\":[{" RULE("r2", 2, "2.2.2.2") "}]}",
			0, "", "2/r2/2.2.2.2" },
		{ "ip: incomplete old element changes nothing", IP, { IP_ADD("r1", 1, "1.1.1.1") },
			"{\"action\":\"mod\",\"old_array\":[{\"name\":\"r1\",\"enable\":1,\"id\":1}],"
			"\"new_array\":[{" RULE("r2", 2, "2.2.2.2") "}]}",
			2, "@ missing proto\n", "1/r1/1.1.1.1" },
	});
}

// Text of one UCI section; literals written side by side form a package with several sections.
// Unlike a request, a package can bring in the same entry twice, which is what the twin rows need.
#define DNS_ZONE(n) "config dns_zone\n\toption dns '" n "'\n"
#define MAC_ZONE(mac, n) "config mac_zone\n\toption mac '" mac "'\n\toption name '" n "'\n"

/* Entries loaded twice from UCI: the put-back is the removed record, at
 * the head, beside its twin; the twin is neither renamed nor lost. */
TEST_F(Methods, ModPutBackBesideATwinFromUci)
{
	// Loading keeps the order of the package. Sections B=b, A=n1, A=n2 load in that order; the
	// "mod" removes A=n1, the new address is refused, and A=n1 returns at the head, giving A=n1,
	// B=b, A=n2. A put-back that searched by address could have touched the n2 twin instead.
	run({
		{ "domain", DOMAIN, {}, DNS_MOD(D("a"), D("b")), 8, "", "mode=0:a,b,a",
			{ { "domain_filter", DNS_ZONE("a") DNS_ZONE("b") DNS_ZONE("a") } } },
		{ "mac: refused address", MAC, {},
			"{\"action\":\"mod\",\"old_array\":[" M(A, "n1") "],"
			"\"new_array\":[" M("nonsense", "x") "]}",
			9, "", "mode=0:" A "=n1," B "=b," A "=n2",
			{ { "mac_filter", MAC_ZONE(B, "b") MAC_ZONE(A, "n1") MAC_ZONE(A, "n2") } } },
		{ "mac: duplicate", MAC, {},
			"{\"action\":\"mod\",\"old_array\":[" M(A, "n2") "],"
			"\"new_array\":[" M(B, "b") "]}",
			8, "", "mode=0:" A "=n2," A "=n1," B "=b",
			{ { "mac_filter", MAC_ZONE(A, "n1") MAC_ZONE(A, "n2") MAC_ZONE(B, "b") } } },
	});
}

/* every stored field of each rule, in list order */
std::string ip_records()
{
	std::string s;
	struct ip_cfg *c;
	list_for_each_entry(c, &ip_cfg_list, list) {
		// A longer line would be cut by snprintf and not overflow; the rules compared here stay
		// far below 512 bytes.
		char line[512];
		snprintf(line, sizeof(line), "%d %s %d [%s] [%s] %s [%s] [%s] %d %d %d:%d-%d:%d %s %s %d\n",
			c->id, c->name, c->enable, c->src_ip, c->dst_ip, c->proto, c->src_port,
			c->dst_port, c->time_mode, c->day_flags, c->start_h, c->start_m, c->end_h,
			c->end_m, c->in_dev, c->out_dev, c->strategy);
		s += line;
	}
	return s;
}

/* An old table without ports matches a rule with them: what comes back is
 * the stored rule, ports and window included, behind the rules of its id. */
TEST_F(Methods, IpModPutsBackTheStoredRule)
{
	// The window is part of r1 and so is sent both when the rule is added and when it is named as
	// the old one; the ports are sent only with the add.
	const char *window = "\"time_mode\":3,\"day_flags\":62,\"start_hour\":8,\"start_min\":15,"
			     "\"end_hour\":17,\"end_min\":45";
	std::string r1 = std::string("\"name\":\"r1\",\"enable\":0,\"id\":1,\"src_ip\":\"1.1.1.1\","
		"\"proto\":\"tcp\",\"in_dev\":\"LAN\",\"out_dev\":\"WAN1\",\"strategy\":1,") + window;
	// The text passed to call() is a temporary, which lives until the end of this full expression
	// and so outlasts the call.
	ASSERT_EQ(0, call(ip_filter_deal, ("{\"action\":\"add\"," + r1 +
		",\"src_port\":\"1024:65535\",\"dst_port\":\"22\"}").c_str()).status);
	// r2 shares id 1 with r1 and is placed behind it. That makes the put-back visible later, when
	// r1 has to come back behind r2 but still ahead of r3 with id 2.
	ASSERT_EQ(0, call(ip_filter_deal, IP_ADD("r2", 1, "2.2.2.2")).status);
	ASSERT_EQ(0, call(ip_filter_deal, IP_ADD("r3", 2, "3.3.3.3")).status);
	const std::string stored_r1 =
		"1 r1 0 [1.1.1.1] [] tcp [1024:65535] [22] 3 62 8:15-17:45 LAN WAN1 1\n";
	// Fixes the starting order before any "mod", so that a later mismatch can only come from the
	// put-back. The rules added without a window carry 0:0-23:59.
	ASSERT_EQ(stored_r1 +
		"1 r2 1 [2.2.2.2] [] tcp [] [] 0 0 0:0-23:59 lan wan 0\n"
		"2 r3 1 [3.3.3.3] [] tcp [] [] 0 0 0:0-23:59 lan wan 0\n", ip_records());

	// The two ways an add can fail after the old rule is gone: r3 is already listed, and an empty
	// text makes new_array empty so that there is no rule to add.
	static const struct {
		const char *name, *new_rule;
		int status;
	} rows[] = {
		{ "new rule a duplicate", "{" RULE("r3", 2, "3.3.3.3") "}", 8 },
		{ "new rule refused", "", 9 },
	};
	// No restart is needed between the rows. After the first, the list is r2, r1, r3; the second
	// removes r1 and puts it back behind r2 again, so both expect the same result.
	for (const auto &r : rows) {
		SCOPED_TRACE(r.name);
		std::string mod = "{\"action\":\"mod\",\"old_array\":[{" + r1 +
			"}],\"new_array\":[" + r.new_rule + "]}";
		call_result got = call(ip_filter_deal, mod.c_str());
		EXPECT_EQ(r.status, got.status);
		EXPECT_EQ("", got.log);
		// The ports 1024:65535 and 22 were not in the request, so finding them here proves that
		// the record put back is the stored one and not one built from old_array.
		EXPECT_EQ("1 r2 1 [2.2.2.2] [] tcp [] [] 0 0 0:0-23:59 lan wan 0\n" + stored_r1 +
			"2 r3 1 [3.3.3.3] [] tcp [] [] 0 0 0:0-23:59 lan wan 0\n", ip_records());
	}
}

/* ip "add": the required attributes in their order, the window fields only
 * for time_mode 3 */
struct ip_attr {
	// The value is raw JSON, with its quotes included for a string, so it can be pasted in
	// unchanged and can just as well carry a wrong type.
	const char *key, *value;
};

// A rule with every field given. It uses time_mode 3 because the window fields are required only
// then, and each of them must be shown to be missed when left out.
const ip_attr full_rule[] = {
	{ "name", "\"r\"" }, { "enable", "1" }, { "id", "4" }, { "src_ip", "\"10.0.0.1\"" },
	{ "dst_ip", "\"10.0.0.2\"" }, { "proto", "\"udp\"" }, { "src_port", "\"53\"" },
	{ "dst_port", "\"54\"" }, { "time_mode", "3" }, { "day_flags", "62" },
	{ "start_hour", "8" }, { "start_min", "15" }, { "end_hour", "17" }, { "end_min", "45" },
	{ "in_dev", "\"lan\"" }, { "out_dev", "\"wan\"" }, { "strategy", "1" },
};

// Builds an "add" request from full_rule without the dropped keys and with the extra ones at the
// end. An extra does not replace a key of full_rule; unless that key is also dropped, it would
// appear twice in the message.
std::string rule_without(const std::set<std::string> &drop,
	const std::vector<ip_attr> &extra = {})
{
	std::string s = "{\"action\":\"add\"";
	for (const auto &a : full_rule)
		if (!drop.count(a.key))
			s += std::string(",\"") + a.key + "\":" + a.value;
	for (const auto &a : extra)
		s += std::string(",\"") + a.key + "\":" + a.value;
	return s + "}";
}

TEST_F(Methods, IpAddRequiredInOrder)
{
	// Leaving out one key at a time shows that it is required; the rows that drop several show the
	// order of the checks. Without proto, in_dev and strategy only proto is reported, since the
	// parser stops at the first missing key.
	static const struct {
		const char *name;
		std::set<std::string> drop;
		const char *log; /* empty: added */
	} rows[] = {
		{ "name", { "name" }, "@ missing name\n" },
		{ "enable", { "enable" }, "@ missing enable\n" },
		{ "id", { "id" }, "@ missing id\n" },
		{ "proto", { "proto" }, "@ missing proto\n" },
		{ "time_mode", { "time_mode" }, "@ missing time_mode\n" },
		{ "day_flags", { "day_flags" }, "@ missing day_flags\n" },
		{ "start_hour", { "start_hour" }, "@ missing start_hour\n" },
		{ "start_min", { "start_min" }, "@ missing start_min\n" },
		{ "end_hour", { "end_hour" }, "@ missing end_hour\n" },
		{ "end_min", { "end_min" }, "@ missing end_min\n" },
		{ "in_dev", { "in_dev" }, "@ missing in_dev\n" },
		{ "out_dev", { "out_dev" }, "@ missing out_dev\n" },
		{ "strategy", { "strategy" }, "@ missing strategy\n" },
		{ "only the first missing one", { "proto", "in_dev", "strategy" }, "@ missing proto\n" },
		{ "nothing at all", { "name", "enable", "id", "proto", "time_mode", "in_dev",
			"out_dev", "strategy" }, "@ missing name\n" },
		{ "optional texts", { "src_ip", "dst_ip", "src_port", "dst_port" }, "" },
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.name);
		// The daemon is not restarted between rows, so the list is emptied here; otherwise a rule
		// left by an earlier row would upset the list_empty() check below.
		do_ip_filter_clean();
		std::string msg = rule_without(r.drop);
		call_result got = call(ip_filter_deal, msg.c_str());
		// An empty log text marks the row that must succeed, so the status and the state of the
		// list both follow from its first character.
		EXPECT_EQ(*r.log ? 2 : 0, got.status);
		EXPECT_EQ(r.log, got.log);
		EXPECT_EQ(*r.log != '\0', list_empty(&ip_cfg_list)); /* refused: not added */
	}
}

TEST_F(Methods, IpAddFields)
{
	// The values within each pair differ, such as ports 53 and 54 or times 8:15 and 17:45, so
	// source and destination or start and end stored the wrong way round would show.
	ASSERT_EQ(0, call(ip_filter_deal, rule_without({}).c_str()).status);
	// This must be an ASSERT: on an empty list list_first_entry() gives no null but a bogus record
	// computed from the list head, and the checks below would read it.
	ASSERT_FALSE(list_empty(&ip_cfg_list));
	ip_cfg *c = list_first_entry(&ip_cfg_list, ip_cfg, list);
	EXPECT_STREQ("r", c->name);
	EXPECT_EQ(1, c->enable);
	EXPECT_EQ(4, c->id);
	EXPECT_STREQ("10.0.0.1", c->src_ip);
	EXPECT_STREQ("10.0.0.2", c->dst_ip);
	EXPECT_STREQ("udp", c->proto);
	EXPECT_STREQ("53", c->src_port);
	EXPECT_STREQ("54", c->dst_port);
	EXPECT_EQ(3, c->time_mode);
	EXPECT_EQ(62, c->day_flags);
	EXPECT_EQ(8, c->start_h);
	EXPECT_EQ(15, c->start_m);
	EXPECT_EQ(17, c->end_h);
	EXPECT_EQ(45, c->end_m);
	EXPECT_STREQ("lan", c->in_dev);
	EXPECT_STREQ("wan", c->out_dev);
	EXPECT_EQ(1, c->strategy);
}

// With a time_mode other than 3 the window fields may be absent or present, and either way the
// stored window is the whole day. The mistyped port modes must neither refuse the request nor be
// logged.
TEST_F(Methods, IpAddOtherTimeModes)
{
	static const struct {
		const char *name;
		std::set<std::string> drop;
		std::vector<ip_attr> extra;
	} rows[] = {
		{ "window fields not needed", { "day_flags", "start_hour", "start_min", "end_hour",
			"end_min" }, {} },
		{ "window fields not read", {}, {} },
		{ "port modes ignored, even mistyped", {},
			{ { "src_port_mode", "\"x\"" }, { "dst_port_mode", "2" } } },
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.name);
		do_ip_filter_clean();
		std::string msg = rule_without(r.drop, r.extra);
		// 13 is the length of "time_mode":3 with its quotes. If full_rule gets another time_mode,
		// find() returns npos and replace() throws, so the test fails instead of quietly testing
		// the wrong mode.
		msg.replace(msg.find("\"time_mode\":3"), 13, "\"time_mode\":1");
		call_result got = call(ip_filter_deal, msg.c_str());
		EXPECT_EQ(0, got.status);
		EXPECT_EQ("", got.log);
		ASSERT_FALSE(list_empty(&ip_cfg_list));
		ip_cfg *c = list_first_entry(&ip_cfg_list, ip_cfg, list);
		EXPECT_EQ(1, c->time_mode);
		// In the rows that keep the window fields the message says 8:15 to 17:45, so 0:00 to 23:59
		// here shows that those values were ignored.
		EXPECT_EQ(0, c->start_h);
		EXPECT_EQ(0, c->start_m);
		EXPECT_EQ(23, c->end_h);
		EXPECT_EQ(59, c->end_m);
	}
}

// A plain "add" of a rule already listed answers 0 and keeps the one copy, whereas the same
// duplicate as the new rule of a "mod" answers 8. The second row shows the sorted insert: id 2
// lands between 1 and 3.
TEST_F(Methods, IpAddDuplicateAnswersOk)
{
	run({
		{ "one copy stays", IP, { IP_ADD("r", 1, "1.1.1.1") }, IP_ADD("r", 1, "1.1.1.1"),
			0, "", "1/r/1.1.1.1" },
		{ "inserted by id", IP, { IP_ADD("a", 1, "1.1.1.1"), IP_ADD("c", 3, "3.3.3.3") },
			IP_ADD("b", 2, "2.2.2.2"), 0, "", "1/a/1.1.1.1,2/b/2.2.2.2,3/c/3.3.3.3" },
	});
}

TEST_F(Methods, RuleReloadArmsTheCompiler)
{
	static const struct {
		const char *name, *request;
		// The remaining time has begun to run down when it is read, so the range reaches 100 ms
		// below the delay to allow for a slow machine, and no higher than the delay itself.
		int64_t low, high; /* remaining ms */
	} rows[] = {
		{ "no delay", "{}", 900, 1000 },
		{ "zero", "{\"delay\":0}", 900, 1000 },
		{ "given", "{\"delay\":300}", 200, 300 },
		{ "mistyped counts as none", "{\"delay\":\"300\"}", 900, 1000 },
		{ "session ignored", "{\"ubus_rpc_session\":\"s\",\"delay\":5000}", 4900, 5000 },
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.name);
		// Armed far beyond every row's upper bound, so a request that left the timer alone would
		// fail. It also shows that a reload replaces a delay that is already running.
		uloop_timeout_set(&ip_rule_timeout, 100000);
		call_result got = call(ip_filter_rule_reload, r.request);
		EXPECT_EQ(0, got.status);
		EXPECT_EQ("", got.log);
		int64_t left = uloop_timeout_remaining64(&ip_rule_timeout);
		EXPECT_GE(left, r.low);
		EXPECT_LE(left, r.high);
	}
}

/* Each check logs its own line number, so a log tells which one refused. */
TEST(MissingLines, NameTheFileAndTheCheck)
{
	// This test has no daemon fixture, so it sends the log to stderr itself; that is where the
	// calls capture it.
	ulog_open(ULOG_STDIO, LOG_USER, NULL);
	// Both requests end in the same text, "missing name", one for an absent mac and one for an
	// absent name. Only the line number tells the two checks apart.
	const char *mac_msgs[] = {
		"{\"action\":\"add\",\"mac_array\":[{\"name\":\"a\"}]}",
		"{\"action\":\"add\",\"mac_array\":[{\"mac\":\"" A "\"}]}",
	};
	std::set<int> lines;
	for (const char *m : mac_msgs) {
		// call_raw() is used here because call() masks the place of the check, and the line number
		// is just what is being tested.
		std::string log = call_raw(mac_filter_deal, m).log;
		EXPECT_EQ("@ missing name\n", mask_lines(log));
		int line = logged_line(log);
		EXPECT_GT(line, 0) << log;
		lines.insert(line);
	}
	// The set drops equal numbers, so two checks that logged the same line would leave a size of
	// 1.
	EXPECT_EQ(2u, lines.size());
}

}

namespace {

/* ---- replies that must fit one bus message ---------------------------- */

using get_fn = int (*)(struct blob_buf *, int, int);

struct list_fill {
	const char *name;
	list_kind kind;
	get_fn get;
	const char *array; /* of the reply */
	// A plain function pointer is enough because the lambdas below capture nothing. They return
	// void, which an ASSERT needs, and a failed one leaves only the lambda, not the test.
	void (*fill)(int n);
};

// Gives a text of exactly len characters that is unique for each i: long_text(7, 10) is "7." and
// eight x. The length must hold the digits and the dot, or the unsigned subtraction wraps to a
// huge count.
std::string long_text(int i, size_t len)
{
	std::string t = std::to_string(i) + ".";
	return t + std::string(len - t.size(), 'x');
}

// The entries are made long so that 7000 of them pass the limit. The domain names alone come to
// 7000 * 255 = 1785000 bytes against 1048552, while a page of 1000 needs about 255000 plus
// headers. The entries are added by direct calls, without building a request for each.
const list_fill lists[] = {
	{ "domain", DOMAIN, do_domain_filter_param_get, "dns_list", [](int n) {
		for (int i = 0; i < n; i++) {
			std::string dns = long_text(i, 255);
			domain_req req = { dns.c_str() };
			ASSERT_EQ(0, do_domain_filter_dns_add(&req));
		}
	} },
	{ "mac", MAC, do_mac_filter_param_get, "mac_list", [](int n) {
		for (int i = 0; i < n; i++) {
			char mac[18];
			// The low 16 bits of i fill the last two octets, so the address is unique up to 65536
			// entries: i = 6999 is 0x1B57 and gives 02:00:00:00:1B:57. With its NUL that is 18
			// bytes, the size of mac.
			snprintf(mac, sizeof(mac), "02:00:00:00:%02X:%02X", (i >> 8) & 0xff, i & 0xff);
			std::string name = long_text(i, 127);
			mac_req req = { mac, name.c_str() };
			ASSERT_EQ(0, do_mac_filter_mac_add(&req));
		}
	} },
	{ "ip", IP, do_ip_filter_param_get, "list_array", [](int n) {
		for (int i = 0; i < n; i++) {
			std::string name = long_text(i, 63);
			// The empty braces leave the fields not set below at zero or null, so the rules have
			// no window, and the rising id keeps the rules in the order they were added.
			ip_req req = {};
			req.name = name.c_str();
			req.id = i;
			req.proto = "tcp";
			req.src_ip = "192.168.100.100-192.168.100.200";
			req.dst_port = "1024:65535";
			req.in_dev = "LAN";
			req.out_dev = "WAN1";
			ASSERT_EQ(0, do_ip_filter_add(&req));
		}
	} },
};

/* entries in the array of a built reply */
size_t reply_entries(struct blob_buf *buf, const char *array)
{
	// Looks among the top-level attributes for the array by name, then counts its elements
	// whatever their type. If the name occurred twice, the last one would be counted.
	struct blob_attr *pos, *list = nullptr;
	size_t rem, n = 0;
	blobmsg_for_each_attr(pos, buf->head, rem)
		if (!strcmp(blobmsg_name(pos), array))
			list = pos;
	EXPECT_TRUE(list) << array;
	blobmsg_for_each_attr(pos, list, rem)
		n++;
	return n;
}

class Replies : public daemon_fixture {
protected:
	void SetUp() override
	{
		daemon_fixture::SetUp();
		start();
	}
};

/* 7000 entries of each list exceed a bus message: the "get" answers 8 with
 * one line and sends nothing (there is no bus here: a send would crash),
 * and the pages of a walk each fit and together hold every entry. */
TEST_F(Replies, UnpagedGetOfABigListAnswersNotSupported)
{
	for (const auto &l : lists) {
		SCOPED_TRACE(l.name);
		l.fill(7000);
		// g_buf is shared by the methods, so the growth hook set here applies to the replies that
		// the calls below try to build.
		g_buf.grow = raw_blob::doubling_grow;
		// A count of 0 means the whole list, just like no count. The third request does ask for a
		// page, but one of 6500 entries that is itself too large, so asking for a page is not
		// enough to be answered.
		for (const char *req : { "{\"action\":\"get\"}", "{\"action\":\"get\",\"count\":0}",
				"{\"action\":\"get\",\"start\":10,\"count\":6500}" }) {
			SCOPED_TRACE(req);
			call_result got = call(method_of(l.kind), req);
			EXPECT_EQ(UBUS_STATUS_NOT_SUPPORTED, got.status);
			EXPECT_EQ(std::string(l.kind == DOMAIN ? "domain_filter_deal" :
				l.kind == MAC ? "mac_filter_deal" : "ip_filter_deal") +
				": the reply would exceed 1048552 bytes, ask for pages with start and count\n",
				got.log);
		}
		// The pages are built in a buffer of their own and only measured and counted; nothing is
		// sent, since there is no bus.
		struct blob_buf buf = {};
		buf.grow = raw_blob::doubling_grow;
		size_t seen = 0;
		// Seven pages, from 0 up to 6000. The same buffer is passed each time without clearing it,
		// so each page must start the buffer anew; otherwise the entries would pile up and the sum
		// would exceed 7000.
		for (int start = 0; start < 7000; start += 1000) {
			ASSERT_EQ(FILTER_OK, l.get(&buf, start, 1000));
			EXPECT_LE(blob_len(buf.head), REPLY_DATA_MAX);
			seen += reply_entries(&buf, l.array);
		}
		EXPECT_EQ(7000u, seen);
		blob_buf_free(&buf);
	}
	// g_buf outlives this test and the hook must not. With a null hook blob_buf_init() goes back
	// to libubox's own growth function.
	g_buf.grow = nullptr;
}

/* A buffer that cannot grow past `cap` bytes, as when memory runs out. */
size_t grow_cap;

// Growth hook for a blob_buf. On refusal it returns false and leaves the buffer as it was, so the
// caller can still free it.
bool capped_grow(struct blob_buf *buf, int minlen)
{
	// Rounds up to the next multiple of 256 above minlen: 10 gives 256, and 256 gives 512. With a
	// cap of 512, a buffer of 256 bytes may grow once by 256, and the next growth is refused.
	int delta = (minlen / 256 + 1) * 256;
	if ((size_t)buf->buflen + delta > grow_cap)
		return false;
	// The result goes into a separate variable because a failed realloc() leaves the old block
	// allocated, and buf->buf must go on pointing to it.
	void *n = realloc(buf->buf, buf->buflen + delta);
	if (!n)
		return false;
	buf->buf = n;
	// Only the new part is zeroed, and it starts at the old buflen, so the length may be raised
	// only after this.
	memset((char *)n + buf->buflen, 0, delta);
	buf->buflen += delta;
	return true;
}

/* Whatever open or add fails first, the builder says so and never closes
 * a table it did not get: a reply is whole or refused. */
TEST_F(Replies, BufferThatCannotGrowRefusesTheReply)
{
	for (const auto &l : lists) {
		SCOPED_TRACE(l.name);
		l.fill(20);
		bool refused = false, whole = false;
		// The cap starts at 0, where the very first allocation fails, and rises by one growth step
		// at a time, so the failure moves through the reply until one fits. 12288 only bounds the
		// search; the 20 longest entries hold about 5100 bytes of names.
		for (grow_cap = 0; grow_cap <= 12288 && !whole; grow_cap += 256) {
			SCOPED_TRACE(grow_cap);
			struct blob_buf buf = {};
			buf.grow = capped_grow;
			int ret = l.get(&buf, 0, 0);
			if (ret == FILTER_OK) {
				whole = true;
				// Success must mean a complete reply: had an entry been dropped for want of room
				// while the builder still answered FILTER_OK, the count would fall short of 20.
				EXPECT_EQ(20u, reply_entries(&buf, l.array));
			} else {
				refused = true;
				EXPECT_EQ(FILTER_ERR, ret);
			}
			blob_buf_free(&buf);
		}
		// Both outcomes must have occurred. Without a refusal the caps tested nothing, and without
		// a whole reply the builder may simply be failing each time.
		EXPECT_TRUE(refused);
		EXPECT_TRUE(whole);
	}

	// Twenty interfaces with the same name; the comma goes before each one but the first. The
	// reply must list all 20, so equal names are not merged.
	std::string dump = R"({"interface":[)";
	for (int i = 0; i < 20; i++)
		dump += std::string(i ? "," : "") + R"({"interface":"wan1"})";
	fake::set_bus_reply("network.interface", "dump", (dump + "]}").c_str());
	bool refused = false, whole = false;
	for (grow_cap = 0; grow_cap <= 4096 && !whole; grow_cap += 256) {
		SCOPED_TRACE(grow_cap);
		struct blob_buf buf = {};
		buf.grow = capped_grow;
		// Unlike the list builders above, this one is given a buffer that is already initialised.
		// At a cap of 0 that step fails by itself, and it is counted as a refusal so the loop can
		// treat both alike.
		int ret = blob_buf_init(&buf, 0) ? FILTER_ERR : do_ip_filter_dev_get(&buf);
		if (ret == FILTER_OK) {
			whole = true;
			EXPECT_EQ(20u, reply_entries(&buf, "dev_array"));
		} else {
			refused = true;
			EXPECT_EQ(FILTER_ERR, ret);
		}
		// Checked after refusals as well as successes: device entries left in the global list
		// would turn up in the next round.
		EXPECT_TRUE(list_empty(&dev_list));
		blob_buf_free(&buf);
	}
	EXPECT_TRUE(refused);
	EXPECT_TRUE(whole);
}

}

namespace {

/* ---- malformed messages, made byte by byte ---------------------------- */

using namespace raw_blob;

// Hands a hand-made message straight to a method, past the JSON parser, which would produce only
// well-formed ones. Context, object and request are null, so use it only for requests that send no
// reply. A len_field of 2, as used further down, makes the message claim to be shorter than its
// own header.
call_result call_bytes(method_fn fn, const std::string &body, uint32_t len_field = 0)
{
	// The message must stay alive in a variable, since the method reads the attribute in place.
	raw_blob::message m(body, len_field);
	testing::internal::CaptureStderr();
	int status = fn(nullptr, nullptr, nullptr, "test", m.attr());
	return { status, mask_lines(testing::internal::GetCapturedStderr()) };
}

/* Array elements whose own header lies: libubox trusts it and would read
 * far past the message. Each is refused like an element that is not a
 * table, before anything changes. */
TEST_F(Methods, MalformedArrayElements)
{
	// In 0x82000008 the low 24 bits are the length, 8, and the 2 above them is the type of a
	// table. So the elements pass a test of the type alone and are wrong only in their length,
	// name length or missing NUL.
	static const struct {
		const char *name;
		std::string elem;
	} bad[] = {
		{ "name length past the end", words({ 0x82000008, 0xffff0000 }) },
		{ "length below the header", words({ 0x82000002, 0 }) },
		{ "name without its NUL", words({ 0x82000008, 0x00016162 }) },
	};
	// The state is the one the setup request leaves, so each row demands that the bad element
	// changed nothing. "mod" appears with the bad element in the old and in the new array, since
	// both are walked.
	static const struct {
		list_kind kind;
		const char *action, *array, *state;
	} uses[] = {
		{ DOMAIN, "add", "dns_array", "mode=0:a" },
		{ DOMAIN, "del", "del_array", "mode=0:a" },
		{ DOMAIN, "recover", "recover_array", "mode=0:a" },
		{ DOMAIN, "mod", "old_array", "mode=0:a" },
		{ DOMAIN, "mod", "new_array", "mode=0:a" },
		{ MAC, "add", "mac_array", "mode=0:" A "=a" },
		{ MAC, "mod", "new_array", "mode=0:" A "=a" },
		{ IP, "del", "del_array", "1/r/1.1.1.1" },
		{ IP, "recover", "recover_array", "1/r/1.1.1.1" },
		{ IP, "mod", "old_array", "1/r/1.1.1.1" },
	};
	// This array and the next are indexed by list_kind, so their order must follow the enum.
	const char *setup[] = { DNS_ADD(D("a")), MAC_ADD(M(A, "a")), IP_ADD("r", 1, "1.1.1.1") };
	const char *methods[] = { "domain_filter_deal", "mac_filter_deal", "ip_filter_deal" };
	for (const auto &u : uses) {
		for (const auto &b : bad) {
			SCOPED_TRACE(std::string(u.action) + " " + u.array + ": " + b.name);
			TearDown();
			SetUp();
			ASSERT_EQ(0, call(method_of(u.kind), setup[u.kind]).status);
			std::string body = bstring("action", u.action) +
				battr(BLOBMSG_TYPE_ARRAY, u.array, b.elem);
			// "mod" needs both arrays, so the other one is added empty. Without it the request
			// would be refused for the missing array before the bad element was looked at.
			if (!strcmp(u.action, "mod"))
				body += battr(BLOBMSG_TYPE_ARRAY, strcmp(u.array, "old_array") ?
					"old_array" : "new_array", "");
			call_result got = call_bytes(method_of(u.kind), body);
			EXPECT_EQ(2, got.status);
			// The log names type 2, a table, which is the type that is wanted: the element is
			// refused for its broken header and not for its type.
			EXPECT_EQ(std::string(methods[u.kind]) + ": attr type 2.\n", got.log);
			EXPECT_EQ(u.state, state_of(u.kind));
		}
	}
}

/* The message itself with a length field below its header: read as empty. */
TEST_F(Methods, MessageShorterThanItsHeader)
{
	// The body is a valid "clean" that would answer 0 if it were read, so the answer 2 with a
	// missing action proves that the body was not looked at.
	std::string body = bstring("action", "clean");
	for (method_fn fn : { domain_filter_deal, mac_filter_deal, ip_filter_deal }) {
		call_result got = call_bytes(fn, body, 2);
		EXPECT_EQ(2, got.status);
		EXPECT_EQ("@ missing action\n", got.log);
	}
	// The reload has no required attribute, so a message read as empty is a valid request and
	// answers 0, as "{}" does.
	EXPECT_EQ(0, call_bytes(ip_filter_rule_reload, body, 2).status);
}

}
