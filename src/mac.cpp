/* The MAC list: addresses fed to mac_filter_mac_list, the NEW_MAC_FILTER
 * rules of the mode, and the UCI package mac_filter. */
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "list_index.h"
#include "load_trace.h"
#include "mac.h"
#include "reply.h"
#include "loads.h"
#include "text.h"

/* Records are sized to their name; a hash index on the six address bytes
 * finds them, and their rank (smaller is nearer the head) picks the first
 * from the head where a load from UCI brought an address twice. */
struct mac_cfg {
	struct list_head list; /* first: the links every record begins with */
	struct mac_cfg *hnext;
	int64_t rank;
	uint32_t hash;
	uint8_t mac[6];
	uint8_t name_size; /* bytes the name may take, NUL included */
	char name[];
};
static_assert(std::is_trivial<mac_cfg>::value, "calloc'd and free'd");

LIST_HEAD(mac_cfg_list);
int mac_filter_mode;
struct uloop_timeout mac_ipset_timeout = { .cb = mac_ipset_rebuild };
struct uloop_timeout mac_save_timeout = { .cb = mac_cfg_save };

static list_index<mac_cfg> mac_index;
/* head inserts count down, tail appends count up: rank order is list order */
static int64_t mac_head_rank = -1, mac_tail_rank;

static const set_def mac_set_def = {
	"mac_filter_mac_list", MAC_SET_SWAP, "hash:mac maxelem 65536", 65536
};

static int mac_set_build(load_job &job);
static int mac_chain_build(load_job &job);
static int mac_chain6_build(load_job &job);
struct load_queue mac_set_queue = { "mac_filter_mac_list", mac_set_build };
/* the rules name the set: they wait for its creation at start-up. Each
 * family is a queue of its own: an IPv6 side that fails (no ip6tables, no
 * chain) is retried on its own and never touches the IPv4 chain */
struct load_queue mac_chain_queue = { "NEW_MAC_FILTER", mac_chain_build, &mac_set_queue };
struct load_queue mac_chain6_queue = { "NEW_MAC_FILTER (IPv6)", mac_chain6_build,
	&mac_set_queue };

static uint32_t mac_hash(const uint8_t mac[6])
{
	return index_hash({ (const char *)mac, 6 });
}

static mac_cfg *mac_cfg_new(const uint8_t mac[6], const char *name)
{
	/* cut at the field's size, never inside a character */
	size_t len = text_fit(name, MAC_NAME_SIZE - 1);
	auto *cfg = (mac_cfg *)calloc(1, offsetof(mac_cfg, name) + len + 1);
	if (!cfg)
		return nullptr;
	memcpy(cfg->mac, mac, 6);
	if (len)
		memcpy(cfg->name, name, len);
	cfg->name_size = (uint8_t)(len + 1);
	cfg->hash = mac_hash(mac);
	return cfg;
}

static void mac_cfg_unlink(mac_cfg *cfg)
{
	index_remove(mac_index, cfg);
	list_del(&cfg->list);
	free(cfg);
}

/* The entry nearest the head with these address bytes and, when name is
 * given, this name (the whole request text against the stored one). */
static mac_cfg *mac_first(const uint8_t mac[6], const char *name)
{
	uint32_t hash = mac_hash(mac);
	mac_cfg *first = nullptr;
	for (mac_cfg *cfg = mac_index.bucket(hash); cfg; cfg = cfg->hnext) {
		if (cfg->hash == hash && !memcmp(cfg->mac, mac, 6) &&
				(!name || !strcmp(cfg->name, name)) &&
				(!first || cfg->rank < first->rank))
			first = cfg;
	}
	return first;
}

/* Gives cfg the new name in place, keeping its place in the list; a longer
 * name moves it to a bigger record at the same spot. */
static int mac_cfg_rename(mac_cfg *cfg, const char *name)
{
	size_t len = text_fit(name, MAC_NAME_SIZE - 1);
	if (len < cfg->name_size) {
		memcpy(cfg->name, name, len);
		cfg->name[len] = '\0';
		return FILTER_OK;
	}
	mac_cfg *bigger = mac_cfg_new(cfg->mac, name);
	if (!bigger)
		return FILTER_ERR;
	bigger->rank = cfg->rank;
	list_add(&bigger->list, &cfg->list);
	index_insert(mac_index, bigger);
	mac_cfg_unlink(cfg);
	return FILTER_OK;
}

/* Mode 1 lets only listed hosts open connections, any other mode keeps
 * exactly them out. */
