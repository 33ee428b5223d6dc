/* The bus object "domain_filter": connection and reconnection, the five
 * methods, and the conventions the three list methods share. */
#include <cstdlib>
#include <cstring>
#include <span>

#include "dns_guard.h"
#include "domain_filter_ubus.h"
#include "domain.h"
#include "ip_filter.h"
#include "mac.h"
#include "reply.h"
#include "resolver.h"

#ifdef __FILE_NAME__
#define UBUS_SRC __FILE_NAME__
#else
#define UBUS_SRC "domain_filter_ubus.cpp"
#endif

/* "<file> <line> missing <attr>": the line tells which check refused */
#define LOG_MISSING(attr) ULOG_ERR("%s %d missing " attr "\n", UBUS_SRC, __LINE__)

#define RECONNECT_RETRY_MS 200

struct blob_buf g_buf;
struct ubus_context *g_ubus_ctx;

/* policies; the same policy parses a message and each table of its arrays */

enum {
	DOMAIN_ATTR_ACTION,
	DOMAIN_ATTR_MODE,
	DOMAIN_ATTR_DNS,
	DOMAIN_ATTR_START,
	DOMAIN_ATTR_COUNT,
	DOMAIN_ATTR_DNS_ARRAY,
	DOMAIN_ATTR_OLD_ARRAY,
	DOMAIN_ATTR_NEW_ARRAY,
	DOMAIN_ATTR_DEL_ARRAY,
	DOMAIN_ATTR_RECOVER_ARRAY,
	DOMAIN_ATTR_DNS_GUARD,
	__DOMAIN_ATTR_MAX
};

static const struct blobmsg_policy domain_policy[] = {
	[DOMAIN_ATTR_ACTION] = { .name = "action", .type = BLOBMSG_TYPE_STRING },
	[DOMAIN_ATTR_MODE] = { .name = "mode", .type = BLOBMSG_TYPE_INT32 },
	[DOMAIN_ATTR_DNS] = { .name = "dns", .type = BLOBMSG_TYPE_STRING },
	[DOMAIN_ATTR_START] = { .name = "start", .type = BLOBMSG_TYPE_INT32 },
	[DOMAIN_ATTR_COUNT] = { .name = "count", .type = BLOBMSG_TYPE_INT32 },
	[DOMAIN_ATTR_DNS_ARRAY] = { .name = "dns_array", .type = BLOBMSG_TYPE_ARRAY },
	[DOMAIN_ATTR_OLD_ARRAY] = { .name = "old_array", .type = BLOBMSG_TYPE_ARRAY },
	[DOMAIN_ATTR_NEW_ARRAY] = { .name = "new_array", .type = BLOBMSG_TYPE_ARRAY },
	[DOMAIN_ATTR_DEL_ARRAY] = { .name = "del_array", .type = BLOBMSG_TYPE_ARRAY },
	[DOMAIN_ATTR_RECOVER_ARRAY] = { .name = "recover_array", .type = BLOBMSG_TYPE_ARRAY },
	[DOMAIN_ATTR_DNS_GUARD] = { .name = "dns_guard", .type = BLOBMSG_TYPE_INT32 },
};
static_assert(ARRAY_SIZE(domain_policy) == __DOMAIN_ATTR_MAX, "policy vs enum");

enum {
	MAC_ATTR_ACTION,
	MAC_ATTR_MODE,
	MAC_ATTR_MAC,
	MAC_ATTR_NAME,
	MAC_ATTR_START,
	MAC_ATTR_COUNT,
	MAC_ATTR_MAC_ARRAY,
	MAC_ATTR_OLD_ARRAY,
	MAC_ATTR_NEW_ARRAY,
	MAC_ATTR_DEL_ARRAY,
	MAC_ATTR_RECOVER_ARRAY,
	__MAC_ATTR_MAX
};

