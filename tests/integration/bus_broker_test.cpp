/*
 * ubusd under bad input, over real sockets: malformed and over-size frames,
 * clients vanishing mid-message, a client that never reads, forged replies.
 * Whatever one client does, the broker must keep serving the others.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <libubus.h>

namespace {

using bytes = std::vector<uint8_t>;

// Owns one descriptor and closes it at the end of its scope, which is how the tests below make a
// client vanish: they put its guard in an inner block. A move leaves -1 behind and copying is
// deleted, so that one number is not closed twice.
struct fd_guard {
	int fd = -1;
	fd_guard() = default;
	explicit fd_guard(int f) : fd(f) {}
	fd_guard(const fd_guard &) = delete;
	fd_guard &operator=(const fd_guard &) = delete;
	fd_guard(fd_guard &&o) noexcept : fd(o.fd) { o.fd = -1; }
	~fd_guard() { if (fd >= 0) close(fd); }
};

// Loops over short sends until all of buf is out. MSG_NOSIGNAL turns a write to a closed peer into
// an error return; a SIGPIPE would end the whole test run.
bool write_all(int fd, const void *buf, size_t len)
{
	const uint8_t *p = static_cast<const uint8_t *>(buf);

	while (len) {
		ssize_t n = send(fd, p, len, MSG_NOSIGNAL);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return false;
		p += n;
		len -= (size_t) n;
	}
	return true;
}

/* 1: filled, 0: peer closed, -1: timeout or error */
int read_exact(int fd, void *buf, size_t len, int timeout_ms)
{
	uint8_t *p = static_cast<uint8_t *>(buf);

	while (len) {
		struct pollfd pfd = { fd, POLLIN, 0 };
		// The timeout bounds each wait for more bytes, not the whole read: a peer that keeps
		// sending a little restarts it.
		if (poll(&pfd, 1, timeout_ms) <= 0)
			return -1;
		ssize_t n = recv(fd, p, len, 0);
		// A peer that closes with some of our bytes still unread can show up as a reset, so that
		// counts as closed too.
		if (n == 0 || (n < 0 && errno == ECONNRESET))
			return 0;
		// After a signal the recursive call goes on from the advanced p with what is left of len,
		// so bytes already received are kept.
		if (n < 0)
			return errno == EINTR ? read_exact(fd, p, len, timeout_ms) : -1;
		p += n;
		len -= (size_t) n;
	}
	return 1;
}

// Reads the 8-byte message header and the 4-byte blob head together, since the length needed for
// the rest is in the latter. That length counts its own 4 bytes: with 20 there, 16 more are read
// and the frame ends up 28 bytes long. False on a close, a timeout or a length below 4.
bool read_frame(int fd, bytes &frame, int timeout_ms = 2000)
{
	frame.assign(12, 0);
	if (read_exact(fd, frame.data(), 12, timeout_ms) != 1)
		return false;
	uint32_t w;
	memcpy(&w, frame.data() + 8, 4);
	// The top byte of the word holds the attribute's id and flag; the low 24 bits are the length.
	uint32_t len = ntohl(w) & 0xffffff;
	if (len < 4)
		return false;
	frame.resize(8 + len);
	return len == 4 || read_exact(fd, frame.data() + 12, len - 4, timeout_ms) == 1;
}

/* the peer closed the connection without sending anything first */
bool closed_silently(int fd, int timeout_ms = 2000)
{
	uint8_t c;
	return read_exact(fd, &c, 1, timeout_ms) == 0;
}

// Builds a whole frame: version, type, sequence number and peer in 8 bytes, the numbers in network
// order, then the outer blob with its own head. The blob is copied, so the caller may reuse its
// buffer as soon as this returns.
bytes frame_of(uint8_t type, uint16_t seq, uint32_t peer, struct blob_attr *outer,
	       uint8_t version = 0)
{
	bytes f(8);
	f[0] = version;
	f[1] = type;
	uint16_t s = htons(seq);
	uint32_t p = htonl(peer);
	memcpy(&f[2], &s, 2);
	memcpy(&f[4], &p, 4);
	size_t len = blob_raw_len(outer);
	f.resize(8 + len);
	memcpy(f.data() + 8, outer, len);
	return f;
}

uint8_t frame_type(const bytes &f) { return f[1]; }
uint16_t frame_seq(const bytes &f) { return (uint16_t) (f[2] << 8 | f[3]); }

