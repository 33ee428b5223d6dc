/* The NEW_IP_FILTER compiler: exact restore-file text per rule shape, rules
 * given up, and the flush and background load it starts. */
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_kestrel.h"
#include "ip_check_cases.h"
#include "ip_filter.h"
#include "loads.h"
#include "text.h"

namespace {

// Mirrors the ip_cfg members that shape the output. The defaults give an accepting tcp rule in
// force on any interface. Designated initialisers must follow the order of these members, so a new
// one has to go where the existing rows still compile.
struct rule_spec {
	const char *src_ip = "";
	const char *dst_ip = "";
	const char *proto = "tcp";
	const char *src_port = "";
	const char *dst_port = "";
	const char *in_dev = "all";
	const char *out_dev = "all";
	// 0 accepts and adds a reply line for the opposite direction; 1 drops and writes the forward
	// line alone.
	int strategy = 0;
	int active = 1;
};

// Appends one rule to the global ip_cfg_list, which ip_cfg_free_all() empties again. Adding at the
// tail matters: the expected texts list the rules in the order they were added.
void add_rule(const rule_spec &r)
{
	// Zeroed memory, so members not set below, such as id, start at 0.
	auto *c = static_cast<ip_cfg *>(calloc(1, sizeof(ip_cfg)));
	ASSERT_NE(nullptr, c);
	copy_text(c->name, "r");
	c->enable = 1;
	copy_text(c->src_ip, r.src_ip);
	copy_text(c->dst_ip, r.dst_ip);
	copy_text(c->proto, r.proto);
	copy_text(c->src_port, r.src_port);
	copy_text(c->dst_port, r.dst_port);
	copy_text(c->in_dev, r.in_dev);
	copy_text(c->out_dev, r.out_dev);
	c->strategy = r.strategy;
	c->active = r.active;
	list_add_tail(&c->list, &ip_cfg_list);
}

// Wraps the rule lines in the table header, the chain's declaration and the COMMIT. With an empty
// list it gives the same text as empty_chain.
std::string lines(std::initializer_list<std::string> body)
{
	std::string s = "*filter\n:NEW_IP_FILTER -\n";
	for (const auto &l : body)
		s += l + "\n";
	return s + "COMMIT\n";
}

// Ending of the reply line of an accepting rule: packets flowing back pass only when they belong
// to a known connection.
const char *const ct = " -m conntrack --ctstate ESTABLISHED,RELATED -j ACCEPT";

// The rule list, the interface list, the compile timer and the load queues are global, so they are
// cleared both before and after a test to keep one from leaking into the next.
struct IpCompiler : testing::Test {
	std::string dir;

	void SetUp() override
	{
		fake::reset();
		char tmpl[] = "/tmp/ip_compiler_test.XXXXXX";
		ASSERT_NE(nullptr, mkdtemp(tmpl));
		dir = tmpl;
		// The work directory is named here but not created; load_files() copes with its absence.
		restore_set_workdir((dir + "/work").c_str());
		ip_cfg_free_all();
		dev_list_free();
	}

	void TearDown() override
	{
		ip_cfg_free_all();
		dev_list_free();
		// A test that arms the compile would otherwise leave the timer pending in the loop after
		// it ends.
		uloop_timeout_cancel(&ip_rule_timeout);
		loads_reset();
		restore_set_workdir(nullptr);
		std::error_code ec;
		std::filesystem::remove_all(dir, ec);
	}

	/* what the run writes, against the interfaces of `dump` */
	std::string compile(const char *dump, int *pairs = nullptr)
	{
		// The canned reply has to be in place before the discovery that reads the interfaces. The
		// list it builds is what ip_rule_write_all() looks names up in.
		fake::set_bus_reply("network.interface", "dump", dump);
		ip_dev_discover();
		char *buf = nullptr;
		size_t len = 0;
		FILE *f = open_memstream(&buf, &len);
		int n = ip_rule_write_all(f);
		// With open_memstream() buf and len are valid once the stream is closed or flushed, so the
		// text is taken after this. The buffer then belongs to the caller, hence the free().
		fclose(f);
		std::string text(buf, len);
		free(buf);
		// Dropped so that the next call in the same test starts from its own dump and not from
		// these interfaces too.
		dev_list_free();
		if (pairs)
			*pairs = n;
		return text;
	}