static const struct blobmsg_policy mac_policy[] = {
	[MAC_ATTR_ACTION] = { .name = "action", .type = BLOBMSG_TYPE_STRING },
	[MAC_ATTR_MODE] = { .name = "mode", .type = BLOBMSG_TYPE_INT32 },
	[MAC_ATTR_MAC] = { .name = "mac", .type = BLOBMSG_TYPE_STRING },
	[MAC_ATTR_NAME] = { .name = "name", .type = BLOBMSG_TYPE_STRING },
	[MAC_ATTR_START] = { .name = "start", .type = BLOBMSG_TYPE_INT32 },
	[MAC_ATTR_COUNT] = { .name = "count", .type = BLOBMSG_TYPE_INT32 },
	[MAC_ATTR_MAC_ARRAY] = { .name = "mac_array", .type = BLOBMSG_TYPE_ARRAY },
	[MAC_ATTR_OLD_ARRAY] = { .name = "old_array", .type = BLOBMSG_TYPE_ARRAY },
	[MAC_ATTR_NEW_ARRAY] = { .name = "new_array", .type = BLOBMSG_TYPE_ARRAY },
	[MAC_ATTR_DEL_ARRAY] = { .name = "del_array", .type = BLOBMSG_TYPE_ARRAY },
	[MAC_ATTR_RECOVER_ARRAY] = { .name = "recover_array", .type = BLOBMSG_TYPE_ARRAY },
};
static_assert(ARRAY_SIZE(mac_policy) == __MAC_ATTR_MAX, "policy vs enum");

enum {
	IP_ATTR_ACTION,
	IP_ATTR_NAME,
	IP_ATTR_ENABLE,
	IP_ATTR_ID,
	IP_ATTR_SRC_IP,
	IP_ATTR_DST_IP,
	IP_ATTR_PROTO,
	IP_ATTR_SRC_PORT_MODE,
	IP_ATTR_SRC_PORT,
	IP_ATTR_DST_PORT_MODE,
	IP_ATTR_DST_PORT,
	IP_ATTR_TIME_MODE,
	IP_ATTR_DAY_FLAGS,
	IP_ATTR_START_HOUR,
	IP_ATTR_START_MIN,
	IP_ATTR_END_HOUR,
	IP_ATTR_END_MIN,
	IP_ATTR_IN_DEV,
	IP_ATTR_OUT_DEV,
	IP_ATTR_STRATEGY,
	IP_ATTR_START,
	IP_ATTR_COUNT,
	IP_ATTR_OLD_ARRAY,
	IP_ATTR_NEW_ARRAY,
	IP_ATTR_DEL_ARRAY,
	IP_ATTR_RECOVER_ARRAY,
	__IP_ATTR_MAX
};

/* the port modes are accepted for the web interface's sake and not used */
static const struct blobmsg_policy ip_policy[] = {
	[IP_ATTR_ACTION] = { .name = "action", .type = BLOBMSG_TYPE_STRING },
	[IP_ATTR_NAME] = { .name = "name", .type = BLOBMSG_TYPE_STRING },
	[IP_ATTR_ENABLE] = { .name = "enable", .type = BLOBMSG_TYPE_INT32 },
	[IP_ATTR_ID] = { .name = "id", .type = BLOBMSG_TYPE_INT32 },
	[IP_ATTR_SRC_IP] = { .name = "src_ip", .type = BLOBMSG_TYPE_STRING },
	[IP_ATTR_DST_IP] = { .name = "dst_ip", .type = BLOBMSG_TYPE_STRING },
	[IP_ATTR_PROTO] = { .name = "proto", .type = BLOBMSG_TYPE_STRING },
	[IP_ATTR_SRC_PORT_MODE] = { .name = "src_port_mode", .type = BLOBMSG_TYPE_INT32 },
	[IP_ATTR_SRC_PORT] = { .name = "src_port", .type = BLOBMSG_TYPE_STRING },
	[IP_ATTR_DST_PORT_MODE] = { .name = "dst_port_mode", .type = BLOBMSG_TYPE_INT32 },
	[IP_ATTR_DST_PORT] = { .name = "dst_port", .type = BLOBMSG_TYPE_STRING },
	[IP_ATTR_TIME_MODE] = { .name = "time_mode", .type = BLOBMSG_TYPE_INT32 },
	[IP_ATTR_DAY_FLAGS] = { .name = "day_flags", .type = BLOBMSG_TYPE_INT32 },
	[IP_ATTR_START_HOUR] = { .name = "start_hour", .type = BLOBMSG_TYPE_INT32 },
	[IP_ATTR_START_MIN] = { .name = "start_min", .type = BLOBMSG_TYPE_INT32 },
	[IP_ATTR_END_HOUR] = { .name = "end_hour", .type = BLOBMSG_TYPE_INT32 },
	[IP_ATTR_END_MIN] = { .name = "end_min", .type = BLOBMSG_TYPE_INT32 },
	[IP_ATTR_IN_DEV] = { .name = "in_dev", .type = BLOBMSG_TYPE_STRING },
	[IP_ATTR_OUT_DEV] = { .name = "out_dev", .type = BLOBMSG_TYPE_STRING },
	[IP_ATTR_STRATEGY] = { .name = "strategy", .type = BLOBMSG_TYPE_INT32 },
	[IP_ATTR_START] = { .name = "start", .type = BLOBMSG_TYPE_INT32 },
	[IP_ATTR_COUNT] = { .name = "count", .type = BLOBMSG_TYPE_INT32 },
	[IP_ATTR_OLD_ARRAY] = { .name = "old_array", .type = BLOBMSG_TYPE_ARRAY },
	[IP_ATTR_NEW_ARRAY] = { .name = "new_array", .type = BLOBMSG_TYPE_ARRAY },
	[IP_ATTR_DEL_ARRAY] = { .name = "del_array", .type = BLOBMSG_TYPE_ARRAY },
	[IP_ATTR_RECOVER_ARRAY] = { .name = "recover_array", .type = BLOBMSG_TYPE_ARRAY },
};
static_assert(ARRAY_SIZE(ip_policy) == __IP_ATTR_MAX, "policy vs enum");

