/* The domain list: names fed to the set domain_filter_dns_list, the mode
 * rules of DOMAIN_FILTER, persistence in the UCI package domain_filter. */
#ifndef DF_DOMAIN_H
#define DF_DOMAIN_H

#include "filter.h"

#define DOMAIN_DNS_SIZE 256 /* a name keeps at most 255 characters */
/* the set a rebuild fills and swaps with domain_filter_dns_list */
#define DOMAIN_SET_SWAP "domain_filter_dns_list_tmp"

struct domain_req {
	const char *dns; /* borrowed from the request message */
};

struct domain_cfg; /* the record's layout is private to the list */

extern struct list_head domain_cfg_list;
extern int domain_filter_mode;
extern struct uloop_timeout domain_ipset_timeout;
extern struct uloop_timeout domain_save_timeout;
/* the saves of the package (save_retry.h) */
extern struct save_state domain_save_state;
/* the kernel objects' queues (loads.h) */
extern struct load_queue domain_set_queue;
extern struct load_queue domain_chain_queue;

int do_domain_filter_mode_set(const int *mode);
struct domain_cfg *domain_cfg_list_find(const struct domain_req *req);
const char *domain_cfg_dns(const struct domain_cfg *cfg);
int do_domain_filter_dns_add(const struct domain_req *req);
int do_domain_filter_dns_del(const struct domain_req *req);
int do_domain_filter_dns_clean(void);
/* FILTER_OK; FILTER_TOO_BIG when the page would not fit one bus message,
 * FILTER_ERR when buf cannot grow: buf then holds no usable reply */
int do_domain_filter_param_get(struct blob_buf *buf, int start, int count);

/* "mod": the delete unlinks the record and hands it over (null: none found),
 * so a refused change can put that very record back where an add puts a
 * new name, at the head; the caller frees it otherwise */
struct domain_cfg *domain_cfg_take(const struct domain_req *req);
void domain_cfg_insert(struct domain_cfg *cfg);

void domain_filter_param_load(void);
/* queue the creation of the set, and the mode rules (after it) */
void domain_set_create(void);
void domain_filter_mode_apply(void);
void domain_ipset_rebuild(struct uloop_timeout *t);
void domain_cfg_save(struct uloop_timeout *t);
void domain_cfg_free_all(void);

#endif
