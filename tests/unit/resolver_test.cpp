/* The resolver way's parts that need no event loop: the UCI options and
 * their round trip through a save, the probe for hash:dns, which names
 * reach dnsmasq, its version text and the dnsmasq file (checked by the
 * real dnsmasq where it is installed). */
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_kestrel.h"
#include "lists_util.h"
#include "resolver.h"
#include "text.h"

using namespace lists_test;

namespace {

struct OptionRow {
	const char *name, *uci;
	int match;
	bool bad;
	const char *conf, *restart;
};

TEST(ResolverOpts, ReadsTheParamSection)
{
	static const OptionRow rows[] = {
		{ "no package", nullptr, MATCH_AUTO, false, RESOLVER_CONF_DEFAULT,
			RESOLVER_RESTART_DEFAULT },
		{ "only the mode", "config save 'param'\n\toption mode '1'\n", MATCH_AUTO, false,
			RESOLVER_CONF_DEFAULT, RESOLVER_RESTART_DEFAULT },
		{ "all three",
			"config save 'param'\n\toption match 'resolver'\n"
			"\toption dnsmasq_conf '/var/etc/d.conf'\n"
			"\toption dnsmasq_restart '/usr/bin/kick dns now'\n",
			MATCH_RESOLVER, false, "/var/etc/d.conf", "/usr/bin/kick dns now" },
		{ "kernel", "config save 'param'\n\toption match 'kernel'\n", MATCH_KERNEL, false,
			RESOLVER_CONF_DEFAULT, RESOLVER_RESTART_DEFAULT },
		{ "unknown match is auto", "config save 'param'\n\toption match 'Kernel'\n", MATCH_AUTO,
			true, RESOLVER_CONF_DEFAULT, RESOLVER_RESTART_DEFAULT },
		{ "the last match wins",
			"config save 'param'\n\toption match 'bogus'\n\toption match 'kernel'\n",
			MATCH_KERNEL, false, RESOLVER_CONF_DEFAULT, RESOLVER_RESTART_DEFAULT },
		{ "another section is not read",
			"config save 'other'\n\toption match 'kernel'\n"
			"config dns_zone 'param'\n\toption match 'kernel'\n",
			MATCH_AUTO, false, RESOLVER_CONF_DEFAULT, RESOLVER_RESTART_DEFAULT },
		{ "relative path and blank command keep the defaults",
			"config save 'param'\n\toption dnsmasq_conf 'dnsmasq.d/x.conf'\n"
			"\toption dnsmasq_restart '  '\n",
			MATCH_AUTO, false, RESOLVER_CONF_DEFAULT, RESOLVER_RESTART_DEFAULT },
		{ "a directory is no file", "config save 'param'\n\toption dnsmasq_conf '/tmp/d/'\n",
			MATCH_AUTO, false, RESOLVER_CONF_DEFAULT, RESOLVER_RESTART_DEFAULT },
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.name);
		fake::reset();
		if (r.uci)
			fake::write_package("domain_filter", r.uci);
		struct uci_package *p = easy_uci_load("domain_filter");
		resolver_opts o;
		resolver_opts_load(o, p);
		if (p)
			easy_uci_unload(p, 0);
		EXPECT_EQ(r.match, o.match);
		EXPECT_EQ(r.bad, o.match_bad);
		EXPECT_STREQ(r.conf, o.conf_path);
		EXPECT_STREQ(r.restart, o.restart_cmd);
	}
}

/* The list's save rewrites the whole package: what was given stays, the
 * defaults are not written in. */
TEST(ResolverOpts, ASaveKeepsWhatWasGiven)
{
	static const struct {
		const char *name, *uci, *want;
	} rows[] = {
		{ "none given", "config save 'param'\n\toption mode '1'\n", "" },
		{ "all given",
			"config save 'param'\n\toption match 'bogus'\n\toption dnsmasq_conf '/a/b.conf'\n"
			"\toption dnsmasq_restart 'x y'\n",
			"\toption match 'bogus'\n\toption dnsmasq_conf '/a/b.conf'\n"
			"\toption dnsmasq_restart 'x y'\n" },
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.name);
		fake::reset();
		fake::write_package("domain_filter", r.uci);
		struct uci_package *p = easy_uci_load("domain_filter");
		ASSERT_TRUE(p);
		resolver_opts o;
		resolver_opts_load(o, p);
		easy_uci_unload(p, 0);
		struct direct_uci *h = direct_uci_open("domain_filter");
		ASSERT_TRUE(h);
		direct_uci_add_section(h, "save", "param");
		direct_uci_add_option(h, "option", "mode", nullptr, 1);
		resolver_opts_save(o, h);
		direct_uci_close(h, 1);
		EXPECT_EQ(std::string("\nconfig save 'param'\n\toption mode '1'\n") + r.want + "\n",
			fake::read_package("domain_filter"));
	}
}