enum {
	RELOAD_ATTR_DELAY,
	__RELOAD_ATTR_MAX
};

static const struct blobmsg_policy reload_policy[] = {
	[RELOAD_ATTR_DELAY] = { .name = "delay", .type = BLOBMSG_TYPE_INT32 },
};
static_assert(ARRAY_SIZE(reload_policy) == __RELOAD_ATTR_MAX, "policy vs enum");

/* the read-only methods take the paging of "get" and nothing else */
enum {
	PAGE_ATTR_START,
	PAGE_ATTR_COUNT,
	__PAGE_ATTR_MAX
};

static const struct blobmsg_policy page_policy[] = {
	[PAGE_ATTR_START] = { .name = "start", .type = BLOBMSG_TYPE_INT32 },
	[PAGE_ATTR_COUNT] = { .name = "count", .type = BLOBMSG_TYPE_INT32 },
};
static_assert(ARRAY_SIZE(page_policy) == __PAGE_ATTR_MAX, "policy vs enum");

/* slots of the parsed table of an array element, for the largest policy */
constexpr size_t MAX_ATTRS = __IP_ATTR_MAX;
static_assert(__DOMAIN_ATTR_MAX <= MAX_ATTRS && __MAC_ATTR_MAX <= MAX_ATTRS);

static int32_t attr_s32(struct blob_attr *attr, int32_t absent)
{
	return attr ? (int32_t)blobmsg_get_u32(attr) : absent;
}

/* request parsers */

int domain_req_parse(struct blob_attr **tb, struct domain_req *req)
{
	if (!tb[DOMAIN_ATTR_DNS]) {
		LOG_MISSING("name");
		return UBUS_STATUS_INVALID_ARGUMENT;
	}
	req->dns = blobmsg_get_string(tb[DOMAIN_ATTR_DNS]);
	return UBUS_STATUS_OK;
}

/* both checks log "missing name": clients know the line, not the wording */
int mac_req_parse(struct blob_attr **tb, struct mac_req *req)
{
	if (!tb[MAC_ATTR_MAC]) {
		LOG_MISSING("name");
		return UBUS_STATUS_INVALID_ARGUMENT;
	}
	if (!tb[MAC_ATTR_NAME]) {
		LOG_MISSING("name");
		return UBUS_STATUS_INVALID_ARGUMENT;
	}
	req->mac = blobmsg_get_string(tb[MAC_ATTR_MAC]);
	req->name = blobmsg_get_string(tb[MAC_ATTR_NAME]);
	return UBUS_STATUS_OK;
}

/* Required attributes are checked in a fixed order, and what was read
 * before a refusal stays: "mod" merges its tables into one record. */
