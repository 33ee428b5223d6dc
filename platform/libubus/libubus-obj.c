/* libubus: objects, incoming method calls, lookups and invokes */
#include <stdlib.h>
#include <string.h>

#include "libubus.h"
#include "libubus-internal.h"

/* Builds the object, lookup and invoke messages of a connection and runs local handlers for calls
   that arrive. Outgoing operations fill the shared ubus_buf, start a request and, except for
   ubus_invoke_async(), wait in ubus_complete_request() while a callback picks the results out of
   the answer. Incoming calls go through ubus_process_invoke(), either directly or from a queue of
   copied frames that is emptied once no synchronous call is running. Since each operation resets
   ubus_buf, a message passed in by a caller must not live in it. */
struct ubus_pending_msg {
	struct list_head list;
	uint32_t len;
	/* The alignment lets the attributes behind the 8-byte header be read in place. With 64-bit
	   pointers the list and len end at offset 20, so the frame starts at 24. */
	uint8_t frame[] __attribute__((aligned(8)));
};

/* ----------- incoming method calls ----------- */

static struct ubus_object *ubus_find_object(struct ubus_context *ctx, uint32_t id)
{
	struct ubus_object *obj;

	/* Gives NULL when no registered object has this id. */
	return avl_find_element(&ctx->objects, &id, obj, avl);
}

static int ubus_send_status(struct ubus_context *ctx, struct ubus_request_data *req,
			    int ret)
{
	/* Resets ubus_buf, so anything built there earlier must already have been sent. */
	blob_buf_init(&ubus_buf, 0);
	blob_put_int32(&ubus_buf, UBUS_ATTR_STATUS, ret);
	blob_put_int32(&ubus_buf, UBUS_ATTR_OBJID, req->object);
	return ubus_send_msg(ctx, req->seq, ubus_buf.head, UBUS_MSG_STATUS, req->peer);
}

void ubus_complete_deferred_request(struct ubus_context *ctx,
				    struct ubus_request_data *req, int ret)
{
	/* req is normally the copy made by ubus_defer_request(); it still holds the object, peer and
	   seq that the status needs. */
	ubus_send_status(ctx, req, ret);
}

int ubus_send_reply(struct ubus_context *ctx, struct ubus_request_data *req,
		    struct blob_attr *msg)
{
	blob_buf_init(&ubus_buf, 0);
	blob_put_int32(&ubus_buf, UBUS_ATTR_OBJID, req->object);
	/* Copies just the payload of msg and wraps it in a new DATA attribute, dropping the outer
	   header of msg. */
	if (!blob_put(&ubus_buf, UBUS_ATTR_DATA, blob_data(msg), blob_len(msg)))
		return UBUS_STATUS_NO_DATA;
	if (ubus_send_msg(ctx, req->seq, ubus_buf.head, UBUS_MSG_DATA, req->peer) < 0)
		return UBUS_STATUS_NO_DATA;
	return 0;
}

void ubus_process_invoke(struct ubus_context *ctx, const struct ubus_msghdr *hdr,
			 struct blob_attr *outer)
{
	struct blob_attr *tb[UBUS_ATTR_MAX];
	/* Fields not named start as zero or NULL. The descriptors need -1, because 0 is a valid
	   descriptor. */
	struct ubus_request_data req = {
		.peer = hdr->peer,
		.seq = hdr->seq,
		.fd = -1,
		.req_fd = -1,
	};
	const struct ubus_method *m = NULL;
	struct ubus_ctx_state *st;
	struct ubus_object *obj;
	const char *method;
	bool no_reply, was_corked;
	int i, ret;

	ubus_wire_parse(outer, tb);
	if (tb[UBUS_ATTR_OBJID])
		req.object = ubus_wire_get_u32(tb[UBUS_ATTR_OBJID]);
	/* The length is checked before the flag byte is read, so an empty attribute counts as not set. */
	no_reply = tb[UBUS_ATTR_NO_REPLY] && blob_len(tb[UBUS_ATTR_NO_REPLY]) &&
		   *(uint8_t *) blob_data(tb[UBUS_ATTR_NO_REPLY]);

