/* ubusd: clients, objects, types and the message handlers */
#define _GNU_SOURCE
#include <errno.h>
#include <grp.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <libubox/blobmsg.h>

#include "ubusd.h"
#include "ubus_wire.h"

#define UBUSD_HASH_SIZE	256

/* Hash table of ubusd_id nodes embedded in clients, objects or types; container_of leads back to
   the owner. A zeroed list head is not a valid empty list, hence the `init` flag and the setup on
   first use. */
struct ubusd_id_table {
	struct list_head bucket[UBUSD_HASH_SIZE];
	bool init;
};

/* An unsent rest of output. Bytes from `pos` up to `len` are still to go, and the client's
   outq_bytes is the sum of these rests. */
struct ubusd_qmsg {
	struct list_head list;
	uint32_t len;
	uint32_t pos;
	uint8_t data[];
};

/* frames up to this size are collected per client while an event is handled */
#define UBUSD_CORK_MAX	65536

/* Three separate id spaces: the same number may name a client and an object at once. */
static struct ubusd_id_table clients, objects, types;
/* Objects that have a path, kept in strcmp order. ubusd_find_path relies on the order to stop
   early. */
static LIST_HEAD(path_list);
/* Clients marked dead and waiting for ubusd_reap. */
static LIST_HEAD(dead_clients);
static LIST_HEAD(corked_clients);
static bool corked;
/* Shared by all message builders. Each one starts it anew, so a body must be sent before the next
   is built. */
static struct blob_buf b;

/* ----------- id tables ----------- */

static struct list_head *ubusd_bucket(struct ubusd_id_table *t, uint32_t id)
{
	int i;

	if (!t->init) {
		for (i = 0; i < UBUSD_HASH_SIZE; i++)
			INIT_LIST_HEAD(&t->bucket[i]);
		t->init = true;
	}
	/* Folds the four bytes of the id into one: 0x01020304 gives 4 ^ 3 ^ 2 ^ 1 = 4. */
	return &t->bucket[(id ^ (id >> 8) ^ (id >> 16) ^ (id >> 24)) % UBUSD_HASH_SIZE];
}

static struct ubusd_id *ubusd_id_find(struct ubusd_id_table *t, uint32_t id)
{
	struct list_head *head = ubusd_bucket(t, id);
	struct ubusd_id *cur;

	list_for_each_entry(cur, head, hash)
		if (cur->id == id)
			return cur;
	return NULL;
}

/* random ids >= 1024 from the kernel RNG; 1..3 belong to built-in objects */
static void ubusd_id_alloc(struct ubusd_id_table *t, struct ubusd_id *id)
{
	uint32_t v;

	/* Draws again for reserved or taken ids. In the fallback, random() yields 31 bits, and the
	   shifted second value also fills the top one. */
	do {
		if (getrandom(&v, sizeof(v), 0) != sizeof(v))
			v = (uint32_t) random() ^ ((uint32_t) random() << 16);
	} while (v < UBUS_SYSTEM_OBJECT_MAX || ubusd_id_find(t, v));

	id->id = v;
	list_add(&id->hash, ubusd_bucket(t, v));
}

/* ----------- output ----------- */

static void ubusd_client_kill(struct ubusd_client *cl);

/* Copies all the iovecs into one entry, so the caller's buffers are free for reuse on return.
   `skip` bytes were already sent: 100 bytes with 40 sent are stored with pos 40 and add 60 to
   outq_bytes. Without memory the client is killed, since a hole in the stream would break its
   framing. */
static void ubusd_queue(struct ubusd_client *cl, const struct iovec *iov, int n,
			size_t skip)
{
	struct ubusd_qmsg *q;
	size_t len = 0, off = 0;
	int i;

	for (i = 0; i < n; i++)
		len += iov[i].iov_len;
	q = (struct ubusd_qmsg *) malloc(sizeof(*q) + len);
	if (!q) {
		ubusd_client_kill(cl);
		return;
	}
	for (i = 0; i < n; i++) {
		memcpy(q->data + off, iov[i].iov_base, iov[i].iov_len);
		off += iov[i].iov_len;
	}
	q->len = (uint32_t) len;
	q->pos = (uint32_t) skip;
	list_add_tail(&q->list, &cl->outq);
	cl->outq_bytes += len - skip;
}