int ip_req_parse(struct blob_attr **tb, struct ip_req *req)
{
#define REQUIRE(slot, attr)                                    \
	do {                                                   \
		if (!tb[slot]) {                               \
			LOG_MISSING(attr);                     \
			return UBUS_STATUS_INVALID_ARGUMENT;   \
		}                                              \
	} while (0)
#define READ_TEXT(slot, field)                                 \
	do {                                                   \
		if (tb[slot])                                  \
			req->field = blobmsg_get_string(tb[slot]); \
	} while (0)

	REQUIRE(IP_ATTR_NAME, "name");
	req->name = blobmsg_get_string(tb[IP_ATTR_NAME]);
	REQUIRE(IP_ATTR_ENABLE, "enable");
	req->enable = attr_s32(tb[IP_ATTR_ENABLE], 0);
	REQUIRE(IP_ATTR_ID, "id");
	req->id = attr_s32(tb[IP_ATTR_ID], 0);
	READ_TEXT(IP_ATTR_SRC_IP, src_ip);
	READ_TEXT(IP_ATTR_DST_IP, dst_ip);
	REQUIRE(IP_ATTR_PROTO, "proto");
	req->proto = blobmsg_get_string(tb[IP_ATTR_PROTO]);
	READ_TEXT(IP_ATTR_SRC_PORT, src_port);
	READ_TEXT(IP_ATTR_DST_PORT, dst_port);
	REQUIRE(IP_ATTR_TIME_MODE, "time_mode");
	req->time_mode = attr_s32(tb[IP_ATTR_TIME_MODE], 0);
	/* only a weekly window (mode 3) carries its days and hours */
	if (req->time_mode == 3) {
		REQUIRE(IP_ATTR_DAY_FLAGS, "day_flags");
		req->day_flags = attr_s32(tb[IP_ATTR_DAY_FLAGS], 0);
		REQUIRE(IP_ATTR_START_HOUR, "start_hour");
		req->start_hour = attr_s32(tb[IP_ATTR_START_HOUR], 0);
		REQUIRE(IP_ATTR_START_MIN, "start_min");
		req->start_min = attr_s32(tb[IP_ATTR_START_MIN], 0);
		REQUIRE(IP_ATTR_END_HOUR, "end_hour");
		req->end_hour = attr_s32(tb[IP_ATTR_END_HOUR], 0);
		REQUIRE(IP_ATTR_END_MIN, "end_min");
		req->end_min = attr_s32(tb[IP_ATTR_END_MIN], 0);
	}
	REQUIRE(IP_ATTR_IN_DEV, "in_dev");
	req->in_dev = blobmsg_get_string(tb[IP_ATTR_IN_DEV]);
	REQUIRE(IP_ATTR_OUT_DEV, "out_dev");
	req->out_dev = blobmsg_get_string(tb[IP_ATTR_OUT_DEV]);
	REQUIRE(IP_ATTR_STRATEGY, "strategy");
	req->strategy = attr_s32(tb[IP_ATTR_STRATEGY], 0);
	return UBUS_STATUS_OK;
#undef READ_TEXT
#undef REQUIRE
}

/* conventions of the three list methods */

enum list_action {
	ACT_NONE,
	ACT_SET_MODE,
	ACT_ADD,
	ACT_MOD,
	ACT_DEL,
	ACT_CLEAN,
	ACT_GET,
	ACT_RECOVER,
	ACT_GET_MATCH,
	ACT_SET_DNS_GUARD,
};

struct action_name {
	const char *name;
	list_action action;
};

/* compared in this order; the domain list also tells how its names are
 * matched and has the DNS guard (the last two), the lists with a mode take
 * the others */
static constexpr action_name domain_actions[] = {
	{ "set_mode", ACT_SET_MODE },
	{ "add", ACT_ADD },
	{ "mod", ACT_MOD },
	{ "del", ACT_DEL },
	{ "clean", ACT_CLEAN },
	{ "get", ACT_GET },
	{ "recover", ACT_RECOVER },
	{ "get_match", ACT_GET_MATCH },
	{ "set_dns_guard", ACT_SET_DNS_GUARD },
};
static constexpr std::span<const action_name> moded_list_actions =
	std::span(domain_actions).first(std::size(domain_actions) - 2);

/* the IP rules have no mode */
static constexpr action_name ip_actions[] = {
	{ "add", ACT_ADD },
	{ "mod", ACT_MOD },
	{ "del", ACT_DEL },
	{ "clean", ACT_CLEAN },
	{ "get", ACT_GET },
	{ "recover", ACT_RECOVER },
};

/* ACT_NONE for a missing action (logged) and an unknown one (not logged) */
static list_action pick_action(struct blob_attr *attr, std::span<const action_name> names)
{
	if (!attr) {
		LOG_MISSING("action");
		return ACT_NONE;
	}
	const char *text = blobmsg_get_string(attr);
	for (const auto &n : names)
		if (!strcmp(text, n.name))
			return n.action;
	return ACT_NONE;
}

/* What the shared conventions need to know of one list method. */
template <typename Req, typename Rec>
struct entry_list {
	const char *method; /* named in the attribute-type line */
	std::span<const blobmsg_policy> policy;
	int (*parse)(struct blob_attr **tb, Req *req);
	int (*add)(const Req *req);
	/* "mod": unlink the entry a delete would remove (null: none), and put
	 * such a record back where the list's add places it */
	Rec *(*take)(const Req *req);
	void (*insert)(Rec *rec);
};