	std::vector<std::string> load_files()
	{
		std::vector<std::string> found;
		std::error_code ec;
		// With an error code given, a missing directory yields an empty walk instead of an
		// exception, so no directory counts as no files.
		for (const auto &e : std::filesystem::directory_iterator(dir + "/work", ec)) {
			std::string name = e.path().filename();
			// The size test also protects the subtraction below: a name like "ip." would wrap
			// around and make compare() throw.
			if (name.rfind("ip.", 0) == 0 && name.size() > 6 &&
			    name.compare(name.size() - 6, 6, ".rules") == 0)
				found.push_back(e.path());
		}
		return found;
	}
};

// No interfaces at all. "all_lan" still works against it, since it stands for the fixed patterns
// br-lan+ and srv-ppp+ and needs no entry in the dump.
const char *const no_dump = "{\"interface\":[]}";

// Has two traps for "all_wan": wan2 has no device, and the plain "wan" has one but is not expected
// in the output. What remains is eth0.2 and eth1.
const char *const wan_dump = R"({"interface":[
	{"interface":"lan","l3_device":"br-lan"},
	{"interface":"wan1","l3_device":"eth0.2"},
	{"interface":"wan2"},
	{"interface":"wan3","l3_device":"eth1"},
	{"interface":"wan","l3_device":"eth9"}]})";

// Touches several conversions at once: an address range becomes an iprange match, the dash in the
// ports becomes a colon, and "all_lan" becomes two interfaces. As it accepts, that makes 2 x 2 = 4
// lines.
const rule_spec worked = {
	.src_ip = "192.168.1.10-192.168.1.20",
	.proto = "tcp",
	.dst_port = "137-139",
	.in_dev = "all_lan",
	.out_dev = "",
};

// The two blanks after the chain name are part of the exact text compared.
const std::string fwd_tcp =
	"-A NEW_IP_FILTER  -m iprange --src-range 192.168.1.10-192.168.1.20 -p tcp --dport 137:139";
// The reply direction of fwd_tcp: source and destination change places for addresses and ports
// alike, and the tests put -o where the forward line has -i.
const std::string rev_tcp =
	"-A NEW_IP_FILTER  -m iprange --dst-range 192.168.1.10-192.168.1.20 -p tcp --sport 137:139";