/* send what the iovecs hold now, queue the rest; false: client dropped */
static bool ubusd_write(struct ubusd_client *cl, struct iovec *iov, int n)
{
	struct msghdr mh = { .msg_iov = iov, .msg_iovlen = (size_t) n };
	bool was_empty = list_empty(&cl->outq);
	size_t len = 0;
	ssize_t sent = 0;
	int i;

	for (i = 0; i < n; i++)
		len += iov[i].iov_len;

	/* With older output still queued, sending now would overtake it, so the data goes straight to
	   the queue. */
	if (was_empty) {
		do {
			sent = sendmsg(cl->sock.fd, &mh, MSG_NOSIGNAL | MSG_DONTWAIT);
		} while (sent < 0 && errno == EINTR);
		if (sent < 0) {
			if (errno != EAGAIN && errno != EWOULDBLOCK) {
				ubusd_client_kill(cl);
				return false;
			}
			/* A full socket buffer is not a failure; it counts as nothing sent and everything is
			   queued. */
			sent = 0;
		}
		if ((size_t) sent == len)
			return true;
	}

	ubusd_queue(cl, iov, n, (size_t) sent);
	/* Ask for write events when the queue starts to fill. If it was not empty before, they are
	   already requested. */
	if (was_empty && !cl->dead)
		uloop_fd_add(&cl->sock, ULOOP_READ | ULOOP_WRITE);
	return !cl->dead;
}

/* send the frames collected for `cl` */
static void ubusd_uncork(struct ubusd_client *cl)
{
	struct iovec iov = { .iov_base = cl->wbuf, .iov_len = cl->wbuf_len };

	list_del_init(&cl->cork_list);
	if (!cl->wbuf_len || cl->dead)
		return;
	/* Reset before the write; `iov` still describes the bytes. The buffer may be released
	   afterwards because ubusd_queue copies what could not be sent. */
	cl->wbuf_len = 0;
	ubusd_write(cl, &iov, 1);
	/* Gives back a buffer that grew beyond 262144 bytes, so one burst does not hold that memory
	   for good. */
	if (cl->wbuf_size > UBUSD_CORK_MAX * 4) {
		free(cl->wbuf);
		cl->wbuf = NULL;
		cl->wbuf_size = 0;
	}
}

static void ubusd_uncork_all(void)
{
	struct ubusd_client *cl;

	/* Cleared first, so that nothing sent from here on is collected again. */
	corked = false;
	/* Takes the head anew each time instead of iterating, because a failing write kills the client
	   and changes the list. */
	while (!list_empty(&corked_clients)) {
		cl = list_first_entry(&corked_clients, struct ubusd_client, cork_list);
		ubusd_uncork(cl);
	}
}

/* Expects exactly two iovecs, header and blob. False leaves the collected frames as they were and
   tells ubusd_send to write this one directly. */
static bool ubusd_cork_append(struct ubusd_client *cl, const struct iovec *iov)
{
	size_t len = iov[0].iov_len + iov[1].iov_len;
	size_t size = cl->wbuf_size ? cl->wbuf_size : 4096;
	uint8_t *p;

	if (len > UBUSD_CORK_MAX)
		return false;
	if (cl->wbuf_len + len > cl->wbuf_size) {
		while (size < cl->wbuf_len + len)
			size *= 2;
		p = (uint8_t *) realloc(cl->wbuf, size);
		if (!p)
			return false;
		cl->wbuf = p;
		cl->wbuf_size = (uint32_t) size;
	}
	memcpy(cl->wbuf + cl->wbuf_len, iov[0].iov_base, iov[0].iov_len);
	memcpy(cl->wbuf + cl->wbuf_len + iov[0].iov_len, iov[1].iov_base, iov[1].iov_len);
	cl->wbuf_len += (uint32_t) len;
	/* A client is linked once, however many frames it collects. */
	if (list_empty(&cl->cork_list))
		list_add_tail(&cl->cork_list, &corked_clients);
	return true;
}

/* Every outgoing frame passes through here. `outer` is only borrowed: it is copied or written
   before the return. Frames for dead clients are dropped silently. */
static void ubusd_send(struct ubusd_client *cl, const struct ubus_msghdr *hdr,
		       const struct blob_attr *outer)
{
	uint8_t head[8];
	struct iovec iov[2];

	if (cl->dead)
		return;

	ubus_wire_put_hdr(head, hdr);
	iov[0].iov_base = head;
	iov[0].iov_len = sizeof(head);
	iov[1].iov_base = (void *) outer;
	iov[1].iov_len = blob_raw_len(outer);

	if (cl->sink) {
		/* A sink gets header and blob as one contiguous frame, which is valid only during the
		   callback. */
		uint8_t *frame = (uint8_t *) malloc(8 + iov[1].iov_len);

		if (!frame)
			return;
		memcpy(frame, head, 8);
		memcpy(frame + 8, outer, iov[1].iov_len);
		cl->sink(cl, frame, 8 + iov[1].iov_len);
		free(frame);
		return;
	}
	if (cl->sock.fd < 0)
		return;

	/* a client that does not read loses messages, not our memory */
	if (cl->outq_bytes + cl->wbuf_len > UBUS_MAX_MSGLEN)
		return;

	/* replies of one event go out in one write: one wakeup for the peer */
	if (corked && ubusd_cork_append(cl, iov))
		return;

	/* Frames collected earlier must leave before this one. That write may kill the client, hence
	   the check after it. */
	ubusd_uncork(cl);
	if (!cl->dead)
		ubusd_write(cl, iov, 2);
}

