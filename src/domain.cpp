/* The domain list: names fed to domain_filter_dns_list, the DOMAIN_FILTER
 * rules of the mode, and the UCI package domain_filter. */
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "dns_guard.h"
#include "domain.h"
#include "list_index.h"
#include "load_trace.h"
#include "reply.h"
#include "loads.h"
#include "mac.h"
#include "resolver.h"
#include "text.h"

/* Records are sized to their name; a hash index finds them. Equal names,
 * which only a load from UCI can produce, stand in the index's chain in
 * list order (added at the head of both, loaded at the tail of both), so
 * the first found is the first from the head. */
struct domain_cfg {
	struct list_head list; /* first: the links every record begins with */
	struct domain_cfg *hnext;
	uint32_t hash;
	uint16_t len;
	char dns[];
};
static_assert(std::is_trivial<domain_cfg>::value, "calloc'd and free'd");

LIST_HEAD(domain_cfg_list);
int domain_filter_mode;
struct uloop_timeout domain_ipset_timeout = { .cb = domain_ipset_rebuild };
struct uloop_timeout domain_save_timeout = { .cb = domain_cfg_save };

static list_index<domain_cfg> domain_index;

static const set_def domain_set_def = {
	"domain_filter_dns_list", DOMAIN_SET_SWAP, "hash:dns maxelem 65536", 65536
};

static int domain_set_build(load_job &job);
static int domain_chain_build(load_job &job);
/* at start-up after the MAC list's set and rules, in the order of the
 * lists' start-up */
struct load_queue domain_set_queue = { "domain_filter_dns_list", domain_set_build,
	&mac_chain_queue };
/* the rules name the set: they wait for its creation at start-up */
struct load_queue domain_chain_queue = { "DOMAIN_FILTER", domain_chain_build,
	&domain_set_queue };

static domain_cfg *domain_cfg_new(const char *text)
{
	/* cut at the field's size, never inside a character */
	size_t len = text_fit(text, DOMAIN_DNS_SIZE - 1);
	auto *cfg = (domain_cfg *)calloc(1, offsetof(domain_cfg, dns) + len + 1);
	if (!cfg)
		return nullptr;
	if (len)
		memcpy(cfg->dns, text, len);
	cfg->len = (uint16_t)len;
	cfg->hash = index_hash({ cfg->dns, len });
	return cfg;
}

static void domain_list_changed(void)
{
	uloop_timeout_set(&domain_save_timeout, FILTER_DEBOUNCE_MS);
	uloop_timeout_set(&domain_ipset_timeout, FILTER_DEBOUNCE_MS);
}

const char *domain_cfg_dns(const struct domain_cfg *cfg)
{
	return cfg->dns;
}

static const char *const domain_allow_rules[] = {
	"-A DOMAIN_FILTER -m set --match-set domain_filter_dns_list src -j RETURN",
	"-A DOMAIN_FILTER -j DROP",
};
static const char *const domain_block_rules[] = {
	"-A DOMAIN_FILTER -m set --match-set domain_filter_dns_list src -j DROP",
};

/* the chain for the mode of when the job starts, in one commit: allow
 * mode's final DROP is never missing while it is written */
static int domain_chain_build(load_job &job)
{
	if (g_domain_way == DOMAIN_WAY_RESOLVER)
		return resolver_chain_build(job, 4);
	std::span<const char *const> rules = domain_filter_mode == 1 ?
		std::span<const char *const>(domain_allow_rules) : domain_block_rules;
	return load_chain(job, 4, "filter", "DOMAIN_FILTER", rules) ? 0 : -1;
}

void domain_filter_mode_apply(void)
{
	/* while the kernel is asked, the way's start writes the mode */
	if (g_domain_way == DOMAIN_WAY_RESOLVER)
		resolver_mode_apply();
	else if (g_domain_way == DOMAIN_WAY_KERNEL)
		load_request(domain_chain_queue, LOAD_FILL, false);
}

void domain_set_create(void)
{
	load_request(domain_set_queue, LOAD_CREATE, false);
}

