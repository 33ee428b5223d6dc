/* Weekly windows of the IP rules: the active flags and the ten-second check
 * that keeps them current. */
#include <cstring>
#include <ctime>

#include "ip_filter.h"

struct uloop_timeout ip_time_check_timeout = { .cb = ip_time_check };

/* The chain may still hold what an earlier run of the daemon (one that
 * crashed) compiled: the first check after start writes it whatever the
 * flags say. */
static bool ip_chain_unwritten;

/* Weekend and working days, counted as tm_wday counts (bit 0 Sunday). */
enum { IP_DAYS_WEEKEND = 0x41, IP_DAYS_WORKDAYS = 0x3e };

void ip_time_rule_build(const struct ip_cfg *cfg, struct time_rule *rule)
{
	memset(rule, 0, sizeof(*rule));
	rule->enable = 1;
	switch (cfg->time_mode) {
	case 1:
		rule->day_mask = IP_DAYS_WEEKEND;
		break;
	case 2:
		rule->day_mask = IP_DAYS_WORKDAYS;
		break;
	default:
		rule->day_mask = static_cast<uint8_t>(cfg->day_flags);
		break;
	}
	rule->start_hour = static_cast<uint8_t>(cfg->start_h);
	rule->start_min = static_cast<uint8_t>(cfg->start_m);
	rule->end_hour = static_cast<uint8_t>(cfg->end_h);
	rule->end_min = static_cast<uint8_t>(cfg->end_m);
}

int ip_cfg_time_is_on(const struct ip_cfg *cfg)
{
	struct time_rule rule;
	struct tm now;

	if (cfg->time_mode == 0)
		return 1;
	ip_time_rule_build(cfg, &rule);
	memset(&now, 0, sizeof(now));
	if (get_now_tm(&now) < 0)
		return 0;
	/* before 2020 the clock has not been set yet: no window is trusted */
	if (now.tm_year < 120)
		return 0;
	return igd_multi_time_is_on(&rule, 1, &now) >= 1 ? 1 : 0;
}

void ip_time_check(struct uloop_timeout *t)
{
	bool changed = false;
	ip_cfg *c;

	list_for_each_entry(c, &ip_cfg_list, list) {
		/* only a switch of exactly 1 is on here, unlike at add */
		int active = c->enable == 1 ? ip_cfg_time_is_on(c) : 0;

		if (active != c->active) {
			c->active = active;
			changed = true;
		}
	}
	if (changed || ip_chain_unwritten)
		uloop_timeout_set(&ip_rule_timeout, FILTER_DEBOUNCE_MS);
	ip_chain_unwritten = false;
	uloop_timeout_set(t ? t : &ip_time_check_timeout, IP_TIME_CHECK_MS);
}

void ip_time_check_start(void)
{
	ip_chain_unwritten = true;
	uloop_timeout_set(&ip_time_check_timeout, FILTER_DEBOUNCE_MS);
}