static const entry_list<domain_req, domain_cfg> domain_entries = {
	"domain_filter_deal", domain_policy, domain_req_parse,
	do_domain_filter_dns_add, domain_cfg_take, domain_cfg_insert,
};

static const entry_list<mac_req, mac_cfg> mac_entries = {
	"mac_filter_deal", mac_policy, mac_req_parse,
	do_mac_filter_mac_add, mac_cfg_take, mac_cfg_insert,
};

static const entry_list<ip_req, ip_cfg> ip_entries = {
	"ip_filter_deal", ip_policy, ip_req_parse,
	do_ip_filter_add, ip_cfg_take, ip_cfg_insert,
};

/* One array element into req: it must be a table that the parser takes. */
template <typename Req, typename Rec>
static int entry_parse(const entry_list<Req, Rec> &l, struct blob_attr *elem, Req *req)
{
	struct blob_attr *tb[MAX_ATTRS];

	/* the message's parse checked the array, not its elements: a malformed
	 * header (libubox trusts its lengths) counts as a wrong type */
	if (blobmsg_type(elem) != BLOBMSG_TYPE_TABLE || !blobmsg_check_attr(elem, false)) {
		ULOG_ERR("%s: attr type %d.\n", l.method, blobmsg_type(elem));
		return UBUS_STATUS_INVALID_ARGUMENT;
	}
	blobmsg_parse(l.policy.data(), l.policy.size(), tb, blobmsg_data(elem),
		blobmsg_data_len(elem));
	return l.parse(tb, req);
}

/* Applies op to each element in order; the first bad element ends the walk
 * and those before it stay applied. What the list refuses is skipped. */
template <typename Req, typename Rec>
static int entries_walk(const entry_list<Req, Rec> &l, struct blob_attr *array,
	int (*op)(const Req *))
{
	struct blob_attr *pos;
	size_t rem;

	blobmsg_for_each_attr(pos, array, rem) {
		Req req = {};
		int ret = entry_parse(l, pos, &req);
		if (ret)
			return ret;
		op(&req);
	}
	return UBUS_STATUS_OK;
}

/* Every element into the same record: later tables overwrite what they
 * carry, so the last one wins. */
template <typename Req, typename Rec>
static int entries_merge(const entry_list<Req, Rec> &l, struct blob_attr *array, Req *req)
{
	struct blob_attr *pos;
	size_t rem;

	blobmsg_for_each_attr(pos, array, rem) {
		int ret = entry_parse(l, pos, req);
		if (ret)
			return ret;
	}
	return UBUS_STATUS_OK;
}

template <typename Req, typename Rec>
static int entries_recover(const entry_list<Req, Rec> &l, struct blob_attr *array)
{
	if (!array) {
		LOG_MISSING("recover_array");
		return UBUS_STATUS_INVALID_ARGUMENT;
	}
	return entries_walk(l, array, l.add);
}

/* Replace one entry: delete the old, add the new, and when the new cannot
 * be added put back the very record the delete removed (not one rebuilt
 * from the request, which may leave out what it did not name), so a
 * refused change loses nothing and adds nothing that was not there. */
template <typename Req, typename Rec>
static int entries_mod(const entry_list<Req, Rec> &l, struct blob_attr *old_array,
	struct blob_attr *new_array)
{
	if (!old_array || !new_array) {
		LOG_MISSING("old_array or new_array");
		return UBUS_STATUS_INVALID_ARGUMENT;
	}

	Req old_req = {}, new_req = {};
	int ret = entries_merge(l, old_array, &old_req);
	if (!ret)
		ret = entries_merge(l, new_array, &new_req);
	if (ret)
		return ret;

	Rec *old = l.take(&old_req);
	int added = l.add(&new_req);
	if (added == FILTER_OK) {
		free(old); /* records are calloc'd */
		return UBUS_STATUS_OK;
	}
	if (old)
		l.insert(old);
	return added == FILTER_DUPLICATE ? UBUS_STATUS_NOT_SUPPORTED : UBUS_STATUS_UNKNOWN_ERROR;
}

/* A reply is sent only when it was built whole: one longer than a bus
 * message would get our connection dropped, and a cut list would pass for
 * the whole one. */
