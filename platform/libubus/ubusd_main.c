/* ubusd: listening socket, accept loop and start-up */
#define _GNU_SOURCE
#include <errno.h>
#include <libgen.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "ubusd.h"
#include "ubus_wire.h"

/* Opens the bus's Unix socket, takes connections from it and runs the event loop until that
   returns, then tears everything down. main sets up uloop before registering the descriptor from
   ubusd_listen; ubusd_accept_cb passes accepted sockets with the peer's uid and gid to
   ubusd_client_new_sock and closes those that yield no client. Connections left after 64 rounds
   wait in the backlog, and the level-triggered read event fires again for them. */
static void ubusd_accept_cb(struct uloop_fd *u, unsigned int events)
{
	int i;

	(void) events;
	/* bounded, so a connect storm cannot hold up the loop */
	for (i = 0; i < 64; i++) {
		/* The ids stay -1 when the peer lookup fails, and the client is still created with them;
		   zeros would pass for root. */
		struct ucred cred = { .uid = (uid_t) -1, .gid = (gid_t) -1 };
		socklen_t len = sizeof(cred);
		int fd;

		fd = accept4(u->fd, NULL, NULL, SOCK_NONBLOCK | SOCK_CLOEXEC);
		if (fd < 0) {
			if (errno == EINTR)
				continue;
			if (errno != EAGAIN && errno != EWOULDBLOCK)
				fprintf(stderr, "ubusd: accept: %s\n", strerror(errno));
			return;
		}
		if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) < 0)
			fprintf(stderr, "ubusd: SO_PEERCRED: %s\n", strerror(errno));
		if (!ubusd_client_new_sock(fd, cred.uid, cred.gid))
			close(fd);
	}
}

/*
 * The socket is bound under a temporary name and renamed once it listens,
 * so whoever waits for the file to appear can connect right away.
 */
static int ubusd_listen(const char *path)
{
	struct sockaddr_un sun = { .sun_family = AF_UNIX };
	char dir[PATH_MAX];
	int fd;

	/* Room for ".new" and the NUL: with Linux's 108-byte sun_path, 103 characters pass (107) and
	   104 are refused. */
	if (strlen(path) + 4 >= sizeof(sun.sun_path)) {
		fprintf(stderr, "ubusd: socket path too long: %s\n", path);
		return -1;
	}
	snprintf(sun.sun_path, sizeof(sun.sun_path), "%s.new", path);

	snprintf(dir, sizeof(dir), "%s", path);
	if (mkdir(dirname(dir), 0755) < 0 && errno != EEXIST)
		fprintf(stderr, "ubusd: mkdir %s: %s\n", dir, strerror(errno));
	unlink(path);
	/* bind fails with EADDRINUSE if the temporary name already exists. */
	unlink(sun.sun_path);

	fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
	if (fd < 0) {
		perror("ubusd: socket");
		return -1;
	}
	if (bind(fd, (struct sockaddr *) &sun, sizeof(sun)) < 0) {
		fprintf(stderr, "ubusd: bind %s: %s\n", path, strerror(errno));
		close(fd);
		return -1;
	}
	/* Connecting needs write permission on the socket file, and the umask narrows the mode bind
	   gives it. This precedes the rename so the mode is set before the final name appears. */
	if (chmod(sun.sun_path, 0666) < 0)
		fprintf(stderr, "ubusd: chmod %s: %s\n", sun.sun_path, strerror(errno));
	if (listen(fd, SOMAXCONN) < 0 || rename(sun.sun_path, path) < 0) {
		fprintf(stderr, "ubusd: listen on %s: %s\n", path, strerror(errno));
		unlink(sun.sun_path);
		close(fd);
		return -1;
	}
	return fd;
}

static int usage(const char *prog)
{
	fprintf(stderr, "Usage: %s [<options>]\n"
		"Options:\n"
		" -A <path>:\t\tSet the path to ACL files\n"
		" -s <socket>:\t\tSet the unix domain socket to listen on\n"
		"\n", prog);
	return 1;
}

int main(int argc, char **argv)
{
	static struct uloop_fd server = { .cb = ubusd_accept_cb };
	const char *path = UBUS_UNIX_SOCKET;
	int ch;

	while ((ch = getopt(argc, argv, "A:s:")) != -1) {
		switch (ch) {
		case 's':
			path = optarg;
			break;
		case 'A':
			/* no ACLs here: every local client may do everything */
			break;
		default:
			return usage(argv[0]);
		}
	}

	if (uloop_init() < 0) {
		fprintf(stderr, "ubusd: uloop_init failed\n");
		return 1;
	}
	server.fd = ubusd_listen(path);
	if (server.fd < 0)
		return 1;
	uloop_fd_add(&server, ULOOP_READ);

	uloop_run();

	/* Stop watching the descriptor before closing it, and free the clients while uloop still
	   exists, because their sockets are uloop_fds too. */
	uloop_fd_delete(&server);
	close(server.fd);
	ubusd_cleanup();
	uloop_done();
	unlink(path);
	return 0;
}
