/* The kernel's ipsets and netfilter queue over netlink (netlink_sets.h).
 * Requests are built in buffers on the caller's stack, every request asks
 * for an acknowledgement, and a batch waits for all of them at most a
 * second: nothing is allocated per call. */
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <libmnl/libmnl.h>
#include <libnetfilter_queue/libnetfilter_queue.h>
#include <linux/netfilter.h>
#include <linux/netfilter/ipset/ip_set.h>
#include <linux/netfilter/nfnetlink.h>

#include "netlink_sets.h"

namespace {

constexpr int reply_wait_ms = 1000;
/* Every kernel with these set types takes protocol 6, newer ones up to 7
 * as well; ADD, DEL and FLUSH are the same in both. */
constexpr uint8_t ipset_protocol = IPSET_PROTOCOL_MIN;
/* elements in one sendto; more are sent as further batches */
constexpr size_t batch_max = 256;

constexpr size_t attr_size(size_t payload)
{
	return MNL_ATTR_HDRLEN + MNL_ALIGN(payload);
}
/* header, protocol, set name, data { ip { address } , timeout } */
constexpr size_t elem_msg_max = MNL_NLMSG_HDRLEN + MNL_ALIGN(sizeof(struct nfgenmsg)) +
	attr_size(1) + attr_size(IPSET_MAXNAMELEN) + 2 * MNL_ATTR_HDRLEN + attr_size(16) +
	attr_size(4);
/* a queue config or verdict message */
constexpr size_t small_msg_max = 128;
/* the packet's copy and the attributes around it */
constexpr size_t packet_buf_size = 0xffff + 4096;

int64_t mono_ms()
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

/* Room in the socket for the acks of a whole 256-element batch (the
 * kernel drops what does not fit) and for the packets of a full queue (a
 * packet that does not fit passes unread); and error acks without a copy
 * of the request. Best effort: without them smaller batches still work. */
void tune_socket(int fd, int rcvbuf)
{
	int one = 1;
	setsockopt(fd, SOL_NETLINK, NETLINK_CAP_ACK, &one, sizeof(one));
	if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof(rcvbuf)) < 0)
		setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
}

struct mnl_socket *open_socket(int flags, int rcvbuf, unsigned &portid, int &err)
{
	struct mnl_socket *nl = mnl_socket_open2(NETLINK_NETFILTER, flags | SOCK_CLOEXEC);
	if (!nl) {
		err = -errno;
		return nullptr;
	}
	if (mnl_socket_bind(nl, 0, MNL_SOCKET_AUTOPID) < 0) {
		err = -errno;
		mnl_socket_close(nl);
		return nullptr;
	}
	tune_socket(mnl_socket_get_fd(nl), rcvbuf);
	portid = mnl_socket_get_portid(nl);
	return nl;
}

int send_all(struct mnl_socket *nl, const void *buf, size_t len)
{
	ssize_t n;
	do
		n = mnl_socket_sendto(nl, buf, len);
	while (n < 0 && errno == EINTR);
	if (n < 0)
		return -errno;
	return (size_t)n == len ? 0 : -EMSGSIZE;
}

/* whatever comes on the socket that is no acknowledgement */
typedef void (*other_msg_fn)(const struct nlmsghdr *nlh, void *arg);

/* Sends `len` bytes holding `n` requests numbered seq0 on, each asking for
 * an ack, and waits for the acks: errs[i] gets request i's answer, 0 or a
 * positive errno or ipset code. Acks of other numbers (late ones of an
 * earlier batch that timed out) are dropped. 0, -ETIMEDOUT when an ack did
 * not come within the time, or -errno of the socket. */
