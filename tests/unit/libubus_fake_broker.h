/*
 * A scripted stand-in for ubusd, for testing libubus on its own: a thread
 * that listens on a private socket and plays a list of steps (accept, send a
 * frame, expect an exact frame, capture a frame, close). The test thread
 * makes the libubus calls the script answers. Every wait is bounded; on a
 * timeout the broker closes its connections so the client side cannot hang.
 */
#ifndef LIBUBUS_FAKE_BROKER_H
#define LIBUBUS_FAKE_BROKER_H

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <libubus.h>

namespace fake_broker {

using bytes = std::vector<uint8_t>;

// Takes digit pairs in either case without checking them; a leftover single digit is dropped. "3F"
// gives 3 << 4 | 15, which is 63.
inline bytes unhex(const char *s)
{
	bytes out;
	auto nib = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
	for (; s[0] && s[1]; s += 2)
		out.push_back((uint8_t) (nib(s[0]) << 4 | nib(s[1])));
	return out;
}

inline std::string hex(const bytes &b)
{
	static const char digits[] = "0123456789abcdef";
	std::string s;
	for (uint8_t c : b) {
		s += digits[c >> 4];
		s += digits[c & 15];
	}
	return s;
}

inline bytes blob_bytes(const struct blob_attr *a)
{
	const uint8_t *p = reinterpret_cast<const uint8_t *>(a);
	return bytes(p, p + blob_raw_len(a));
}

/* one plain blob attribute, padded */
inline bytes attr(int id, const bytes &payload)
{
	// The id goes into the top byte and the length below it. The length counts the header and
	// payload but not the padding, so 5 payload bytes store 9 and take up 12.
	uint32_t w = htonl((uint32_t) id << 24 | (uint32_t) (4 + payload.size()));
	bytes out(4);
	memcpy(out.data(), &w, 4);
	out.insert(out.end(), payload.begin(), payload.end());
	out.resize((out.size() + 3) & ~(size_t) 3, 0);
	return out;
}

inline bytes attr_u32(int id, uint32_t v)
{
	uint32_t be = htonl(v);
	const uint8_t *p = reinterpret_cast<const uint8_t *>(&be);
	return attr(id, bytes(p, p + 4));
}

inline bytes attr_str(int id, const char *s)
{
	return attr(id, bytes(s, s + strlen(s) + 1));
}

inline bytes frame(uint8_t type, uint16_t seq, uint32_t peer,
		   const std::vector<bytes> &attrs)
{
	bytes body;
	for (const auto &a : attrs)
		body.insert(body.end(), a.begin(), a.end());
	bytes f = { 0, type, (uint8_t) (seq >> 8), (uint8_t) seq };
	// The outer length counts its own four bytes, so a frame without attributes stores 4 and is 12
	// bytes long.
	uint32_t p = htonl(peer), w = htonl((uint32_t) (4 + body.size()));
	f.insert(f.end(), reinterpret_cast<uint8_t *>(&p), reinterpret_cast<uint8_t *>(&p) + 4);
	f.insert(f.end(), reinterpret_cast<uint8_t *>(&w), reinterpret_cast<uint8_t *>(&w) + 4);
	f.insert(f.end(), body.begin(), body.end());
	return f;
}

inline uint16_t frame_seq(const bytes &f) { return (uint16_t) (f[2] << 8 | f[3]); }
inline uint32_t frame_peer(const bytes &f)
{
	return (uint32_t) f[4] << 24 | f[5] << 16 | f[6] << 8 | f[7];
}

inline bytes hello(uint32_t id)
{
	return frame(UBUS_MSG_HELLO, 0, id, {});
}

// conn is an index into Broker::conns chosen by the script, not a descriptor. data is used by SEND
// and EXPECT; label serves error messages and passed().
struct Step {
	enum Kind { ACCEPT, SEND, EXPECT, CAPTURE, RESPOND, CLOSE, EXPECT_EOF } kind;
	int conn;
	bytes data;
	std::string label;
	/* RESPOND: the frames to send back for the frame read (also captured) */
	std::function<std::vector<bytes>(const bytes &)> respond;
};

inline Step accept_conn(int c) { return { Step::ACCEPT, c, {}, "accept" }; }
inline Step send(int c, bytes f, std::string l = "send") { return { Step::SEND, c, std::move(f), std::move(l) }; }
inline Step expect(int c, bytes f, std::string l = "expect") { return { Step::EXPECT, c, std::move(f), std::move(l) }; }
inline Step capture(int c, std::string l = "capture") { return { Step::CAPTURE, c, {}, std::move(l) }; }
inline Step respond(int c, std::function<std::vector<bytes>(const bytes &)> fn,
		    std::string l = "respond")
{
	return { Step::RESPOND, c, {}, std::move(l), std::move(fn) };
}
inline Step close_conn(int c) { return { Step::CLOSE, c, {}, "close" }; }
inline Step expect_eof(int c) { return { Step::EXPECT_EOF, c, {}, "eof" }; }

// Between start and finish the thread owns steps and conns, while captured and errors are shared
// under mu and the atomics tell the test thread how far the script is.
struct Broker {
	static constexpr int max_conns = 8;
	// Applies to each wait for input, so a frame arriving in pieces may take longer in total.
	static constexpr int wait_ms = 5000;

