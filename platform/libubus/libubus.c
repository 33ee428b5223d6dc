/* libubus: connection, framing and request bookkeeping */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include "libubus.h"
#include "libubus-internal.h"

/* requests and replies are built here; only between build and send */
struct blob_buf ubus_buf;

/* Indexed directly by status code. A status value without an entry would be a null slot that
   ubus_strerror hands back as it is, so extend this table together with the enum. */
static const char *const ubus_status_text[__UBUS_STATUS_LAST] = {
	[UBUS_STATUS_OK] = "Success",
	[UBUS_STATUS_INVALID_COMMAND] = "Invalid command",
	[UBUS_STATUS_INVALID_ARGUMENT] = "Invalid argument",
	[UBUS_STATUS_METHOD_NOT_FOUND] = "Method not found",
	[UBUS_STATUS_NOT_FOUND] = "Not found",
	[UBUS_STATUS_NO_DATA] = "No response",
	[UBUS_STATUS_PERMISSION_DENIED] = "Permission denied",
	[UBUS_STATUS_TIMEOUT] = "Request timed out",
	[UBUS_STATUS_NOT_SUPPORTED] = "Operation not supported",
	[UBUS_STATUS_UNKNOWN_ERROR] = "Unknown error",
	[UBUS_STATUS_CONNECTION_FAILED] = "Connection failed",
	[UBUS_STATUS_NO_MEMORY] = "Out of memory",
	[UBUS_STATUS_PARSE_ERROR] = "Parsing message data failed",
	[UBUS_STATUS_SYSTEM_ERROR] = "System error",
};

/* Known codes give constant strings. Any other value, negative ones included, is formatted into
   one static buffer that the next unknown code overwrites, so copy the text if it has to last, and
   do not free it. */
const char *ubus_strerror(int error)
{
	static char buf[32];

	if (error >= 0 && error < __UBUS_STATUS_LAST)
		return ubus_status_text[error];

	snprintf(buf, sizeof(buf), "Unknown error: %d", error);
	return buf;
}

/* Per-connection data that the context struct itself does not hold. Entries are found by the
   address of their context. */
static LIST_HEAD(ubus_states);

/* Linear search by address. NULL means the context was not connected or has been shut down, and
   callers that ran a user callback rely on this to notice that the state was freed under them. */
struct ubus_ctx_state *ubus_state(struct ubus_context *ctx)
{
	struct ubus_ctx_state *st;

	list_for_each_entry(st, &ubus_states, list)
		if (st->ctx == ctx)
			return st;
	return NULL;
}

/* Takes NULL, so a lookup result can be passed straight in. */
static void ubus_state_free(struct ubus_ctx_state *st)
{
	if (!st)
		return;
	list_del(&st->list);
	free(st->rbuf);
	free(st->wbuf);
	free(st);
}

/* The monotonic clock keeps deadlines correct when the wall clock is changed. For example, 5 s and
   250000000 ns give 5250. */
