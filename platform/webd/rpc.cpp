/* JSON-RPC 2.0 at /ubus: "call" and "list", one request or a batch; a
 * call's ubus status and replies come back as "result": [STATUS, DATA]. */
#include "webd.h"

#include <json-c/json.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int g_call_timeout_ms = 30000;

namespace {

/* One request costs bounded work whatever it holds: a batch may carry this
 * many calls, and its answer this many bytes of JSON text. */
constexpr size_t max_batch = 100;
constexpr size_t max_answer = 4 << 20;

enum {
	E_PARSE = -32700,
	E_INVALID_REQUEST = -32600,
	E_NO_METHOD = -32601,
	E_INVALID_PARAMS = -32602,
	E_INTERNAL = -32603,
	E_NO_OBJECT = -32000,
	/* -32001 "Session not found" is never sent: the router answers a
	 * gone session with "Access denied" like a call not granted */
	E_DENIED = -32002,
	E_TIMEOUT = -32003,
};

constexpr struct {
	int code;
	const char *message;
} rpc_errors[] = {
	{ E_PARSE, "Parse error" },
	{ E_INVALID_REQUEST, "Invalid request" },
	{ E_NO_METHOD, "Method not found" },
	{ E_INVALID_PARAMS, "Invalid parameters" },
	{ E_INTERNAL, "Internal error" },
	{ E_NO_OBJECT, "Object not found" },
	{ E_DENIED, "Access denied" },
	{ E_TIMEOUT, "ubus request timed out" },
};

} // namespace

/* Requests are answered one after the other, as a batch is ordered, one
 * per turn of the loop so that other clients are served in between. The
 * answers are kept as text only. */
struct rpc_job {
	struct uloop_timeout kick;     /* the next step, always from the loop */
	struct uloop_timeout deadline; /* of the call under way */
	struct ubus_request req;
	bool calling;
	json_object *body;    /* the request, or the batch; null: parse error */
	bool batch;           /* the answers go into an array */
	size_t n, next;       /* requests, and the next one to answer */
	char *out;            /* the answer so far */
	size_t out_len, out_cap;
	size_t answered;
	bool too_large;       /* the answer outgrew max_answer: the rest fail */
	json_object *id;      /* of the call under way */
	json_object *data;    /* its replies so far */
	struct blob_buf buf;
	rpc_done_fn done;
	void *priv;
};