/* the STATUS value of a status frame, -1 if it has none */
int frame_status(const bytes &f)
{
	struct blob_attr *outer = (struct blob_attr *) (f.data() + 8);
	struct blob_attr *cur;
	size_t rem;

	blob_for_each_attr(cur, outer, rem)
		if (blob_id(cur) == UBUS_ATTR_STATUS && blob_len(cur) == 4)
			return (int) blob_get_u32(cur);
	return -1;
}

// The first 4-byte attribute with this id, or 0 if there is none; add_object passes that 0 on and
// its callers treat it as a failure.
uint32_t frame_u32(const bytes &f, int id)
{
	struct blob_attr *outer = (struct blob_attr *) (f.data() + 8);
	struct blob_attr *cur;
	size_t rem;

	blob_for_each_attr(cur, outer, rem)
		if ((int) blob_id(cur) == id && blob_len(cur) == 4)
			return blob_get_u32(cur);
	return 0;
}

// Resident memory of a process in KiB, -1 if its status file cannot be opened or has no VmRSS
// line.
long rss_kib(pid_t pid)
{
	std::string path = "/proc/" + std::to_string(pid) + "/status";
	FILE *f = fopen(path.c_str(), "r");
	char line[256];
	long kib = -1;

	if (!f)
		return -1;
	while (fgets(line, sizeof(line), f))
		if (sscanf(line, "VmRSS: %ld", &kib) == 1)
			break;
	fclose(f);
	return kib;
}

// Gives each test a ubusd of its own on a socket in a fresh directory, so a broker damaged by one
// test cannot affect the next. The buffer b is shared: expect_serving, add_object and
// lookup_status start it anew, so a test must turn its content into a frame before it calls one of
// them.
struct Broker : ::testing::Test {
	char dir[64] = "/tmp/bus_broker.XXXXXX";
	std::string sock;
	pid_t pid = -1;
	struct blob_buf b = {};

	void SetUp() override
	{
		ASSERT_NE(mkdtemp(dir), nullptr);
		sock = std::string(dir) + "/ubus.sock";
		pid = fork();
		ASSERT_GE(pid, 0);
		if (!pid) {
			// execl returns only if it failed. The child then leaves through _exit, so that it
			// does not run the test program's exit handlers or go on as a second copy of the
			// tests.
			execl(BUS_UBUSD, "ubusd", "-s", sock.c_str(), (char *) nullptr);
			_exit(127);
		}
		// The socket file appearing is the sign that the broker is up; 1000 sleeps of 10 ms allow
		// it about 10 seconds.
		for (int i = 0; i < 1000 && access(sock.c_str(), F_OK); i++)
			usleep(10000);
		ASSERT_EQ(access(sock.c_str(), F_OK), 0) << "ubusd did not start";
	}

	void TearDown() override
	{
		// TearDown runs even after a failed SetUp, when pid may still be -1, and kill() with -1
		// would signal every process this user may signal.
		if (pid > 0) {
			int status = 0;
			kill(pid, SIGTERM);
			waitpid(pid, &status, 0);
			/* a clean exit; under the sanitizers also no leaks */
			EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
				<< "ubusd ended with status " << status;
		}
		unlink(sock.c_str());
		rmdir(dir);
		blob_buf_free(&b);
	}

	// With WNOHANG, 0 means that the child exists and has not ended.
	bool alive() { return pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0; }

