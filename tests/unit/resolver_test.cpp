/* The resolver way's parts that need no event loop: the UCI options and
 * their round trip through a save, the probe for hash:dns, and how long an
 * address learned from an answer stays in its set. */
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dns_learn.h"
#include "fake_kestrel.h"
#include "lists_util.h"
#include "resolver.h"
#include "text.h"

using namespace lists_test;

namespace {

// One load case: `uci` is the package text, or null when no package is written first, and the rest
// is what the loaded options must hold. `bad` is expected only where the match value that counts
// is not a known one.
struct OptionRow {
	const char *name, *uci;
	int match;
	bool bad;
	const char *conf, *restart;
};

TEST(ResolverOpts, ReadsTheParamSection)
{
	// Match values are case-sensitive: 'Kernel' falls back to auto and sets the bad flag. A later
	// valid value also clears the flag, so 'bogus' followed by 'kernel' ends as MATCH_KERNEL with
	// `bad` false.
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
		// The result may be null, and the loader is called with it all the same: it has to fill in
		// the defaults by itself. Only the unload needs the guard.
		struct uci_package *p = easy_uci_load("domain_filter");
		resolver_opts o;
		resolver_opts_load(o, p);
		if (p)
			easy_uci_unload(p, 0);
		// Checked after the unload, so the options must not point into the package's memory.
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
	// `want` is the text expected right after the mode line. An unknown match is loaded as auto
	// yet must be written back as given, here 'bogus'.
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
		// Gone before the save starts, so `o` alone has to carry the given values across.
		easy_uci_unload(p, 0);
		struct direct_uci *h = direct_uci_open("domain_filter");
		ASSERT_TRUE(h);
		// The section and its mode come first because resolver_opts_save only adds options to the
		// section already open.
		direct_uci_add_section(h, "save", "param");
		direct_uci_add_option(h, "option", "mode", nullptr, 1);
		resolver_opts_save(o, h);
		direct_uci_close(h, 1);
		EXPECT_EQ(std::string("\nconfig save 'param'\n\toption mode '1'\n") + r.want + "\n",
			fake::read_package("domain_filter"));
	}
}

// A forced match settles the way at once and runs no command. Auto comes back as pending, and the
// probe's exit status then decides.
TEST(ResolverWay, ProbesTheKernelOnlyInAuto)
{
	static const std::string probe = "ipset -exist create " RESOLVER_PROBE_SET " hash:dns";
	// Expected only after a successful probe; a failed create leaves no set to destroy.
	static const std::string unprobe = "ipset destroy " RESOLVER_PROBE_SET;
	static const struct {
		const char *name;
		// `probe_status` is the exit status queued for the first command. The forced rows queue
		// the status that would point to the other way, so a result that followed it would show.
		int match, probe_status, way;
		std::vector<std::string> ran;
	} rows[] = {
		{ "auto, hash:dns known", MATCH_AUTO, 0, DOMAIN_WAY_KERNEL, { probe, unprobe } },
		{ "auto, hash:dns unknown", MATCH_AUTO, 1, DOMAIN_WAY_RESOLVER, { probe } },
		{ "kernel", MATCH_KERNEL, 1, DOMAIN_WAY_KERNEL, {} },
		{ "resolver", MATCH_RESOLVER, 0, DOMAIN_WAY_RESOLVER, {} },
	};
	// Static so that the lambda below can write them without a capture.
	static int answered;
	static const char *answer_why;
	for (const auto &r : rows) {
		SCOPED_TRACE(r.name);
		fake::reset();
		fake::outcomes.push_back({ r.probe_status, "" });
		resolver_opts o;
		resolver_opts_load(o, nullptr);
		o.match = r.match;
		const char *why = nullptr;
		int way = resolver_way_forced(o, &why);
		EXPECT_TRUE(why && *why);
		if (way == DOMAIN_WAY_PENDING) {
			// The statics outlive a row, so they are cleared to keep an earlier answer from
			// passing for this one.
			answered = -1;
			answer_why = nullptr;
			/* the recorder ends each command at once, so the answer
			 * comes before the call returns */
			resolver_way_probe([](int w, const char *y) {
				answered = w;
				answer_why = y;
			});
			way = answered;
			EXPECT_TRUE(answer_why && *answer_why);
		}
		EXPECT_EQ(r.way, way);
		EXPECT_EQ(r.ran, fake::commands);
	}
}

TEST(ResolverTimeout, FollowsTheTtlWithAMarginAndACap)
{
	// The cap applies to the TTL before the margin is added, so DNS_TTL_CAP + 1 gives the same
	// timeout as DNS_TTL_CAP. Adding a margin to 0xffffffff first would wrap around in 32 bits to
	// a tiny timeout.
	static const struct {
		uint32_t ttl, timeout;
	} rows[] = {
		{ 0, DNS_TTL_MARGIN },
		{ 300, 300 + DNS_TTL_MARGIN },
		{ DNS_TTL_CAP, DNS_TTL_CAP + DNS_TTL_MARGIN },
		{ DNS_TTL_CAP + 1, DNS_TTL_CAP + DNS_TTL_MARGIN },
		/* the largest TTL a record can carry */
		{ 0xffffffffu, DNS_TTL_CAP + DNS_TTL_MARGIN },
	};
	for (const auto &r : rows)
		EXPECT_EQ(r.timeout, dns_set_timeout(r.ttl)) << r.ttl;
}

} // namespace