/* Called when the socket accepts data again. Sends entries oldest first, and a partly sent one
   stays at the head with `pos` moved on. */
static void ubusd_flush(struct ubusd_client *cl)
{
	struct ubusd_qmsg *q;
	ssize_t n;

	while (!list_empty(&cl->outq)) {
		q = list_first_entry(&cl->outq, struct ubusd_qmsg, list);
		n = send(cl->sock.fd, q->data + q->pos, q->len - q->pos,
			 MSG_NOSIGNAL | MSG_DONTWAIT);
		if (n < 0) {
			if (errno == EINTR)
				continue;
			if (errno != EAGAIN && errno != EWOULDBLOCK)
				ubusd_client_kill(cl);
			return;
		}
		q->pos += (uint32_t) n;
		cl->outq_bytes -= (size_t) n;
		if (q->pos < q->len)
			return;
		list_del(&q->list);
		free(q);
	}
	/* The queue is empty: stop asking for write events, or a writable socket would wake the loop
	   constantly. */
	uloop_fd_add(&cl->sock, ULOOP_READ);
}

/* Overwrites the shared buffer, so a DATA body has to be sent before its status. Sequence and peer
   are copied from the request so that the client can match the answer. */
static void ubusd_send_status(struct ubusd_client *cl, const struct ubus_msghdr *req,
			      int status)
{
	struct ubus_msghdr hdr = {
		.version = 0,
		.type = UBUS_MSG_STATUS,
		.seq = req->seq,
		.peer = req->peer,
	};

	blob_buf_init(&b, 0);
	blob_put_int32(&b, UBUS_ATTR_STATUS, status);
	ubusd_send(cl, &hdr, b.head);
}

/* DATA reply to a request for ubusd itself, from the body built in `b` */
static void ubusd_send_data(struct ubusd_client *cl, const struct ubus_msghdr *req)
{
	struct ubus_msghdr hdr = {
		.version = 0,
		.type = UBUS_MSG_DATA,
		.seq = req->seq,
		.peer = req->peer,
	};

	ubusd_send(cl, &hdr, b.head);
}

/* ----------- clients ----------- */

static void ubusd_sock_cb(struct uloop_fd *u, unsigned int events);

/* Falls back to the decimal id when there is no name. `buf` can serve both lookups because the
   user name is copied out before the group is read. */
static void ubusd_cred_names(struct ubusd_client *cl, uid_t uid, gid_t gid)
{
	struct passwd pw, *pwp = NULL;
	struct group gr, *grp = NULL;
	char buf[4096];

	if (!getpwuid_r(uid, &pw, buf, sizeof(buf), &pwp) && pwp)
		snprintf(cl->user, sizeof(cl->user), "%s", pw.pw_name);
	else
		snprintf(cl->user, sizeof(cl->user), "%u", (unsigned) uid);

	if (!getgrgid_r(gid, &gr, buf, sizeof(buf), &grp) && grp)
		snprintf(cl->group, sizeof(cl->group), "%s", gr.gr_name);
	else
		snprintf(cl->group, sizeof(cl->group), "%u", (unsigned) gid);
}

/* Builds the parts common to socket and sink clients and gives the client its id. Returns NULL
   without touching `fd`. */
static struct ubusd_client *ubusd_client_alloc(int fd, uid_t uid, gid_t gid)
{
	struct ubusd_client *cl;

	cl = (struct ubusd_client *) calloc(1, sizeof(*cl));
	if (!cl)
		return NULL;
	cl->sock.fd = fd;
	cl->sock.cb = ubusd_sock_cb;
	INIT_LIST_HEAD(&cl->objects);
	INIT_LIST_HEAD(&cl->outq);
	INIT_LIST_HEAD(&cl->dead_list);
	INIT_LIST_HEAD(&cl->cork_list);
	ubusd_cred_names(cl, uid, gid);
	ubusd_id_alloc(&clients, &cl->id);
	return cl;
}

/* The peer field carries the new client's id, which ubus_read_hello takes as its own. */
static void ubusd_send_hello(struct ubusd_client *cl)
{
	struct ubus_msghdr hdr = {
		.version = 0,
		.type = UBUS_MSG_HELLO,
		.seq = 0,
		.peer = cl->id.id,
	};

	blob_buf_init(&b, 0);
	ubusd_send(cl, &hdr, b.head);
}