TEST_F(IpCompiler, RuleShapesGiveTheirExactLines)
{
	// Takes the rule by value, so a row's change never reaches the shared worked rule.
	auto with = [](rule_spec r, auto &&change) {
		change(r);
		return r;
	};
	// Line counts follow from the rule: protocols x in-interfaces x out-interfaces, doubled when
	// it accepts. The worked rule with TCP+UDP gives 2 x 2 x 1 x 2 = 8 lines, with the tcp ones
	// first. "all_lan" on both sides with no protocol gives 2 x 2 x 2 = 8, where each forward line
	// is followed directly by its reply.
	const struct {
		const char *name;
		std::vector<rule_spec> rules;
		const char *dump;
		std::string want;
	} rows[] = {
		{ "worked example", { worked }, no_dump,
		  lines({ fwd_tcp + " -i br-lan+ -j ACCEPT", rev_tcp + " -o br-lan+" + ct,
			  fwd_tcp + " -i srv-ppp+ -j ACCEPT", rev_tcp + " -o srv-ppp+" + ct }) },
		{ "TCP+UDP: a tcp pass, then a udp pass with none of its options",
		  { with(worked, [](rule_spec &r) { r.proto = "TCP+UDP"; }) }, no_dump,
		  lines({ fwd_tcp + " -i br-lan+ -j ACCEPT", rev_tcp + " -o br-lan+" + ct,
			  fwd_tcp + " -i srv-ppp+ -j ACCEPT", rev_tcp + " -o srv-ppp+" + ct,
			  "-A NEW_IP_FILTER  -m iprange --src-range 192.168.1.10-192.168.1.20 -p udp --dport 137:139 -i br-lan+ -j ACCEPT",
			  "-A NEW_IP_FILTER  -m iprange --dst-range 192.168.1.10-192.168.1.20 -p udp --sport 137:139 -o br-lan+" + std::string(ct),
			  "-A NEW_IP_FILTER  -m iprange --src-range 192.168.1.10-192.168.1.20 -p udp --dport 137:139 -i srv-ppp+ -j ACCEPT",
			  "-A NEW_IP_FILTER  -m iprange --dst-range 192.168.1.10-192.168.1.20 -p udp --sport 137:139 -o srv-ppp+" + std::string(ct) }) },
		{ "TCP+UDP with only a destination: each option once per line",
		  { { .dst_ip = "10.0.0.1", .proto = "TCP+UDP", .strategy = 1 } }, no_dump,
		  lines({ "-A NEW_IP_FILTER  -d 10.0.0.1 -p tcp -j DROP",
			  "-A NEW_IP_FILTER  -d 10.0.0.1 -p udp -j DROP" }) },
		{ "dropping: forward lines only",
		  { with(worked, [](rule_spec &r) { r.strategy = 1; }) }, no_dump,
		  lines({ fwd_tcp + " -i br-lan+ -j DROP", fwd_tcp + " -i srv-ppp+ -j DROP" }) },
		{ "named interface",
		  { with(worked, [](rule_spec &r) { r.in_dev = "WAN1"; }) }, wan_dump,
		  lines({ fwd_tcp + " -i eth0.2 -j ACCEPT", rev_tcp + " -o eth0.2" + ct }) },
		{ "all_lan to all_lan: four pairs in slot order",
		  { { .proto = "all", .in_dev = "all_lan", .out_dev = "all_lan" } }, no_dump,
		  lines({ "-A NEW_IP_FILTER  -i br-lan+ -o br-lan+ -j ACCEPT",
			  "-A NEW_IP_FILTER  -o br-lan+ -i br-lan+" + std::string(ct),
			  "-A NEW_IP_FILTER  -i br-lan+ -o srv-ppp+ -j ACCEPT",
			  "-A NEW_IP_FILTER  -o br-lan+ -i srv-ppp+" + std::string(ct),
			  "-A NEW_IP_FILTER  -i srv-ppp+ -o br-lan+ -j ACCEPT",
			  "-A NEW_IP_FILTER  -o srv-ppp+ -i br-lan+" + std::string(ct),
			  "-A NEW_IP_FILTER  -i srv-ppp+ -o srv-ppp+ -j ACCEPT",
			  "-A NEW_IP_FILTER  -o srv-ppp+ -i srv-ppp+" + std::string(ct) }) },
		{ "all_wan: WAN interfaces with a device, in dump order",
		  { { .proto = "udp", .out_dev = "all_wan", .strategy = 1 } }, wan_dump,
		  lines({ "-A NEW_IP_FILTER  -p udp -o eth0.2 -j DROP",
			  "-A NEW_IP_FILTER  -p udp -o eth1 -j DROP" }) },
		{ "port ranges both ways",
		  { { .proto = "tcp", .src_port = "1000-2000", .dst_port = "80" } }, no_dump,
		  lines({ "-A NEW_IP_FILTER  -p tcp --sport 1000:2000 --dport 80 -j ACCEPT",
			  "-A NEW_IP_FILTER  -p tcp --dport 1000:2000 --sport 80" + std::string(ct) }) },
		{ "prefix and address range",
		  { { .src_ip = "10.0.0.0/8", .dst_ip = "192.168.1.1-192.168.1.9", .proto = "" } }, no_dump,
		  lines({ "-A NEW_IP_FILTER  -s 10.0.0.0/8 -m iprange --dst-range 192.168.1.1-192.168.1.9 -j ACCEPT",
			  "-A NEW_IP_FILTER  -d 10.0.0.0/8 -m iprange --src-range 192.168.1.1-192.168.1.9" + std::string(ct) }) },
		{ "forms iptables reads as written: colon and open ranges, names, netmasks",
		  { { .src_ip = "10.0.0.0/255.0.0.0", .proto = "udp", .src_port = "1024:",
		      .dst_port = "domain", .strategy = 1 },
		    { .proto = "tcp", .src_port = "-1023", .dst_port = "http:https", .strategy = 1 } },
		  no_dump,
		  lines({ "-A NEW_IP_FILTER  -s 10.0.0.0/255.0.0.0 -p udp --sport 1024: --dport domain -j DROP",
			  "-A NEW_IP_FILTER  -p tcp --sport :1023 --dport http:https -j DROP" }) },
		{ "proto all or empty: neither protocol nor ports",
		  { { .src_ip = "1.2.3.4", .proto = "all", .dst_port = "80", .strategy = 1 },
		    { .src_ip = "1.2.3.5", .proto = "", .src_port = "80", .strategy = 1 } }, no_dump,
		  lines({ "-A NEW_IP_FILTER  -s 1.2.3.4 -j DROP", "-A NEW_IP_FILTER  -s 1.2.3.5 -j DROP" }) },
		{ "port all: protocol without port option",
		  { { .proto = "udp", .dst_port = "all", .strategy = 1 } }, no_dump,
		  lines({ "-A NEW_IP_FILTER  -p udp -j DROP" }) },
		{ "rules given up between written ones, list order kept",
		  { { .src_ip = "1.1.1.1", .strategy = 1 },
		    { .dst_port = "80 81", .strategy = 1 },
		    { .dst_port = "80\n", .strategy = 1 },
		    { .src_ip = "bogus..x", .strategy = 1 },
		    { .dst_ip = "1.2.3.4/33", .strategy = 1 },
		    { .dst_ip = "1.2.3.0/24-1.2.3.9", .strategy = 1 },
		    { .dst_port = "70000", .strategy = 1 },
		    { .dst_port = "20-10", .strategy = 1 },
		    { .dst_port = "10-20-30", .strategy = 1 },
		    { .proto = "tcpx", .strategy = 1 },
		    { .proto = "icmp", .dst_port = "80", .strategy = 1 },
		    { .proto = "\"tcp\"", .strategy = 1 },
		    { .in_dev = "LAN9", .strategy = 1 },
		    { .out_dev = "all_wan", .strategy = 1 },
		    { .src_ip = "2.2.2.2", .strategy = 1 } }, no_dump,
		  lines({ "-A NEW_IP_FILTER  -s 1.1.1.1 -p tcp -j DROP",
			  "-A NEW_IP_FILTER  -s 2.2.2.2 -p tcp -j DROP" }) },
		{ "inactive rules write nothing",
		  { { .src_ip = "1.1.1.1", .strategy = 1, .active = 0 },
		    { .src_ip = "2.2.2.2", .strategy = 1 } }, no_dump,
		  lines({ "-A NEW_IP_FILTER  -s 2.2.2.2 -p tcp -j DROP" }) },
		{ "a shared display name gives a slot per interface with a device",
		  { { .proto = "all", .in_dev = "LAN", .strategy = 1 } },
		  R"({"interface":[{"interface":"lan","l3_device":"br-lan"},
			{"interface":"lan4"},{"interface":"lan5","l3_device":"br-lan5"}]})",
		  lines({ "-A NEW_IP_FILTER  -i br-lan -j DROP", "-A NEW_IP_FILTER  -i br-lan5 -j DROP" }) },
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.name);
		// The rows share one fixture, so the previous row's rules must go before this row's are
		// added.
		ip_cfg_free_all();
		for (const auto &rule : r.rules)
			add_rule(rule);
		EXPECT_EQ(r.want, compile(r.dump));
	}
}

