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

struct mac_cfg *macs_cfg_list_find(const struct mac_req *req);
int do_mac_filter_mac_add(const struct mac_req *req);
int do_mac_filter_mac_del(const struct mac_req *req);
int do_mac_filter_mac_clean(void);
int do_mac_filter_mode_set(const int *mode);
int do_mac_filter_param_get(struct blob_buf *buf, int start, int count);

void mac_filter_param_load(void);
void mac_filter_mode_apply(void);
void mac_ipset_rebuild(struct uloop_timeout *t);
void mac_cfg_save(struct uloop_timeout *t);
void mac_cfg_free_all(void);

#endif
