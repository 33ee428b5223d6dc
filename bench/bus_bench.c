/*
 * Round trips through ubusd: a client process calls a method of a server
 * process, both on libubus. Prints median, p99 and calls per second for a
 * small call, then for a request carrying 16384 small tables, and the CPU
 * all three processes used per call.
 * Usage: bus_bench [ITERATIONS] [UBUSD]
 *
 * A call costs about five wakeups; on a virtual machine a wakeup on the
 * other CPU is much dearer than one on the same CPU, so `taskset -c 0
 * bus_bench` (the single-core router case) and a plain run differ widely.
 */
#define _GNU_SOURCE
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <libubus.h>

static struct blob_buf b;

static int bench_ping(struct ubus_context *ctx, struct ubus_object *obj,
		      struct ubus_request_data *req, const char *method,
		      struct blob_attr *msg)
{
	blob_buf_init(&b, 0);
	blobmsg_add_u32(&b, "pong", 1);
	return ubus_send_reply(ctx, req, b.head);
}

static int bench_bulk(struct ubus_context *ctx, struct ubus_object *obj,
		      struct ubus_request_data *req, const char *method,
		      struct blob_attr *msg)
{
	struct blob_attr *cur;
	size_t rem;
	uint32_t n = 0;

	blob_for_each_attr(cur, msg, rem)
		if (blobmsg_type(cur) == BLOBMSG_TYPE_TABLE)
			n++;
	blob_buf_init(&b, 0);
	blobmsg_add_u32(&b, "n", n);
	return ubus_send_reply(ctx, req, b.head);
}

static const struct ubus_method bench_methods[] = {
	UBUS_METHOD_NOARG("ping", bench_ping),
	UBUS_METHOD_NOARG("bulk", bench_bulk),
};
static struct ubus_object_type bench_type = UBUS_OBJECT_TYPE("bench", bench_methods);
static struct ubus_object bench_object = {
	.name = "bench",
	.type = &bench_type,
	.methods = bench_methods,
	.n_methods = ARRAY_SIZE(bench_methods),
};

static int64_t now_ns(void)
{
	struct timespec ts;

	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (int64_t) ts.tv_sec * 1000000000 + ts.tv_nsec;
}

static double cpu_us(int who)
{
	struct rusage ru;

	getrusage(who, &ru);
	return ru.ru_utime.tv_sec * 1e6 + ru.ru_utime.tv_usec +
	       ru.ru_stime.tv_sec * 1e6 + ru.ru_stime.tv_usec;
}

static int cmp_i64(const void *a, const void *b)
{
	int64_t x = *(const int64_t *) a, y = *(const int64_t *) b;

	return x < y ? -1 : x > y;
}

static void server(const char *sock, int ready_fd)
{
	struct ubus_context *ctx = ubus_connect(sock);

	if (!ctx || ubus_add_object(ctx, &bench_object)) {
		fprintf(stderr, "bench server: cannot register\n");
		_exit(1);
	}
	ubus_add_uloop(ctx);
	if (write(ready_fd, "r", 1) != 1)
		_exit(1);
	close(ready_fd);
	uloop_run();
	ubus_free(ctx);
	_exit(0);
}

static uint32_t reply_n;
static long total_calls;

static void bulk_reply(struct ubus_request *req, int type, struct blob_attr *msg)
{
	struct blob_attr *cur;
	size_t rem;

	blob_for_each_attr(cur, msg, rem)
		reply_n = blobmsg_get_u32(cur);
}

