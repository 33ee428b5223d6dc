/* The support library's bus call against a real bus daemon on the default
 * socket, in a private mount namespace so the host's bus is not touched. */
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

extern "C" {
#include <libubox/blobmsg.h>
#include <libubox/uloop.h>
}
#include <libubus.h>

#include "exec_built.h"
#include "kestrel.h"

namespace {

const char sock_dir[] = "/var/run/ubus";
// The default socket of libubus, which is what a connect with a null path uses.
const char sock_path[] = "/var/run/ubus/ubus.sock";

/* --- the peer object, run in a child process --- */

enum { ECHO_TEXT, __ECHO_MAX };
const struct blobmsg_policy echo_policy[] = {
	[ECHO_TEXT] = { .name = "text", .type = BLOBMSG_TYPE_STRING },
};

int echo(struct ubus_context *ctx, struct ubus_object *obj, struct ubus_request_data *req,
	const char *method, struct blob_attr *msg)
{
	struct blob_attr *tb[__ECHO_MAX];
	// blobmsg_parse leaves a null entry for an absent field, so a call without text gets an empty
	// echo and not an error.
	blobmsg_parse(echo_policy, __ECHO_MAX, tb, blob_data(msg), blob_len(msg));
	// The buffer is kept between calls and emptied by blobmsg_buf_init, so it is never freed.
	static struct blob_buf b;
	blobmsg_buf_init(&b);
	blobmsg_add_string(&b, "echo", tb[ECHO_TEXT] ? blobmsg_get_string(tb[ECHO_TEXT]) : "");
	blobmsg_add_u32(&b, "n", 42);
	return ubus_send_reply(ctx, req, b.head);
}

int hang(struct ubus_context *ctx, struct ubus_object *obj, struct ubus_request_data *req,
	const char *method, struct blob_attr *msg)
{
	static struct ubus_request_data never;
	// Deferring tells ubus that the answer comes later. Nothing completes it, so the caller is
	// left waiting until its own timeout.
	ubus_defer_request(ctx, req, &never);
	return 0;
}

const struct ubus_method peer_methods[] = {
	UBUS_METHOD("echo", echo, echo_policy),
	UBUS_METHOD_NOARG("hang", hang),
};
struct ubus_object_type peer_type = UBUS_OBJECT_TYPE("kestrel.test", peer_methods);
struct ubus_object peer_object = {
	.name = "kestrel.test",
	.type = &peer_type,
	.methods = peer_methods,
	.n_methods = ARRAY_SIZE(peer_methods),
};

// Body of the forked child. It leaves through _exit, so the exit handlers and buffered output
// inherited from the test process do not run a second time.
[[noreturn]] void run_peer()
{
	uloop_init();
	struct ubus_context *ctx = ubus_connect(nullptr);
	if (!ctx || ubus_add_object(ctx, &peer_object) != 0)
		_exit(1);
	ubus_add_uloop(ctx);
	uloop_run();
	_exit(0);
}

/* --- the bus set-up, once for all tests --- */

pid_t ubusd_pid, peer_pid;
std::string skip_reason;

// Polls every 10 ms, 500 times at most, so it gives up after about 5 seconds.
bool wait_for(bool (*ready)())
{
	for (int i = 0; i < 500; i++) {
		if (ready())
			return true;
		usleep(10000);
	}
	return false;
}

bool socket_exists()
{
	struct stat st;
	return stat(sock_path, &st) == 0;
}

// Looks the object up over a connection of its own, so it turns true once the peer can be called
// and not merely once the child is running.
bool peer_registered()
{
	struct ubus_context *ctx = ubus_connect(nullptr);
	if (!ctx)
		return false;
	uint32_t id;
	bool found = ubus_lookup_id(ctx, "kestrel.test", &id) == 0;
	ubus_free(ctx);
	return found;
}

struct BusCall : testing::Test {
	static void SetUpTestSuite()
	{
		/* a private /var/run keeps the host's bus socket out of reach */
		if (unshare(CLONE_NEWNS) != 0) {
			// Creating a mount namespace needs privileges. A reason set here makes SetUp skip
			// every test instead of failing it.
			skip_reason = std::string("no mount namespace: ") + strerror(errno);
			return;
		}
		char run[PATH_MAX];
		// The mounts are made private first, otherwise the tmpfs could spread back to the host.
		// The path is resolved because /var/run is often a symbolic link.
		if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
				!realpath("/var/run", run) ||
				mount("tmpfs", run, "tmpfs", 0, "size=1m") != 0 ||
				mkdir(sock_dir, 0755) != 0) {
			skip_reason = std::string("no private /var/run: ") + strerror(errno);
			return;
		}
		ubusd_pid = fork();
		if (ubusd_pid == 0) {
			/* no bus left behind if the test dies */
			prctl(PR_SET_PDEATHSIG, SIGKILL);
			exec_built(KESTREL_UBUSD, {KESTREL_UBUSD, "-s", sock_path});
			// Reached only when the daemon could not be started.
			_exit(127);
		}
		ASSERT_GT(ubusd_pid, 0);
		ASSERT_TRUE(wait_for(socket_exists)) << "ubusd " << KESTREL_UBUSD << " did not start";
		// The peer connects once and exits on failure, so it is forked after the socket has
		// appeared.
		peer_pid = fork();
		if (peer_pid == 0) {
			prctl(PR_SET_PDEATHSIG, SIGKILL);
			run_peer();
		}
		ASSERT_GT(peer_pid, 0);
		ASSERT_TRUE(wait_for(peer_registered));
	}
	static void TearDownTestSuite()
	{
		for (pid_t pid : { peer_pid, ubusd_pid })
			if (pid > 0) {
				// The check on pid matters: kill with 0 would signal the whole process group, and
				// -1 nearly every process. Both ids are still 0 when the set-up was skipped.
				kill(pid, SIGTERM);
				waitpid(pid, nullptr, 0);
			}
	}
	void SetUp() override
	{
		if (!skip_reason.empty())
			GTEST_SKIP() << skip_reason;
	}
};