int do_domain_filter_mode_set(const int *mode)
{
	if (!mode || *mode == domain_filter_mode)
		return FILTER_OK;
	domain_filter_mode = *mode;
	domain_filter_mode_apply();
	uloop_timeout_set(&domain_save_timeout, FILTER_DEBOUNCE_MS);
	return FILTER_OK;
}

struct domain_cfg *domain_cfg_list_find(const struct domain_req *req)
{
	/* the request's whole text against the stored (maybe cut) texts: a
	 * text longer than a record can hold matches nothing */
	size_t len = strnlen(req->dns, DOMAIN_DNS_SIZE);
	if (len >= DOMAIN_DNS_SIZE)
		return nullptr;
	uint32_t hash = index_hash({ req->dns, len });
	for (domain_cfg *cfg = domain_index.bucket(hash); cfg; cfg = cfg->hnext) {
		if (cfg->hash == hash && cfg->len == len && !memcmp(cfg->dns, req->dns, len))
			return cfg;
	}
	return nullptr;
}

int do_domain_filter_dns_add(const struct domain_req *req)
{
	if (!req || !req->dns)
		return FILTER_ERR;
	if (domain_cfg_list_find(req))
		return FILTER_DUPLICATE;
	domain_cfg *cfg = domain_cfg_new(req->dns);
	if (!cfg)
		return FILTER_ERR;
	domain_cfg_insert(cfg);
	return FILTER_OK;
}

void domain_cfg_insert(struct domain_cfg *cfg)
{
	list_add(&cfg->list, &domain_cfg_list);
	index_insert(domain_index, cfg);
	domain_list_changed();
	if (g_domain_way == DOMAIN_WAY_RESOLVER)
		resolver_names_changed(false);
}

struct domain_cfg *domain_cfg_take(const struct domain_req *req)
{
	if (!req || !req->dns)
		return nullptr;
	domain_cfg *cfg = domain_cfg_list_find(req);
	if (!cfg)
		return nullptr;
	index_remove(domain_index, cfg);
	list_del(&cfg->list);
	domain_list_changed();
	if (g_domain_way == DOMAIN_WAY_RESOLVER)
		resolver_names_changed(true);
	return cfg;
}

int do_domain_filter_dns_del(const struct domain_req *req)
{
	domain_cfg *cfg = domain_cfg_take(req);
	if (!cfg)
		return FILTER_ERR;
	free(cfg);
	return FILTER_OK;
}

void domain_cfg_free_all(void)
{
	index_free_all(&domain_cfg_list, domain_index);
}

int do_domain_filter_dns_clean(void)
{
	domain_cfg_free_all();
	if (g_domain_way == DOMAIN_WAY_RESOLVER) {
		/* the sets forget every address now */
		resolver_names_cleaned();
	} else if (g_domain_way == DOMAIN_WAY_KERNEL) {
		/* a refill still running is killed: it cannot bring names back after */
		load_request(domain_set_queue, LOAD_FILL, true);
	}
	uloop_timeout_set(&domain_save_timeout, FILTER_DEBOUNCE_MS);
	return FILTER_OK;
}

int do_domain_filter_param_get(struct blob_buf *buf, int start, int count)
{
	if (blob_buf_init(buf, 0) || blobmsg_add_u32(buf, "mode", (uint32_t)domain_filter_mode))
		return FILTER_ERR;
	void *array = blobmsg_open_array(buf, "dns_list");
	if (!array)
		return FILTER_ERR;
	pager pg = { start, count, 0, 0 };
	domain_cfg *cfg;
	list_for_each_entry(cfg, &domain_cfg_list, list) {
		if (!pager_take(pg))
			continue;
		void *table = blobmsg_open_table(buf, nullptr);
		if (!table || blobmsg_add_string(buf, "dns", cfg->dns))
			return FILTER_ERR;
		blobmsg_close_table(buf, table);
		if (reply_too_big(buf))
			return FILTER_TOO_BIG;
		if (pager_full(pg))
			break;
	}
	blobmsg_close_array(buf, array);
	return FILTER_OK;
}