TEST_F(IpCompiler, MoreThanFiveInterfacesAreAllWritten)
{
	std::string dump = "{\"interface\":[";
	std::vector<std::string> want;
	for (int i = 1; i <= 9; ++i) {
		// The names run lan, lan2 to lan9. They share the display name "LAN", so a single rule
		// with that in_dev covers all nine.
		std::string ifname = i == 1 ? "lan" : "lan" + std::to_string(i);
		dump += (i > 1 ? "," : "") + ("{\"interface\":\"" + ifname +
			"\",\"l3_device\":\"br-" + ifname + "\"}");
		// The out side varies fastest: both patterns are written for one in-interface before the
		// next one starts.
		for (const char *out : { "br-lan+", "srv-ppp+" })
			want.push_back("-A NEW_IP_FILTER  -i br-" + ifname + " -o " + out + " -j DROP");
	}
	dump += "]}";
	add_rule({ .proto = "all", .in_dev = "LAN", .out_dev = "all_lan", .strategy = 1 });

	std::string expect = "*filter\n:NEW_IP_FILTER -\n";
	for (const auto &l : want)
		expect += l + "\n";
	expect += "COMMIT\n";
	int pairs = 0;
	EXPECT_EQ(expect, compile(dump.c_str(), &pairs));
	// Counts interface pairs, 9 x 2 = 18. The rule drops, so there are equally many lines.
	EXPECT_EQ(18, pairs);
}