static int64_t ubus_now_ms(void)
{
	struct timespec ts;

	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (int64_t) ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

/* ----------- sending ----------- */

/* replies up to this size are held back while a method runs */
#define UBUS_CORK_MAX	65536

/* Copies one frame behind the replies already held. False means the frame was not taken and the
   caller has to send it itself. The size limit applies to the single frame, not to the total.
   Capacity doubles from 4096, so a 5000-byte frame in an empty buffer allocates 8192. */
static bool ubus_cork_append(struct ubus_ctx_state *st, const uint8_t *head,
			     const struct blob_attr *msg)
{
	uint32_t len = 8 + (uint32_t) blob_raw_len(msg);
	uint32_t size = st->wbuf_size ? st->wbuf_size : 4096;
	uint8_t *p;

	if (len > UBUS_CORK_MAX)
		return false;
	if (st->wbuf_len + len > st->wbuf_size) {
		while (size < st->wbuf_len + len)
			size *= 2;
		p = (uint8_t *) realloc(st->wbuf, size);
		/* A failed realloc leaves the old block valid, so the replies held so far are kept and go
		   out ahead of this frame. */
		if (!p)
			return false;
		st->wbuf = p;
		st->wbuf_size = size;
	}
	memcpy(st->wbuf + st->wbuf_len, head, 8);
	memcpy(st->wbuf + st->wbuf_len + 8, msg, len - 8);
	st->wbuf_len += len;
	return true;
}

/* write the held-back replies, then the frame (if any), in one go */
static int ubus_write_frames(struct ubus_ctx_state *st, const uint8_t *head,
			     const struct blob_attr *msg)
{
	/* One entry for the held replies and two for the frame, its header and its blob. */
	struct iovec iov[3];
	struct msghdr mh = { .msg_iov = iov };
	size_t left = 0;

	if (st->wbuf_len) {
		iov[mh.msg_iovlen].iov_base = st->wbuf;
		iov[mh.msg_iovlen++].iov_len = st->wbuf_len;
	}
	if (msg) {
		iov[mh.msg_iovlen].iov_base = (void *) head;
		iov[mh.msg_iovlen++].iov_len = 8;
		iov[mh.msg_iovlen].iov_base = (void *) msg;
		iov[mh.msg_iovlen++].iov_len = blob_raw_len(msg);
	}
	for (size_t i = 0; i < mh.msg_iovlen; i++)
		left += iov[i].iov_len;
	/* Reset before sending, while the iovec still points at the bytes. A failed write therefore
	   discards the held replies instead of leaving them to be sent a second time. */
	st->wbuf_len = 0;

	/* the socket is blocking: a short write only follows a signal */
	while (left) {
		/* MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that could
		   end the process. */
		ssize_t n = sendmsg(st->ctx->sock.fd, &mh, MSG_NOSIGNAL);

		if (n < 0) {
			if (errno == EINTR)
				continue;
			return -1;
		}
		left -= (size_t) n;
		/* Advance the iovec past what was sent. With entries of 8 and 100 bytes and n = 20, the
		   first is dropped, n becomes 12, and the second is moved on by 12 with 88 left. */
		while (n > 0 && mh.msg_iovlen) {
			if ((size_t) n < mh.msg_iov->iov_len) {
				mh.msg_iov->iov_base = (uint8_t *) mh.msg_iov->iov_base + n;
				mh.msg_iov->iov_len -= (size_t) n;
				break;
			}
			n -= (ssize_t) mh.msg_iov->iov_len;
			mh.msg_iov++;
			mh.msg_iovlen--;
		}
	}
	return 0;
}

/* Returns 0 once the frame is written or held, -1 if there is no usable connection or the write
   fails. While corked, DATA frames are held. A frame that is not held is written together with
   those before it, so the order stays as sent. */
int ubus_send_msg(struct ubus_context *ctx, uint16_t seq, struct blob_attr *msg,
		  int type, uint32_t peer)
{
	struct ubus_msghdr hdr = {
		.version = 0,
		.type = (uint8_t) type,
		.seq = seq,
		.peer = peer,
	};
	struct ubus_ctx_state *st = ubus_state(ctx);
	uint8_t head[8];

	if (!st || st->broken || ctx->sock.fd < 0)
		return -1;

	ubus_wire_put_hdr(head, &hdr);
	/* the caller wakes once for reply and status, not once for each */
	if (st->cork && type == UBUS_MSG_DATA && ubus_cork_append(st, head, msg))
		return 0;
	return ubus_write_frames(st, head, msg);
}

/* Sends replies that no later frame has carried out. The length is cleared even when nothing can
   be sent, so old replies cannot reach a later connection. */
void ubus_flush_replies(struct ubus_context *ctx)
{
	struct ubus_ctx_state *st = ubus_state(ctx);

	if (!st)
		return;
	if (st->wbuf_len && ctx->sock.fd >= 0 && !st->broken)
		ubus_write_frames(st, NULL, NULL);
	st->wbuf_len = 0;
}

/* ----------- receiving ----------- */

static void ubus_conn_lost(struct ubus_ctx_state *st)
{
	struct ubus_context *ctx = st->ctx;
	struct ubus_request *req, *tmp;
	/* Remembered because connection_lost may reconnect or shut down, and the check at the end must
	   recognise the old socket. */
	int fd = ctx->sock.fd;

	/* Runs once per lost connection. The flag stays set until ubus_reconnect succeeds. */
	if (st->broken)
		return;
	/* Set before any callback runs, so a send attempted from one fails at once. */
	st->broken = true;
	ctx->sock.eof = true;

	/* waiting calls fail now, even if connection_lost reconnects at once */
	list_for_each_entry_safe(req, tmp, &ctx->requests, list)
		ubus_set_req_status(req, req->blocked ? UBUS_STATUS_CONNECTION_FAILED :
				    UBUS_STATUS_TIMEOUT);
	ubus_drop_pending(ctx);

	if (ctx->connection_lost)
		ctx->connection_lost(ctx);

	/* still the dead socket: keep uloop from spinning on it (unless
	 * connection_lost shut the context down, freeing st) */
	if (ctx->sock.fd == fd && st == ubus_state(ctx) && st->broken &&
	    ctx->sock.registered)
		uloop_fd_delete(&ctx->sock);
}

/* May move the buffer, which makes pointers into it stale. This is why ubus_take_frame copies
   frames out before they are handled. */
static bool ubus_rbuf_reserve(struct ubus_ctx_state *st, uint32_t need)
{
	uint32_t size = st->rbuf_size ? st->rbuf_size : 4096;
	uint8_t *p;

	if (need <= st->rbuf_size)
		return true;
	while (size < need)
		size *= 2;
	p = (uint8_t *) realloc(st->rbuf, size);
	if (!p)
		return false;
	st->rbuf = p;
	st->rbuf_size = size;
	return true;
}

/* drop `len` bytes from the front of the receive buffer */
static void ubus_rbuf_consume(struct ubus_ctx_state *st, uint32_t len)
{
	/* `len` must not exceed rbuf_len, or the unsigned subtraction wraps. */
	st->rbuf_len -= len;
	if (st->rbuf_len)
		memmove(st->rbuf, st->rbuf + len, st->rbuf_len);
}

/*
 * 2: the buffer filled up (more may wait), 1: got bytes and drained the
 * socket, 0: nothing available, -1: connection gone
 */
static int ubus_read_some(struct ubus_ctx_state *st)
{
	size_t room;
	ssize_t n;

	/* Keeps at least 4096 bytes free for a read. An empty buffer doubles from 4096 to 65536 here. */
	if (st->rbuf_size - st->rbuf_len < 4096 &&
	    !ubus_rbuf_reserve(st, st->rbuf_len + 65536))
		return -1;

	room = st->rbuf_size - st->rbuf_len;
	do {
		n = recv(st->ctx->sock.fd, st->rbuf + st->rbuf_len, room, MSG_DONTWAIT);
	} while (n < 0 && errno == EINTR);

	if (n < 0)
		return (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
	/* On a stream socket zero bytes means the peer has closed. */
	if (n == 0)
		return -1;
	st->rbuf_len += (uint32_t) n;
	return (size_t) n == room ? 2 : 1;
}

/*
 * Take the next complete frame out of the receive buffer into `dst` (or a
 * heap copy when larger), so handlers that run nested calls may refill the
 * buffer freely. Returns the frame or NULL when none is complete yet.
 */
static uint8_t *ubus_take_frame(struct ubus_ctx_state *st, uint8_t *dst,
				size_t dst_size, uint32_t *frame_len)
{
	struct ubus_msghdr hdr;
	uint32_t len, total;
	uint8_t *frame;

	while (st->rbuf_len >= UBUS_FRAME_HEAD_LEN) {
		ubus_wire_get_hdr(st->rbuf, &hdr);
		len = ubus_wire_outer_len(st->rbuf);
		/* The length counts its own 4-byte header word, so less than 4 is malformed. The limit
		   applies to the padded size: with the default maximum of 1048576, a length of 1048577
		   rounds up to 1048580 and is refused. */
		if (hdr.version != 0 || len < 4 ||
		    ((len + 3) & ~3u) > UBUS_MAX_MSGLEN) {
			/* as the real library: skip the head, lose sync */
			ubus_rbuf_consume(st, UBUS_FRAME_HEAD_LEN);
			continue;
		}
		/* The unpadded length decides where the next frame starts. A length of 5 takes 13 bytes,
		   so the next frame sits at an odd offset. */
		total = 8 + len;
		if (st->rbuf_len < total) {
			/* room for the whole frame, so the next reads complete it */
			ubus_rbuf_reserve(st, total);
			return NULL;
		}
		/* The caller owns the result and must free it when it is not `dst`. */
		frame = total <= dst_size ? dst : (uint8_t *) malloc(total);
		if (!frame)
			return NULL;
		memcpy(frame, st->rbuf, total);
		ubus_rbuf_consume(st, total);
		*frame_len = total;
		return frame;
	}
	return NULL;
}

/* Both sequence number and peer must match. A reply to an aborted or finished request finds
   nothing and is dropped by ubus_process_msg. */
static struct ubus_request *ubus_find_request(struct ubus_context *ctx,
					      const struct ubus_msghdr *hdr)
{
	struct ubus_request *req;

	list_for_each_entry(req, &ctx->requests, list)
		if (req->seq == hdr->seq && req->peer == hdr->peer)
			return req;
	return NULL;
}

/* Ends a request. It is unlinked and marked before the callback, and not touched afterwards, so
   the callback may reuse or free it. For a blocked request the callback is left to
   ubus_complete_request, which runs it once its wait is over. */
void ubus_set_req_status(struct ubus_request *req, int ret)
{
	list_del_init(&req->list);
	req->status_msg = true;
	req->status_code = ret;
	if (!req->blocked && !req->cancelled && req->complete_cb)
		req->complete_cb(req, ret);
}

/* DATA may arrive several times before the STATUS that ends the request. The attributes handed to
   the callbacks point into the frame, so they have to be copied if needed after the callback
   returns. */
static void ubus_process_req_msg(struct ubus_request *req,
				 const struct ubus_msghdr *hdr,
				 struct blob_attr *outer)
{
	struct blob_attr *tb[UBUS_ATTR_MAX];

	ubus_wire_parse(outer, tb);
	if (hdr->type == UBUS_MSG_STATUS) {
		ubus_set_req_status(req, tb[UBUS_ATTR_STATUS] ?
				    (int) ubus_wire_get_u32(tb[UBUS_ATTR_STATUS]) :
				    UBUS_STATUS_INVALID_ARGUMENT);
		return;
	}

	if (req->raw_data_cb)
		req->raw_data_cb(req, hdr->type, outer);
	if (req->data_cb && tb[UBUS_ATTR_DATA])
		req->data_cb(req, hdr->type, tb[UBUS_ATTR_DATA]);
}

/* Replies go to their waiting request, invocations to local objects, and other types are ignored.
   The frame belongs to the caller and is gone after the return, so anything kept longer needs a
   copy. */
static void ubus_process_msg(struct ubus_context *ctx, uint8_t *frame,
			     uint32_t len)
{
	struct blob_attr *outer = (struct blob_attr *) (frame + 8);
	struct ubus_msghdr hdr;
	struct ubus_request *req;

	ubus_wire_get_hdr(frame, &hdr);
	switch (hdr.type) {
	case UBUS_MSG_STATUS:
	case UBUS_MSG_DATA:
		req = ubus_find_request(ctx, &hdr);
		if (req)
			ubus_process_req_msg(req, &hdr, outer);
		break;
	case UBUS_MSG_INVOKE:
		/* own objects wait while a synchronous call is in progress */
		if (ctx->stack_depth)
			ubus_queue_pending(ctx, frame, len);
		else
			ubus_process_invoke(ctx, &hdr, outer);
		break;
	default:
		break;
	}
}

/*
 * Read what the socket has and dispatch every complete frame. `drain`
 * reads on to the end even after short reads, for a hung-up socket that
 * uloop no longer watches.
 */
static void ubus_read_and_dispatch(struct ubus_ctx_state *st, bool drain)
{
	struct ubus_context *ctx = st->ctx;
	/* Frames up to 512 bytes need no heap allocation. The alignment also puts the blob at offset 8
	   on an aligned address. */
	uint8_t small[512] __attribute__((aligned(8)));
	uint8_t *frame;
	uint32_t len;
	/* Compared after every frame, because a handler may have replaced the socket and `st` may be
	   gone. The comparison comes first so that a shutdown, which sets the descriptor to -1, is
	   noticed before `st` is read. */
	int fd = ctx->sock.fd;
	int r;

	for (;;) {
		r = ubus_read_some(st);
		if (r < 0) {
			ubus_conn_lost(st);
			return;
		}

		while ((frame = ubus_take_frame(st, small, sizeof(small), &len))) {
			ubus_process_msg(ctx, frame, len);
			if (frame != small)
				free(frame);
			/* a handler reconnected, shut down, or the link broke */
			if (ctx->sock.fd != fd || st->broken)
				return;
		}
		/* a short read drained the socket: polling tells when more comes */
		if (!r || (r < 2 && !drain))
			return;
	}
}

/* The uloop callback. On end of file or error it drains the socket, so replies sent just before
   the hang-up are still delivered. */
static void ubus_handle_data(struct uloop_fd *u, unsigned int events)
{
	struct ubus_context *ctx = container_of(u, struct ubus_context, sock);
	struct ubus_ctx_state *st = ubus_state(ctx);

	(void) events;
	if (!st || st->broken)
		return;
	ubus_read_and_dispatch(st, u->eof || u->error);
}

/* ----------- requests ----------- */

int ubus_start_request(struct ubus_context *ctx, struct ubus_request *req,
		       struct blob_attr *msg, int type, uint32_t peer)
{
	/* Everything in the request is wiped, so callbacks have to be set after this call. The request
	   is not on the list yet either: pass it to ubus_complete_request or its async variant before
	   the socket is read again, or its reply finds no match. */
	memset(req, 0, sizeof(*req));
	INIT_LIST_HEAD(&req->list);
	INIT_LIST_HEAD(&req->pending);
	req->fd = -1;
	req->ctx = ctx;
	req->peer = peer;
	req->seq = ++ctx->request_seq;

	if (!msg || blob_pad_len(msg) > UBUS_MAX_MSGLEN)
		return -1;
	return ubus_send_msg(ctx, req->seq, msg, type, peer);
}

/* Lists the request so that its reply is matched from the event loop. Does nothing if it is
   already listed or finished. */
void ubus_complete_request_async(struct ubus_context *ctx, struct ubus_request *req)
{
	if (!list_empty(&req->list) || req->status_msg)
		return;
	list_add(&req->list, &ctx->requests);
}

/* Local only, nothing is sent to the broker. list_del_init leaves the entry linked to itself, so a
   request that is not listed can be aborted too. */
void ubus_abort_request(struct ubus_context *ctx, struct ubus_request *req)
{
	(void) ctx;
	list_del_init(&req->list);
	req->cancelled = true;
}

/* Waits for the final status, reading the socket itself instead of going through uloop. Other
   requests' replies are dispatched during the wait and calls may nest. A timeout of zero or less
   waits without a deadline. */
int ubus_complete_request(struct ubus_context *ctx, struct ubus_request *req,
			  int timeout)
{
	int64_t deadline = timeout > 0 ? ubus_now_ms() + timeout : 0;
	ubus_complete_handler_t complete_cb = req->complete_cb;
	int ret = UBUS_STATUS_INVALID_ARGUMENT;

	/* Already finished: report the stored code without running the callback again. */
	if (req->status_msg)
		return req->status_code;

	req->blocked = true;
	if (list_empty(&req->list))
		list_add(&req->list, &ctx->requests);
	/* While this is non-zero, ubus_process_msg queues incoming invocations instead of running them
	   inside the wait. */
	ctx->stack_depth++;

	while (!req->status_msg) {
		/* Looked up on every turn, since a handler run below may have shut the context down or
		   reconnected it. */
		struct ubus_ctx_state *st = ubus_state(ctx);
		struct pollfd pfd = { .fd = ctx->sock.fd, .events = POLLIN };
		int wait = -1;

		if (!st || st->broken || ctx->sock.fd < 0) {
			ret = UBUS_STATUS_CONNECTION_FAILED;
			break;
		}
		if (deadline) {
			int64_t left = deadline - ubus_now_ms();

			if (left <= 0) {
				ret = UBUS_STATUS_TIMEOUT;
				break;
			}
			wait = (int) left;
		}
		/* An interrupted poll leaves revents at its initial zero, so the loop goes round and
		   checks the remaining time again. */
		if (poll(&pfd, 1, wait) < 0 && errno != EINTR) {
			ret = UBUS_STATUS_UNKNOWN_ERROR;
			break;
		}
		if (pfd.revents)
			ubus_read_and_dispatch(st, false);
	}

	ctx->stack_depth--;
	req->blocked = false;
	/* A status that did arrive overrides the error that ended the loop. */
	if (req->status_msg)
		ret = req->status_code;
	else
		list_del_init(&req->list);

	if (complete_cb)
		complete_cb(req, ret);

	/* Only the outermost call releases queued invocations. With uloop watching the socket they run
	   from a 1 ms timer, outside the caller's stack. Otherwise they run right here. */
	if (!ctx->stack_depth && !list_empty(&ctx->pending)) {
		if (ctx->sock.registered)
			uloop_timeout_set(&ctx->pending_timer, 1);
		else
			ubus_process_pending(ctx);
	}
	return ret;
}

/* ----------- connection ----------- */

static int ubus_sock_connect(const char *path)
{
	struct sockaddr_un sun = { .sun_family = AF_UNIX };
	int fd;

	/* The terminating zero has to fit as well, hence >=. The strcpy below depends on this check. */
	if (strlen(path) >= sizeof(sun.sun_path))
		return -1;
	strcpy(sun.sun_path, path);

	fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (fd < 0)
		return -1;
	if (connect(fd, (struct sockaddr *) &sun, sizeof(sun)) < 0) {
		close(fd);
		return -1;
	}
	return fd;
}

/* a broker that accepts but never greets must not hang the caller */
#define UBUS_HELLO_TIMEOUT_MS	2000

/* The deadline covers all reads together, so a peer trickling single bytes cannot extend it. An
   interrupted poll ends in EAGAIN from recv and another round with less time left. */
static bool ubus_recv_exact(int fd, void *buf, size_t len, int64_t deadline)
{
	uint8_t *p = (uint8_t *) buf;

	while (len) {
		struct pollfd pfd = { .fd = fd, .events = POLLIN };
		int64_t left = deadline - ubus_now_ms();
		ssize_t n;

		if (left <= 0 || poll(&pfd, 1, (int) left) == 0)
			return false;
		n = recv(fd, p, len, MSG_DONTWAIT);
		if (n < 0 && (errno == EINTR || errno == EAGAIN))
			continue;
		if (n <= 0)
			return false;
		p += n;
		len -= (size_t) n;
	}
	return true;
}

/* Reads exactly one frame, leaving whatever follows in the socket for ubus_read_some. The body is
   discarded in pieces: a length of 600 leaves 596 bytes, read as 256, 256 and 84. */
static int ubus_read_hello(struct ubus_context *ctx)
{
	int64_t deadline = ubus_now_ms() + UBUS_HELLO_TIMEOUT_MS;
	uint8_t head[UBUS_FRAME_HEAD_LEN], skip[256];
	struct ubus_msghdr hdr;
	uint32_t len;

	if (!ubus_recv_exact(ctx->sock.fd, head, sizeof(head), deadline))
		return -1;
	ubus_wire_get_hdr(head, &hdr);
	len = ubus_wire_outer_len(head);
	if (hdr.version != 0 || hdr.type != UBUS_MSG_HELLO || len < 4 ||
	    len > UBUS_MAX_MSGLEN)
		return -1;

	for (len -= 4; len; ) {
		size_t chunk = len < sizeof(skip) ? len : sizeof(skip);

		if (!ubus_recv_exact(ctx->sock.fd, skip, chunk, deadline))
			return -1;
		len -= (uint32_t) chunk;
	}
	if (hdr.peer <= 1)
		return -1;

	/* the raw wire bytes, as the real library keeps them */
	memcpy(&ctx->local_id, head + 4, sizeof(ctx->local_id));
	return 0;
}

/* Stops the event loop only if the socket was watched by it. Otherwise the failure shows in the
   return codes of the calls. */
static void ubus_default_connection_lost(struct ubus_context *ctx)
{
	if (ctx->sock.registered)
		uloop_end();
}

/* Compares instead of subtracting: 1 - 0xffffffff wraps to 2 and would sort the smaller id last. */
static int ubus_cmp_id(const void *k1, const void *k2, void *ptr)
{
	uint32_t a = *(const uint32_t *) k1, b = *(const uint32_t *) k2;

	(void) ptr;
	return a < b ? -1 : a > b;
}

static void ubus_pending_timer_cb(struct uloop_timeout *t)
{
	struct ubus_context *ctx = container_of(t, struct ubus_context, pending_timer);

	ubus_process_pending(ctx);
}

/* Returns a status code, 0 on success. The socket is taken out of uloop and not added back here.
   After a failure the descriptor is -1 and sends are refused. */
int ubus_reconnect(struct ubus_context *ctx, const char *path)
{
	struct ubus_ctx_state *st = ubus_state(ctx);

	if (!st)
		return UBUS_STATUS_CONNECTION_FAILED;
	if (!path)
		path = UBUS_UNIX_SOCKET;

	if (ctx->sock.registered)
		uloop_fd_delete(&ctx->sock);
	if (ctx->sock.fd >= 0)
		close(ctx->sock.fd);
	ctx->sock.fd = -1;
	/* A partial frame from the old connection would otherwise be parsed as the start of the new
	   stream. */
	st->rbuf_len = 0;
	st->wbuf_len = 0;
	ubus_drop_pending(ctx);

	ctx->sock.fd = ubus_sock_connect(path);
	if (ctx->sock.fd < 0)
		return UBUS_STATUS_CONNECTION_FAILED;

	if (ubus_read_hello(ctx) < 0) {
		close(ctx->sock.fd);
		ctx->sock.fd = -1;
		return UBUS_STATUS_UNKNOWN_ERROR;
	}

	/* ubus_send_msg refuses to work while this is set, so it is cleared before the objects are
	   refreshed. */
	st->broken = false;
	ctx->sock.eof = false;
	ctx->sock.error = false;
	ubus_refresh_objects(ctx);
	return 0;
}

/* Sets up caller-owned storage and wipes it first, so fields such as connection_lost can be
   changed only afterwards. On failure the state is released and the caller still owns `ctx`. */
int ubus_connect_ctx(struct ubus_context *ctx, const char *path)
{
	struct ubus_ctx_state *st;

	memset(ctx, 0, sizeof(*ctx));
	ctx->sock.fd = -1;
	ctx->sock.cb = ubus_handle_data;
	ctx->connection_lost = ubus_default_connection_lost;
	ctx->pending_timer.cb = ubus_pending_timer_cb;
	INIT_LIST_HEAD(&ctx->requests);
	INIT_LIST_HEAD(&ctx->pending);
	avl_init(&ctx->objects, ubus_cmp_id, false, NULL);

	if (uloop_init() < 0)
		return -1;
	/* storage used again without ubus_shutdown(): drop its old state */
	ubus_state_free(ubus_state(ctx));
	st = (struct ubus_ctx_state *) calloc(1, sizeof(*st));
	if (!st)
		return -1;
	st->ctx = ctx;
	list_add(&st->list, &ubus_states);
	if (ubus_reconnect(ctx, path)) {
		ubus_state_free(st);
		return -1;
	}
	return 0;
}

struct ubus_context *ubus_connect(const char *path)
{
	struct ubus_context *ctx = (struct ubus_context *) calloc(1, sizeof(*ctx));

	if (!ctx)
		return NULL;
	if (ubus_connect_ctx(ctx, path)) {
		free(ctx);
		return NULL;
	}
	return ctx;
}

/* Closes the connection but leaves `ctx` itself to its owner; ubus_free is for contexts from
   ubus_connect. Once the state is freed, ubus_state returns NULL, which code further up the stack
   checks for. */
void ubus_shutdown(struct ubus_context *ctx)
{
	if (!ctx)
		return;
	if (ctx->sock.registered)
		uloop_fd_delete(&ctx->sock);
	uloop_timeout_cancel(&ctx->pending_timer);
	if (ctx->sock.fd >= 0)
		close(ctx->sock.fd);
	ctx->sock.fd = -1;
	ubus_drop_pending(ctx);
	ubus_state_free(ubus_state(ctx));
	/* This buffer is shared by all contexts in the process, so no other one may be in the middle
	   of building a message. */
	blob_buf_free(&ubus_buf);
}

void ubus_free(struct ubus_context *ctx)
{
	if (!ctx)
		return;
	ubus_shutdown(ctx);
	free(ctx);
}
