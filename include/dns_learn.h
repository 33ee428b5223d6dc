/* The resolver way's reader of DNS answers.
 *
 * A thread of its own takes every DNS answer the router sends or forwards
 * (UDP and TCP from port 53, both families) from a netfilter queue, reads
 * which addresses it gives for listed names, puts them into the two
 * address sets through netlink, and only then lets the answer go on: a
 * device never holds an address of a listed name that the sets do not.
 * The queue rules carry --queue-bypass and the queue is fail-open, so
 * answers pass untouched whenever the thread is not reading.
 *
 * The thread never waits for the event loop. It reads an immutable table
 * of the listed names that the loop builds after each change and hands
 * over, in order with what must follow it, through a command queue the
 * thread drains between answers.
 *
 * It remembers which listed names claimed each address it added (in memory
 * and in a journal in the working directory, so a daemon that respawns
 * after a crash keeps the sets and knows them): when names leave the list,
 * exactly the addresses that no listed name claims any more leave the
 * sets. */
#ifndef DF_DNS_LEARN_H
#define DF_DNS_LEARN_H

#include <cstdint>
#include <span>
#include <string_view>

/* the queue's number in the rules and in the bind */
#define DNS_QUEUE_NUM 5300
#define DNS_QUEUE_NUM_TEXT "5300"
/* answers the kernel holds for the thread before it passes them unread */
#define DNS_QUEUE_MAXLEN 4096
/* the chain of the mangle table (both families) that sends answers to the
 * queue; the firewall include creates it and hooks it to the end of
 * POSTROUTING, the daemon fills it */
#define DNS_QUEUE_CHAIN "DOMAIN_FILTER_DNS"

/* How long an address stays in a set after the answer that gave it: the
 * record's TTL (at most a day) plus a margin for the devices that use an
 * answer past its TTL. A later answer that gives it again only lengthens
 * it. */
#define DNS_TTL_CAP 86400
#define DNS_TTL_MARGIN 900
/* the journal's name in the working directory: there from the start of
 * the reader to its stop, so a run that died leaves it */
#define DNS_LEARN_JOURNAL "learned"
/* addresses remembered per family, as many as a set holds */
#define DNS_LEARN_MAX 131072

uint32_t dns_set_timeout(uint32_t ttl);

enum learn_state {
	LEARN_OFF,       /* not started (the kernel way), or stopped */
	LEARN_READING,   /* the thread reads the queue */
	LEARN_NO_QUEUE,  /* the kernel has no netfilter queue (or ipset netlink) */
	LEARN_BUSY,      /* another program reads the queue */
	LEARN_FAILED,    /* the queue could not be bound for another reason */
};

/* Start-up, on the loop's thread, once the list is loaded: reads the
 * journal a run that died left, binds the queue and starts the thread with
 * the names of `names`. Logs what fails. Returns whether the sets hold
 * what the journal says (else they must be emptied: nothing of their
 * content is known). */
bool dns_learn_start(std::span<const std::string_view> names);
/* The list changed: the thread reads `names` from its next answer on; with
 * `removed`, the addresses that no name of `names` claims leave the sets
 * after that (never before: an answer read in between cannot claim them
 * again). */
void dns_learn_names(std::span<const std::string_view> names, bool removed);
/* The list was emptied: the sets are emptied and everything learned is
 * forgotten. */
void dns_learn_clean(void);
/* Stop: the thread ends (bounded) and the journal is removed. */
void dns_learn_stop(void);

enum learn_state dns_learn_state(void);

/* What the thread counted since the start, for status replies. */
struct learn_counts {
	uint64_t answers;   /* answers read */
	uint64_t added;     /* addresses put into the sets (new or refreshed) */
	uint64_t malformed; /* answers passed on unread: broken */
	uint64_t partial;   /* TCP segments passed on unread: not whole messages */
	uint64_t refused;   /* addresses the sets refused (full, gone) */
};
struct learn_counts dns_learn_counts(void);

#endif
