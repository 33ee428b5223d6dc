/* Weekly windows: the record handed to the library, the clock rules and the
 * two different enable tests. */
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "fake_kestrel.h"
#include "ip_filter.h"
#include "text.h"

namespace {

// Puts a rule straight into ip_cfg_list without do_ip_filter_add, so active starts at 0 and no
// timer is armed. The list owns the rule, and the fixture releases it with ip_cfg_free_all. The
// default window is the whole day, 0:00 to 23:59.
ip_cfg *add_rule(int32_t enable, int32_t mode, int32_t days = 0, int sh = 0, int sm = 0,
	int eh = 23, int em = 59)
{
	auto *c = static_cast<ip_cfg *>(calloc(1, sizeof(ip_cfg)));
	copy_text(c->name, "r");
	c->enable = enable;
	c->time_mode = mode;
	c->day_flags = days;
	c->start_h = sh;
	c->start_m = sm;
	c->end_h = eh;
	c->end_m = em;
	list_add_tail(&c->list, &ip_cfg_list);
	return c;
}

/* 2024-05-12 is a Sunday */
struct tm at(int year, int mday, int wday, int hour, int min)
{
	// Nothing here derives the weekday from the date, so callers must pass a matching pair: in May
	// 2024 day 12 goes with 0 and day 15 with 3. The struct tm year counts from 1900 and month 4
	// is May.
	struct tm t = {};
	t.tm_year = year - 1900;
	t.tm_mon = 4;
	t.tm_mday = mday;
	t.tm_wday = wday;
	t.tm_hour = hour;
	t.tm_min = min;
	return t;
}

// The rule list and the three timers are globals, so they are cleared before and after each test.
struct IpSchedule : testing::Test {
	void SetUp() override
	{
		fake::reset();
		ip_cfg_free_all();
		cancel_timers();
	}

	void TearDown() override
	{
		ip_cfg_free_all();
		cancel_timers();
	}

	// No test runs the event loop, so an armed timer would stay pending into the next test and
	// spoil its checks. Cancelling a timer that is not pending does nothing.
	static void cancel_timers()
	{
		uloop_timeout_cancel(&ip_rule_timeout);
		uloop_timeout_cancel(&ip_save_timeout);
		uloop_timeout_cancel(&ip_time_check_timeout);
	}
};

TEST_F(IpSchedule, TimeRuleCarriesMaskAndLowBytesOfTheWindow)
{
	// Bit 0 of the mask is Sunday and bit 6 Saturday, so the weekend is 1 + 64 = 65 and the
	// working days, bits 1 to 5, are 62. Values wider than a byte lose their upper part: 300
	// becomes 44, 263 becomes 7 and -1 becomes 255.
	const struct {
		const char *name;
		int32_t mode, days, sh, sm, eh, em;
		uint8_t mask, want_sh, want_sm, want_eh, want_em;
	} rows[] = {
		{ "mode 1: weekend whatever day_flags", 1, 0x7f, 0, 0, 23, 59, 65, 0, 0, 23, 59 },
		{ "mode 2: working days", 2, 0x01, 0, 0, 23, 59, 62, 0, 0, 23, 59 },
		{ "mode 3: low byte of day_flags", 3, 0x1ab, 8, 30, 17, 45, 0xab, 8, 30, 17, 45 },
		{ "mode 4 is read like 3", 4, 0x05, 1, 2, 3, 4, 0x05, 1, 2, 3, 4 },
		{ "low bytes only", 3, 0x7f, 300, 256 + 7, -1, 59, 0x7f, 44, 7, 255, 59 },
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.name);
		ip_cfg c = {};
		c.time_mode = r.mode;
		c.day_flags = r.days;
		c.start_h = r.sh;
		c.start_m = r.sm;
		c.end_h = r.eh;
		c.end_m = r.em;
		struct time_rule rule;
		// The fill makes a byte that ip_time_rule_build leaves alone differ from the expected
		// zero.
		memset(&rule, 0xee, sizeof(rule));
		ip_time_rule_build(&c, &rule);

		// The layout is checked byte by byte: 1 at offset 0, the day mask at 8, the window at 9 to
		// 12 and zero elsewhere in the first 48 bytes.
		uint8_t want[48] = {};
		want[0] = 1;
		want[8] = r.mask;
		want[9] = r.want_sh;
		want[10] = r.want_sm;
		want[11] = r.want_eh;
		want[12] = r.want_em;
		EXPECT_EQ(0, memcmp(want, &rule, sizeof(want)));
	}
}