static int reply_send(struct ubus_context *ctx, struct ubus_request_data *req,
	const char *method, int built)
{
	switch (built) {
	case FILTER_OK:
		return ubus_send_reply(ctx, req, g_buf.head);
	case FILTER_TOO_BIG:
		return UBUS_STATUS_NOT_SUPPORTED;
	default:
		ULOG_ERR("%s: out of memory for the reply\n", method);
		return UBUS_STATUS_NO_MEMORY;
	}
}

/* "get": the list fills g_buf, paged by start and count (0 when absent) */
static int entries_send(struct ubus_context *ctx, struct ubus_request_data *req,
	const char *method, int (*get)(struct blob_buf *, int, int),
	struct blob_attr *start, struct blob_attr *count)
{
	int built = get(&g_buf, attr_s32(start, 0), attr_s32(count, 0));
	if (built == FILTER_TOO_BIG)
		ULOG_ERR("%s: the reply would exceed %zu bytes, ask for pages with start and "
			"count\n", method, REPLY_DATA_MAX);
	return reply_send(ctx, req, method, built);
}

static int mode_set(struct blob_attr *attr, int (*set)(const int *))
{
	if (!attr)
		return UBUS_STATUS_INVALID_ARGUMENT;
	int mode = attr_s32(attr, 0);
	set(&mode);
	return UBUS_STATUS_OK;
}

/* the methods */

int domain_filter_deal(struct ubus_context *ctx, struct ubus_object *obj,
	struct ubus_request_data *req, const char *method, struct blob_attr *msg)
{
	struct blob_attr *tb[__DOMAIN_ATTR_MAX];

	blobmsg_parse(domain_policy, __DOMAIN_ATTR_MAX, tb, blob_data(msg), blob_len_checked(msg));
	switch (pick_action(tb[DOMAIN_ATTR_ACTION], domain_actions)) {
	case ACT_SET_MODE:
		return mode_set(tb[DOMAIN_ATTR_MODE], do_domain_filter_mode_set);
	case ACT_ADD:
		if (!tb[DOMAIN_ATTR_DNS_ARRAY])
			return UBUS_STATUS_INVALID_ARGUMENT;
		return entries_walk(domain_entries, tb[DOMAIN_ATTR_DNS_ARRAY],
			do_domain_filter_dns_add);
	case ACT_MOD:
		return entries_mod(domain_entries, tb[DOMAIN_ATTR_OLD_ARRAY],
			tb[DOMAIN_ATTR_NEW_ARRAY]);
	case ACT_DEL:
		if (!tb[DOMAIN_ATTR_DEL_ARRAY])
			return UBUS_STATUS_INVALID_ARGUMENT;
		return entries_walk(domain_entries, tb[DOMAIN_ATTR_DEL_ARRAY],
			do_domain_filter_dns_del);
	case ACT_CLEAN:
		do_domain_filter_dns_clean();
		return UBUS_STATUS_OK;
	case ACT_GET:
		return entries_send(ctx, req, domain_entries.method, do_domain_filter_param_get,
			tb[DOMAIN_ATTR_START], tb[DOMAIN_ATTR_COUNT]);
	case ACT_RECOVER:
		return entries_recover(domain_entries, tb[DOMAIN_ATTR_RECOVER_ARRAY]);
	case ACT_GET_MATCH:
		return reply_send(ctx, req, method, dns_guard_match_reply(&g_buf) ? FILTER_ERR : FILTER_OK);
	case ACT_SET_DNS_GUARD:
		return mode_set(tb[DOMAIN_ATTR_DNS_GUARD], do_domain_filter_dns_guard_set);
	default:
		return UBUS_STATUS_INVALID_ARGUMENT;
	}
}

int mac_filter_deal(struct ubus_context *ctx, struct ubus_object *obj,
	struct ubus_request_data *req, const char *method, struct blob_attr *msg)
{
	struct blob_attr *tb[__MAC_ATTR_MAX];

