/* What the three lists and the bus glue share: result codes, the reply
 * buffer, the bus context, the working directory and the paging rule. */
#ifndef DF_FILTER_H
#define DF_FILTER_H

#include <cstdint>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include "ubox.h"

/* results of the list operations */
enum {
	FILTER_OK = 0,
	FILTER_ERR = -1,       /* bad request, not found, no memory */
	FILTER_DUPLICATE = -2, /* add of an entry that exists */
	FILTER_TOO_BIG = -3,   /* a reply longer than one bus message */
};

/* Memory freed by a big change (a clean, a delete, the parse of a package
 * at start-up) given back to the system: glibc keeps the top of its heap
 * and the pages of freed chunks inside it otherwise. musl's allocator
 * gives freed groups back by itself. */
inline void memory_give_back(void)
{
#ifdef __GLIBC__
	malloc_trim(0);
#endif
}

#define FILTER_WORKDIR "/tmp/.domain_filter"
#define FILTER_DEBOUNCE_MS 1000

extern struct blob_buf g_buf;
extern struct ubus_context *g_ubus_ctx;

/* Paging of the "get" replies: entries are numbered from 1; count 0 emits
 * all, otherwise entries numbered up to start are skipped and the walk
 * stops once count entries were emitted (signed: a negative count emits at
 * most one). */
struct pager {
	int32_t start, count;
	int32_t seen, emitted;
};

/* true: emit the next entry */
inline bool pager_take(pager &p)
{
	++p.seen;
	return p.count == 0 || p.seen > p.start;
}

/* after emitting: true when the walk must stop */
inline bool pager_full(pager &p)
{
	return p.count != 0 && ++p.emitted >= p.count;
}

/* start-up and shutdown (main) */
int log_init(void);
int domain_filter_init(void);
int domain_filter_finalize(void);

/* bus (domain_filter_ubus) */
int domain_filter_ubus_init(void);
int domain_filter_ubus_clean(void);

#endif