/* On success the client owns `fd` and closes it when freed. On failure the descriptor stays with
   the caller. */
struct ubusd_client *ubusd_client_new_sock(int fd, uid_t uid, gid_t gid)
{
	struct ubusd_client *cl = ubusd_client_alloc(fd, uid, gid);

	if (!cl)
		return NULL;
	if (uloop_fd_add(&cl->sock, ULOOP_READ) < 0) {
		/* Keeps ubusd_client_free from closing a descriptor that the caller still owns. */
		cl->sock.fd = -1;
		ubusd_client_free(cl);
		return NULL;
	}
	ubusd_send_hello(cl);
	return cl;
}

/* A client without a socket: output goes to `sink`, input comes in through ubusd_client_input. The
   greeting reaches the sink during this call, before the caller has the returned pointer, so
   `priv` must be ready to use. */
struct ubusd_client *ubusd_client_new_sink(ubusd_sink_t sink, void *priv,
					   uid_t uid, gid_t gid)
{
	struct ubusd_client *cl = ubusd_client_alloc(-1, uid, gid);

	if (!cl)
		return NULL;
	cl->sink = sink;
	cl->priv = priv;
	ubusd_send_hello(cl);
	return cl;
}

static void ubusd_object_free(struct ubusd_object *obj);

/* Frees the client at once with its objects, queued output and socket. While a message is being
   handled use ubusd_client_kill instead, as callers up the stack may still hold the pointer. */
void ubusd_client_free(struct ubusd_client *cl)
{
	struct ubusd_object *obj, *tmp;
	struct ubusd_qmsg *q, *qtmp;

	list_for_each_entry_safe(obj, tmp, &cl->objects, client_list)
		ubusd_object_free(obj);
	list_for_each_entry_safe(q, qtmp, &cl->outq, list) {
		list_del(&q->list);
		free(q);
	}
	if (!list_empty(&cl->dead_list))
		list_del(&cl->dead_list);
	list_del_init(&cl->cork_list);
	free(cl->wbuf);
	if (cl->sock.fd >= 0) {
		uloop_fd_delete(&cl->sock);
		close(cl->sock.fd);
	}
	list_del(&cl->id.hash);
	free(cl->rbuf);
	free(cl);
}

/*
 * A client failed while another one's message was being handled: stop
 * talking to it now, free it once nobody holds pointers into it.
 */
static void ubusd_client_kill(struct ubusd_client *cl)
{
	/* A second failure must not link the client into the dead list again. */
	if (cl->dead)
		return;
	/* Its id and objects can still be found until the client is reaped. Messages for it are
	   dropped in ubusd_send. */
	cl->dead = true;
	list_del_init(&cl->cork_list);
	cl->wbuf_len = 0;
	if (cl->sock.fd >= 0)
		uloop_fd_delete(&cl->sock);
	list_add_tail(&cl->dead_list, &dead_clients);
}

/* Call this only when no client pointer is in use any more, at the end of an event or of an input
   call. */
void ubusd_reap(void)
{
	struct ubusd_client *cl;

	while (!list_empty(&dead_clients)) {
		cl = list_first_entry(&dead_clients, struct ubusd_client, dead_list);
		ubusd_client_free(cl);
	}
}

/* ----------- objects and types ----------- */

static struct ubusd_object *ubusd_find_object(uint32_t id)
{
	struct ubusd_id *p = ubusd_id_find(&objects, id);

	return p ? container_of(p, struct ubusd_object, id) : NULL;
}

/* The list is sorted, so the first greater path ends the search: looking for "network" stops at
   "system". */
static struct ubusd_object *ubusd_find_path(const char *path)
{
	struct ubusd_object *obj;

	list_for_each_entry(obj, &path_list, path_list) {
		int c = strcmp(obj->path, path);

		if (!c)
			return obj;
		if (c > 0)
			break;
	}
	return NULL;
}

/* Drops one reference and frees the type with the last one. */
static void ubusd_type_put(struct ubusd_obj_type *type)
{
	if (--type->refcount)
		return;
	list_del(&type->id.hash);
	free(type);
}

/* NULL for a malformed signature: the object then has no type */
static struct ubusd_obj_type *ubusd_type_new(struct blob_attr *sig)
{
	struct ubusd_obj_type *type;
	struct blob_attr *cur;
	size_t rem;
	uint32_t len;

	/* The signature is checked in full here, because it is stored and later sent unchanged to
	   clients doing a lookup. */
	blob_for_each_attr(cur, sig, rem)
		if (!blobmsg_check_attr(cur, true))
			return NULL;