	/* a raw connection past its HELLO; *id gets the client id */
	fd_guard connect_raw(uint32_t *id = nullptr)
	{
		struct sockaddr_un sun = {};
		sun.sun_family = AF_UNIX;
		snprintf(sun.sun_path, sizeof(sun.sun_path), "%s", sock.c_str());
		fd_guard g(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
		if (g.fd < 0 || connect(g.fd, (struct sockaddr *) &sun, sizeof(sun)) < 0) {
			ADD_FAILURE() << "connect: " << strerror(errno);
			return g;
		}
		bytes hello;
		// Taking the HELLO off the stream here means that the next frame a test reads is an answer
		// to something it sent. Failures are recorded without stopping the test, as the ASSERT
		// macros cannot be used in a function that returns a value.
		if (!read_frame(g.fd, hello) || frame_type(hello) != UBUS_MSG_HELLO)
			ADD_FAILURE() << "no HELLO";
		else if (id)
			*id = ntohl(*reinterpret_cast<const uint32_t *>(&hello[4]));
		return g;
	}

	/* PING on a fresh connection: echo and STATUS 0 come back */
	void expect_serving()
	{
		ASSERT_TRUE(alive()) << "ubusd died";
		fd_guard c = connect_raw();
		blob_buf_init(&b, 0);
		blob_put_string(&b, UBUS_ATTR_OBJPATH, "still here");
		bytes ping = frame_of(UBUS_MSG_PING, 9, 0, b.head);
		ASSERT_TRUE(write_all(c.fd, ping.data(), ping.size()));
		bytes echo, status;
		ASSERT_TRUE(read_frame(c.fd, echo));
		ASSERT_TRUE(read_frame(c.fd, status));
		EXPECT_EQ(frame_type(echo), UBUS_MSG_DATA);
		// Only the bytes after the 8-byte header are compared: the type differs by design, PING
		// going out and DATA coming back.
		EXPECT_TRUE(std::equal(echo.begin() + 8, echo.end(), ping.begin() + 8,
				       ping.end()));
		EXPECT_EQ(frame_status(status), 0);
	}

	/* register `path` with a one-method signature; returns its id */
	uint32_t add_object(int fd, const char *path, uint16_t seq)
	{
		blob_buf_init(&b, 0);
		blob_put_string(&b, UBUS_ATTR_OBJPATH, path);
		void *sig = blob_nest_start(&b, UBUS_ATTR_SIGNATURE);
		void *m = blobmsg_open_table(&b, "m");
		blobmsg_close_table(&b, m);
		blob_nest_end(&b, sig);
		bytes add = frame_of(UBUS_MSG_ADD_OBJECT, seq, 0, b.head);
		bytes data, status;
		// Expects exactly two frames, the data with the new id and then the status, so the
		// connection must have no unread replies when this is called.
		if (!write_all(fd, add.data(), add.size()) || !read_frame(fd, data) ||
		    !read_frame(fd, status) || frame_status(status) != 0) {
			ADD_FAILURE() << "ADD_OBJECT " << path << " failed";
			return 0;
		}
		return frame_u32(data, UBUS_ATTR_OBJID);
	}

	// Sends a LOOKUP and skips the data frames up to the STATUS that ends the answer. The sequence
	// number is not compared, so an older unread status would be taken for this one. -1 means that
	// the send failed or no status came.
	int lookup_status(int fd, const char *path)
	{
		blob_buf_init(&b, 0);
		blob_put_string(&b, UBUS_ATTR_OBJPATH, path);
		bytes req = frame_of(UBUS_MSG_LOOKUP, 77, 0, b.head);
		bytes f;
		if (!write_all(fd, req.data(), req.size()))
			return -1;
		while (read_frame(fd, f))
			if (frame_type(f) == UBUS_MSG_STATUS)
				return frame_status(f);
		return -1;
	}
};

// Sends nothing but a header and a length, so the broker has to refuse on the length alone,
// without waiting for a body. The refusal is a close with no error frame before it.
TEST_F(Broker, SizeLimitsOfTheOuterBlob)
{
	static const struct {
		const char *name;
		uint32_t outer_len;
	} rows[] = {
		{ "1 MiB + 1", 0x100001 },
		{ "1 MiB + 4", 0x100004 },
		{ "largest length field", 0xffffff },
		{ "below the header", 2 },
		{ "zero", 0 },
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.name);
		fd_guard c = connect_raw();
		uint8_t head[12] = { 0, UBUS_MSG_PING, 0, 1, 0, 0, 0, 0 };
		uint32_t w = htonl(r.outer_len);
		memcpy(head + 8, &w, 4);
		ASSERT_TRUE(write_all(c.fd, head, sizeof(head)));
		EXPECT_TRUE(closed_silently(c.fd));
	}
	expect_serving();
}

TEST_F(Broker, EchoesAPingOfExactlyTheMaximumSize)
{
	fd_guard c = connect_raw();
	// 1048567 characters, the NUL, 4 bytes of attribute head and 4 of outer head make 1048576,
	// exactly 1 MiB. The echo is 8 bytes longer with its message header, hence 1048584 below.
	std::string big(1048567, 'x');
	blob_buf_init(&b, 0);
	blob_put_string(&b, UBUS_ATTR_OBJPATH, big.c_str());
	ASSERT_EQ(blob_pad_len(b.head), 1048576u);
	bytes ping = frame_of(UBUS_MSG_PING, 1, 0, b.head);
	ASSERT_TRUE(write_all(c.fd, ping.data(), ping.size()));

	bytes echo, status;
	ASSERT_TRUE(read_frame(c.fd, echo, 5000));
	ASSERT_TRUE(read_frame(c.fd, status));
	EXPECT_EQ(echo.size(), 1048584u);
	EXPECT_TRUE(std::equal(echo.begin() + 8, echo.end(), ping.begin() + 8, ping.end()));
	EXPECT_EQ(frame_status(status), 0);
}