int exchange(struct mnl_socket *nl, const void *req, size_t len, uint32_t seq0, size_t n,
	int *errs, char *buf, size_t size, other_msg_fn other = nullptr, void *arg = nullptr)
{
	std::fill(errs, errs + n, -1);
	int r = send_all(nl, req, len);
	if (r < 0)
		return r;
	int fd = mnl_socket_get_fd(nl);
	size_t left = n;
	int64_t deadline = mono_ms() + reply_wait_ms;
	while (left) {
		/* checked on every turn: a stream of other messages ends too */
		int64_t wait = deadline - mono_ms();
		if (wait <= 0)
			return -ETIMEDOUT;
		ssize_t got = recv(fd, buf, size, MSG_DONTWAIT);
		if (got < 0) {
			if (errno == EINTR)
				continue;
			if (errno != EAGAIN && errno != EWOULDBLOCK)
				return -errno;
			struct pollfd p = { fd, POLLIN, 0 };
			if (poll(&p, 1, (int)wait) < 0 && errno != EINTR)
				return -errno;
			continue;
		}
		int rest = (int)got;
		for (auto *nlh = (const struct nlmsghdr *)buf; mnl_nlmsg_ok(nlh, rest);
		     nlh = mnl_nlmsg_next(nlh, &rest)) {
			if (nlh->nlmsg_type != NLMSG_ERROR) {
				if (other)
					other(nlh, arg);
				continue;
			}
			uint32_t i = nlh->nlmsg_seq - seq0;
			if (i >= n || errs[i] >= 0 ||
			    mnl_nlmsg_get_payload_len(nlh) < sizeof(struct nlmsgerr))
				continue;
			auto *e = (const struct nlmsgerr *)mnl_nlmsg_get_payload(nlh);
			errs[i] = e->error < 0 ? -e->error : 0;
			left--;
		}
	}
	return 0;
}

/* ---- sets ----------------------------------------------------------- */

bool set_name_ok(const char *set)
{
	return set && set[0] && strnlen(set, IPSET_MAXNAMELEN) < IPSET_MAXNAMELEN;
}

struct nlmsghdr *ipset_msg(char *buf, uint8_t cmd, uint32_t seq, const char *set)
{
	struct nlmsghdr *nlh = mnl_nlmsg_put_header(buf);
	nlh->nlmsg_type = (NFNL_SUBSYS_IPSET << 8) | cmd;
	nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
	nlh->nlmsg_seq = seq;
	auto *nfg = (struct nfgenmsg *)mnl_nlmsg_put_extra_header(nlh, sizeof(struct nfgenmsg));
	nfg->nfgen_family = AF_INET;
	nfg->version = NFNETLINK_V0;
	nfg->res_id = htons(0);
	mnl_attr_put_u8(nlh, IPSET_ATTR_PROTOCOL, ipset_protocol);
	if (set)
		mnl_attr_put_strz(nlh, IPSET_ATTR_SETNAME, set);
	return nlh;
}

/* One batch of at most batch_max elements. Without NLM_F_EXCL an add of an
 * element that is there renews its timeout and a del of one that is not
 * there succeeds, as "ipset -exist". */
int set_batch(struct set_nl &c, uint8_t cmd, const char *set4, const char *set6,
	std::span<const struct set_elem> elems, int *first_err)
{
	alignas(struct nlmsghdr) char req[batch_max * elem_msg_max];
	alignas(struct nlmsghdr) char ack[1024];
	int errs[batch_max];
	uint32_t seq0 = c.seq + 1;
	size_t len = 0;
	for (size_t i = 0; i < elems.size(); i++) {
		const struct set_elem &e = elems[i];
		struct nlmsghdr *nlh = ipset_msg(req + len, cmd, seq0 + (uint32_t)i,
			e.family == 4 ? set4 : set6);
		struct nlattr *data = mnl_attr_nest_start(nlh, IPSET_ATTR_DATA);
		struct nlattr *ip = mnl_attr_nest_start(nlh, IPSET_ATTR_IP);
		if (e.family == 4)
			mnl_attr_put(nlh, IPSET_ATTR_IPADDR_IPV4 | NLA_F_NET_BYTEORDER, 4, e.addr);
		else
			mnl_attr_put(nlh, IPSET_ATTR_IPADDR_IPV6 | NLA_F_NET_BYTEORDER, 16, e.addr);
		mnl_attr_nest_end(nlh, ip);
		if (cmd == IPSET_CMD_ADD)
			mnl_attr_put_u32(nlh, IPSET_ATTR_TIMEOUT | NLA_F_NET_BYTEORDER,
				htonl(e.timeout));
		mnl_attr_nest_end(nlh, data);
		len += nlh->nlmsg_len;
	}
	c.seq += (uint32_t)elems.size();
	int r = exchange(c.nl, req, len, seq0, elems.size(), errs, ack, sizeof(ack));
	if (r < 0)
		return r;
	int refused = 0;
	for (size_t i = 0; i < elems.size(); i++) {
		if (!errs[i])
			continue;
		if (first_err && !*first_err)
			*first_err = errs[i];
		refused++;
	}
	return refused;
}