	/* `rem` holds the bytes that the walk left over. With 42 bytes of payload and 2 left over, 40
	   are stored. */
	len = blob_len(sig) - (uint32_t) rem;
	type = (struct ubusd_obj_type *) calloc(1, sizeof(*type) + len);
	if (!type)
		return NULL;
	memcpy(type->sig, blob_data(sig), len);
	type->sig_len = len;
	/* This first reference belongs to the caller, who passes it on to the object. */
	type->refcount = 1;
	ubusd_id_alloc(&types, &type->id);
	return type;
}

/* Takes a reference for the caller, to be returned through ubusd_type_put. NULL for an unknown id. */
static struct ubusd_obj_type *ubusd_type_get(uint32_t id)
{
	struct ubusd_id *p = ubusd_id_find(&types, id);
	struct ubusd_obj_type *type;

	if (!p)
		return NULL;
	type = container_of(p, struct ubusd_obj_type, id);
	type->refcount++;
	return type;
}

/* path_list is linked only for objects with a path, so it must not be unlinked for the others. The
   type may go away together with its last object. */
static void ubusd_object_free(struct ubusd_object *obj)
{
	list_del(&obj->id.hash);
	list_del(&obj->client_list);
	if (obj->path)
		list_del(&obj->path_list);
	if (obj->type)
		ubusd_type_put(obj->type);
	free(obj->path);
	free(obj);
}

/* ----------- handlers ----------- */

static void ubusd_handle_add_object(struct ubusd_client *cl,
				    const struct ubus_msghdr *hdr,
				    struct blob_attr **tb)
{
	const char *path = tb[UBUS_ATTR_OBJPATH] ?
			   (const char *) blob_data(tb[UBUS_ATTR_OBJPATH]) : NULL;
	struct ubusd_obj_type *type = NULL;
	struct ubusd_object *obj, *pos;

	/* Paths are unique. Objects without a path are not compared. */
	if (path && ubusd_find_path(path)) {
		ubusd_send_status(cl, hdr, UBUS_STATUS_INVALID_ARGUMENT);
		return;
	}

	/* A signature creates a new type and takes precedence over a type id. With a malformed
	   signature or an unknown id the object is still added, but without a type. */
	if (tb[UBUS_ATTR_SIGNATURE])
		type = ubusd_type_new(tb[UBUS_ATTR_SIGNATURE]);
	else if (tb[UBUS_ATTR_OBJTYPE])
		type = ubusd_type_get(ubus_wire_get_u32(tb[UBUS_ATTR_OBJTYPE]));

	obj = (struct ubusd_object *) calloc(1, sizeof(*obj));
	if (obj && path && !(obj->path = strdup(path))) {
		free(obj);
		obj = NULL;
	}
	if (!obj) {
		/* The object that would have taken over this reference does not exist, so it is returned
		   here. */
		if (type)
			ubusd_type_put(type);
		ubusd_send_status(cl, hdr, UBUS_STATUS_NO_MEMORY);
		return;
	}

	obj->client = cl;
	obj->type = type;
	ubusd_id_alloc(&objects, &obj->id);
	list_add_tail(&obj->client_list, &cl->objects);
	if (path) {
		/* before the first greater path; if none, at the end */
		list_for_each_entry(pos, &path_list, path_list)
			if (strcmp(pos->path, path) > 0)
				break;
		/* If the loop ran to its end, &pos->path_list is the list head itself and the object is
		   appended. With "a" and "c" present, "b" goes in before "c". */
		list_add_tail(&obj->path_list, &pos->path_list);
	}

	blob_buf_init(&b, 0);
	blob_put_int32(&b, UBUS_ATTR_OBJID, obj->id.id);
	/* Reported only for a type created here. A client that named an existing type already knows
	   its id. */
	if (tb[UBUS_ATTR_SIGNATURE] && type)
		blob_put_int32(&b, UBUS_ATTR_OBJTYPE, type->id.id);
	ubusd_send_data(cl, hdr);
	ubusd_send_status(cl, hdr, UBUS_STATUS_OK);
}

static void ubusd_handle_remove_object(struct ubusd_client *cl,
				       const struct ubus_msghdr *hdr,
				       struct blob_attr **tb)
{
	struct ubusd_object *obj;

	if (!tb[UBUS_ATTR_OBJID]) {
		ubusd_send_status(cl, hdr, UBUS_STATUS_INVALID_ARGUMENT);
		return;
	}
	obj = ubusd_find_object(ubus_wire_get_u32(tb[UBUS_ATTR_OBJID]));
	if (!obj) {
		ubusd_send_status(cl, hdr, UBUS_STATUS_NOT_FOUND);
		return;
	}
	/* An object may be removed only by the client that registered it. */
	if (obj->client != cl) {
		ubusd_send_status(cl, hdr, UBUS_STATUS_PERMISSION_DENIED);
		return;
	}

