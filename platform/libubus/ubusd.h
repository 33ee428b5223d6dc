/* ubusd: the bus broker. Protocol core, callable without sockets. */
#ifndef __UBUSD_H
#define __UBUSD_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <libubox/list.h>
#include <libubox/uloop.h>
#include <libubox/blob.h>
#include "ubusmsg.h"

struct ubusd_client;

/* receives every frame sent to an in-process client (tests, fuzzing) */
typedef void (*ubusd_sink_t)(struct ubusd_client *cl, const uint8_t *frame,
			     size_t len);

struct ubusd_id {
	struct list_head hash;
	uint32_t id;
};

struct ubusd_client {
	struct uloop_fd sock;		/* fd -1: in-process client */
	struct ubusd_id id;

	char user[64];
	char group[64];

	struct list_head objects;

	/* output waiting for the socket to drain */
	struct list_head outq;
	size_t outq_bytes;

	/* small frames collected while one event is handled, sent together */
	uint8_t *wbuf;
	uint32_t wbuf_len;
	uint32_t wbuf_size;
	struct list_head cork_list;

	/* input not yet handled */
	uint8_t *rbuf;
	uint32_t rbuf_len;
	uint32_t rbuf_size;

	bool dead;
	struct list_head dead_list;

	ubusd_sink_t sink;
	void *priv;
};

struct ubusd_obj_type {
	struct ubusd_id id;
	int refcount;
	uint32_t sig_len;
	uint8_t sig[];			/* the method tables, as registered */
};

struct ubusd_object {
	struct ubusd_id id;
	struct list_head path_list;	/* sorted by path; unnamed: not linked */
	struct list_head client_list;
	struct ubusd_client *client;
	struct ubusd_obj_type *type;
	char *path;
};

/* a client on an accepted, non-blocking socket */
struct ubusd_client *ubusd_client_new_sock(int fd, uid_t uid, gid_t gid);
/* an in-process client whose output goes to `sink` */
struct ubusd_client *ubusd_client_new_sink(ubusd_sink_t sink, void *priv,
					   uid_t uid, gid_t gid);
/* drop a client at once: its objects go, its socket is closed */
void ubusd_client_free(struct ubusd_client *cl);

/*
 * Feed bytes received from an in-process client. Returns false when the
 * stream was malformed and the client was dropped (it is then freed).
 */
bool ubusd_client_input(struct ubusd_client *cl, const void *data, size_t len);

/* handle one complete frame from `cl` */
void ubusd_handle_msg(struct ubusd_client *cl, const uint8_t *frame);

/* free clients that failed while others' messages were handled */
void ubusd_reap(void);

/* free every client, object and type */
void ubusd_cleanup(void);

#endif
