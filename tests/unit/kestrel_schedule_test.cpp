/* The weekly-window test of the support library. */
#include <cstring>
#include <gtest/gtest.h>

#include "kestrel.h"

namespace {

// These tables check whether weekly time rules are on at a given moment. The constants follow
// tm_wday, with Sunday as 0, so they serve both as the weekday of a moment and as the shift that
// makes a day_mask bit: 1 << MON is 2. One helper builds a rule, another a moment, and check runs
// a table of such pairs through igd_multi_time_is_on.
enum { SUN, MON, TUE, WED, THU, FRI, SAT };

// Builds an enabled rule with all other fields zeroed. Times are not checked here, so the tests
// can also pass hours and minutes that no clock shows.
struct time_rule window(uint8_t mask, int sh, int sm, int eh, int em)
{
	struct time_rule r;
	memset(&r, 0, sizeof(r));
	r.enable = 1;
	r.day_mask = mask;
	r.start_hour = (uint8_t)sh;
	r.start_min = (uint8_t)sm;
	r.end_hour = (uint8_t)eh;
	r.end_min = (uint8_t)em;
	return r;
}

// The month and day of the month stay 0, so this is not a consistent calendar date; weekday and
// time of day are what the rows vary.
struct tm at(int wday, int hour, int min, int sec = 0)
{
	struct tm t = {};
	t.tm_year = 124;
	t.tm_wday = wday;
	t.tm_hour = hour;
	t.tm_min = min;
	t.tm_sec = sec;
	return t;
}

struct row {
	const char *name;
	struct time_rule rule;
	struct tm now;
	int want;
};

void check(const row *rows, size_t n)
{
	for (size_t i = 0; i < n; i++) {
		SCOPED_TRACE(rows[i].name);
		// The function returns a count of rules that are on, so with one rule the wanted value is
		// 0 or 1.
		EXPECT_EQ(rows[i].want, igd_multi_time_is_on(&rows[i].rule, 1, &rows[i].now));
	}
}

TEST(IgdMultiTimeIsOn, EdgesOfADaytimeWindow)
{
	// Both edge minutes belong to the window, and seconds do not matter: 17:15:59 is still on,
	// 17:16 is off.
	const struct time_rule r = window(1 << MON, 9, 30, 17, 15);
	const row rows[] = {
		{ "minute before start", r, at(MON, 9, 29, 59), 0 },
		{ "start minute", r, at(MON, 9, 30), 1 },
		{ "inside", r, at(MON, 12, 0), 1 },
		{ "end minute", r, at(MON, 17, 15), 1 },
		{ "end minute, last second", r, at(MON, 17, 15, 59), 1 },
		{ "minute after end", r, at(MON, 17, 16), 0 },
		{ "same time, day not in mask", r, at(TUE, 12, 0), 0 },
		{ "same time, day before", r, at(SUN, 12, 0), 0 },
	};
	check(rows, std::size(rows));
}

TEST(IgdMultiTimeIsOn, OverMidnightBelongsToTheOpeningDay)
{
	// An end earlier than the start means the window runs into the next day. Monday's bit thus
	// covers Monday 22:00 to Tuesday 02:00, but not Monday 01:30.
	const struct time_rule r = window(1 << MON, 22, 0, 2, 0);
	const row rows[] = {
		{ "opening day before start", r, at(MON, 21, 59), 0 },
		{ "opening day start", r, at(MON, 22, 0), 1 },
		{ "opening day last minute", r, at(MON, 23, 59), 1 },
		{ "next day midnight", r, at(TUE, 0, 0), 1 },
		{ "next day inside", r, at(TUE, 1, 30), 1 },
		{ "next day end minute", r, at(TUE, 2, 0), 1 },
		{ "next day minute after end", r, at(TUE, 2, 1), 0 },
		{ "opening day early morning", r, at(MON, 1, 30), 0 },
		{ "next day evening", r, at(TUE, 22, 30), 0 },
	};
	check(rows, std::size(rows));

	/* the early morning of Monday is on only through Sunday's bit */
	const struct time_rule sun_mon = window(1 << SUN | 1 << MON, 22, 0, 2, 0);
	struct tm mon_early = at(MON, 1, 30);
	EXPECT_EQ(1, igd_multi_time_is_on(&sun_mon, 1, &mon_early));
}

TEST(IgdMultiTimeIsOn, OverMidnightAcrossTheWeekEnd)
{
	// Sunday is weekday 0, so the day before it has to wrap round to 6 for the Saturday bit to be
	// found.
	const struct time_rule r = window(1 << SAT, 23, 0, 1, 0);
	const row rows[] = {
		{ "saturday night", r, at(SAT, 23, 30), 1 },
		{ "sunday morning", r, at(SUN, 0, 30), 1 },
		{ "saturday morning", r, at(SAT, 0, 30), 0 },
		{ "sunday night", r, at(SUN, 23, 30), 0 },
	};
	check(rows, std::size(rows));
}

TEST(IgdMultiTimeIsOn, EachMaskBitIsItsWeekday)
{
	for (int bit = 0; bit < 7; bit++) {
		const struct time_rule r = window((uint8_t)(1 << bit), 0, 0, 23, 59);
		for (int wday = 0; wday < 7; wday++) {
			SCOPED_TRACE(testing::Message() << "bit " << bit << " wday " << wday);
			struct tm now = at(wday, 12, 0);
			EXPECT_EQ(bit == wday ? 1 : 0, igd_multi_time_is_on(&r, 1, &now));
		}
	}
}

TEST(IgdMultiTimeIsOn, MasksOfTheDaemonsModes)
{
	// 65 is 64 + 1, the bits of Saturday and Sunday; 62 is 2 + 4 + 8 + 16 + 32, Monday to Friday.
	const struct time_rule weekend = window(65, 0, 0, 23, 59);
	const struct time_rule workdays = window(62, 0, 0, 23, 59);
	for (int wday = 0; wday < 7; wday++) {
		SCOPED_TRACE(wday);
		struct tm now = at(wday, 0, 0);
		bool is_weekend = wday == SUN || wday == SAT;
		EXPECT_EQ(is_weekend ? 1 : 0, igd_multi_time_is_on(&weekend, 1, &now));
		EXPECT_EQ(is_weekend ? 0 : 1, igd_multi_time_is_on(&workdays, 1, &now));
	}
}

TEST(IgdMultiTimeIsOn, NeverOn)
{
	struct time_rule off = window(0x7f, 0, 0, 23, 59);
	off.enable = 0;
	const row rows[] = {
		{ "mask 0", window(0, 0, 0, 23, 59), at(WED, 12, 0), 0 },
		{ "mask 0 over midnight", window(0, 22, 0, 2, 0), at(WED, 1, 0), 0 },
		{ "only the unused bit 7", window(0x80, 0, 0, 23, 59), at(WED, 12, 0), 0 },
		{ "enable 0", off, at(WED, 12, 0), 0 },
		{ "start hour 44", window(0x7f, 44, 0, 23, 59), at(WED, 20, 0), 0 },
		{ "end minute 60", window(0x7f, 0, 0, 23, 60), at(WED, 20, 0), 0 },
	};
	check(rows, std::size(rows));
}

TEST(IgdMultiTimeIsOn, StartEqualEndIsThatOneMinute)
{
	const struct time_rule r = window(1 << FRI, 8, 0, 8, 0);
	const row rows[] = {
		{ "minute before", r, at(FRI, 7, 59), 0 },
		{ "the minute", r, at(FRI, 8, 0, 30), 1 },
		{ "minute after", r, at(FRI, 8, 1), 0 },
		{ "next day same minute", r, at(SAT, 8, 0), 0 },
	};
	check(rows, std::size(rows));
}

TEST(IgdMultiTimeIsOn, CountsTheRulesThatAreOn)
{
	struct time_rule rules[4] = {
		window(1 << WED, 10, 0, 11, 0),
		window(1 << WED, 10, 30, 12, 0),
		window(1 << THU, 10, 0, 11, 0),
		window(1 << WED, 0, 0, 23, 59),
	};
	rules[3].enable = 0;
	// At 10:45 on Wednesday the first two rules overlap and both count. The third is for Thursday
	// and the fourth is disabled, so the result is 2.
	struct tm now = at(WED, 10, 45);
	EXPECT_EQ(2, igd_multi_time_is_on(rules, 4, &now));
	EXPECT_EQ(1, igd_multi_time_is_on(rules, 1, &now));
	EXPECT_EQ(0, igd_multi_time_is_on(rules, 0, &now));
	EXPECT_EQ(0, igd_multi_time_is_on(nullptr, 1, &now));
	EXPECT_EQ(0, igd_multi_time_is_on(rules, 1, nullptr));
}

}