int set_change(struct set_nl &c, uint8_t cmd, const char *set4, const char *set6,
	std::span<const struct set_elem> elems, int *first_err)
{
	if (first_err)
		*first_err = 0;
	if (!c.nl)
		return -EBADF;
	/* a caller's mistake sends nothing rather than a part */
	for (const auto &e : elems)
		if ((e.family != 4 && e.family != 6) || !set_name_ok(e.family == 4 ? set4 : set6))
			return -EINVAL;
	int refused = 0;
	while (!elems.empty()) {
		size_t n = std::min(elems.size(), batch_max);
		int r = set_batch(c, cmd, set4, set6, elems.first(n), first_err);
		if (r < 0)
			return r;
		refused += r;
		elems = elems.subspan(n);
	}
	return refused;
}

/* ---- the queue -------------------------------------------------------- */

bool packet_of(const struct nlmsghdr *nlh, struct nfq_packet &p)
{
	if (nlh->nlmsg_type != ((NFNL_SUBSYS_QUEUE << 8) | NFQNL_MSG_PACKET))
		return false;
	struct nlattr *attr[NFQA_MAX + 1] = {};
	if (nfq_nlmsg_parse(nlh, attr) < 0 || !attr[NFQA_PACKET_HDR] ||
	    mnl_attr_get_payload_len(attr[NFQA_PACKET_HDR]) < sizeof(struct nfqnl_msg_packet_hdr))
		return false;
	auto *ph = (const struct nfqnl_msg_packet_hdr *)mnl_attr_get_payload(attr[NFQA_PACKET_HDR]);
	p.id = ntohl(ph->packet_id);
	p.payload = nullptr;
	p.len = 0;
	if (attr[NFQA_PAYLOAD]) {
		p.payload = (const uint8_t *)mnl_attr_get_payload(attr[NFQA_PAYLOAD]);
		p.len = mnl_attr_get_payload_len(attr[NFQA_PAYLOAD]);
	}
	return true;
}

int send_verdict(struct nfq_nl &q, uint32_t id, int verdict)
{
	alignas(struct nlmsghdr) char buf[small_msg_max];
	struct nlmsghdr *nlh = nfq_nlmsg_put(buf, NFQNL_MSG_VERDICT, q.num);
	nfq_nlmsg_verdict_put(nlh, (int)id, verdict);
	return send_all(q.nl, buf, nlh->nlmsg_len);
}

/* A packet queued between the bind and its ack (the rule was there while
 * the daemon restarted) goes through the hook again, and so comes back to
 * the reader. */
void repeat_early_packet(const struct nlmsghdr *nlh, void *arg)
{
	struct nfq_packet p;
	if (packet_of(nlh, p))
		send_verdict(*(struct nfq_nl *)arg, p.id, NF_REPEAT);
}

/* The kernel answers EPERM both to a reader without CAP_NET_ADMIN and to a
 * second reader of a queue: the latter shows in the namespace's list of
 * bound queues. */
bool queue_bound(uint16_t num)
{
	FILE *f = fopen("/proc/net/netfilter/nfnetlink_queue", "re");
	if (!f)
		return false;
	char line[256];
	bool bound = false;
	unsigned n;
	while (!bound && fgets(line, sizeof(line), f))
		bound = sscanf(line, "%u", &n) == 1 && n == num;
	fclose(f);
	return bound;
}

} // namespace

int set_nl_open(struct set_nl &c)
{
	c = {};
	int err = 0;
	c.nl = open_socket(0, 1 << 20, c.portid, err);
	if (!c.nl)
		return err;
	c.seq = (uint32_t)time(nullptr);
	/* the kernel's protocol, so that a kernel without ipset shows here */
	alignas(struct nlmsghdr) char req[small_msg_max], ack[1024];
	struct nlmsghdr *nlh = ipset_msg(req, IPSET_CMD_PROTOCOL, ++c.seq, nullptr);
	int r = exchange(c.nl, req, nlh->nlmsg_len, c.seq, 1, &err, ack, sizeof(ack));
	if (!r && err)
		r = err == EINVAL || err == EOPNOTSUPP || err >= IPSET_ERR_PRIVATE ?
			-EPROTONOSUPPORT : -err;
	if (r < 0)
		set_nl_close(c);
	return r;
}

void set_nl_close(struct set_nl &c)
{
	if (c.nl)
		mnl_socket_close(c.nl);
	c = {};
}