static const char *const mac_allow_rules[] = {
	"-A NEW_MAC_FILTER -m conntrack --ctstate ESTABLISHED,RELATED -j RETURN",
	"-A NEW_MAC_FILTER -m set --match-set mac_filter_mac_list src -m conntrack --ctstate NEW -j RETURN",
	"-A NEW_MAC_FILTER -m conntrack --ctstate NEW -j DROP",
};
static const char *const mac_block_rules[] = {
	"-A NEW_MAC_FILTER -m conntrack --ctstate ESTABLISHED,RELATED -j RETURN",
	"-A NEW_MAC_FILTER -m set --match-set mac_filter_mac_list src -m conntrack --ctstate NEW -j DROP",
	"-A NEW_MAC_FILTER -m conntrack --ctstate NEW -j RETURN",
};

/* the chain of a family for the mode of when the job starts, in one
 * commit: a listed host is the same host over IPv6, and a hash:mac set
 * serves both families, so both take the same lines */
static int mac_chain_family_build(load_job &job, int family)
{
	std::span<const char *const> rules = mac_filter_mode == 1 ?
		std::span<const char *const>(mac_allow_rules) : mac_block_rules;
	return load_chain(job, family, "filter", "NEW_MAC_FILTER", rules) ? 0 : -1;
}

static int mac_chain_build(load_job &job)
{
	return mac_chain_family_build(job, 4);
}

static int mac_chain6_build(load_job &job)
{
	return mac_chain_family_build(job, 6);
}

void mac_filter_mode_apply(void)
{
	load_request(mac_chain_queue, LOAD_FILL, false);
	load_request(mac_chain6_queue, LOAD_FILL, false);
}

void mac_set_create(void)
{
	load_request(mac_set_queue, LOAD_CREATE, false);
}

int do_mac_filter_mode_set(const int *mode)
{
	if (!mode || *mode == mac_filter_mode)
		return FILTER_OK;
	mac_filter_mode = *mode;
	mac_filter_mode_apply();
	uloop_timeout_set(&mac_save_timeout, FILTER_DEBOUNCE_MS);
	return FILTER_OK;
}

struct mac_cfg *macs_cfg_list_find(const struct mac_req *req)
{
	uint8_t mac[6];
	if (str2mac(req->mac, mac) < 0)
		return nullptr;
	return mac_first(mac, req->name);
}

int do_mac_filter_mac_add(const struct mac_req *req)
{
	uint8_t mac[6];
	if (!req || !req->mac || !req->name || str2mac(req->mac, mac) < 0)
		return FILTER_ERR;
	if (mac_first(mac, req->name))
		return FILTER_DUPLICATE;

	/* a listed address takes the new name: the set does not change */
	if (mac_cfg *same = mac_first(mac, nullptr)) {
		if (mac_cfg_rename(same, req->name) != FILTER_OK)
			return FILTER_ERR;
		uloop_timeout_set(&mac_save_timeout, FILTER_DEBOUNCE_MS);
		return FILTER_OK;
	}

	mac_cfg *cfg = mac_cfg_new(mac, req->name);
	if (!cfg)
		return FILTER_ERR;
	mac_cfg_insert(cfg);
	return FILTER_OK;
}

/* At the head, as a new address goes; never merged into another entry of
 * the same address (a put-back beside one loaded twice from UCI). */
void mac_cfg_insert(struct mac_cfg *cfg)
{
	cfg->rank = mac_head_rank--;
	list_add(&cfg->list, &mac_cfg_list);
	index_insert(mac_index, cfg);
	uloop_timeout_set(&mac_ipset_timeout, FILTER_DEBOUNCE_MS);
	uloop_timeout_set(&mac_save_timeout, FILTER_DEBOUNCE_MS);
}

struct mac_cfg *mac_cfg_take(const struct mac_req *req)
{
	if (!req || !req->mac || !req->name)
		return nullptr;
	mac_cfg *cfg = macs_cfg_list_find(req);
	if (!cfg)
		return nullptr;
	index_remove(mac_index, cfg);
	list_del(&cfg->list);
	uloop_timeout_set(&mac_save_timeout, FILTER_DEBOUNCE_MS);
	uloop_timeout_set(&mac_ipset_timeout, FILTER_DEBOUNCE_MS);
	return cfg;
}

int do_mac_filter_mac_del(const struct mac_req *req)
{
	mac_cfg *cfg = mac_cfg_take(req);
	if (!cfg)
		return FILTER_ERR;
	free(cfg);
	return FILTER_OK;
}

void mac_cfg_free_all(void)
{
	index_free_all(&mac_cfg_list, mac_index);
	mac_head_rank = -1;
	mac_tail_rank = 0;
}

int do_mac_filter_mac_clean(void)
{
	mac_cfg_free_all();
	/* a refill still running is killed: it cannot bring addresses back */
	load_request(mac_set_queue, LOAD_FILL, true);
	uloop_timeout_set(&mac_save_timeout, FILTER_DEBOUNCE_MS);
	return FILTER_OK;
}

