/* The IP rule list: ordered by id, found by exact match, saved to and
 * loaded from the UCI package ip_filter. */
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "ip_filter.h"
#include "load_trace.h"
#include "reply.h"
#include "loads.h"
#include "text.h"

static_assert(std::is_trivial<ip_cfg>::value, "calloc'd and free'd");
static_assert(std::is_standard_layout<ip_cfg>::value, "options map by offset");

/* valid before start-up makes it empty again */
struct list_head ip_cfg_list = LIST_HEAD_INIT(ip_cfg_list);

struct uloop_timeout ip_save_timeout = { .cb = ip_cfg_save };

/* The options of one ip_zone section, in the order a save writes them. */
enum ip_opt_kind { IP_OPT_TEXT, IP_OPT_INT };

struct ip_opt {
	const char *name;
	ip_opt_kind kind;
	size_t offset;
	size_t size; /* text fields: the field's width */
};

#define IP_TEXT(f) { #f, IP_OPT_TEXT, offsetof(ip_cfg, f), sizeof(ip_cfg::f) }
#define IP_INT(f) { #f, IP_OPT_INT, offsetof(ip_cfg, f), sizeof(ip_cfg::f) }

static constexpr ip_opt ip_opts[] = {
	IP_TEXT(name), IP_INT(id), IP_INT(enable),
	IP_TEXT(src_ip), IP_TEXT(dst_ip), IP_TEXT(proto),
	IP_TEXT(src_port), IP_TEXT(dst_port),
	IP_INT(time_mode), IP_INT(day_flags),
	IP_INT(start_h), IP_INT(start_m), IP_INT(end_h), IP_INT(end_m),
	IP_TEXT(in_dev), IP_TEXT(out_dev), IP_INT(strategy),
};
static_assert(sizeof(ip_opts) / sizeof(ip_opts[0]) == 17, "17 options per rule");

#undef IP_TEXT
#undef IP_INT

static char *opt_text(ip_cfg *c, const ip_opt &o)
{
	return reinterpret_cast<char *>(c) + o.offset;
}

static int32_t *opt_int(ip_cfg *c, const ip_opt &o)
{
	return reinterpret_cast<int32_t *>(reinterpret_cast<char *>(c) + o.offset);
}

/* An absent address compares as the empty text: that is how add stores it. */
static bool text_eq(const char *stored, const char *req)
{
	return strcmp(stored, req ? req : "") == 0;
}

static bool ip_cfg_matches(const ip_cfg *c, const ip_req *r)
{
	if (!text_eq(c->name, r->name) || c->enable != r->enable || c->id != r->id)
		return false;
	if (!text_eq(c->src_ip, r->src_ip) || !text_eq(c->dst_ip, r->dst_ip) ||
	    !text_eq(c->proto, r->proto))
		return false;
	/* a port left out of the request matches any stored port */
	if (r->src_port && strcmp(c->src_port, r->src_port) != 0)
		return false;
	if (r->dst_port && strcmp(c->dst_port, r->dst_port) != 0)
		return false;
	if (c->time_mode != r->time_mode)
		return false;
	if (c->time_mode == 3 &&
	    (c->day_flags != r->day_flags || c->start_h != r->start_hour ||
	     c->start_m != r->start_min || c->end_h != r->end_hour ||
	     c->end_m != r->end_min))
		return false;
	return text_eq(c->in_dev, r->in_dev) && text_eq(c->out_dev, r->out_dev) &&
	       c->strategy == r->strategy;
}

struct ip_cfg *ip_cfg_list_find(const struct ip_req *req)
{
	ip_cfg *c;

	if (!req)
		return nullptr;
	list_for_each_entry(c, &ip_cfg_list, list)
		if (ip_cfg_matches(c, req))
			return c;
	return nullptr;
}

static bool ip_req_complete(const ip_req *r)
{
	return r && r->name && r->proto && r->in_dev && r->out_dev;
}