	char dir[64] = "/tmp/libubus_test.XXXXXX";
	std::string path;
	int lfd = -1;
	int conns[max_conns];
	std::vector<Step> steps;
	std::vector<bytes> captured;
	std::vector<std::string> errors;
	std::mutex mu;
	std::thread th;
	std::atomic<bool> done{false};
	std::atomic<size_t> completed{0};

	Broker()
	{
		for (int &c : conns)
			c = -1;
		if (!mkdtemp(dir)) {
			ADD_FAILURE() << "mkdtemp";
			return;
		}
		path = std::string(dir) + "/ubus.sock";
		struct sockaddr_un sun = {};
		sun.sun_family = AF_UNIX;
		snprintf(sun.sun_path, sizeof(sun.sun_path), "%s", path.c_str());
		lfd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
		// Listening starts in the constructor, so a client may connect before the thread reaches
		// its accept step; the backlog holds it until then.
		if (lfd < 0 || bind(lfd, (struct sockaddr *) &sun, sizeof(sun)) < 0 ||
		    listen(lfd, 8) < 0)
			ADD_FAILURE() << "listen on " << path << ": " << strerror(errno);
	}

	~Broker()
	{
		// The thread has to end before the socket it polls is closed and before th is destroyed,
		// as destroying a joinable std::thread terminates the program.
		finish();
		if (lfd >= 0)
			close(lfd);
		unlink(path.c_str());
		rmdir(dir);
	}

	void start(std::vector<Step> s)
	{
		steps = std::move(s);
		done = false;
		completed = 0;
		// steps is filled before the thread exists, which then reads it without a lock. Starting
		// again is allowed only after finish, since assigning over a joinable std::thread
		// terminates the program.
		th = std::thread([this] { run(); });
	}

	/* wait for the script; its complaints become test failures */
	void finish()
	{
		// The check lets the destructor call finish again after the test did; clearing errors
		// below keeps them from being reported twice.
		if (th.joinable())
			th.join();
		std::lock_guard<std::mutex> lock(mu);
		for (const auto &e : errors)
			ADD_FAILURE() << e;
		errors.clear();
	}

	/* the script got past the step labelled `label` */
	bool passed(const std::string &label) const
	{
		size_t n = completed;
		for (size_t i = 0; i < n; i++)
			if (steps[i].label == label)
				return true;
		return false;
	}

	bytes captured_frame(size_t i)
	{
		std::lock_guard<std::mutex> lock(mu);
		return i < captured.size() ? captured[i] : bytes();
	}

private:
	void fail(const std::string &e)
	{
		std::lock_guard<std::mutex> lock(mu);
		errors.push_back(e);
	}

	bool wait_readable(int fd)
	{
		struct pollfd pfd = { fd, POLLIN, 0 };
		// A hang-up also makes poll return above zero, so the following read sees the end of file
		// instead of timing out.
		return poll(&pfd, 1, wait_ms) > 0;
	}

