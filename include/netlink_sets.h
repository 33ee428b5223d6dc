/* The kernel's ipsets and netfilter queue through netlink, for the thread
 * that reads DNS answers: no child process per address, and an add is in
 * the set when the call returns (the kernel acknowledges each message).
 *
 * Every call is synchronous on its own socket and bounded: a reply that
 * does not come within a second is an error (-ETIMEDOUT). */
#ifndef DF_NETLINK_SETS_H
#define DF_NETLINK_SETS_H

#include <cstddef>
#include <cstdint>
#include <span>

/* ---- address sets (hash:ip, both families) ---------------------------- */

struct set_elem {
	uint8_t family;   /* 4 or 6 */
	uint8_t addr[16]; /* network order; the first 4 bytes for IPv4 */
	uint32_t timeout; /* seconds; only read by set_nl_add */
};

struct mnl_socket;
struct set_nl {
	struct mnl_socket *nl;
	unsigned portid;
	uint32_t seq;
};

/* 0, or -errno (the kernel has no ipset netlink: -EPROTONOSUPPORT). */
int set_nl_open(struct set_nl &c);
void set_nl_close(struct set_nl &c);

/* Adds every element to `set4` (family 4) or `set6` (family 6) in one batch
 * sent at once, with its timeout; an element already there gets the new
 * timeout (as "ipset -exist add"). Returns how many the kernel refused
 * (0: all are in the sets now), or -errno when the batch could not be sent
 * or acknowledged; *first_err (may be null) gets the first refusal's errno
 * or ipset error code (IPSET_ERR_HASH_FULL: the set is full). */
int set_nl_add(struct set_nl &c, const char *set4, const char *set6,
	std::span<const struct set_elem> elems, int *first_err);
/* Removes the elements, one batch; an element that is not there counts as
 * removed. Same results as set_nl_add. */
int set_nl_del(struct set_nl &c, const char *set4, const char *set6,
	std::span<const struct set_elem> elems, int *first_err);
/* Empties the set: 0 or -errno (-ENOENT when there is no such set). */
int set_nl_flush(struct set_nl &c, const char *set);

/* ---- the netfilter queue --------------------------------------------- */

struct nfq_nl {
	struct mnl_socket *nl;
	unsigned portid;
	uint16_t num;
	char *buf;       /* receive buffer, owned */
	size_t buf_size;
};

/* Binds queue `num` with packets copied whole (up to 65535 bytes), the
 * queue's fail-open flag (a full queue passes packets instead of dropping
 * them) and a queue length of `maxlen`. The socket is non-blocking. 0, or
 * -errno: -EPROTONOSUPPORT/-ENOENT when the kernel has no queue support,
 * -EBUSY when another program reads the queue, -EPERM without the right. */
int nfq_nl_open(struct nfq_nl &q, uint16_t num, uint32_t maxlen);
void nfq_nl_close(struct nfq_nl &q);
int nfq_nl_fd(const struct nfq_nl &q);

/* What one queued packet brings. */
struct nfq_packet {
	uint32_t id;
	const uint8_t *payload; /* the IP header on */
	size_t len;
};
typedef void (*nfq_packet_fn)(const struct nfq_packet &p, void *arg);

/* Reads what the socket holds now without waiting (one recv): calls fn for
 * each packet in it. The number of packets, 0 when nothing was waiting,
 * or -errno (-ENOBUFS: the socket's buffer overflowed and messages were
 * lost; the queue goes on). */
int nfq_nl_read(struct nfq_nl &q, nfq_packet_fn fn, void *arg);
/* The accept verdict for packet `id`, unchanged. 0 or -errno. */
int nfq_nl_accept(struct nfq_nl &q, uint32_t id);

#endif