// The rows share one connection, so each answer also shows that the row before did not cost the
// client its link. In the expected statuses 1 is an invalid command and 2 an invalid argument.
TEST_F(Broker, MalformedBodiesAreAnsweredNotFatal)
{
	static const struct {
		const char *name;
		uint8_t type;
		// An attribute is an id byte and a 3-byte length that counts these 4 bytes, then the data,
		// padded to a multiple of 4. In the first row length 6 means the two letters, and the last
		// two zeros are padding.
		bytes attrs;	/* raw outer payload */
		int status;
	} rows[] = {
		/* OBJPATH without its NUL counts as absent: a full listing */
		{ "lookup path without NUL", UBUS_MSG_LOOKUP, { 0x02, 0, 0, 6, 'a', 'b' , 0, 0 }, 0 },
		/* an attribute running past the blob ends the walk */
		{ "attribute longer than the blob", UBUS_MSG_LOOKUP, { 0x02, 0, 0, 0x40, 'a', 0, 0, 0 }, 0 },
		{ "invoke with a 2-byte OBJID", UBUS_MSG_INVOKE,
		  { 0x03, 0, 0, 6, 1, 2, 0, 0, 0x04, 0, 0, 6, 'm', 0, 0, 0 }, 2 },
		{ "remove with a bad OBJID", UBUS_MSG_REMOVE_OBJECT, { 0x03, 0, 0, 5, 1, 0, 0, 0 }, 2 },
		{ "unknown type", 42, {}, 1 },
		{ "monitor from a client", UBUS_MSG_MONITOR, {}, 1 },
		{ "garbage words", UBUS_MSG_PING, { 0xff, 0xff, 0xff, 0xff, 0x7f, 0, 0, 1 }, 0 },
	};
	fd_guard c = connect_raw();
	uint16_t seq = 100;
	for (const auto &r : rows) {
		SCOPED_TRACE(r.name);
		bytes f = { 0, r.type, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0 };
		f[2] = (uint8_t) (seq >> 8);
		f[3] = (uint8_t) seq;
		f.insert(f.end(), r.attrs.begin(), r.attrs.end());
		// The length includes its own word: 12 for 8 bytes of attributes, 4 for a row that has
		// none.
		uint32_t w = htonl((uint32_t) (4 + r.attrs.size()));
		memcpy(&f[8], &w, 4);
		ASSERT_TRUE(write_all(c.fd, f.data(), f.size()));

		bytes reply;
		do {
			ASSERT_TRUE(read_frame(c.fd, reply));
		} while (frame_type(reply) != UBUS_MSG_STATUS);
		// Each row has its own number, so a second status left over from an earlier row would be
		// noticed here.
		EXPECT_EQ(frame_seq(reply), seq);
		EXPECT_EQ(frame_status(reply), r.status);
		seq++;
	}
	expect_serving();
}

TEST_F(Broker, ClientsVanishingMidMessage)
{
	{
		fd_guard c = connect_raw();
		// Announces 0x1000 bytes, 4092 of them after the length word, but only 100 follow before
		// the close.
		uint8_t head[12] = { 0, UBUS_MSG_PING, 0, 1, 0, 0, 0, 0, 0, 0, 0x10, 0 };
		ASSERT_TRUE(write_all(c.fd, head, sizeof(head)));
		uint8_t part[100] = {};
		ASSERT_TRUE(write_all(c.fd, part, sizeof(part)));
	}
	{
		fd_guard c = connect_raw();
		// One byte short of the message header, so the broker has not even a complete peer field
		// when the client goes.
		uint8_t head[7] = { 0, UBUS_MSG_LOOKUP, 0, 1, 0, 0, 0 };
		ASSERT_TRUE(write_all(c.fd, head, sizeof(head)));
	}
	{
		/* gone before reading its HELLO */
		struct sockaddr_un sun = {};
		sun.sun_family = AF_UNIX;
		snprintf(sun.sun_path, sizeof(sun.sun_path), "%s", sock.c_str());
		fd_guard c(socket(AF_UNIX, SOCK_STREAM, 0));
		ASSERT_EQ(connect(c.fd, (struct sockaddr *) &sun, sizeof(sun)), 0);
	}
	expect_serving();
}