TEST(ResolverWay, ProbesTheKernelOnlyInAuto)
{
	static const std::string probe = "ipset -exist create " RESOLVER_PROBE_SET " hash:dns";
	static const std::string unprobe = "ipset destroy " RESOLVER_PROBE_SET;
	static const struct {
		const char *name;
		int match, probe_status, way;
		std::vector<std::string> ran;
	} rows[] = {
		{ "auto, hash:dns known", MATCH_AUTO, 0, DOMAIN_WAY_KERNEL, { probe, unprobe } },
		{ "auto, hash:dns unknown", MATCH_AUTO, 1, DOMAIN_WAY_RESOLVER, { probe } },
		{ "kernel", MATCH_KERNEL, 1, DOMAIN_WAY_KERNEL, {} },
		{ "resolver", MATCH_RESOLVER, 0, DOMAIN_WAY_RESOLVER, {} },
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.name);
		fake::reset();
		fake::outcomes.push_back({ r.probe_status, "" });
		resolver_opts o;
		resolver_opts_load(o, nullptr);
		o.match = r.match;
		const char *why = nullptr;
		EXPECT_EQ(r.way, resolver_choose_way(o, &why));
		EXPECT_TRUE(why && *why);
		EXPECT_EQ(r.ran, fake::commands);
	}
}

/* Names that dnsmasq would read otherwise than written, or that can end
 * the option or the line. */
const char *const bad_names[] = {
	"", "a\nipset=/x/y", "-exist", "a\x01" "b", ".", "a..b", ".lead.dot", "trail.dot.", "a/b",
	"a#b", "#", "a b", "a\tb", "a\rb", "a\x7f" "b", "a,b", "a\"b", "a\\b", "*.wild",
	"a=b", "caf\xc3\xa9.example", "a.-b",
	/* a label of 64 */
	"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.example",
};

TEST(DnsmasqNames, TakesHostNamesOnly)
{
	static const char *const good[] = {
		"example.com", "EXAMPLE.com", "a", "_dmarc.example.org", "x-y.z9", "1.2.3.4",
	};
	for (const char *n : good)
		EXPECT_TRUE(dnsmasq_name_ok(n)) << n;
	for (const char *n : bad_names)
		EXPECT_FALSE(dnsmasq_name_ok(n)) << n;
	std::string label63(63, 'a'), name253, name254;
	EXPECT_TRUE(dnsmasq_name_ok(label63));
	while (name253.size() < 253)
		name253 += name253.empty() ? "a" : ".a";
	EXPECT_TRUE(dnsmasq_name_ok(name253));
	name254 = name253 + "a";
	EXPECT_FALSE(dnsmasq_name_ok(name254));
	EXPECT_FALSE(dnsmasq_name_ok(std::string_view("a\0b", 3)));
}

TEST(DnsmasqVersion, FindsIpsetAmongTheOptions)
{
	static const struct {
		const char *name, *text;
		bool ipset;
	} rows[] = {
		{ "Debian 2.90",
			"Dnsmasq version 2.90  Copyright (c) 2000-2024 Simon Kelley\n"
			"Compile time options: IPv6 GNU-getopt DBus no-UBus i18n IDN2 DHCP DHCPv6 no-Lua "
			"TFTP conntrack ipset nftset auth cryptohash DNSSEC loop-detect inotify dumpfile\n",
			true },
		{ "OpenWrt's plain dnsmasq",
			"Dnsmasq version 2.90\nCompile time options: IPv6 GNU-getopt no-DBus UBus "
			"no-i18n no-IDN DHCP no-DHCPv6 no-Lua TFTP no-conntrack no-ipset no-nftset "
			"no-auth no-cryptohash no-DNSSEC loop-detect inotify dumpfile\n",
			false },
		{ "ipset last", "Compile time options: IPv6 ipset", true },
		{ "elsewhere only", "This software comes with ipset\nCompile time options: IPv6\n",
			false },
		{ "no options line", "dnsmasq: unknown option ipset\n", false },
		{ "nothing", "", false },
	};
	for (const auto &r : rows)
		EXPECT_EQ(r.ipset, dnsmasq_has_ipset(r.text)) << r.name;
}

struct DnsmasqConf : ::testing::Test {
	temp_dir tmp;
	std::string dir, path;
	dnsmasq_conf c;

	void SetUp() override
	{
		dir = tmp.path + "/dnsmasq.d";
		path = dir + "/domain_filter.conf";
	}

