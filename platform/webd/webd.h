/* webd: the router's web server side on a development machine: static
 * files, JSON-RPC over ubus at /ubus, and rpcd-like sessions. */
#ifndef WEBD_H
#define WEBD_H

extern "C" {
#include <libubox/list.h>
#include <libubox/uloop.h>
#include <libubox/blobmsg.h>
#include <libubox/blobmsg_json.h>
}
#include <libubus.h>

#include <cstddef>
#include <cstdint>

#define webd_log(fmt, ...) fprintf(stderr, "webd: " fmt "\n", ##__VA_ARGS__)

/* The anonymous session every client starts with. */
inline constexpr const char *anon_sid = "00000000000000000000000000000000";

/* ---- sessions (session.cpp) ------------------------------------------ */

struct session_config {
	const char *uci_confdir; /* holds the "rpcd" package of users */
	const char *acl_dir;     /* the groups: one JSON file per package */
};

int session_init(const session_config &cfg);
void session_done(void);

/* May the session `sid` call `method` of `object`? False also when no such
 * session lives. Touches the session. */
bool session_access(const char *sid, const char *object, const char *method);

/* The "session" bus object (login, destroy, access). */
extern struct ubus_object session_object;

/* ---- the bus connection (main.cpp) ------------------------------------ */

/* null while the bus is away */
struct ubus_context *webd_bus(void);

/* libubus waits for a synchronous request (a lookup) without a limit.
 * Between these two, a request still unanswered after the call limit has
 * the bus connection cut under it, so it fails and the loop goes on; the
 * connection is then made anew. bus_sync_end: true if it was cut. */
void bus_sync_begin(struct ubus_context *ctx);
bool bus_sync_end(void);

/* ---- JSON-RPC (rpc.cpp) ---------------------------------------------- */

struct rpc_job;
/* `json` is the whole answer; the job is freed after this returns. */
typedef void (*rpc_done_fn)(void *priv, const char *json, size_t len);

/* Starts answering a request body; `done` is always called later, from the
 * loop, never from inside rpc_start. Null when out of memory. */
rpc_job *rpc_start(const char *body, size_t len, rpc_done_fn done, void *priv);

/* Drops a job whose client went away; `done` is not called. */
void rpc_cancel(rpc_job *job);

/* Limit of a bus call. */
extern int g_call_timeout_ms;

/* ---- HTTP (http.cpp) ------------------------------------------------- */

/* Listens on ADDR:PORT ("127.0.0.1:8080", "[::1]:0") serving `docroot`;
 * writes the bound address into `bound`. */
int http_start(const char *listen_addr, const char *docroot, char *bound, size_t bound_len);
void http_stop(void);

#endif