TEST_F(Broker, ObjectsGoWithTheirOwner)
{
	fd_guard other = connect_raw();
	{
		fd_guard owner = connect_raw();
		ASSERT_NE(add_object(owner.fd, "gone.soon", 1), 0u);
		EXPECT_EQ(lookup_status(other.fd, "gone.soon"), 0);
	}
	/* the close is seen asynchronously: poll until the object is gone */
	int status = 0;
	// The loop ends at the first status other than 0. A lookup that got no answer gives -1, which
	// ends it too and then fails the comparison below.
	for (int i = 0; i < 1000 && status == 0; i++) {
		status = lookup_status(other.fd, "gone.soon");
		if (status == 0)
			usleep(10000);
	}
	EXPECT_EQ(status, UBUS_STATUS_NOT_FOUND);
	/* the path is free again */
	EXPECT_NE(add_object(other.fd, "gone.soon", 2), 0u);
}

// No call is made first: a reply is routed by the client id in its peer field, so any client can
// try to send one to the caller. The bad ones carry sequence number 5 and the genuine one 6, which
// tells them apart if one gets through.
TEST_F(Broker, ForgedAndIncompleteRepliesAreDropped)
{
	uint32_t caller_id = 0, owner_id = 0;
	fd_guard caller = connect_raw(&caller_id);
	fd_guard owner = connect_raw(&owner_id);
	fd_guard forger = connect_raw();
	uint32_t obj = add_object(owner.fd, "owned", 1);
	ASSERT_NE(obj, 0u);

	/* replies the broker must not forward to the caller */
	blob_buf_init(&b, 0);
	blob_put_int32(&b, UBUS_ATTR_STATUS, 0);
	blob_put_int32(&b, UBUS_ATTR_OBJID, obj);
	// Well formed and addressed to the caller, but sent by a connection that does not own the
	// object it names.
	bytes forged = frame_of(UBUS_MSG_STATUS, 5, caller_id, b.head);
	ASSERT_TRUE(write_all(forger.fd, forged.data(), forged.size()));

	blob_buf_init(&b, 0);
	blob_put_int32(&b, UBUS_ATTR_OBJID, obj);
	// The same content serves for two bad frames from the real owner: a STATUS without a status
	// value and a DATA without data.
	bytes no_status = frame_of(UBUS_MSG_STATUS, 5, caller_id, b.head);
	bytes no_data = frame_of(UBUS_MSG_DATA, 5, caller_id, b.head);
	ASSERT_TRUE(write_all(owner.fd, no_status.data(), no_status.size()));
	ASSERT_TRUE(write_all(owner.fd, no_data.data(), no_data.size()));

	blob_buf_init(&b, 0);
	blob_put_int32(&b, UBUS_ATTR_STATUS, 0);
	blob_put_int32(&b, UBUS_ATTR_OBJID, obj);
	bytes unknown_peer = frame_of(UBUS_MSG_STATUS, 5, 0x12345678, b.head);
	ASSERT_TRUE(write_all(owner.fd, unknown_peer.data(), unknown_peer.size()));

	/* then a genuine one, which must be the first thing the caller sees */
	bytes genuine = frame_of(UBUS_MSG_STATUS, 6, caller_id, b.head);
	ASSERT_TRUE(write_all(owner.fd, genuine.data(), genuine.size()));

	bytes f;
	ASSERT_TRUE(read_frame(caller.fd, f));
	EXPECT_EQ(frame_type(f), UBUS_MSG_STATUS);
	EXPECT_EQ(frame_seq(f), 6);
	// On the way through, the broker puts the object's id in the peer field, where the owner had
	// put the caller's; the body stays as sent.
	EXPECT_EQ(ntohl(*reinterpret_cast<const uint32_t *>(&f[4])), obj);
	EXPECT_TRUE(std::equal(f.begin() + 8, f.end(), genuine.begin() + 8, genuine.end()));
}