	blob_buf_init(&b, 0);
	blob_put_int32(&b, UBUS_ATTR_OBJID, obj->id.id);
	/* A count of 1 means that this object is the last user, so the type disappears too and its id
	   is reported. Both ids are read before the object is freed. */
	if (obj->type && obj->type->refcount == 1)
		blob_put_int32(&b, UBUS_ATTR_OBJTYPE, obj->type->id.id);
	ubusd_object_free(obj);
	ubusd_send_data(cl, hdr);
	ubusd_send_status(cl, hdr, UBUS_STATUS_OK);
}

/* The object must have both a path and a type. Callers ensure this by walking path_list and
   testing the type. */
static void ubusd_send_obj(struct ubusd_client *cl, const struct ubus_msghdr *hdr,
			   struct ubusd_object *obj)
{
	blob_buf_init(&b, 0);
	blob_put_string(&b, UBUS_ATTR_OBJPATH, obj->path);
	blob_put_int32(&b, UBUS_ATTR_OBJID, obj->id.id);
	blob_put_int32(&b, UBUS_ATTR_OBJTYPE, obj->type->id.id);
	blob_put(&b, UBUS_ATTR_SIGNATURE, obj->type->sig, obj->type->sig_len);
	ubusd_send_data(cl, hdr);
}

static void ubusd_handle_lookup(struct ubusd_client *cl, const struct ubus_msghdr *hdr,
				struct blob_attr **tb)
{
	struct ubusd_object *obj;
	const char *path;
	size_t len;
	bool prefix, found = false;

	/* Without a path every typed object is listed, and the status is OK even if there are none. */
	if (!tb[UBUS_ATTR_OBJPATH]) {
		list_for_each_entry(obj, &path_list, path_list)
			if (obj->type)
				ubusd_send_obj(cl, hdr, obj);
		ubusd_send_status(cl, hdr, UBUS_STATUS_OK);
		return;
	}

	path = (const char *) blob_data(tb[UBUS_ATTR_OBJPATH]);
	len = strlen(path);
	if (!len) {
		ubusd_send_status(cl, hdr, UBUS_STATUS_INVALID_ARGUMENT);
		return;
	}
	/* A trailing star makes this a prefix search: "net*" compares 3 characters, and "*" alone
	   compares none and so matches every path. */
	prefix = path[len - 1] == '*';
	if (prefix)
		len--;

	list_for_each_entry(obj, &path_list, path_list) {
		if (prefix ? strncmp(obj->path, path, len) : strcmp(obj->path, path))
			continue;
		/* An object without a type counts as found but sends no data, so the answer may be a bare
		   OK. */
		found = true;
		if (obj->type)
			ubusd_send_obj(cl, hdr, obj);
	}
	ubusd_send_status(cl, hdr, found ? UBUS_STATUS_OK : UBUS_STATUS_NOT_FOUND);
}

/* Passes a call on to the object's owner. The message is rebuilt instead of forwarded, so user and
   group come from the caller's connection and any sent by the caller are left out. On success
   nothing is sent to the caller here; its answer is the owner's reply. */
static void ubusd_handle_invoke(struct ubusd_client *cl, const struct ubus_msghdr *hdr,
				struct blob_attr **tb)
{
	/* Peer becomes the caller's client id, which the owner puts in its reply. If client 5000 calls
	   object 9000 with sequence 7, the owner sees peer 5000 and sequence 7. */
	struct ubus_msghdr fwd = {
		.version = 0,
		.type = UBUS_MSG_INVOKE,
		.seq = hdr->seq,
		.peer = cl->id.id,
	};
	struct ubusd_object *obj;

	if (!tb[UBUS_ATTR_OBJID] || !tb[UBUS_ATTR_METHOD]) {
		ubusd_send_status(cl, hdr, UBUS_STATUS_INVALID_ARGUMENT);
		return;
	}
	obj = ubusd_find_object(ubus_wire_get_u32(tb[UBUS_ATTR_OBJID]));
	if (!obj) {
		ubusd_send_status(cl, hdr, UBUS_STATUS_NOT_FOUND);
		return;
	}

	blob_buf_init(&b, 0);
	blob_put_int32(&b, UBUS_ATTR_OBJID, obj->id.id);
	blob_put(&b, UBUS_ATTR_METHOD, blob_data(tb[UBUS_ATTR_METHOD]),
		 blob_len(tb[UBUS_ATTR_METHOD]));
	if (tb[UBUS_ATTR_NO_REPLY])
		blob_put(&b, UBUS_ATTR_NO_REPLY, blob_data(tb[UBUS_ATTR_NO_REPLY]),
			 blob_len(tb[UBUS_ATTR_NO_REPLY]));
	blob_put_string(&b, UBUS_ATTR_USER, cl->user);
	blob_put_string(&b, UBUS_ATTR_GROUP, cl->group);
	if (tb[UBUS_ATTR_DATA] &&
	    !blob_put(&b, UBUS_ATTR_DATA, blob_data(tb[UBUS_ATTR_DATA]),
		      blob_len(tb[UBUS_ATTR_DATA]))) {
		ubusd_send_status(cl, hdr, UBUS_STATUS_NO_MEMORY);
		return;
	}
	ubusd_send(obj->client, &fwd, b.head);
}