void ip_cfg_insert(struct ip_cfg *c)
{
	ip_cfg *pos;

	/* before the first greater id; if none, pos ends on the head: append */
	list_for_each_entry(pos, &ip_cfg_list, list)
		if (pos->id > c->id)
			break;
	list_add_tail(&c->list, &pos->list);

	if (c->active == 1)
		uloop_timeout_set(&ip_rule_timeout, FILTER_DEBOUNCE_MS);
	uloop_timeout_set(&ip_save_timeout, FILTER_DEBOUNCE_MS);
}

int do_ip_filter_add(const struct ip_req *req)
{
	ip_cfg *c;

	if (!ip_req_complete(req))
		return FILTER_ERR;
	if (ip_cfg_list_find(req))
		return FILTER_DUPLICATE;

	c = static_cast<ip_cfg *>(calloc(1, sizeof(*c)));
	if (!c)
		return FILTER_ERR;

	c->enable = req->enable;
	c->id = req->id;
	copy_text(c->name, req->name);
	copy_text(c->src_ip, req->src_ip);
	copy_text(c->dst_ip, req->dst_ip);
	copy_text(c->proto, req->proto);
	copy_text(c->src_port, req->src_port);
	copy_text(c->dst_port, req->dst_port);
	c->time_mode = req->time_mode;
	c->day_flags = req->day_flags;
	if (c->time_mode == 3) {
		c->start_h = req->start_hour;
		c->start_m = req->start_min;
		c->end_h = req->end_hour;
		c->end_m = req->end_min;
	} else {
		/* the fixed day sets and "always" cover whole days */
		c->end_h = 23;
		c->end_m = 59;
	}
	copy_text(c->in_dev, req->in_dev);
	copy_text(c->out_dev, req->out_dev);
	c->strategy = req->strategy;
	/* any non-zero switch counts as on here; the periodic check is stricter */
	c->active = c->enable ? ip_cfg_time_is_on(c) : 0;
	ip_cfg_insert(c);
	return FILTER_OK;
}

struct ip_cfg *ip_cfg_take(const struct ip_req *req)
{
	if (!ip_req_complete(req))
		return nullptr;
	ip_cfg *c = ip_cfg_list_find(req);
	if (!c)
		return nullptr;

	/* an inactive rule has no lines in the chain: nothing to rebuild */
	if (c->active == 1)
		uloop_timeout_set(&ip_rule_timeout, FILTER_DEBOUNCE_MS);
	list_del(&c->list);
	uloop_timeout_set(&ip_save_timeout, FILTER_DEBOUNCE_MS);
	return c;
}

int do_ip_filter_del(const struct ip_req *req)
{
	ip_cfg *c = ip_cfg_take(req);
	if (!c)
		return FILTER_ERR;
	free(c);
	return FILTER_OK;
}

void ip_cfg_free_all(void)
{
	ip_cfg *c, *tmp;

	list_for_each_entry_safe(c, tmp, &ip_cfg_list, list) {
		list_del(&c->list);
		free(c);
	}
	INIT_LIST_HEAD(&ip_cfg_list);
}

int do_ip_filter_clean(void)
{
	ip_cfg_free_all();
	/* a restore still running is killed: it cannot bring rules back */
	load_request(ip_chain_queue, LOAD_FILL, true);
	uloop_timeout_set(&ip_save_timeout, FILTER_DEBOUNCE_MS);
	return FILTER_OK;
}