void domain_ipset_rebuild(struct uloop_timeout *t)
{
	/* the resolver way's reader got the names at once; while the kernel
	 * is asked, the way's start fills the set */
	if (g_domain_way == DOMAIN_WAY_KERNEL)
		load_request(domain_set_queue, LOAD_FILL, false);
}

/* the set as the list is when the job starts */
static int domain_set_build(load_job &job)
{
	set_load l;
	if (!set_load_open(l, job, domain_set_def))
		return -1;
	domain_cfg *cfg;
	if (job.what & LOAD_FILL) {
		list_for_each_entry(cfg, &domain_cfg_list, list) {
			/* ipset refuses a name already added: the first of equal
			 * names only. set_load_add leaves out what ipset would
			 * split, unquote or take for an option */
			domain_req same = { cfg->dns };
			if (domain_cfg_list_find(&same) == cfg)
				set_load_add(l, { cfg->dns, cfg->len });
		}
	}
	return set_load_finish(l);
}

void domain_filter_param_load(void)
{
	struct uci_package *p = easy_uci_load("domain_filter");
	resolver_opts_load(g_resolver_opts, p);
	dns_guard_load(p);
	if (!p)
		return;
	int n = 0;
	load_trace trace;
	trace.len = 0;
	struct uci_element *e;
	/* the records to come, not the "param" section: a full list takes a
	 * table of its own size, not twice that */
	size_t sections = 0;
	uci_foreach_element(&p->sections, e)
		sections += !strcmp(uci_to_section(e)->type, "dns_zone");
	index_reserve(domain_index, sections);
	uci_foreach_element(&p->sections, e) {
		struct uci_section *s = uci_to_section(e);
		if (!strcmp(s->type, "dns_zone")) {
			/* the package's own text: domain_cfg_new cuts it whole
			 * characters at a time */
			const char *dns = "";
			struct uci_element *oe;
			uci_foreach_element(&s->options, oe) {
				struct uci_option *o = uci_to_option(oe);
				if (o->type == UCI_TYPE_STRING && !strcmp(oe->name, "dns"))
					dns = o->v.string;
			}
			domain_cfg *cfg = domain_cfg_new(dns);
			if (!cfg)
				break; /* keep what was read */
			list_add_tail(&cfg->list, &domain_cfg_list);
			index_append(domain_index, cfg);
			load_trace_entry(trace, __func__, __LINE__, ++n, cfg->dns);
		} else if (!strcmp(s->type, "save")) {
			struct uci_element *oe;
			uci_foreach_element(&s->options, oe) {
				struct uci_option *o = uci_to_option(oe);
				if (o->type == UCI_TYPE_STRING && !strcmp(oe->name, "mode"))
					domain_filter_mode = atoi(o->v.string);
			}
		}
	}
	load_trace_flush(trace);
	easy_uci_unload(p, 0);
	/* the parsed package was as big again as the list */
	memory_give_back();
}

/* the whole package from the list as it is (in the save's child) */
static bool domain_cfg_write(void)
{
	struct direct_uci *h = direct_uci_open("domain_filter");
	if (!h)
		return false;
	direct_uci_add_section(h, "save", "param");
	direct_uci_add_option(h, "option", "mode", nullptr, (int64_t)domain_filter_mode);
	resolver_opts_save(g_resolver_opts, h);
	dns_guard_save(h);
	domain_cfg *cfg;
	list_for_each_entry(cfg, &domain_cfg_list, list) {
		direct_uci_add_section(h, "dns_zone", nullptr);
		direct_uci_add_option(h, "option", "dns", cfg->dns, 0);
	}
	return direct_uci_close(h, 1) == 0;
}

struct save_state domain_save_state = { "domain_filter", domain_cfg_write,
	&domain_save_timeout };

void domain_cfg_save(struct uloop_timeout *t)
{
	save_start(domain_save_state);
}