	obj = tb[UBUS_ATTR_OBJID] ? ubus_find_object(ctx, req.object) : NULL;
	if (!obj) {
		ret = UBUS_STATUS_NOT_FOUND;
		goto send;
	}
	if (!tb[UBUS_ATTR_METHOD]) {
		ret = UBUS_STATUS_INVALID_ARGUMENT;
		goto send;
	}
	method = (const char *) blob_data(tb[UBUS_ATTR_METHOD]);
	req.acl.object = obj->name;
	if (tb[UBUS_ATTR_USER])
		req.acl.user = (const char *) blob_data(tb[UBUS_ATTR_USER]);
	if (tb[UBUS_ATTR_GROUP])
		req.acl.group = (const char *) blob_data(tb[UBUS_ATTR_GROUP]);

	for (i = 0; i < obj->n_methods; i++) {
		/* The first match wins and a NULL name matches everything. With the entries "a", NULL,
		   "b", a call to "b" reaches the NULL entry. */
		if (!obj->methods[i].name || !strcmp(obj->methods[i].name, method)) {
			m = &obj->methods[i];
			break;
		}
	}
	if (!m || !m->handler) {
		ret = UBUS_STATUS_METHOD_NOT_FOUND;
		goto send;
	}
	/* A call without arguments must still carry an empty DATA attribute, as ubus_invoke_async()
	   sends it; a missing one is refused. */
	if (!tb[UBUS_ATTR_DATA]) {
		ret = UBUS_STATUS_INVALID_ARGUMENT;
		goto send;
	}

	st = ubus_state(ctx);
	/* Calls can nest when a handler makes a synchronous call of its own. The old value is restored
	   afterwards, so an inner call does not end the holding back for the outer one. */
	was_corked = st && st->cork;
	if (st)
		st->cork = true;
	ret = m->handler(ctx, obj, &req, method, tb[UBUS_ATTR_DATA]);
	/* the handler may have shut the context down */
	st = ubus_state(ctx);
	if (st)
		st->cork = was_corked;
	/* No status follows here to take the held replies along, so they are flushed explicitly. A
	   nested call leaves that to the outer one, which is still holding replies back. */
	if (req.deferred || no_reply) {
		if (!was_corked)
			ubus_flush_replies(ctx);
		return;
	}

send:
	/* The error jumps above skip the no_reply test, so a call that never reached a handler is
	   answered with a status even then. */
	ubus_send_status(ctx, &req, ret);
}

void ubus_queue_pending(struct ubus_context *ctx, const uint8_t *frame, uint32_t len)
{
	struct ubus_pending_msg *pm;

	/* The frame is copied into the same allocation as its list node, so the caller's buffer can be
	   reused and one free() releases both. If memory runs out, the call is dropped. */
	pm = (struct ubus_pending_msg *) malloc(sizeof(*pm) + len);
	if (!pm)
		return;
	pm->len = len;
	memcpy(pm->frame, frame, len);
	list_add_tail(&pm->list, &ctx->pending);
}

void ubus_process_pending(struct ubus_context *ctx)
{
	struct ubus_pending_msg *pm;
	struct ubus_msghdr hdr;

	/* a handler may start another synchronous call: stop, it re-arms */
	while (!ctx->stack_depth && !list_empty(&ctx->pending)) {
		pm = list_first_entry(&ctx->pending, struct ubus_pending_msg, list);
		/* Unlinked before the handler runs, so that ubus_drop_pending() cannot free the message
		   while it is in use. */
		list_del(&pm->list);
		ubus_wire_get_hdr(pm->frame, &hdr);
		/* The 8 bytes skipped are the message header; the attributes follow it. */
		ubus_process_invoke(ctx, &hdr, (struct blob_attr *) (pm->frame + 8));
		free(pm);
	}
}