	blobmsg_parse(mac_policy, __MAC_ATTR_MAX, tb, blob_data(msg), blob_len_checked(msg));
	switch (pick_action(tb[MAC_ATTR_ACTION], moded_list_actions)) {
	case ACT_SET_MODE:
		return mode_set(tb[MAC_ATTR_MODE], do_mac_filter_mode_set);
	case ACT_ADD:
		if (!tb[MAC_ATTR_MAC_ARRAY]) {
			LOG_MISSING("mac_array");
			return UBUS_STATUS_INVALID_ARGUMENT;
		}
		return entries_walk(mac_entries, tb[MAC_ATTR_MAC_ARRAY], do_mac_filter_mac_add);
	case ACT_MOD:
		return entries_mod(mac_entries, tb[MAC_ATTR_OLD_ARRAY], tb[MAC_ATTR_NEW_ARRAY]);
	case ACT_DEL:
		if (!tb[MAC_ATTR_DEL_ARRAY])
			return UBUS_STATUS_INVALID_ARGUMENT;
		return entries_walk(mac_entries, tb[MAC_ATTR_DEL_ARRAY], do_mac_filter_mac_del);
	case ACT_CLEAN:
		do_mac_filter_mac_clean();
		return UBUS_STATUS_OK;
	case ACT_GET:
		return entries_send(ctx, req, mac_entries.method, do_mac_filter_param_get,
			tb[MAC_ATTR_START], tb[MAC_ATTR_COUNT]);
	case ACT_RECOVER:
		return entries_recover(mac_entries, tb[MAC_ATTR_RECOVER_ARRAY]);
	default:
		return UBUS_STATUS_INVALID_ARGUMENT;
	}
}

int ip_filter_deal(struct ubus_context *ctx, struct ubus_object *obj,
	struct ubus_request_data *req, const char *method, struct blob_attr *msg)
{
	struct blob_attr *tb[__IP_ATTR_MAX];

	blobmsg_parse(ip_policy, __IP_ATTR_MAX, tb, blob_data(msg), blob_len_checked(msg));
	switch (pick_action(tb[IP_ATTR_ACTION], ip_actions)) {
	case ACT_ADD: {
		/* one rule, from the top level of the message */
		ip_req rule = {};
		int ret = ip_req_parse(tb, &rule);
		if (ret)
			return ret;
		do_ip_filter_add(&rule);
		return UBUS_STATUS_OK;
	}
	case ACT_MOD:
		return entries_mod(ip_entries, tb[IP_ATTR_OLD_ARRAY], tb[IP_ATTR_NEW_ARRAY]);
	case ACT_DEL:
		if (!tb[IP_ATTR_DEL_ARRAY]) {
			LOG_MISSING("del_array");
			return UBUS_STATUS_INVALID_ARGUMENT;
		}
		return entries_walk(ip_entries, tb[IP_ATTR_DEL_ARRAY], do_ip_filter_del);
	case ACT_CLEAN:
		do_ip_filter_clean();
		return UBUS_STATUS_OK;
	case ACT_GET:
		return entries_send(ctx, req, ip_entries.method, do_ip_filter_param_get,
			tb[IP_ATTR_START], tb[IP_ATTR_COUNT]);
	case ACT_RECOVER:
		return entries_recover(ip_entries, tb[IP_ATTR_RECOVER_ARRAY]);
	default:
		return UBUS_STATUS_INVALID_ARGUMENT;
	}
}

/* Reading alone, as a method of its own: rpcd grants whole methods, so an
 * account that may only read is granted these and not the "_deal" ones.
 * Each answers exactly what its list's "get" answers, paged the same way. */
static int page_send(struct ubus_context *ctx, struct ubus_request_data *req,
	const char *method, int (*get)(struct blob_buf *, int, int), struct blob_attr *msg)
{
	struct blob_attr *tb[__PAGE_ATTR_MAX];

	blobmsg_parse(page_policy, __PAGE_ATTR_MAX, tb, blob_data(msg), blob_len_checked(msg));
	return entries_send(ctx, req, method, get, tb[PAGE_ATTR_START], tb[PAGE_ATTR_COUNT]);
}

int domain_filter_get(struct ubus_context *ctx, struct ubus_object *obj,
	struct ubus_request_data *req, const char *method, struct blob_attr *msg)
{
	return page_send(ctx, req, "domain_filter_get", do_domain_filter_param_get, msg);
}

int mac_filter_get(struct ubus_context *ctx, struct ubus_object *obj,
	struct ubus_request_data *req, const char *method, struct blob_attr *msg)
{
	return page_send(ctx, req, "mac_filter_get", do_mac_filter_param_get, msg);
}

int ip_filter_get(struct ubus_context *ctx, struct ubus_object *obj,
	struct ubus_request_data *req, const char *method, struct blob_attr *msg)
{
	return page_send(ctx, req, "ip_filter_get", do_ip_filter_param_get, msg);
}

/* How domain names are matched, what the "get_match" action answers: a
 * page tells any account that may read the list, not only who may change it. */
static int domain_filter_get_match(struct ubus_context *ctx, struct ubus_object *obj,
	struct ubus_request_data *req, const char *method, struct blob_attr *msg)
{
	return reply_send(ctx, req, "domain_filter_get_match",
		dns_guard_match_reply(&g_buf) ? FILTER_ERR : FILTER_OK);
}