TEST_F(IpCompiler, RuleCheckTakesOnlyWhatIptablesAccepts)
{
	for (const auto &row : ip_check::cases) {
		SCOPED_TRACE(row.name);
		ip_cfg c = {};
		ip_check::fill(c, row.t);
		ip_rule_fault bad = ip_rule_check(&c);
		// Two null pointers compare equal here, so a row without refused demands that the check
		// reports no field.
		EXPECT_STREQ(row.refused, bad.field);
		const struct { const char *field, *text; } fields[] = {
			{ "src_ip", row.t.src_ip }, { "dst_ip", row.t.dst_ip }, { "proto", row.t.proto },
			{ "src_port", row.t.src_port }, { "dst_port", row.t.dst_port },
		};
		// Finds the row's text for the refused field, to prove that the fault quotes the offending
		// value unchanged and not that of another field.
		for (const auto &f : fields) {
			if (row.refused && strcmp(f.field, row.refused) == 0) {
				EXPECT_STREQ(f.text, bad.text);
			}
		}
	}
}

TEST_F(IpCompiler, RulesGivenUpAreLoggedOnceEachAndTheOthersWritten)
{
	// Sends log lines to stderr, where the capture below picks them up. The threshold is set
	// explicitly so that the messages about left-out rules are not filtered away.
	ulog_open(ULOG_STDIO, LOG_USER, nullptr);
	ulog_threshold(LOG_INFO);
	add_rule({ .src_ip = "1.1.1.1", .strategy = 1 });
	add_rule({ .proto = "TCP+UDP", .dst_port = "70000", .strategy = 1 });
	add_rule({ .dst_ip = "10.0.1", .strategy = 1 });
	add_rule({ .proto = "33", .dst_port = "5", .active = 0 }); /* not in force: not checked */
	add_rule({ .proto = "icmp", .src_port = "8\n", .strategy = 1 });
	add_rule({ .src_ip = "2.2.2.2", .strategy = 1 });
	add_rule({ .out_dev = "WAN4", .strategy = 1 }); /* no such interface now */
	int id = 0;
	ip_cfg *c;
	// Numbers are given in list order and include the inactive rule 4. The log is therefore
	// expected to name 2, 3, 5 and 7, and a missing 4 shows that it was passed over.
	list_for_each_entry(c, &ip_cfg_list, list) {
		c->id = ++id;
		format_text(c->name, "rule %d", id);
	}

	testing::internal::CaptureStderr();
	std::string text = compile(no_dump);
	std::string log = testing::internal::GetCapturedStderr();
	EXPECT_EQ(lines({ "-A NEW_IP_FILTER  -s 1.1.1.1 -p tcp -j DROP",
			  "-A NEW_IP_FILTER  -s 2.2.2.2 -p tcp -j DROP" }),
		text);
	// The TCP+UDP rule is reported once although it stands for two passes. The line break in rule
	// 5's port appears as "?", so a value can't split a log line in two.
	EXPECT_EQ("ip rule 2 rule 2: bad dst_port \"70000\", rule left out\n"
		  "ip rule 3 rule 3: bad dst_ip \"10.0.1\", rule left out\n"
		  "ip rule 5 rule 5: bad src_port \"8?\", rule left out\n"
		  "ip rule 7 rule 7: no interface for out_dev \"WAN4\", rule left out\n",
		log);
}