TEST_F(Broker, OwnerThatRepliesAndExitsAtOnce)
{
	uint32_t caller_id = 0;
	fd_guard caller = connect_raw(&caller_id);
	uint32_t obj;
	{
		fd_guard owner = connect_raw();
		obj = add_object(owner.fd, "brief", 1);
		ASSERT_NE(obj, 0u);
		blob_buf_init(&b, 0);
		blob_put_int32(&b, UBUS_ATTR_STATUS, 0);
		blob_put_int32(&b, UBUS_ATTR_OBJID, obj);
		bytes reply = frame_of(UBUS_MSG_STATUS, 3, caller_id, b.head);
		// The block ends here, so the owner closes right behind its reply and the broker may find
		// the message and the hangup together.
		ASSERT_TRUE(write_all(owner.fd, reply.data(), reply.size()));
	}
	/* the reply still arrives, and the owner's object goes with it */
	bytes f;
	ASSERT_TRUE(read_frame(caller.fd, f));
	EXPECT_EQ(frame_type(f), UBUS_MSG_STATUS);
	EXPECT_EQ(frame_seq(f), 3);
	int status = 0;
	for (int i = 0; i < 1000 && status == 0; i++) {
		status = lookup_status(caller.fd, "brief");
		if (status == 0)
			usleep(10000);
	}
	EXPECT_EQ(status, UBUS_STATUS_NOT_FOUND);
}

TEST_F(Broker, ClientThatNeverReadsCostsAtMostAMegabyte)
{
	fd_guard sink = connect_raw();
	// A small receive buffer lets the kernel take in little of the output, so the backlog soon
	// falls on the broker.
	int size = 64 * 1024;
	setsockopt(sink.fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));

	std::string text(4000, 'p');
	blob_buf_init(&b, 0);
	blob_put_string(&b, UBUS_ATTR_OBJPATH, text.c_str());
	bytes ping = frame_of(UBUS_MSG_PING, 1, 0, b.head);
	bytes burst;
	for (int i = 0; i < 64; i++)
		burst.insert(burst.end(), ping.begin(), ping.end());

	/* 16 MiB of echoes owed; the broker must drop most of them */
	const int rounds = 64;
	long rss_before = rss_kib(pid);
	ASSERT_GT(rss_before, 0);
	// These sends block: a broker that stopped reading from a client with unread output would hang
	// the test here.
	for (int i = 0; i < rounds; i++)
		ASSERT_TRUE(write_all(sink.fd, burst.data(), burst.size()));

	/* others are still served, promptly */
	expect_serving();
	// Measured before the sink is drained below, while whatever the broker still holds for it is
	// in memory. The limit of 8 MiB is about half of what was owed.
	long rss = rss_kib(pid);
	EXPECT_LT(rss - rss_before, 8 * 1024) << "broker holds the unread output";

	/* what arrives is whole frames; far fewer than were owed */
	size_t got = 0;
	bytes f;
	while (read_frame(sink.fd, f, 300))
		got += f.size();
	// Each ping is owed an echo of its own size and a status frame of 20 bytes: 8 of header, 4 of
	// outer head and 8 for the STATUS attribute.
	size_t owed = (size_t) rounds * 64 * (ping.size() + 20);
	EXPECT_GT(got, 0u);
	EXPECT_LT(got, owed / 4);
}

TEST_F(Broker, RandomBytesDoNotHurtOthers)
{
	// A fixed seed makes every run send the same bytes, so a failure can be repeated.
	uint32_t seed = 12345;
	for (int round = 0; round < 20; round++) {
		fd_guard c = connect_raw();
		uint8_t junk[4096];
		for (auto &x : junk) {
			// The multiplication wraps at 32 bits, which is well defined for unsigned numbers. The
			// byte is taken from bits 16 to 23, as the lowest bits of such a generator repeat
			// after very few steps.
			seed = seed * 1103515245 + 12345;
			x = (uint8_t) (seed >> 16);
		}
		/* sometimes a plausible header first, so the body gets parsed */
		if (round % 2) {
			uint8_t head[12] = { 0, (uint8_t) (round % 12), 0, 1, 0, 0, 0, 0,
					     0, 0, 0x10, 0x04 };
			memcpy(junk, head, sizeof(head));
		}
		// The result is ignored on purpose: the broker may close the connection before all of the
		// junk is written, and that is an acceptable answer.
		write_all(c.fd, junk, sizeof(junk));
	}
	expect_serving();
}

} // namespace