void ubus_drop_pending(struct ubus_context *ctx)
{
	struct ubus_pending_msg *pm, *tmp;

	/* The safe variant fetches the next entry first, as the current one is freed in the body. */
	list_for_each_entry_safe(pm, tmp, &ctx->pending, list) {
		list_del(&pm->list);
		free(pm);
	}
}

/* ----------- object registration ----------- */

static bool ubus_push_signature(const struct ubus_object_type *type)
{
	void *sig, *tbl;
	int i, j;

	/* Builds one table per method, mapping argument names to type numbers. A false return leaves
	   these nests open, so the caller must abandon the message; the next blob_buf_init() clears
	   it. */
	sig = blob_nest_start(&ubus_buf, UBUS_ATTR_SIGNATURE);
	if (!sig)
		return false;
	for (i = 0; i < type->n_methods; i++) {
		const struct ubus_method *m = &type->methods[i];

		tbl = blobmsg_open_table(&ubus_buf, m->name);
		if (!tbl)
			return false;
		for (j = 0; j < m->n_policy; j++) {
			/* a mask publishes only the policy entries it selects */
			if (m->mask && !(m->mask & (1ul << j)))
				continue;
			if (blobmsg_add_u32(&ubus_buf, m->policy[j].name,
					    m->policy[j].type))
				return false;
		}
		blobmsg_close_table(&ubus_buf, tbl);
	}
	blob_nest_end(&ubus_buf, sig);
	return true;
}

static void ubus_add_object_cb(struct ubus_request *req, int type, struct blob_attr *msg)
{
	struct ubus_object *obj = (struct ubus_object *) req->priv;
	struct blob_attr *tb[UBUS_ATTR_MAX];

	(void) type;
	ubus_wire_parse(msg, tb);
	if (!tb[UBUS_ATTR_OBJID])
		return;

	/* The id must be stored before the insert below, because the tree key points at it. */
	obj->id = ubus_wire_get_u32(tb[UBUS_ATTR_OBJID]);
	if (tb[UBUS_ATTR_OBJTYPE] && obj->type)
		obj->type->id = ubus_wire_get_u32(tb[UBUS_ATTR_OBJTYPE]);

	obj->avl.key = &obj->id;
	avl_insert(&req->ctx->objects, &obj->avl);
}

int ubus_add_object(struct ubus_context *ctx, struct ubus_object *obj)
{
	struct ubus_request req;
	int ret;

	/* Expects an unregistered object with id 0. The registration is synchronous, and the callback
	   fills in the id and inserts the object into the tree before this returns. */
	blob_buf_init(&ubus_buf, 0);
	if (obj->name && blob_put_string(&ubus_buf, UBUS_ATTR_OBJPATH, obj->name) == NULL)
		return UBUS_STATUS_INVALID_ARGUMENT;
	if (obj->type) {
		/* a type this connection already registered is sent by id */
		if (obj->type->id) {
			/* The signature is left out here, since ubusd already knows it under this id. */
			if (!blob_put_int32(&ubus_buf, UBUS_ATTR_OBJTYPE, obj->type->id))
				return UBUS_STATUS_INVALID_ARGUMENT;
		} else if (!ubus_push_signature(obj->type)) {
			return UBUS_STATUS_INVALID_ARGUMENT;
		}
	}

	if (ubus_start_request(ctx, &req, ubus_buf.head, UBUS_MSG_ADD_OBJECT, 0) < 0)
		return UBUS_STATUS_INVALID_ARGUMENT;

	/* The request is uninitialised when it goes into ubus_start_request(), so callbacks are set
	   after that call and before waiting for the answer. The other requests in this file keep the
	   same order. */
	req.raw_data_cb = ubus_add_object_cb;
	req.priv = obj;
	ret = ubus_complete_request(ctx, &req, 0);
	if (ret)
		return ret;
	/* Catches a success status that came without an object id, in which case the callback inserted
	   nothing. */
	if (!obj->id)
		return UBUS_STATUS_NO_DATA;
	return 0;
}