namespace {

bool out_add(rpc_job *job, const char *text, size_t len)
{
	if (job->out_len + len + 1 > job->out_cap) {
		size_t cap = job->out_cap ? job->out_cap : 256;
		while (cap < job->out_len + len + 1)
			cap *= 2;
		char *p = static_cast<char *>(realloc(job->out, cap));
		if (!p)
			return false;
		job->out = p;
		job->out_cap = cap;
	}
	memcpy(job->out + job->out_len, text, len);
	job->out_len += len;
	job->out[job->out_len] = '\0';
	return true;
}

json_object *new_answer(json_object *id)
{
	json_object *a = json_object_new_object();
	json_object_object_add(a, "jsonrpc", json_object_new_string("2.0"));
	json_object_object_add(a, "id", json_object_get(id));
	return a;
}

json_object *new_error(json_object *id, int code, const char *data = nullptr)
{
	json_object *a = new_answer(id), *e = json_object_new_object();
	json_object_object_add(e, "code", json_object_new_int(code));
	for (const auto &r : rpc_errors)
		if (r.code == code)
			json_object_object_add(e, "message", json_object_new_string(r.message));
	if (data)
		json_object_object_add(e, "data", json_object_new_string(data));
	json_object_object_add(a, "error", e);
	return a;
}

/* Appends one answer (and drops it); past max_answer the answer is an
 * error instead, and so is every later one of the batch. */
void add_answer(rpc_job *job, json_object *a, json_object *id)
{
	static const char too_large[] = "the answer would exceed 4194304 bytes";
	static_assert(max_answer == 4194304, "the text above");
	size_t len = 0;
	const char *text = json_object_to_json_string_length(
		a, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE, &len);
	bool first = job->answered++ == 0;
	if (!job->too_large && (!text || job->out_len + len + 2 > max_answer ||
				!out_add(job, first ? "" : ",", first ? 0 : 1) || !out_add(job, text, len)))
		job->too_large = true;
	json_object_put(a);
	if (!job->too_large)
		return;
	/* small and one per call of a capped batch: always fits */
	a = new_error(id, E_INTERNAL, too_large);
	text = json_object_to_json_string_length(a, JSON_C_TO_STRING_PLAIN, &len);
	if (job->out_len && job->out[job->out_len - 1] != '[' && job->out[job->out_len - 1] != ',')
		out_add(job, ",", 1);
	out_add(job, text, len);
	json_object_put(a);
}

void answer_error(rpc_job *job, json_object *id, int code, const char *data = nullptr)
{
	add_answer(job, new_error(id, code, data), id);
}

void answer_result(rpc_job *job, json_object *id, json_object *result)
{
	json_object *a = new_answer(id);
	json_object_object_add(a, "result", result);
	add_answer(job, a, id);
}

void job_free(rpc_job *job)
{
	uloop_timeout_cancel(&job->kick);
	uloop_timeout_cancel(&job->deadline);
	if (job->calling)
		ubus_abort_request(job->req.ctx, &job->req);
	json_object_put(job->body);
	json_object_put(job->id);
	json_object_put(job->data);
	blob_buf_free(&job->buf);
	free(job->out);
	free(job);
}

void call_done(rpc_job *job, int status)
{
	uloop_timeout_cancel(&job->deadline);
	job->calling = false;
	if (status == UBUS_STATUS_TIMEOUT) {
		answer_error(job, job->id, E_TIMEOUT);
	} else {
		json_object *result = json_object_new_array();
		json_object_array_add(result, json_object_new_int(status));
		size_t n = json_object_array_length(job->data);
		for (size_t i = 0; i < n; i++)
			json_object_array_add(result, json_object_get(json_object_array_get_idx(job->data, i)));
		answer_result(job, job->id, result);
	}
	json_object_put(job->id);
	json_object_put(job->data);
	job->id = job->data = nullptr;
	uloop_timeout_set(&job->kick, 0);
}

/* libubus calls these from inside its dispatch: record, and let the loop
 * take the next step. */
void call_data_cb(struct ubus_request *req, int, struct blob_attr *msg)
{
	auto *job = static_cast<rpc_job *>(req->priv);
	char *text = blobmsg_format_json(msg, true);
	json_object *o = text ? json_tokener_parse(text) : nullptr;
	free(text);
	if (o)
		json_object_array_add(job->data, o);
}

void call_complete_cb(struct ubus_request *req, int status)
{
	auto *job = static_cast<rpc_job *>(req->priv);
	if (job->calling)
		call_done(job, status);
}

void call_timeout_cb(struct uloop_timeout *t)
{
	rpc_job *job = container_of(t, rpc_job, deadline);
	ubus_abort_request(job->req.ctx, &job->req);
	call_done(job, UBUS_STATUS_TIMEOUT);
}

const char *string_at(json_object *array, size_t i)
{
	json_object *o = json_object_array_get_idx(array, i);
	return json_object_is_type(o, json_type_string) ? json_object_get_string(o) : nullptr;
}

/* "params": [SID, OBJECT, METHOD, ARGS]: the session must be allowed the
 * method; the method sees the caller's session id among its arguments. */
void do_call(rpc_job *job, json_object *id, json_object *params)
{
	const char *sid = nullptr, *object = nullptr, *method = nullptr;
	json_object *args = nullptr;
	if (json_object_is_type(params, json_type_array) && json_object_array_length(params) == 4) {
		sid = string_at(params, 0);
		object = string_at(params, 1);
		method = string_at(params, 2);
		args = json_object_array_get_idx(params, 3);
	}
	if (!sid || !object || !method || !json_object_is_type(args, json_type_object) ||
	    json_object_object_get_ex(args, "ubus_rpc_session", nullptr))
		return answer_error(job, id, E_INVALID_PARAMS);

	/* the object is looked up before the session is asked, as uhttpd
	 * does: a missing object is -32000 whatever the session */
	struct ubus_context *ctx = webd_bus();
	uint32_t obj_id;
	if (!ctx)
		return answer_error(job, id, E_INTERNAL);
	bus_sync_begin(ctx);
	int ret = ubus_lookup_id(ctx, object, &obj_id);
	if (bus_sync_end())
		return answer_error(job, id, E_TIMEOUT);
	if (ret)
		return answer_error(job, id, ret == UBUS_STATUS_NOT_FOUND ? E_NO_OBJECT : E_INTERNAL);

	/* a session that is gone is told apart from a call not granted by
	 * the grants the login answered with, not by the code */
	if (!session_access(sid, object, method))
		return answer_error(job, id, E_DENIED);

	blob_buf_init(&job->buf, 0);
	if (!blobmsg_add_object(&job->buf, args) ||
	    blobmsg_add_string(&job->buf, "ubus_rpc_session", sid))
		return answer_error(job, id, E_INVALID_PARAMS);
	ret = ubus_invoke_async(ctx, obj_id, method, job->buf.head, &job->req);
	if (ret) /* invalid argument: more than the bus carries */
		return answer_error(job, id, ret == UBUS_STATUS_INVALID_ARGUMENT ? E_INVALID_PARAMS : E_INTERNAL);
	job->req.data_cb = call_data_cb;
	job->req.complete_cb = call_complete_cb;
	job->req.priv = job;
	job->calling = true;
	job->id = json_object_get(id);
	job->data = json_object_new_array();
	ubus_complete_request_async(ctx, &job->req);
	uloop_timeout_set(&job->deadline, g_call_timeout_ms);
}

const char *type_name(uint32_t type)
{
	switch (type) {
	case BLOBMSG_TYPE_ARRAY: return "array";
	case BLOBMSG_TYPE_TABLE: return "object";
	case BLOBMSG_TYPE_STRING: return "string";
	case BLOBMSG_TYPE_INT8: return "boolean";
	case BLOBMSG_TYPE_INT16:
	case BLOBMSG_TYPE_INT32:
	case BLOBMSG_TYPE_INT64:
	case BLOBMSG_TYPE_DOUBLE: return "number";
	default: return "unknown";
	}
}

/* {OBJECT: {METHOD: {ARG: TYPE}}} */
void list_cb(struct ubus_context *, struct ubus_object_data *obj, void *priv)
{
	auto *out = static_cast<json_object *>(priv);
	json_object *methods = json_object_new_object();
	struct blob_attr *m, *a;
	size_t rem, rem2;
	if (obj->signature) {
		blob_for_each_attr(m, obj->signature, rem) {
			json_object *args = json_object_new_object();
			blobmsg_for_each_attr(a, m, rem2)
				json_object_object_add(args, blobmsg_name(a),
						       json_object_new_string(type_name(blobmsg_get_u32(a))));
			json_object_object_add(methods, blobmsg_name(m), args);
		}
	}
	json_object_object_add(out, obj->path, methods);
}

/* "params": object-name patterns ("network.*"); none: every object */
void do_list(rpc_job *job, json_object *id, json_object *params)
{
	struct ubus_context *ctx = webd_bus();
	size_t n = 0;
	if (params) {
		if (!json_object_is_type(params, json_type_array))
			return answer_error(job, id, E_INVALID_PARAMS);
		n = json_object_array_length(params);
		for (size_t i = 0; i < n; i++)
			if (!string_at(params, i))
				return answer_error(job, id, E_INVALID_PARAMS);
	}
	if (!ctx)
		return answer_error(job, id, E_INTERNAL);
	json_object *out = json_object_new_object();
	bool cut = false;
	for (size_t i = 0; !cut && i < (params ? n : 1); i++) {
		bus_sync_begin(ctx);
		ubus_lookup(ctx, params ? string_at(params, i) : nullptr, list_cb, out);
		cut = bus_sync_end();
	}
	if (cut) {
		json_object_put(out);
		return answer_error(job, id, E_TIMEOUT);
	}
	answer_result(job, id, out);
}

void handle_one(rpc_job *job, json_object *r)
{
	json_object *id = nullptr, *v, *params = nullptr;
	if (!json_object_is_type(r, json_type_object))
		return answer_error(job, nullptr, E_INVALID_REQUEST);
	json_object_object_get_ex(r, "id", &id);
	json_object_object_get_ex(r, "params", &params);
	/* the router reads a request of another version as unparsable */
	if (!json_object_object_get_ex(r, "jsonrpc", &v) || !json_object_is_type(v, json_type_string) ||
	    strcmp(json_object_get_string(v), "2.0"))
		return answer_error(job, id, E_PARSE);
	if (!json_object_object_get_ex(r, "method", &v) || !json_object_is_type(v, json_type_string))
		return answer_error(job, id, E_INVALID_REQUEST);
	const char *method = json_object_get_string(v);
	if (!strcmp(method, "call"))
		return do_call(job, id, params);
	if (!strcmp(method, "list"))
		return do_list(job, id, params);
	answer_error(job, id, E_NO_METHOD);
}

void job_step(struct uloop_timeout *t)
{
	rpc_job *job = container_of(t, rpc_job, kick);
	if (job->next < job->n) {
		json_object *r = job->batch ? json_object_array_get_idx(job->body, job->next) : job->body;
		job->next++;
		if (job->too_large) {
			json_object *id = nullptr;
			json_object_object_get_ex(r, "id", &id);
			answer_error(job, id, E_INTERNAL);
		} else {
			handle_one(job, r);
		}
		if (!job->calling)
			uloop_timeout_set(&job->kick, 0);
		return;
	}
	if (job->batch && !out_add(job, "]", 1))
		job->out_len = job->answered = 0;
	if (!job->out_len)
		answer_error(job, nullptr, E_INTERNAL);
	job->done(job->priv, job->out, job->out_len);
	job_free(job);
}

/* The whole text must be one JSON value (whitespace around it aside);
 * false if it is not. A bare "null" parses to a null *out. */
bool parse_body(const char *body, size_t len, json_object **out)
{
	*out = nullptr;
	json_tokener *tok = json_tokener_new();
	if (!tok || len > INT32_MAX) {
		json_tokener_free(tok);
		return false;
	}
	json_object *o = json_tokener_parse_ex(tok, body, (int)len);
	size_t used = json_tokener_get_parse_end(tok);
	/* a bare number is whole only once the text is known to end */
	if (!o && json_tokener_get_error(tok) == json_tokener_continue) {
		o = json_tokener_parse_ex(tok, "", 1);
		used = len;
	}
	bool whole = json_tokener_get_error(tok) == json_tokener_success;
	json_tokener_free(tok);
	for (; whole && used < len; used++)
		whole = body[used] && strchr(" \t\r\n", body[used]);
	if (!whole) {
		json_object_put(o);
		return false;
	}
	*out = o;
	return true;
}

} // namespace

rpc_job *rpc_start(const char *body, size_t len, rpc_done_fn done, void *priv)
{
	auto *job = static_cast<rpc_job *>(calloc(1, sizeof(rpc_job)));
	if (!job)
		return nullptr;
	job->kick.cb = job_step;
	job->deadline.cb = call_timeout_cb;
	job->done = done;
	job->priv = priv;
	if (!parse_body(body, len, &job->body)) {
		answer_error(job, nullptr, E_PARSE);
	} else if (!json_object_is_type(job->body, json_type_array)) {
		job->n = 1;
	} else if (size_t n = json_object_array_length(job->body); !n) {
		answer_error(job, nullptr, E_INVALID_REQUEST);
	} else if (n > max_batch) {
		static_assert(max_batch == 100, "the text below");
		answer_error(job, nullptr, E_INVALID_REQUEST, "at most 100 calls in one batch");
	} else {
		job->n = n;
		job->batch = out_add(job, "[", 1);
		if (!job->batch) {
			json_object_put(job->body);
			job->body = nullptr;
			job->n = 0;
		}
	}
	uloop_timeout_set(&job->kick, 0);
	return job;
}

void rpc_cancel(rpc_job *job)
{
	job_free(job);
}