/* time `n` calls of `method`; returns 0 or the first failing status */
static int run(struct ubus_context *ctx, uint32_t id, const char *label,
	       const char *method, struct blob_attr *msg, int n, ubus_data_handler_t cb)
{
	int64_t *t = calloc((size_t) n, sizeof(*t));
	int64_t start, total;
	int i, ret;

	if (!t)
		return UBUS_STATUS_NO_MEMORY;
	start = now_ns();
	for (i = 0; i < n; i++) {
		int64_t t0 = now_ns();

		ret = ubus_invoke(ctx, id, method, msg, cb, NULL, 5000);
		if (ret) {
			fprintf(stderr, "%s: call %d failed: %s\n", label, i, ubus_strerror(ret));
			free(t);
			return ret;
		}
		t[i] = now_ns() - t0;
	}
	total = now_ns() - start;
	total_calls += n;
	qsort(t, (size_t) n, sizeof(*t), cmp_i64);
	printf("%s: %d calls, median %.1f us, p99 %.1f us, max %.1f us, %.0f calls/s\n",
	       label, n, t[n / 2] / 1e3, t[(int) (n * 0.99)] / 1e3, t[n - 1] / 1e3,
	       n / (total / 1e9));
	free(t);
	return 0;
}

int main(int argc, char **argv)
{
	int iterations = argc > 1 ? atoi(argv[1]) : 20000;
	const char *ubusd = argc > 2 ? argv[2] : BUS_BENCH_UBUSD;
	char dir[] = "/tmp/bus_bench.XXXXXX";
	char sock[64];
	struct ubus_context *ctx = NULL;
	struct blob_buf big = { 0 };
	pid_t broker, srv;
	int pipefd[2], i, ret = 1;
	uint32_t id;
	char c;

	if (iterations < 100 || !mkdtemp(dir) || pipe(pipefd))
		return 1;
	snprintf(sock, sizeof(sock), "%s/ubus.sock", dir);

	broker = fork();
	if (!broker) {
		execl(ubusd, "ubusd", "-s", sock, (char *) NULL);
		_exit(127);
	}
	for (i = 0; i < 200 && access(sock, F_OK); i++)
		usleep(10000);

	srv = fork();
	if (!srv) {
		close(pipefd[0]);
		server(sock, pipefd[1]);
	}
	close(pipefd[1]);
	if (read(pipefd[0], &c, 1) != 1) {
		fprintf(stderr, "bench server did not start\n");
		goto out;
	}

	ctx = ubus_connect(sock);
	if (!ctx || ubus_lookup_id(ctx, "bench", &id)) {
		fprintf(stderr, "cannot reach the bench object\n");
		goto out;
	}

	blob_buf_init(&b, 0);
	if (run(ctx, id, "warm-up", "ping", b.head, 1000, NULL))
		goto out_ctx;
	if (run(ctx, id, "small call", "ping", b.head, iterations, NULL))
		goto out_ctx;

	blob_buf_init(&big, 0);
	for (i = 0; i < 16384; i++) {
		void *t = blobmsg_open_table(&big, "t");

		blobmsg_add_u32(&big, "a", (uint32_t) i);
		blobmsg_close_table(&big, t);
	}
	printf("16384 tables: request data %u bytes\n", (unsigned) blob_raw_len(big.head));
	if (run(ctx, id, "16384 tables", "bulk", big.head, iterations / 100, bulk_reply))
		goto out_ctx;
	if (reply_n != 16384) {
		fprintf(stderr, "server counted %u tables\n", reply_n);
		goto out_ctx;
	}
	ret = 0;
	/* CPU of all three processes, so independent of other load */
	ubus_free(ctx);
	ctx = NULL;
	kill(srv, SIGTERM);
	waitpid(srv, NULL, 0);
	kill(broker, SIGTERM);
	waitpid(broker, NULL, 0);
	srv = broker = -1;
	printf("CPU (client + server + ubusd): %.1f us per call, over all %ld calls\n",
	       (cpu_us(RUSAGE_SELF) + cpu_us(RUSAGE_CHILDREN)) / total_calls, total_calls);

out_ctx:
	ubus_free(ctx);
out:
	if (srv > 0) {
		kill(srv, SIGTERM);
		waitpid(srv, NULL, 0);
	}
	if (broker > 0) {
		kill(broker, SIGTERM);
		waitpid(broker, NULL, 0);
	}
	unlink(sock);
	rmdir(dir);
	blob_buf_free(&big);
	blob_buf_free(&b);
	return ret;
}