/* the chain's one commit: its declaration empties it in the same commit
 * that adds the rules (none: it is committed empty) */
const std::vector<std::string> restore = { "iptables-restore -w 10 -n" };
const std::string empty_chain = "*filter\n:NEW_IP_FILTER -\nCOMMIT\n";

TEST_F(IpCompiler, NothingInForceCommitsAnEmptyChain)
{
	add_rule({ .src_ip = "1.1.1.1", .active = 0 });
	add_rule({ .in_dev = "WAN4" }); /* no such interface */
	fake::set_bus_reply("network.interface", "dump", wan_dump);
	// Called directly with its own timer as the argument, as the event loop would do when the
	// timer fires, so the test needs no waiting.
	ip_rule_compile(&ip_rule_timeout);

	EXPECT_EQ(restore, fake::commands);
	EXPECT_EQ(empty_chain, fake::inputs[0]);
	// Comparing the whole vector also proves that one compile asks for the interfaces once, not
	// once per rule.
	EXPECT_EQ(std::vector<std::string>{ "network.interface dump" }, fake::bus_calls);
	EXPECT_TRUE(load_files().empty());
	EXPECT_TRUE(list_empty(&dev_list));
}

TEST_F(IpCompiler, EmptyListCommitsAnEmptyChain)
{
	// No bus reply is set here, so the interface query fails. The empty chain must be committed
	// all the same, or the rules loaded earlier would stay in force.
	ip_rule_compile(&ip_rule_timeout);
	EXPECT_EQ(restore, fake::commands);
	EXPECT_EQ(empty_chain, fake::inputs[0]);
	EXPECT_TRUE(load_files().empty());
}

TEST_F(IpCompiler, RulesInForceStartOneBackgroundRestoreOnStdin)
{
	add_rule(worked);
	ip_rule_compile(&ip_rule_timeout);

	/* no flush before it: a reader sees the old rules or the new ones */
	ASSERT_EQ(restore, fake::commands);
	EXPECT_TRUE(load_files().empty()) << "no file named";
	// inputs is keyed by command index, so 0 is the text the single restore read on its standard
	// input.
	EXPECT_EQ(lines({ fwd_tcp + " -i br-lan+ -j ACCEPT", rev_tcp + " -o br-lan+" + ct,
			  fwd_tcp + " -i srv-ppp+ -j ACCEPT", rev_tcp + " -o srv-ppp+" + ct }),
		fake::inputs[0]);
	EXPECT_TRUE(list_empty(&dev_list));
}

/* The working directory plays no part in a compile any more: a file in
 * its place stops nothing. */
TEST_F(IpCompiler, UnusableWorkDirectoryStopsNothing)
{
	// The temporary stream is closed at the end of this statement, so the file exists before its
	// path is set as the work directory.
	std::ofstream(dir + "/file") << "x";
	restore_set_workdir((dir + "/file").c_str());
	add_rule(worked);
	ip_rule_compile(&ip_rule_timeout);
	EXPECT_EQ(restore, fake::commands);
	// The fake spawn ends a command at once, so the queue has nothing left running or waiting when
	// the compile returns.
	EXPECT_TRUE(load_idle(ip_chain_queue));
}

// A delay of 0 becomes 1000 ms, while other values are used as given. The rows run on one timer
// without cancelling it, so they also show that a new reload replaces a pending one, with a
// shorter delay (1000 to 250) as well as a longer one (250 to 5000).
TEST_F(IpCompiler, ReloadArmsTheCompileAfterTheDelay)
{
	const struct {
		int32_t delay;
		int64_t want;
	} rows[] = { { 0, 1000 }, { 250, 250 }, { 5000, 5000 } };
	for (const auto &r : rows) {
		SCOPED_TRACE(r.delay);
		EXPECT_EQ(0, do_ip_filter_rule_reload(r.delay));
		EXPECT_TRUE(ip_rule_timeout.pending);
		int64_t left = uloop_timeout_remaining64(&ip_rule_timeout);
		EXPECT_LE(left, r.want);
		// Some time passes between arming and reading, so up to 100 ms less than the full delay is
		// accepted.
		EXPECT_GT(left, r.want - 100);
	}
}

}