/* an object owner's DATA or STATUS for one of its callers */
static void ubusd_handle_reply(struct ubusd_client *cl, const struct ubus_msghdr *hdr,
			       struct blob_attr *outer, struct blob_attr **tb)
{
	struct ubus_msghdr fwd = *hdr;
	struct ubusd_object *obj;
	struct ubusd_id *target;

	/* Unusable replies are dropped without a status, here and in the checks below. */
	if (!tb[UBUS_ATTR_OBJID])
		return;
	if (!tb[hdr->type == UBUS_MSG_STATUS ? UBUS_ATTR_STATUS : UBUS_ATTR_DATA])
		return;
	obj = ubusd_find_object(ubus_wire_get_u32(tb[UBUS_ATTR_OBJID]));
	/* Only the owner of an object may answer in its name. */
	if (!obj || obj->client != cl)
		return;
	target = ubusd_id_find(&clients, hdr->peer);
	if (!target)
		return;

	/* The caller knows the object, not the owner's client id. In the example of client 5000 and
	   object 9000 the reply arrives with peer 9000 and sequence 7, which ubus_find_request
	   compares. */
	fwd.peer = obj->id.id;
	ubusd_send(container_of(target, struct ubusd_client, id), &fwd, outer);
}

/* `frame` must be complete and its length already checked, as ubusd_client_process does.
   Attributes are used in place, so the buffer must not move until this returns. */
void ubusd_handle_msg(struct ubusd_client *cl, const uint8_t *frame)
{
	struct blob_attr *outer = (struct blob_attr *) (frame + 8);
	struct blob_attr *tb[UBUS_ATTR_MAX];
	struct ubus_msghdr hdr, echo;

	ubus_wire_get_hdr(frame, &hdr);
	/* Attributes of the wrong size or without a terminating zero come out as absent. The handlers
	   therefore read ids as four bytes and paths as strings without checking again. */
	ubus_wire_parse(outer, tb);

	switch (hdr.type) {
	case UBUS_MSG_PING:
		/* echoed unchanged, version byte included */
		echo = hdr;
		echo.type = UBUS_MSG_DATA;
		ubusd_send(cl, &echo, outer);
		ubusd_send_status(cl, &hdr, UBUS_STATUS_OK);
		break;
	case UBUS_MSG_LOOKUP:
		ubusd_handle_lookup(cl, &hdr, tb);
		break;
	case UBUS_MSG_INVOKE:
		ubusd_handle_invoke(cl, &hdr, tb);
		break;
	case UBUS_MSG_ADD_OBJECT:
		ubusd_handle_add_object(cl, &hdr, tb);
		break;
	case UBUS_MSG_REMOVE_OBJECT:
		ubusd_handle_remove_object(cl, &hdr, tb);
		break;
	case UBUS_MSG_STATUS:
	case UBUS_MSG_DATA:
		ubusd_handle_reply(cl, &hdr, outer, tb);
		break;
	default:
		ubusd_send_status(cl, &hdr, UBUS_STATUS_INVALID_COMMAND);
		break;
	}
}

/* ----------- input ----------- */

static bool ubusd_rbuf_reserve(struct ubusd_client *cl, uint32_t need)
{
	uint32_t size = cl->rbuf_size ? cl->rbuf_size : 4096;
	uint8_t *p;

	if (need <= cl->rbuf_size)
		return true;
	while (size < need)
		size *= 2;
	p = (uint8_t *) realloc(cl->rbuf, size);
	if (!p)
		return false;
	cl->rbuf = p;
	cl->rbuf_size = size;
	return true;
}