	int write(const std::vector<std::string> &names)
	{
		if (dnsmasq_conf_open(c, path.c_str()) != 0)
			return -2;
		for (const auto &n : names)
			dnsmasq_conf_add(c, n);
		return dnsmasq_conf_finish(c);
	}

	std::vector<std::string> entries()
	{
		std::vector<std::string> out;
		for (auto &l : split_lines(read_file(path)))
			if (l[0] != '#')
				out.push_back(l);
		return out;
	}

	/* files of the directory, its temporary files included */
	std::vector<std::string> files()
	{
		std::vector<std::string> out;
		if (DIR *d = opendir(dir.c_str())) {
			while (dirent *e = readdir(d))
				if (strcmp(e->d_name, ".") && strcmp(e->d_name, ".."))
					out.push_back(e->d_name);
			closedir(d);
		}
		return out;
	}
};

#define ENTRY(n) "ipset=/" n "/" RESOLVER_SET4 "," RESOLVER_SET6

TEST_F(DnsmasqConf, WritesOnlyWhatChanged)
{
	ASSERT_EQ(1, write({ "a.example", "b.example" })) << "the directory is made";
	EXPECT_EQ((std::vector<std::string>{ ENTRY("a.example"), ENTRY("b.example") }), entries());
	struct stat before, after;
	ASSERT_EQ(0, stat(path.c_str(), &before));

	EXPECT_EQ(0, write({ "a.example", "b.example" })) << "the same list";
	ASSERT_EQ(0, stat(path.c_str(), &after));
	EXPECT_EQ(before.st_ino, after.st_ino) << "an unchanged file is left alone";

	EXPECT_EQ(1, write({ "a.example" }));
	EXPECT_EQ((std::vector<std::string>{ ENTRY("a.example") }), entries());
	EXPECT_EQ(1, write({})) << "the last name gone";
	EXPECT_TRUE(entries().empty());
	EXPECT_EQ(0, write({}));
	EXPECT_EQ((std::vector<std::string>{ "domain_filter.conf" }), files())
		<< "no temporary file is left";
}

TEST_F(DnsmasqConf, ReplacesALinkInsteadOfWritingThroughIt)
{
	ASSERT_EQ(0, mkdir(dir.c_str(), 0755));
	std::string victim = tmp.path + "/victim";
	ASSERT_TRUE(std::ofstream(victim) << "keep\n");
	ASSERT_EQ(0, symlink(victim.c_str(), path.c_str()));
	EXPECT_EQ(1, write({ "a.example" }));
	EXPECT_EQ("keep\n", read_file(victim));
	struct stat st;
	ASSERT_EQ(0, lstat(path.c_str(), &st));
	EXPECT_TRUE(S_ISREG(st.st_mode));
	EXPECT_EQ(0644u, st.st_mode & 07777);
}

TEST_F(DnsmasqConf, FailsWithoutTouchingTheOldFile)
{
	ASSERT_EQ(1, write({ "a.example" }));
	/* a directory where the file goes: the rename fails */
	std::string other = tmp.path + "/other";
	ASSERT_EQ(0, mkdir(other.c_str(), 0755));
	path = other + "/sub";
	ASSERT_EQ(0, mkdir(path.c_str(), 0755));
	ASSERT_EQ(0, mkdir((path + "/x").c_str(), 0755));
	EXPECT_EQ(-1, write({ "b.example" }));
	path = tmp.path + "/no/such/dir/f.conf";
	EXPECT_EQ(-2, write({ "b.example" })) << "only the last directory is made";
	path = dir + "/domain_filter.conf";
	EXPECT_EQ((std::vector<std::string>{ ENTRY("a.example") }), entries());
}

TEST_F(DnsmasqConf, LeavesOutWhatDnsmasqWouldMisread)
{
	std::vector<std::string> names = { "good.example" };
	for (const char *n : bad_names)
		names.push_back(n);
	names.push_back("also-good.example");
	ASSERT_EQ(1, write(names));
	EXPECT_EQ((std::vector<std::string>{ ENTRY("good.example"), ENTRY("also-good.example") }),
		entries());
	EXPECT_EQ(2u, c.names);
	EXPECT_EQ(std::size(bad_names), c.left_out);
	/* the log line names the first few, with nothing that could start a
	 * line of its own */
	EXPECT_STREQ(R"("", "a\x0aipset=/x/y", "-exist", "a\x01b")", c.left_out_sample);

	/* the real dnsmasq reads the file as a configuration */
	if (system("command -v dnsmasq >/dev/null 2>&1") != 0)
		GTEST_SKIP() << "dnsmasq is not installed";
	std::string cmd = "dnsmasq --test --conf-file=" + path + " >/dev/null 2>&1";
	EXPECT_EQ(0, system(cmd.c_str())) << read_file(path);
}

} // namespace