int do_mac_filter_param_get(struct blob_buf *buf, int start, int count)
{
	if (blob_buf_init(buf, 0) || blobmsg_add_u32(buf, "mode", (uint32_t)mac_filter_mode))
		return FILTER_ERR;
	void *array = blobmsg_open_array(buf, "mac_list");
	if (!array)
		return FILTER_ERR;
	pager pg = { start, count, 0, 0 };
	mac_cfg *cfg;
	list_for_each_entry(cfg, &mac_cfg_list, list) {
		if (!pager_take(pg))
			continue;
		char text[18];
		void *table = blobmsg_open_table(buf, nullptr);
		if (!table || blobmsg_add_string(buf, "mac", mac2str_fmt(text, cfg->mac)) ||
				blobmsg_add_string(buf, "name", cfg->name))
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

void mac_ipset_rebuild(struct uloop_timeout *t)
{
	load_request(mac_set_queue, LOAD_FILL, false);
}

/* the set as the list is when the job starts */
static int mac_set_build(load_job &job)
{
	set_load l;
	if (!set_load_open(l, job, mac_set_def))
		return -1;
	static const uint8_t zero_mac[6] = {};
	mac_cfg *cfg;
	if (job.what & LOAD_FILL) {
		list_for_each_entry(cfg, &mac_cfg_list, list) {
			/* an address loaded twice goes in once (ipset refuses the
			 * second), and hash:mac refuses the all-zero address a
			 * section without a usable "mac" loads as */
			if (!memcmp(cfg->mac, zero_mac, 6) || mac_first(cfg->mac, nullptr) != cfg)
				continue;
			char text[18];
			set_load_add(l, mac2str_fmt(text, cfg->mac));
		}
	}
	return set_load_finish(l);
}

void mac_filter_param_load(void)
{
	struct uci_package *p = easy_uci_load("mac_filter");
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
		sections += !strcmp(uci_to_section(e)->type, "mac_zone");
	index_reserve(mac_index, sections);
	uci_foreach_element(&p->sections, e) {
		struct uci_section *s = uci_to_section(e);
		if (!strcmp(s->type, "mac_zone")) {
			uint8_t mac[6] = {};
			/* the package's own text: mac_cfg_new cuts it */
			const char *name = "";
			struct uci_element *oe;
			uci_foreach_element(&s->options, oe) {
				struct uci_option *o = uci_to_option(oe);
				if (o->type != UCI_TYPE_STRING)
					continue;
				/* taken whatever the text: a bad one leaves the bytes */
				if (!strcmp(oe->name, "mac"))
					str2mac(o->v.string, mac);
				else if (!strcmp(oe->name, "name"))
					name = o->v.string;
			}
			mac_cfg *cfg = mac_cfg_new(mac, name);
			if (!cfg)
				break; /* keep what was read */
			cfg->rank = mac_tail_rank++;
			list_add_tail(&cfg->list, &mac_cfg_list);
			index_insert(mac_index, cfg);
			char text[18];
			load_trace_entry(trace, __func__, __LINE__, ++n,
				mac2str_fmt(text, cfg->mac));
		} else if (!strcmp(s->type, "save")) {
			struct uci_element *oe;
			uci_foreach_element(&s->options, oe) {
				struct uci_option *o = uci_to_option(oe);
				if (o->type == UCI_TYPE_STRING && !strcmp(oe->name, "mode"))
					mac_filter_mode = atoi(o->v.string);
			}
		}
	}
	load_trace_flush(trace);
	easy_uci_unload(p, 0);
	/* the parsed package was as big again as the list */
	memory_give_back();
}

/* the whole package from the list as it is (in the save's child) */
static bool mac_cfg_write(void)
{
	struct direct_uci *h = direct_uci_open("mac_filter");
	if (!h)
		return false;
	direct_uci_add_section(h, "save", "param");
	direct_uci_add_option(h, "option", "mode", nullptr, (int64_t)mac_filter_mode);
	mac_cfg *cfg;
	list_for_each_entry(cfg, &mac_cfg_list, list) {
		char text[18];
		direct_uci_add_section(h, "mac_zone", nullptr);
		direct_uci_add_option(h, "option", "mac", mac2str_fmt(text, cfg->mac), 0);
		direct_uci_add_option(h, "option", "name", cfg->name, 0);
	}
	return direct_uci_close(h, 1) == 0;
}

struct save_state mac_save_state = { "mac_filter", mac_cfg_write, &mac_save_timeout };

void mac_cfg_save(struct uloop_timeout *t)
{
	save_start(mac_save_state);
}
