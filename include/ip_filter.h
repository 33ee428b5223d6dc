/* The IP rules: store ordered by id, weekly windows, interface discovery
 * and the compiler of NEW_IP_FILTER. */
#ifndef DF_IP_FILTER_H
#define DF_IP_FILTER_H

#include <cstdio>
#include "filter.h"

#define IP_FILTER_CHAIN "NEW_IP_FILTER"
#define IP_TIME_CHECK_MS 10000

struct ip_cfg {
	struct list_head list;
	char name[64];
	int32_t enable;
	int32_t id;
	char src_ip[64];
	char dst_ip[64];
	char proto[32];
	char src_port[32];
	char dst_port[32];
	int32_t time_mode;
	int32_t day_flags;
	int32_t start_h, start_m;
	int32_t end_h, end_m;
	char in_dev[16];
	char out_dev[16];
	int32_t strategy;
	int32_t active; /* in memory only */
};

/* one parsed rule request; texts borrowed from the message, null if absent */
struct ip_req {
	const char *name;
	int32_t enable;
	int32_t id;
	const char *src_ip;
	const char *dst_ip;
	const char *proto;
	const char *src_port;
	const char *dst_port;
	int32_t time_mode;
	int32_t day_flags;
	int32_t start_hour, start_min;
	int32_t end_hour, end_min;
	const char *in_dev;
	const char *out_dev;
	int32_t strategy;
};

struct dev_info {
	struct list_head list;
	char ifname[32];
	char l3_device[32];
	char dev_name[32];
};

extern struct list_head ip_cfg_list;
extern struct list_head dev_list;
extern struct uloop_timeout ip_save_timeout;
/* the saves of the package (save_retry.h) */
extern struct save_state ip_save_state;
extern struct uloop_timeout ip_time_check_timeout;
extern struct uloop_timeout ip_rule_timeout;

/* store */
struct ip_cfg *ip_cfg_list_find(const struct ip_req *req);
int do_ip_filter_add(const struct ip_req *req);
int do_ip_filter_del(const struct ip_req *req);
int do_ip_filter_clean(void);
/* FILTER_OK; FILTER_TOO_BIG when the page would not fit one bus message,
 * FILTER_ERR when buf cannot grow: buf then holds no usable reply */
int do_ip_filter_param_get(struct blob_buf *buf, int start, int count);
/* "mod": the delete unlinks the rule and hands it over (null: none found),
 * so a refused change can put back that very rule (a request without ports
 * matches a rule with them), by id behind its equals as an add places it;
 * the caller frees it otherwise */
struct ip_cfg *ip_cfg_take(const struct ip_req *req);
void ip_cfg_insert(struct ip_cfg *c);
void ip_cfg_save(struct uloop_timeout *t);
void ip_cfg_free_all(void);
void ip_filter_param_load(void);

/* schedule */
int ip_cfg_time_is_on(const struct ip_cfg *cfg);
void ip_time_check(struct uloop_timeout *t);
/* arms the first check, which compiles the chain whatever the flags */
void ip_time_check_start(void);
/* the record handed to igd_multi_time_is_on for one rule */
void ip_time_rule_build(const struct ip_cfg *cfg, struct time_rule *rule);

/* discovery */
void ip_filter_ifname_cb(struct ubus_request *req, int type, struct blob_attr *msg);
void dev_list_free(void);
/* FILTER_OK, FILTER_TOO_BIG or FILTER_ERR as for the "get" replies */
int do_ip_filter_dev_get(struct blob_buf *buf);
/* asks the network manager; dev_list is filled when it returns */
void ip_dev_discover(void);
/* display name of a kept interface (LAN, LANn, VLANn, WANn); p may be null */
void ip_dev_display_name(struct uci_package *p, const char *ifname, char (&out)[32]);

/* compiler */
/* the queue of the chain's loads (loads.h) */
extern struct load_queue ip_chain_queue;
void ip_rule_compile(struct uloop_timeout *t);
int do_ip_filter_rule_reload(int32_t delay);
/* The first text of a rule that iptables on the router would refuse or read
 * otherwise than written (the rule is then left out); field is null when
 * every text can be written. */
struct ip_rule_fault {
	const char *field; /* "src_ip", "dst_ip", "proto", "src_port", "dst_port" */
	const char *text;  /* the rule's value of that field */
};
struct ip_rule_fault ip_rule_check(const struct ip_cfg *cfg);
/* writes the lines of one rule against dev_list as they stand, without the
 * check; returns the interface pairs written */
int ip_rule_lines(FILE *f, const struct ip_cfg *cfg);
/* writes the restore file's text for the active rules against dev_list;
 * returns the interface pairs written */
int ip_rule_write_all(FILE *f);

#endif