/* handle every complete frame buffered for `cl`; false: drop the client */
static bool ubusd_client_process(struct ubusd_client *cl)
{
	/* `off` moves over the handled frames and the rest is shifted once at the end. With frames of
	   20 and 20 in 50 bytes, `off` ends at 40 and 10 bytes move to the front. */
	uint32_t off = 0, len, total;
	bool ok = true;

	/* A handler may kill this very client, and its remaining frames are then skipped. */
	while (!cl->dead && cl->rbuf_len - off >= UBUS_FRAME_HEAD_LEN) {
		len = ubus_wire_outer_len(cl->rbuf + off);
		/* There is no search for the next frame as in libubus: a bad length costs the client its
		   connection. */
		if (len < 4 || ((len + 3) & ~3u) > UBUS_MAX_MSGLEN) {
			ok = false;
			break;
		}
		total = 8 + len;
		if (cl->rbuf_len - off < total) {
			/* Makes room for the whole frame counted from the buffer start, which is where the
			   move below puts it. */
			if (!ubusd_rbuf_reserve(cl, total))
				ok = false;
			break;
		}
		ubusd_handle_msg(cl, cl->rbuf + off);
		off += total;
	}

	cl->rbuf_len -= off;
	if (cl->rbuf_len && off)
		memmove(cl->rbuf, cl->rbuf + off, cl->rbuf_len);
	/* one big message must not pin a megabyte for the client's lifetime */
	if (!cl->rbuf_len && cl->rbuf_size > UBUSD_CORK_MAX * 4) {
		free(cl->rbuf);
		cl->rbuf = NULL;
		cl->rbuf_size = 0;
	}
	return ok;
}

/* Feeds bytes in chunks that may cut frames anywhere; incomplete ones wait in the buffer. On false
   the client has already been freed by the reap below, so the caller must drop its pointer. */
bool ubusd_client_input(struct ubusd_client *cl, const void *data, size_t len)
{
	bool ok = true;

	while (len && ok && !cl->dead) {
		size_t room, n;

		/* Guarantees some room on each turn, so the loop makes progress even when the buffer is
		   full. */
		if (!ubusd_rbuf_reserve(cl, cl->rbuf_len + 4096)) {
			ok = false;
			break;
		}
		room = cl->rbuf_size - cl->rbuf_len;
		n = len < room ? len : room;
		memcpy(cl->rbuf + cl->rbuf_len, data, n);
		cl->rbuf_len += (uint32_t) n;
		data = (const uint8_t *) data + n;
		len -= n;
		ok = ubusd_client_process(cl);
	}
	if (!ok && !cl->dead)
		ubusd_client_kill(cl);
	ubusd_reap();
	return ok;
}

/* 1: read and handled some input, 0: nothing to read, -1: client dropped */
static int ubusd_sock_read(struct ubusd_client *cl)
{
	ssize_t n;

	if (cl->rbuf_size - cl->rbuf_len < 4096 &&
	    !ubusd_rbuf_reserve(cl, cl->rbuf_len + 65536)) {
		ubusd_client_kill(cl);
		return -1;
	}

	do {
		n = recv(cl->sock.fd, cl->rbuf + cl->rbuf_len,
			 cl->rbuf_size - cl->rbuf_len, MSG_DONTWAIT);
	} while (n < 0 && errno == EINTR);

	if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
		return 0;
	/* End of stream is handled like an error: the client is dropped. */
	if (n <= 0) {
		ubusd_client_kill(cl);
		return -1;
	}
	cl->rbuf_len += (uint32_t) n;
	if (!ubusd_client_process(cl)) {
		ubusd_client_kill(cl);
		return -1;
	}
	/* The input itself may have been fine while a failed write during handling killed the client. */
	return cl->dead ? -1 : 1;
}

static void ubusd_sock_cb(struct uloop_fd *u, unsigned int events)
{
	struct ubusd_client *cl = container_of(u, struct ubusd_client, sock);

	/* Frames sent while this event is handled are collected, for whichever client they are meant. */
	corked = true;
	/* Flushing first shortens the queue, so replies to the input read next are less likely to hit
	   the output limit. */
	if (events & ULOOP_WRITE)
		ubusd_flush(cl);
	/* one read per wakeup keeps a chatty client from starving others */
	if (!cl->dead && (events & ULOOP_READ))
		ubusd_sock_read(cl);
	if (!cl->dead && (u->error || u->eof)) {
		/* hung up: handle what it still sent, then let it go */
		while (ubusd_sock_read(cl) > 0)
			;
		ubusd_client_kill(cl);
	}
	/* Collected frames go out before the reap because these writes may kill further clients. */
	ubusd_uncork_all();
	/* May free `cl`, so nothing may use it after this. */
	ubusd_reap();
}

/* Frees all clients and, through them, their objects and types. */
void ubusd_cleanup(void)
{
	struct ubusd_client *cl;
	int i;

	ubusd_reap();
	/* The buckets are not valid lists until the first client was created. */
	if (!clients.init)
		return;
	for (i = 0; i < UBUSD_HASH_SIZE; i++) {
		while (!list_empty(&clients.bucket[i])) {
			/* Takes the first entry each time, since freeing a client unlinks it from its bucket. */
			cl = container_of(clients.bucket[i].next, struct ubusd_client, id.hash);
			ubusd_client_free(cl);
		}
	}
	blob_buf_free(&b);
}