TEST_F(IpSchedule, WindowTestFollowsTheClock)
{
	// Mode 0 is on whatever the clock says. The other modes need a matching weekday, a time inside
	// the window and a clock that has reached 2020; 1 << 3 is Wednesday. In the row for 2019 the
	// day and hour fit, so the year alone turns it off.
	const struct {
		const char *name;
		int32_t mode, days, sh, sm, eh, em;
		struct tm now;
		int want;
	} rows[] = {
		{ "always, clock not read", 0, 0, 0, 0, 0, 0, at(2019, 15, 3, 12, 0), 1 },
		{ "working days on a Wednesday", 2, 0, 0, 0, 23, 59, at(2024, 15, 3, 12, 0), 1 },
		{ "working days on a Sunday", 2, 0, 0, 0, 23, 59, at(2024, 12, 0, 12, 0), 0 },
		{ "weekend on a Sunday", 1, 0, 0, 0, 23, 59, at(2024, 12, 0, 12, 0), 1 },
		{ "weekend on a Wednesday", 1, 0x7f, 0, 0, 23, 59, at(2024, 15, 3, 12, 0), 0 },
		{ "custom inside", 3, 1 << 3, 11, 0, 13, 0, at(2024, 15, 3, 12, 0), 1 },
		{ "custom after the end", 3, 1 << 3, 11, 0, 13, 0, at(2024, 15, 3, 14, 0), 0 },
		{ "custom on another day", 3, 1 << 4, 11, 0, 13, 0, at(2024, 15, 3, 12, 0), 0 },
		{ "day mask 0", 4, 0, 0, 0, 23, 59, at(2024, 15, 3, 12, 0), 0 },
		{ "clock in 2019", 2, 0, 0, 0, 23, 59, at(2019, 15, 3, 12, 0), 0 },
		{ "clock in 2020", 2, 0, 0, 0, 23, 59, at(2020, 13, 3, 12, 0), 1 },
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.name);
		fake::set_now(r.now);
		ip_cfg c = {};
		c.time_mode = r.mode;
		c.day_flags = r.days;
		c.start_h = r.sh;
		c.start_m = r.sm;
		c.end_h = r.eh;
		c.end_m = r.em;
		EXPECT_EQ(r.want, ip_cfg_time_is_on(&c));
	}

	// A clock that cannot be read counts as outside every window, while mode 0 stays on.
	fake::set_now_fails(true);
	ip_cfg c = {};
	c.time_mode = 2;
	c.end_h = 23;
	c.end_m = 59;
	EXPECT_EQ(0, ip_cfg_time_is_on(&c));
	c.time_mode = 0;
	EXPECT_EQ(1, ip_cfg_time_is_on(&c));
}

TEST_F(IpSchedule, AddTakesAnyNonZeroSwitchButTheCheckOnlyOne)
{
	ip_req r = {};
	r.name = "two";
	// With 2 the two tests part: adding takes the rule as on, the periodic check accepts 1 alone
	// and turns it off.
	r.enable = 2;
	r.proto = "tcp";
	r.in_dev = r.out_dev = "all";
	ASSERT_EQ(0, do_ip_filter_add(&r));
	ip_cfg *c = list_first_entry(&ip_cfg_list, ip_cfg, list);
	EXPECT_EQ(1, c->active);
	// The add has armed this timer, so it is cancelled to make sure that the pending state seen
	// below comes from the check.
	uloop_timeout_cancel(&ip_rule_timeout);

	ip_time_check(&ip_time_check_timeout);
	EXPECT_EQ(0, c->active);
	EXPECT_TRUE(ip_rule_timeout.pending);
}

TEST_F(IpSchedule, CheckVisitsEveryRuleAndRearmsItself)
{
	ip_cfg *always = add_rule(1, 0);
	ip_cfg *off = add_rule(0, 0);
	ip_cfg *workdays = add_rule(1, 2);
	ip_cfg *weekend = add_rule(1, 1);
	weekend->active = 1; /* stale: the check turns it off */

	// No clock is set here. The results for workdays and weekend rest on the time left by
	// fake::reset falling on a working day.
	ip_time_check(&ip_time_check_timeout);
	EXPECT_EQ(1, always->active);
	EXPECT_EQ(0, off->active);
	EXPECT_EQ(1, workdays->active);
	EXPECT_EQ(0, weekend->active);
	EXPECT_TRUE(ip_rule_timeout.pending);
	EXPECT_TRUE(ip_time_check_timeout.pending);
	// The remaining time is in milliseconds. It is checked from below with some slack, since part
	// of the delay may have passed already.
	EXPECT_GT(uloop_timeout_remaining64(&ip_time_check_timeout), 9000);

	/* nothing changes: only the check itself is armed again */
	uloop_timeout_cancel(&ip_rule_timeout);
	uloop_timeout_cancel(&ip_time_check_timeout);
	// The active flags already agree with the clock, so this second run finds no change and must
	// not ask for a rebuild.
	ip_time_check(&ip_time_check_timeout);
	EXPECT_FALSE(ip_rule_timeout.pending);
	EXPECT_TRUE(ip_time_check_timeout.pending);
}

TEST_F(IpSchedule, UnsetClockTurnsWindowsOffUntilItRecovers)
{
	ip_cfg *always = add_rule(1, 0);
	ip_cfg *workdays = add_rule(1, 2);
	fake::set_now(at(2019, 15, 3, 12, 0));
	ip_time_check(&ip_time_check_timeout);
	EXPECT_EQ(1, always->active);
	EXPECT_EQ(0, workdays->active);

	uloop_timeout_cancel(&ip_rule_timeout);
	// The clock moves from 2019 to the same weekday and hour in 2024, so workdays comes into force
	// through the year alone, and that change has to arm the rebuild again.
	fake::set_now(at(2024, 15, 3, 12, 0));
	ip_time_check(&ip_time_check_timeout);
	EXPECT_EQ(1, workdays->active);
	EXPECT_TRUE(ip_rule_timeout.pending);
}

TEST_F(IpSchedule, EmptyListStillRearmsTheCheck)
{
	ip_time_check(&ip_time_check_timeout);
	EXPECT_TRUE(ip_time_check_timeout.pending);
	EXPECT_FALSE(ip_rule_timeout.pending);
}

}