// What collect saw. The starting values differ from those of a good echo reply, so a callback that
// never ran is visible.
struct replies {
	int calls = 0;
	int type = -1;
	void *priv = nullptr;
	std::string echo;
	uint32_t n = 0;
};

void collect(struct ubus_request *req, int type, struct blob_attr *msg)
{
	// The private pointer given to ubus_call must arrive in the request, as it is the only way
	// back to the caller's record.
	replies *r = (replies *)req->priv;
	r->calls++;
	r->type = type;
	r->priv = req->priv;
	struct blob_attr *cur;
	size_t rem;
	blobmsg_for_each_attr(cur, msg, rem) {
		if (!strcmp(blobmsg_name(cur), "echo"))
			r->echo = blobmsg_get_string(cur);
		else if (!strcmp(blobmsg_name(cur), "n"))
			r->n = blobmsg_get_u32(cur);
	}
}

TEST_F(BusCall, ReplyReachesTheCallbackBeforeReturning)
{
	struct blob_buf b = {};
	blobmsg_buf_init(&b);
	blobmsg_add_string(&b, "text", "hello");
	replies r;
	// The record lives on the stack, so the reply has to be delivered before the call returns and
	// not later from an event loop.
	EXPECT_EQ(UBUS_STATUS_OK, ubus_call("kestrel.test", "echo", b.head, collect, &r));
	blob_buf_free(&b);
	EXPECT_EQ(1, r.calls);
	EXPECT_EQ(UBUS_MSG_DATA, r.type);
	EXPECT_EQ(&r, r.priv);
	EXPECT_EQ("hello", r.echo);
	EXPECT_EQ(42u, r.n);
}

TEST_F(BusCall, NullMessageAndNullCallback)
{
	replies r;
	EXPECT_EQ(UBUS_STATUS_OK, ubus_call("kestrel.test", "echo", nullptr, collect, &r));
	EXPECT_EQ(1, r.calls);
	EXPECT_EQ("", r.echo);
	// A caller that wants only the status may pass no callback, even though the peer sends data.
	EXPECT_EQ(UBUS_STATUS_OK, ubus_call("kestrel.test", "echo", nullptr, nullptr, nullptr));
}

TEST_F(BusCall, FailuresAreUbusStatuses)
{
	replies r;
	EXPECT_EQ(UBUS_STATUS_NOT_FOUND, ubus_call("kestrel.absent", "echo", nullptr, collect, &r));
	EXPECT_EQ(UBUS_STATUS_METHOD_NOT_FOUND, ubus_call("kestrel.test", "nothing", nullptr, collect, &r));
	// Neither failure may run the callback. The count covers both calls, since they share one
	// record.
	EXPECT_EQ(0, r.calls);
}

TEST_F(BusCall, HungPeerTimesOut)
{
	replies r;
	EXPECT_EQ(UBUS_STATUS_TIMEOUT, ubus_call("kestrel.test", "hang", nullptr, collect, &r));
	EXPECT_EQ(0, r.calls);
	/* the bus is still usable afterwards */
	EXPECT_EQ(UBUS_STATUS_OK, ubus_call("kestrel.test", "echo", nullptr, collect, &r));
}

TEST_F(BusCall, NoBusIsAConnectionFailure)
{
	std::string moved = std::string(sock_path) + ".away";
	// Renaming hides the socket while the daemon keeps listening on it. Once it has its old name
	// back, later tests can connect again without a restart.
	ASSERT_EQ(0, rename(sock_path, moved.c_str()));
	replies r;
	EXPECT_EQ(UBUS_STATUS_CONNECTION_FAILED, ubus_call("kestrel.test", "echo", nullptr, collect, &r));
	ASSERT_EQ(0, rename(moved.c_str(), sock_path));
	EXPECT_EQ(0, r.calls);
}

}