	/* 1 filled, 0 eof, -1 timeout */
	int read_exact(int fd, uint8_t *p, size_t len)
	{
		while (len) {
			if (!wait_readable(fd))
				return -1;
			ssize_t n = recv(fd, p, len, 0);
			if (n < 0 && errno == EINTR)
				continue;
			// A reset counts as end of file, since a peer closing with unread data can cause it.
			if (n <= 0)
				return n == 0 || errno == ECONNRESET ? 0 : -1;
			p += n;
			len -= (size_t) n;
		}
		return 1;
	}

	bool read_frame(int fd, bytes &f)
	{
		f.assign(12, 0);
		if (read_exact(fd, f.data(), 12) != 1)
			return false;
		uint32_t w;
		memcpy(&w, f.data() + 8, 4);
		// The low 24 bits are the length, counting these four bytes. A value under 4 is refused
		// because len - 4 would wrap around; 36 gives a frame of 44 bytes with 32 left to read.
		uint32_t len = ntohl(w) & 0xffffff;
		if (len < 4)
			return false;
		f.resize(8 + len);
		return len == 4 || read_exact(fd, f.data() + 12, len - 4) == 1;
	}

	bool write_all(int fd, const bytes &b)
	{
		size_t off = 0;
		while (off < b.size()) {
			ssize_t n = send(fd, b.data() + off, b.size() - off, MSG_NOSIGNAL);
			if (n < 0 && errno == EINTR)
				continue;
			if (n <= 0)
				return false;
			off += (size_t) n;
		}
		return true;
	}

	// False means that the awaited input did not come and ends the script; a wrong frame is only
	// noted with fail and the script goes on.
	bool step(const Step &s)
	{
		int &fd = conns[s.conn];
		bytes f;

		switch (s.kind) {
		case Step::ACCEPT:
			if (!wait_readable(lfd))
				return false;
			fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
			return fd >= 0;
		case Step::SEND:
			write_all(fd, s.data);	/* the peer may be gone: that is its test */
			return true;
		case Step::EXPECT:
			if (!read_frame(fd, f))
				return false;
			if (f != s.data)
				fail(s.label + ": frame differs\n  want " + hex(s.data) +
				     "\n  got  " + hex(f));
			return true;
		case Step::CAPTURE:
		case Step::RESPOND:
			if (!read_frame(fd, f))
				return false;
			{
				// The lock is released before respond runs, because a callback may call
				// captured_frame, which takes the same non-recursive mutex.
				std::lock_guard<std::mutex> lock(mu);
				captured.push_back(f);
			}
			if (s.respond)
				for (const auto &r : s.respond(f))
					write_all(fd, r);
			return true;
		case Step::CLOSE:
			close(fd);
			fd = -1;
			return true;
		case Step::EXPECT_EOF: {
			uint8_t c;
			int r = read_exact(fd, &c, 1);
			if (r != 0)
				fail(s.label + ": connection " + std::to_string(s.conn) +
				     " still open");
			return true;
		}
		}
		return false;
	}

	void run()
	{
		for (size_t i = 0; i < steps.size(); i++) {
			if (!step(steps[i])) {
				fail("step " + std::to_string(i) + " (" + steps[i].label +
				     ", connection " + std::to_string(steps[i].conn) +
				     "): nothing came");
				break;
			}
			// Counted only after the step has returned, so passed never reports one still running.
			completed = i + 1;
		}
		for (int &c : conns) {
			if (c >= 0)
				close(c);
			c = -1;
		}
		done = true;
	}
};

/* feed the context's socket to libubus until `stop`, a lost connection or
 * the end of the script with nothing left to read */
inline void serve(struct ubus_context *ctx, Broker &broker,
		  const std::function<bool()> &stop = [] { return false; })
{
	// 500 idle rounds of 10 ms bound the loop to about 5 seconds. done is looked at only when poll
	// finds nothing, so queued messages are handled first.
	for (int i = 0; i < 500 && !stop() && !ctx->sock.eof && ctx->sock.fd >= 0; i++) {
		struct pollfd pfd = { ctx->sock.fd, POLLIN, 0 };
		if (poll(&pfd, 1, 10) > 0)
			ubus_handle_event(ctx);
		else if (broker.done)
			break;
	}
}

} // namespace fake_broker

#endif