static void ubus_remove_object_cb(struct ubus_request *req, int type, struct blob_attr *msg)
{
	struct ubus_object *obj = (struct ubus_object *) req->priv;
	struct blob_attr *tb[UBUS_ATTR_MAX];

	(void) type;
	ubus_wire_parse(msg, tb);
	if (!tb[UBUS_ATTR_OBJID])
		return;

	/* Must come before the id is cleared, since the tree finds its place by that id. */
	avl_delete(&req->ctx->objects, &obj->avl);
	obj->id = 0;
	/* the type's last object went away: register it afresh next time */
	if (tb[UBUS_ATTR_OBJTYPE] && obj->type)
		obj->type->id = 0;
}

int ubus_remove_object(struct ubus_context *ctx, struct ubus_object *obj)
{
	struct ubus_request req;

	blob_buf_init(&ubus_buf, 0);
	blob_put_int32(&ubus_buf, UBUS_ATTR_OBJID, obj->id);
	if (ubus_start_request(ctx, &req, ubus_buf.head, UBUS_MSG_REMOVE_OBJECT, 0) < 0)
		return UBUS_STATUS_INVALID_ARGUMENT;

	req.raw_data_cb = ubus_remove_object_cb;
	req.priv = obj;
	return ubus_complete_request(ctx, &req, 0);
}

/* after a reconnect: the new ubusd knows none of our objects or types */
void ubus_refresh_objects(struct ubus_context *ctx)
{
	struct ubus_object *obj, *tmp, **objs;
	int n = 0, i;

	avl_for_each_element(&ctx->objects, obj, avl) {
		/* Clearing the type ids forces signatures to be sent again. If two objects share a type,
		   the first one re-added sends the signature and gets the new id, and the second sends
		   that id. */
		if (obj->type)
			obj->type->id = 0;
		n++;
	}
	if (!n)
		return;

	/* The objects are set aside in an array because ubus_add_object() inserts into the same tree,
	   which must not change that way during the walk. */
	objs = (struct ubus_object **) calloc((size_t) n, sizeof(*objs));
	if (!objs)
		return;
	i = 0;
	avl_for_each_element_safe(&ctx->objects, obj, avl, tmp) {
		avl_delete(&ctx->objects, &obj->avl);
		obj->id = 0;
		objs[i++] = obj;
	}
	/* An object that fails to register again stays out of the tree with id 0. */
	for (i = 0; i < n; i++)
		ubus_add_object(ctx, objs[i]);
	free(objs);
}

/* ----------- lookups ----------- */

struct ubus_lookup_request {
	/* Embedded so that ubus_lookup_cb() can get from the request pointer back to the typed
	   callback beside it. */
	struct ubus_request req;
	ubus_lookup_handler_t cb;
};

static void ubus_lookup_cb(struct ubus_request *ureq, int type, struct blob_attr *msg)
{
	struct ubus_lookup_request *req =
		container_of(ureq, struct ubus_lookup_request, req);
	struct blob_attr *tb[UBUS_ATTR_MAX];
	struct ubus_object_data obj = { 0 };

	(void) type;
	ubus_wire_parse(msg, tb);
	/* Answers lacking an id or a path are skipped without calling the user's callback. */
	if (!tb[UBUS_ATTR_OBJID] || !tb[UBUS_ATTR_OBJPATH])
		return;

	obj.id = ubus_wire_get_u32(tb[UBUS_ATTR_OBJID]);
	/* Path and signature point into the received message and are not copied. */
	obj.path = (const char *) blob_data(tb[UBUS_ATTR_OBJPATH]);
	if (tb[UBUS_ATTR_OBJTYPE])
		obj.type_id = ubus_wire_get_u32(tb[UBUS_ATTR_OBJTYPE]);
	obj.signature = tb[UBUS_ATTR_SIGNATURE];
	req->cb(ureq->ctx, &obj, ureq->priv);
}

