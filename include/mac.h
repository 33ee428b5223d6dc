/* The MAC list: addresses with names fed to the set mac_filter_mac_list,
 * the mode rules of NEW_MAC_FILTER, persistence in the UCI package
 * mac_filter. */
#ifndef DF_MAC_H
#define DF_MAC_H

#include "filter.h"

#define MAC_NAME_SIZE 128 /* a name keeps at most 127 characters */
/* the set a rebuild fills and swaps with mac_filter_mac_list */
#define MAC_SET_SWAP "mac_filter_mac_list_tmp"

struct mac_req {
	const char *mac;  /* address text as the client sent it */
	const char *name;
};

struct mac_cfg; /* the record's layout is private to the list */

extern struct list_head mac_cfg_list;
extern int mac_filter_mode;
extern struct uloop_timeout mac_ipset_timeout;
extern struct uloop_timeout mac_save_timeout;
/* the saves of the package (save_retry.h) */
extern struct save_state mac_save_state;
/* the kernel objects' queues (loads.h) */
extern struct load_queue mac_set_queue;
extern struct load_queue mac_chain_queue;
extern struct load_queue mac_chain6_queue;

struct mac_cfg *macs_cfg_list_find(const struct mac_req *req);
int do_mac_filter_mac_add(const struct mac_req *req);
int do_mac_filter_mac_del(const struct mac_req *req);
int do_mac_filter_mac_clean(void);
int do_mac_filter_mode_set(const int *mode);
/* FILTER_OK; FILTER_TOO_BIG when the page would not fit one bus message,
 * FILTER_ERR when buf cannot grow: buf then holds no usable reply */
int do_mac_filter_param_get(struct blob_buf *buf, int start, int count);

/* "mod": the delete unlinks the record and hands it over (null: none found),
 * so a refused change can put that very record back, at the head, even
 * beside another entry of its address; the caller frees it otherwise */
struct mac_cfg *mac_cfg_take(const struct mac_req *req);
void mac_cfg_insert(struct mac_cfg *cfg);

void mac_filter_param_load(void);
/* queue the creation of the set, and the mode rules (after it) */
void mac_set_create(void);
void mac_filter_mode_apply(void);
void mac_ipset_rebuild(struct uloop_timeout *t);
void mac_cfg_save(struct uloop_timeout *t);
void mac_cfg_free_all(void);

#endif