int set_nl_add(struct set_nl &c, const char *set4, const char *set6,
	std::span<const struct set_elem> elems, int *first_err)
{
	return set_change(c, IPSET_CMD_ADD, set4, set6, elems, first_err);
}

int set_nl_del(struct set_nl &c, const char *set4, const char *set6,
	std::span<const struct set_elem> elems, int *first_err)
{
	return set_change(c, IPSET_CMD_DEL, set4, set6, elems, first_err);
}

int set_nl_flush(struct set_nl &c, const char *set)
{
	if (!c.nl)
		return -EBADF;
	/* without a name the kernel would flush every set */
	if (!set_name_ok(set))
		return -EINVAL;
	alignas(struct nlmsghdr) char req[small_msg_max], ack[1024];
	struct nlmsghdr *nlh = ipset_msg(req, IPSET_CMD_FLUSH, ++c.seq, set);
	int err;
	int r = exchange(c.nl, req, nlh->nlmsg_len, c.seq, 1, &err, ack, sizeof(ack));
	return r < 0 ? r : -err;
}

int nfq_nl_open(struct nfq_nl &q, uint16_t num, uint32_t maxlen)
{
	q = {};
	q.buf = (char *)malloc(packet_buf_size);
	if (!q.buf)
		return -ENOMEM;
	q.buf_size = packet_buf_size;
	q.num = num;
	int err = 0;
	q.nl = open_socket(SOCK_NONBLOCK, 1 << 20, q.portid, err);
	if (!q.nl) {
		nfq_nl_close(q);
		return err;
	}
	alignas(struct nlmsghdr) char req[small_msg_max];
	struct nlmsghdr *nlh = nfq_nlmsg_put(req, NFQNL_MSG_CONFIG, num);
	nlh->nlmsg_flags |= NLM_F_ACK;
	nlh->nlmsg_seq = (uint32_t)time(nullptr);
	nfq_nlmsg_cfg_put_cmd(nlh, AF_INET, NFQNL_CFG_CMD_BIND);
	nfq_nlmsg_cfg_put_params(nlh, NFQNL_COPY_PACKET, 0xffff);
	nfq_nlmsg_cfg_put_qmaxlen(nlh, maxlen);
	mnl_attr_put_u32(nlh, NFQA_CFG_FLAGS, htonl(NFQA_CFG_F_FAIL_OPEN));
	mnl_attr_put_u32(nlh, NFQA_CFG_MASK, htonl(NFQA_CFG_F_FAIL_OPEN));
	int r = exchange(q.nl, req, nlh->nlmsg_len, nlh->nlmsg_seq, 1, &err, q.buf, q.buf_size,
		repeat_early_packet, &q);
	if (!r && err) {
		if (err == EPERM && queue_bound(num))
			err = EBUSY;
		else if (err == EINVAL || err == EOPNOTSUPP)
			err = EPROTONOSUPPORT;
		r = -err;
	}
	if (r < 0)
		nfq_nl_close(q); /* the socket's end unbinds the queue */
	return r;
}

void nfq_nl_close(struct nfq_nl &q)
{
	if (q.nl)
		mnl_socket_close(q.nl);
	free(q.buf);
	q = {};
}

int nfq_nl_fd(const struct nfq_nl &q)
{
	return q.nl ? mnl_socket_get_fd(q.nl) : -1;
}

int nfq_nl_read(struct nfq_nl &q, nfq_packet_fn fn, void *arg)
{
	if (!q.nl)
		return -EBADF;
	ssize_t got;
	do
		got = recv(mnl_socket_get_fd(q.nl), q.buf, q.buf_size, MSG_DONTWAIT);
	while (got < 0 && errno == EINTR);
	if (got < 0)
		return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -errno;
	/* error answers to verdicts (a packet id the kernel no longer holds)
	 * come here too: nothing to do about them */
	int packets = 0, rest = (int)got;
	for (auto *nlh = (const struct nlmsghdr *)q.buf; mnl_nlmsg_ok(nlh, rest);
	     nlh = mnl_nlmsg_next(nlh, &rest)) {
		struct nfq_packet p;
		if (!packet_of(nlh, p))
			continue;
		fn(p, arg);
		packets++;
	}
	return packets;
}

int nfq_nl_accept(struct nfq_nl &q, uint32_t id)
{
	if (!q.nl)
		return -EBADF;
	return send_verdict(q, id, NF_ACCEPT);
}