int ip_filter_dev_get(struct ubus_context *ctx, struct ubus_object *obj,
	struct ubus_request_data *req, const char *method, struct blob_attr *msg)
{
	int built = blob_buf_init(&g_buf, 0) ? FILTER_ERR : do_ip_filter_dev_get(&g_buf);
	if (built == FILTER_TOO_BIG)
		ULOG_ERR("ip_filter_dev_get: the interfaces would exceed %zu bytes in one reply\n",
			REPLY_DATA_MAX);
	return reply_send(ctx, req, "ip_filter_dev_get", built);
}

int ip_filter_rule_reload(struct ubus_context *ctx, struct ubus_object *obj,
	struct ubus_request_data *req, const char *method, struct blob_attr *msg)
{
	struct blob_attr *tb[__RELOAD_ATTR_MAX];

	blobmsg_parse(reload_policy, __RELOAD_ATTR_MAX, tb, blob_data(msg), blob_len_checked(msg));
	do_ip_filter_rule_reload(attr_s32(tb[RELOAD_ATTR_DELAY], 0));
	return UBUS_STATUS_OK;
}

/* the object */

static const struct ubus_method domain_filter_methods[] = {
	UBUS_METHOD("domain_filter_deal", domain_filter_deal, domain_policy),
	UBUS_METHOD("mac_filter_deal", mac_filter_deal, mac_policy),
	UBUS_METHOD("ip_filter_deal", ip_filter_deal, ip_policy),
	UBUS_METHOD_NOARG("ip_filter_dev_get", ip_filter_dev_get),
	UBUS_METHOD("ip_filter_rule_reload", ip_filter_rule_reload, reload_policy),
	UBUS_METHOD("domain_filter_get", domain_filter_get, page_policy),
	UBUS_METHOD("mac_filter_get", mac_filter_get, page_policy),
	UBUS_METHOD("ip_filter_get", ip_filter_get, page_policy),
	UBUS_METHOD_NOARG("domain_filter_get_match", domain_filter_get_match),
};

static struct ubus_object_type domain_filter_object_type =
	UBUS_OBJECT_TYPE("domain_filter", domain_filter_methods);

static struct ubus_object domain_filter_object = {
	.name = "domain_filter",
	.type = &domain_filter_object_type,
	.methods = domain_filter_methods,
	.n_methods = ARRAY_SIZE(domain_filter_methods),
};

/* connection */

static void ubus_reconnect_cb(struct uloop_timeout *t);
static struct uloop_timeout ubus_reconnect_timeout = { .cb = ubus_reconnect_cb };

/* ubus_reconnect restores the context's objects; only the fd needs uloop again */
static void ubus_reconnect_cb(struct uloop_timeout *t)
{
	if (ubus_reconnect(g_ubus_ctx, NULL)) {
		ULOG_ERR("failed to reconnect, retry in %d ms\n", RECONNECT_RETRY_MS);
		uloop_timeout_set(&ubus_reconnect_timeout, RECONNECT_RETRY_MS);
		return;
	}
	ULOG_INFO("reconnected to ubus, new id: %08x\n", g_ubus_ctx->local_id);
	uloop_timeout_cancel(&ubus_reconnect_timeout);
	uloop_fd_add(&g_ubus_ctx->sock, ULOOP_READ | ULOOP_BLOCKING);
}

/* the bus daemon went away (restarted): try at once, then every 200 ms */
static void ubus_connection_lost(struct ubus_context *ctx)
{
	ubus_reconnect_cb(NULL);
}

int domain_filter_ubus_init(void)
{
	g_ubus_ctx = ubus_connect(NULL);
	if (!g_ubus_ctx) {
		ULOG_ERR("Failed to connect to ubus\n");
		return -1;
	}
	g_ubus_ctx->connection_lost = ubus_connection_lost;
	uloop_fd_add(&g_ubus_ctx->sock, ULOOP_READ | ULOOP_BLOCKING);

	int ret = ubus_add_object(g_ubus_ctx, &domain_filter_object);
	if (ret) {
		ULOG_ERR("Failed to add domain filter object: %s\n", ubus_strerror(ret));
		return ret;
	}
	return 0;
}

int domain_filter_ubus_clean(void)
{
	if (g_ubus_ctx) {
		ubus_remove_object(g_ubus_ctx, &domain_filter_object);
		ubus_free(g_ubus_ctx);
		g_ubus_ctx = NULL;
	}
	blob_buf_free(&g_buf);
	return 0;
}
