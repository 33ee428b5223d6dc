/* The weekly-window test. */
#include "kestrel.h"

static bool day_set(uint8_t mask, int wday)
{
	return mask & (1u << wday);
}

static bool rule_is_on(const struct time_rule *r, const struct tm *now)
{
	/* out-of-range times describe no minute of the day: never on */
	if (r->start_hour > 23 || r->end_hour > 23 || r->start_min > 59 || r->end_min > 59)
		return false;
	int start = r->start_hour * 60 + r->start_min;
	int end = r->end_hour * 60 + r->end_min;
	int minute = now->tm_hour * 60 + now->tm_min;
	int today = now->tm_wday, yesterday = (now->tm_wday + 6) % 7;

	if (start <= end)
		return day_set(r->day_mask, today) && minute >= start && minute <= end;
	/* over midnight: the part after midnight belongs to the opening day */
	return (day_set(r->day_mask, today) && minute >= start) ||
		(day_set(r->day_mask, yesterday) && minute <= end);
}

int igd_multi_time_is_on(const struct time_rule *rules, int count, const struct tm *now)
{
	if (!rules || !now || now->tm_wday < 0 || now->tm_wday > 6 ||
			now->tm_hour < 0 || now->tm_hour > 23 || now->tm_min < 0 || now->tm_min > 59)
		return 0;
	int on = 0;
	for (int i = 0; i < count; i++)
		if (rules[i].enable && rule_is_on(&rules[i], now))
			on++;
	return on;
}