int ubus_lookup(struct ubus_context *ctx, const char *path,
		ubus_lookup_handler_t cb, void *priv)
{
	struct ubus_lookup_request lookup;

	blob_buf_init(&ubus_buf, 0);
	/* A NULL path sends no OBJPATH, which asks for all objects. */
	if (path && !blob_put_string(&ubus_buf, UBUS_ATTR_OBJPATH, path))
		return UBUS_STATUS_INVALID_ARGUMENT;
	if (ubus_start_request(ctx, &lookup.req, ubus_buf.head, UBUS_MSG_LOOKUP, 0) < 0)
		return UBUS_STATUS_INVALID_ARGUMENT;

	lookup.req.raw_data_cb = ubus_lookup_cb;
	lookup.req.priv = priv;
	lookup.cb = cb;
	/* The caller's cb runs inside this wait, so the lookup structure can live on the stack. */
	return ubus_complete_request(ctx, &lookup.req, 0);
}

static void ubus_lookup_id_cb(struct ubus_request *req, int type, struct blob_attr *msg)
{
	struct blob_attr *tb[UBUS_ATTR_MAX];
	uint32_t *id = (uint32_t *) req->priv;

	(void) type;
	ubus_wire_parse(msg, tb);
	/* Runs for each answer, so if a path matches several objects the last id received stays. */
	if (tb[UBUS_ATTR_OBJID])
		*id = ubus_wire_get_u32(tb[UBUS_ATTR_OBJID]);
}

int ubus_lookup_id(struct ubus_context *ctx, const char *path, uint32_t *id)
{
	struct ubus_request req;

	blob_buf_init(&ubus_buf, 0);
	if (path && !blob_put_string(&ubus_buf, UBUS_ATTR_OBJPATH, path))
		return UBUS_STATUS_INVALID_ARGUMENT;
	if (ubus_start_request(ctx, &req, ubus_buf.head, UBUS_MSG_LOOKUP, 0) < 0)
		return UBUS_STATUS_INVALID_ARGUMENT;

	req.raw_data_cb = ubus_lookup_id_cb;
	req.priv = id;
	return ubus_complete_request(ctx, &req, 0);
}

/* ----------- invoke ----------- */

int ubus_invoke_async(struct ubus_context *ctx, uint32_t obj, const char *method,
		      struct blob_attr *msg, struct ubus_request *req)
{
	void *data;

	/* The request is started but not waited for. As ubus_invoke() does, the caller sets data_cb
	   and priv after a return of 0, and must keep req alive until the call completes. */
	blob_buf_init(&ubus_buf, 0);
	blob_put_int32(&ubus_buf, UBUS_ATTR_OBJID, obj);
	if (!blob_put_string(&ubus_buf, UBUS_ATTR_METHOD, method))
		return UBUS_STATUS_INVALID_ARGUMENT;
	if (msg && blob_len(msg)) {
		if (!blob_put(&ubus_buf, UBUS_ATTR_DATA, blob_data(msg), blob_len(msg)))
			return UBUS_STATUS_INVALID_ARGUMENT;
	} else {
		/* no arguments still travel as an empty DATA */
		data = blob_nest_start(&ubus_buf, UBUS_ATTR_DATA);
		if (!data)
			return UBUS_STATUS_INVALID_ARGUMENT;
		blob_nest_end(&ubus_buf, data);
	}

	/* The object id is also passed as the peer of the message header. */
	if (ubus_start_request(ctx, req, ubus_buf.head, UBUS_MSG_INVOKE, obj) < 0)
		return UBUS_STATUS_INVALID_ARGUMENT;
	return 0;
}

int ubus_invoke(struct ubus_context *ctx, uint32_t obj, const char *method,
		struct blob_attr *msg, ubus_data_handler_t cb, void *priv,
		int timeout)
{
	struct ubus_request req;
	int ret;

	ret = ubus_invoke_async(ctx, obj, method, msg, &req);
	if (ret)
		return ret;

	req.data_cb = cb;
	req.priv = priv;
	/* The timeout is in milliseconds. The callback runs during this wait, so req can be a local
	   variable. */
	return ubus_complete_request(ctx, &req, timeout);
}