int do_ip_filter_param_get(struct blob_buf *buf, int start, int count)
{
	pager pg = { start, count, 0, 0 };
	ip_cfg *c;

	if (blob_buf_init(buf, 0))
		return FILTER_ERR;
	void *arr = blobmsg_open_array(buf, "list_array");
	if (!arr)
		return FILTER_ERR;
	list_for_each_entry(c, &ip_cfg_list, list) {
		if (!pager_take(pg))
			continue;
		bool custom = c->time_mode == 3;

		void *tbl = blobmsg_open_table(buf, nullptr);
		if (!tbl)
			return FILTER_ERR;
		/* an add that cannot grow the buffer fails; any failure spoils the reply */
		int err = blobmsg_add_string(buf, "name", c->name);
		err |= blobmsg_add_u32(buf, "enable", c->enable);
		err |= blobmsg_add_u32(buf, "id", c->id);
		err |= blobmsg_add_string(buf, "src_ip", c->src_ip);
		err |= blobmsg_add_string(buf, "dst_ip", c->dst_ip);
		err |= blobmsg_add_string(buf, "proto", c->proto);
		err |= blobmsg_add_string(buf, "src_port", c->src_port);
		err |= blobmsg_add_string(buf, "dst_port", c->dst_port);
		err |= blobmsg_add_u32(buf, "time_mode", c->time_mode);
		/* only a custom window is the user's; the others are whole days */
		err |= blobmsg_add_u32(buf, "day_flags", custom ? c->day_flags : 0);
		err |= blobmsg_add_u32(buf, "start_hour", custom ? c->start_h : 0);
		err |= blobmsg_add_u32(buf, "start_min", custom ? c->start_m : 0);
		err |= blobmsg_add_u32(buf, "end_hour", custom ? c->end_h : 23);
		err |= blobmsg_add_u32(buf, "end_min", custom ? c->end_m : 59);
		err |= blobmsg_add_string(buf, "in_dev", c->in_dev);
		err |= blobmsg_add_string(buf, "out_dev", c->out_dev);
		err |= blobmsg_add_u32(buf, "strategy", c->strategy);
		if (err)
			return FILTER_ERR;
		blobmsg_close_table(buf, tbl);
		if (reply_too_big(buf))
			return FILTER_TOO_BIG;

		if (pager_full(pg))
			break;
	}
	blobmsg_close_array(buf, arr);
	return FILTER_OK;
}

/* the whole package from the list as it is (in the save's child) */
static bool ip_cfg_write(void)
{
	struct direct_uci *h = direct_uci_open("ip_filter");
	ip_cfg *c;

	if (!h)
		return false;
	list_for_each_entry(c, &ip_cfg_list, list) {
		direct_uci_add_section(h, "ip_zone", nullptr);
		for (const ip_opt &o : ip_opts) {
			if (o.kind == IP_OPT_TEXT)
				direct_uci_add_option(h, "option", o.name, opt_text(c, o), 0);
			else
				direct_uci_add_option(h, "option", o.name, nullptr,
					static_cast<int64_t>(*opt_int(c, o)));
		}
	}
	return direct_uci_close(h, 1) == 0;
}

struct save_state ip_save_state = { "ip_filter", ip_cfg_write, &ip_save_timeout };

void ip_cfg_save(struct uloop_timeout *t)
{
	save_start(ip_save_state);
}

static void ip_cfg_read_option(ip_cfg *c, const char *name, const char *value)
{
	for (const ip_opt &o : ip_opts) {
		if (strcmp(o.name, name) != 0)
			continue;
		if (o.kind == IP_OPT_TEXT)
			copy_text_n(opt_text(c, o), o.size, value);
		else
			*opt_int(c, o) = atoi(value);
		return;
	}
}

void ip_filter_param_load(void)
{
	struct uci_package *p = easy_uci_load("ip_filter");
	struct uci_element *e, *oe;
	int count = 0;
	load_trace trace;
	trace.len = 0;

	if (!p)
		return;
	uci_foreach_element(&p->sections, e) {
		struct uci_section *s = uci_to_section(e);

		if (!s->type || strcmp(s->type, "ip_zone") != 0)
			continue;
		ip_cfg *c = static_cast<ip_cfg *>(calloc(1, sizeof(*c)));
		if (!c)
			break; /* keep what was read */
		uci_foreach_element(&s->options, oe) {
			struct uci_option *o = uci_to_option(oe);

			if (o->type == UCI_TYPE_STRING && o->v.string)
				ip_cfg_read_option(c, oe->name, o->v.string);
		}
		/* the first schedule check decides */
		c->active = 0;
		list_add_tail(&c->list, &ip_cfg_list);
		load_trace_entry(trace, __func__, __LINE__, ++count, c->name);
	}
	load_trace_flush(trace);
	easy_uci_unload(p, 0);
}
