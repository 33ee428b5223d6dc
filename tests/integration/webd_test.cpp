/* webd in the sandbox: a small HTTP client against the real server, our
 * ubusd and the daemon. */
#include "harness.h"

#include <arpa/inet.h>
#include <crypt.h>
#include <fcntl.h>
#include <json-c/json.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using harness::sleep_ms;

namespace {

// The fixture's SetUp deletes and rebuilds both directories, then hands them to webd with -h and
// -a, so files that one test adds here do not reach the next.
const char *const docroot = "/tmp/www";
const char *const acl_dir = "/tmp/acl.d";
const char *const crypt_log = "/tmp/crypt.log";
const std::string anon = "00000000000000000000000000000000";

// A default-built reply keeps status -1, so when nothing came back a status check simply fails
// instead of reading an element that is not there.
struct http_reply {
	int status = -1; /* -1: no answer */
	std::string head; /* status line and headers */
	std::string body;

	// The key starts with the line break before the name, so a name matches at the start of a line
	// and not inside another header's value. The match is case-sensitive. A missing header gives
	// "", the same as an empty one.
	std::string header(const char *name) const
	{
		std::string key = std::string("\r\n") + name + ": ";
		size_t at = head.find(key);
		if (at == std::string::npos)
			return "";
		at += key.size();
		// The value ends at the next CRLF. This works for the last header too, because take_reply
		// keeps that line's CRLF in `head`.
		return head.substr(at, head.find("\r\n", at) - at);
	}
};

/* Splits one answer off `raw`; false if it is not whole yet. */
bool take_reply(std::string &raw, http_reply *r, bool head_only = false)
{
	// Until the blank line after the headers has come, nothing is taken from `raw`, and the caller
	// tries again with more bytes.
	size_t end = raw.find("\r\n\r\n");
	if (end == std::string::npos)
		return false;
	// `end + 2` keeps the CRLF of the last header line, which header() searches for, and drops the
	// empty line.
	r->head = raw.substr(0, end + 2);
	// Nine characters skip the version and the space: in "HTTP/1.1 200 OK" the number starts at
	// index 9, and atoi stops at the next space.
	r->status = atoi(raw.c_str() + 9);
	std::string len = r->header("Content-Length");
	// An answer to HEAD announces the length of a body that never follows. Without `head_only` the
	// reader would wait for those bytes until its deadline.
	size_t n = head_only || len.empty() ? 0 : std::stoul(len);
	if (raw.size() < end + 4 + n)
		return false;
	r->body = raw.substr(end + 4, n);
	// Only the bytes of this answer go, so the next pipelined answer starts at index 0 for the
	// following call.
	raw.erase(0, end + 4 + n);
	return true;
}

/* The session id a login answered with, "" if none. */
std::string session_in(const std::string &answer)
{
	// `v` is used three times: as the result array, then as the place where the session string
	// from element 1 is put. For `[0,{"ubus_rpc_session":"..."}]` the id comes back; for `[6]` the
	// status is not 0 and the result is "". The pointers are borrowed from `o`, so the string is
	// copied before the put.
	json_object *o = json_tokener_parse(answer.c_str()), *v;
	std::string sid;
	if (o && json_object_object_get_ex(o, "result", &v) &&
	    json_object_get_int(json_object_array_get_idx(v, 0)) == 0 &&
	    json_object_object_get_ex(json_object_array_get_idx(v, 1), "ubus_rpc_session", &v))
		sid = json_object_get_string(v);
	json_object_put(o);
	return sid;
}

/* The error code of a JSON-RPC answer, 0 if it has a result. */
int error_code(const std::string &answer)
{
	// 0 says no more than that no error object was found. Text that does not parse gives 0 as
	// well, so a test that needs a real success also looks at the result.
	json_object *o = json_tokener_parse(answer.c_str()), *e, *c;
	int code = 0;
	if (o && json_object_object_get_ex(o, "error", &e) && json_object_object_get_ex(e, "code", &c))
		code = json_object_get_int(c);
	json_object_put(o);
	return code;
}

/* The result as compact JSON, "" if none. */
std::string result_of(const std::string &answer)
{
	// Compact output without "\/" escapes lets the tests compare whole results as text. The string
	// belongs to the JSON object, so it is copied into `out` before the put frees it.
	json_object *o = json_tokener_parse(answer.c_str()), *r;
	std::string out;
	if (o && json_object_object_get_ex(o, "result", &r))
		out = json_object_to_json_string_ext(r, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE);
	json_object_put(o);
	return out;
}

// Each test gets a fresh sandbox: SetUp lays out files, groups and users, starts the daemon and
// then webd, and keeps the process id and the port. The helpers build on one another: call() makes
// a JSON-RPC body, post() wraps it in HTTP, request() sends it and reads one answer. login() and
// sid_of() go the same way. A test may stop and restart webd itself, and TearDown stops whatever
// still runs.
struct webd_fixture : ::testing::Test {
	pid_t pid = 0;
	int port = 0;

	void SetUp() override
	{
		ASSERT_TRUE(harness::reset());
		// The package's own ACL file is copied in, so the rights checked for
		// "luci-app-domain-filter" are those the package really has.
		ASSERT_EQ(0, harness::sh(std::string("rm -rf ") + docroot + " " + acl_dir + " && mkdir -p " +
					 docroot + "/domain-filter " + acl_dir + " && cp " + WEBD_PACKAGE_ACL + " " +
					 acl_dir + "/").status);
		// This page is 37 bytes long with its newline. The HEAD test expects that number as
		// Content-Length, so a change here needs a change there.
		ASSERT_TRUE(harness::write_file(std::string(docroot) + "/domain-filter/index.html",
						"<!doctype html><title>filter</title>\n"));
		/* a group granting everything, for cases that need any object */
		ASSERT_TRUE(harness::write_file(std::string(acl_dir) + "/all.json",
						R"({"test-all":{"description":"all","read":{"ubus":{"*":["*"]}}}})"));
		ASSERT_TRUE(harness::uci_write("rpcd", users()));
		ASSERT_TRUE(harness::daemon_start());
		// webd starts after the daemon's object is on the bus, so a test's first call cannot fail
		// merely because the daemon is still starting.
		ASSERT_TRUE(harness::wait_for_object("domain_filter"));
		ASSERT_TRUE(start_webd());
	}

	void TearDown() override
	{
		/* also a sanitizer's report at exit shows here */
		if (pid > 0) {
			// stop_webd sets `pid` to 0, so a test that has stopped webd itself is not checked
			// twice. The log is printed along with a bad exit status.
			EXPECT_EQ(0, stop_webd()) << webd_log();
		}
		harness::daemon_stop();
	}

	static std::string hash(const char *password)
	{
		// crypt returns a buffer that its next call overwrites. The copy into a std::string makes
		// it possible for users() to join several hashes in one expression.
		return crypt(password, "$6$webdtestsalt$");
	}

	static std::string users()
	{
		// Each login serves a case. "nobody" is granted everything by '*' and then loses both
		// groups through the two '!' patterns, so it can log in but has no rights. "super" has
		// just the test group that covers every object. "plain" stores no hash, and "system"
		// points to the shadow entry "webtest", which its test adds.
		return "config login\n\toption username 'admin'\n\toption password '" + hash("secret") +
		       "'\n\tlist read '*'\n\tlist write '*'\n\n"
		       "config login\n\toption username 'reader'\n\toption password '" + hash("reading") +
		       "'\n\tlist read 'luci-app-domain-filter'\n\n"
		       "config login\n\toption username 'nobody'\n\toption password '" + hash("nothing") +
		       "'\n\tlist read '*'\n\tlist read '!luci-app-*'\n\tlist read '!test-*'\n\n"
		       "config login\n\toption username 'super'\n\toption password '" + hash("everything") +
		       "'\n\tlist read 'test-all'\n\n"
		       "config login\n\toption username 'plain'\n\toption password 'plaintext'\n\tlist read '*'\n\n"
		       "config login\n\toption username 'system'\n\toption password '$p$webtest'\n"
		       "\tlist read '*'\n\tlist write '*'\n";
	}

	/* `preload`: the crypt probe, logging to WEBD_CRYPT_LOG */
	bool start_webd(const char *timeout = "1", bool preload = false)
	{
		// Both pipe ends are close-on-exec, but dup2 clears that flag on the copy. webd therefore
		// keeps its standard output and inherits no stray descriptor of the pipe.
		int out[2];
		if (pipe2(out, O_CLOEXEC))
			return false;
		pid = fork();
		if (pid == 0) {
			dup2(out[1], 1);
			// Opened for appending, so when a test restarts webd the new messages follow the
			// earlier ones and webd_log() shows both.
			int err = open("/run/sandbox/webd.err", O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
			dup2(err, 2);
			/* the test's own signal set-up must not leak into the child */
			signal(SIGPIPE, SIG_DFL);
			signal(SIGINT, SIG_DFL);
			signal(SIGTERM, SIG_DFL);
			if (preload) {
				setenv("LD_PRELOAD", WEBD_CRYPT_PROBE, 1);
				setenv("WEBD_CRYPT_LOG", crypt_log, 1);
				/* a sanitizer runtime wants to be loaded first */
				setenv("ASAN_OPTIONS", "verify_asan_link_order=0", 1);
			}
			// Port 0 lets the kernel pick a free one, which webd then prints and the parent reads
			// below. `timeout` is webd's limit for a call in seconds. The cast on the final null
			// pointer is needed because execl takes variable arguments.
			execl(WEBD_PATH, "webd", "-p", "127.0.0.1:0", "-h", docroot, "-a", acl_dir, "-t",
			      timeout, (char *)nullptr);
			// Reached when the exec failed. _exit skips the exit handlers and buffers copied from
			// the test process, which would otherwise run or be written a second time.
			_exit(127);
		}
		// The parent must drop its own write end. While it is open, read would never report end of
		// file, and a webd that died early would cost the full 5 s.
		close(out[1]);
		std::string line;
		struct pollfd pfd = { out[0], POLLIN, 0 };
		long long deadline = harness::now_ms() + 5000;
		// Polls in steps of 100 ms for at most 5 s until a whole line is there. A step without
		// data leaves `n` at -1 and goes round again; 0 means the child closed its output, so
		// waiting longer is useless.
		while (line.find('\n') == std::string::npos && harness::now_ms() < deadline &&
		       poll(&pfd, 1, 100) >= 0) {
			char buf[256];
			ssize_t n = (pfd.revents & (POLLIN | POLLHUP)) ? read(out[0], buf, sizeof(buf)) : -1;
			if (n == 0)
				break;
			if (n > 0)
				line.append(buf, (size_t)n);
		}
		close(out[0]);
		size_t colon = line.rfind(':');
		if (line.rfind("webd: listening on http://127.0.0.1:", 0) != 0 || colon == std::string::npos) {
			// `pid` stays set on this path, so TearDown still ends and reaps the child.
			ADD_FAILURE() << "webd did not come up: " << line << webd_log();
			return false;
		}
		port = atoi(line.c_str() + colon + 1);
		return port > 0;
	}

	/* SIGTERM; the exit status, -1 if it had to be killed */
	int stop_webd()
	{
		// -2 tells "none was running" apart from -1, which stands for a webd that had to be
		// killed.
		if (pid <= 0)
			return -2;
		kill(pid, SIGTERM);
		int ws = 0, status = -1;
		// 500 rounds of 10 ms give webd about 5 s to end on its own.
		for (int i = 0; i < 500; i++) {
			if (waitpid(pid, &ws, WNOHANG) == pid) {
				// A death by signal is reported as 128 plus the signal, as shells do: a webd
				// killed by SIGTERM itself would give 143, not the 0 that the tests ask for.
				status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
				break;
			}
			sleep_ms(10);
		}
		if (status == -1) {
			// After SIGKILL the blocking waitpid returns soon and leaves no zombie behind.
			kill(pid, SIGKILL);
			waitpid(pid, &ws, 0);
		}
		pid = 0;
		return status;
	}

	static std::string webd_log()
	{
		return harness::read_file("/run/sandbox/webd.err");
	}

	int connect_webd()
	{
		// The caller owns the descriptor. Success means that the kernel completed the connection,
		// which it also does for one that webd has not accepted yet; the test of the connection
		// limit relies on this.
		int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
		struct sockaddr_in sin = {};
		sin.sin_family = AF_INET;
		sin.sin_port = htons((uint16_t)port);
		sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		if (connect(fd, (struct sockaddr *)&sin, sizeof(sin))) {
			close(fd);
			return -1;
		}
		return fd;
	}

	/* A new connection that has sent `raw`; -1 if none. */
	int send_request(const std::string &raw)
	{
		int fd = connect_webd();
		for (size_t off = 0; fd >= 0 && off < raw.size();) {
			// MSG_NOSIGNAL turns a connection closed by the server into an error return. Without
			// it, a body that webd refuses halfway could end the whole test program with SIGPIPE.
			ssize_t n = send(fd, raw.data() + off, raw.size() - off, MSG_NOSIGNAL);
			// A failed send stops the writing but still returns the descriptor, because the server
			// may have answered before it took the whole request.
			if (n <= 0)
				break;
			off += (size_t)n;
		}
		return fd;
	}

	/* Reads until the server closes or `replies` answers are whole (at
	 * most 10 s), and closes the connection. */
	static std::vector<http_reply> read_replies(int fd, size_t replies = 1, bool head_only = false)
	{
		// Takes over `fd` and closes it on the way out. With -1 it returns an empty list, so the
		// result of send_request can be passed on unchecked.
		std::vector<http_reply> got;
		std::string in;
		/* big batches under the sanitizers on a busy machine */
		long long deadline = harness::now_ms() + 60000;
		while (fd >= 0 && got.size() < replies && harness::now_ms() < deadline) {
			struct pollfd pfd = { fd, POLLIN, 0 };
			// A step without data goes back to the loop condition, which is where the deadline is
			// checked.
			if (poll(&pfd, 1, 100) <= 0)
				continue;
			char buf[65536];
			ssize_t n = recv(fd, buf, sizeof(buf), 0);
			if (n <= 0)
				break;
			in.append(buf, (size_t)n);
			http_reply r;
			// One recv can bring several answers or part of one. The inner loop takes the whole
			// ones, and the rest stays in `in` for the next round.
			while (got.size() < replies && take_reply(in, &r, head_only))
				got.push_back(r);
		}
		if (fd >= 0)
			close(fd);
		return got;
	}

	std::vector<http_reply> exchange(const std::string &raw, size_t replies = 1, bool head_only = false)
	{
		return read_replies(send_request(raw), replies, head_only);
	}

	http_reply request(const std::string &raw, bool head_only = false)
	{
		auto got = exchange(raw, 1, head_only);
		return got.empty() ? http_reply() : got[0];
	}

	// The path goes out exactly as given, with no clean-up or encoding. That is what lets the
	// tests send "/../etc/passwd" or a broken escape. "Connection: close" asks webd to end the
	// connection after the answer.
	http_reply get(const std::string &path)
	{
		return request("GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
	}

	// `args` is pasted in as JSON text, so it must be a valid object. The other strings are not
	// escaped either. The id is 1 in every call made here.
	static std::string call_body(const std::string &sid, const char *object, const char *method,
				     const char *args = "{}")
	{
		return R"({"jsonrpc":"2.0","id":1,"method":"call","params":[")" + sid + R"(",")" + object +
		       R"(",")" + method + R"(",)" + args + "]}";
	}

	static std::string post_request(const std::string &body, const char *path = "/ubus")
	{
		return std::string("POST ") + path + " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
		       "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
	}

	http_reply post(const std::string &body, const char *path = "/ubus")
	{
		return request(post_request(body, path));
	}

	/* One JSON-RPC call; the answer's text. */
	std::string call(const std::string &sid, const char *object, const char *method, const char *args = "{}")
	{
		return post(call_body(sid, object, method, args)).body;
	}

	// `extra` lands right after the closing quote of the password, so it must begin with a comma:
	// `,"timeout":1` gives {"username":"admin","password":"secret","timeout":1}.
	std::string login(const char *user, const char *password, const char *extra = "")
	{
		std::string args = std::string(R"({"username":")") + user + R"(","password":")" + password +
				   "\"" + extra + "}";
		return call(anon, "session", "login", args.c_str());
	}

	/* A logged-in session id ("" if the login failed). */
	std::string sid_of(const char *user, const char *password)
	{
		return session_in(login(user, password));
	}
};

TEST_F(webd_fixture, ServesFilesBelowTheRootOnly)
{
	std::string www = docroot;
	ASSERT_TRUE(harness::write_file(www + "/domain-filter/app.mjs", "export {};\n"));
	ASSERT_TRUE(harness::write_file(www + "/domain-filter/page.js", "1;\n"));
	ASSERT_TRUE(harness::write_file(www + "/domain-filter/look.css", "p{}\n"));
	ASSERT_TRUE(harness::write_file(www + "/domain-filter/logo.svg", "<svg/>\n"));
	ASSERT_TRUE(harness::write_file(www + "/domain-filter/logo.png", "PNG\n"));
	ASSERT_TRUE(harness::write_file(www + "/domain-filter/data.json", "{}\n"));
	// Links cover both directions: two lead out of the root and one stays inside. The fifo matters
	// because a plain open for reading waits until a writer comes, and none does here.
	ASSERT_EQ(0, harness::sh("ln -s /etc/passwd " + www + "/out-file && ln -s /etc " + www +
				 "/out-dir && ln -s domain-filter/index.html " + www + "/in-file.html && mkfifo " +
				 www + "/fifo").status);

	// The rows expect three kinds of refusal: 404 for paths that name nothing below the root,
	// dot-dot included, 403 for links that lead out and for the fifo, and 400 for names that
	// cannot be decoded or hold a NUL. A null `type` marks a refused row. In the encoded name %70
	// is "p", so it asks for page.js.
	static const struct {
		const char *name, *path;
		int status;
		const char *type, *body;
	} rows[] = {
		{ "index of the page", "/domain-filter/", 200, "text/html; charset=utf-8",
		  "<!doctype html><title>filter</title>\n" },
		{ "module", "/domain-filter/app.mjs", 200, "text/javascript; charset=utf-8", "export {};\n" },
		{ "script", "/domain-filter/page.js", 200, "text/javascript; charset=utf-8", "1;\n" },
		{ "style", "/domain-filter/look.css", 200, "text/css; charset=utf-8", "p{}\n" },
		{ "svg", "/domain-filter/logo.svg", 200, "image/svg+xml", "<svg/>\n" },
		{ "png", "/domain-filter/logo.png", 200, "image/png", "PNG\n" },
		{ "json", "/domain-filter/data.json", 200, "application/json", "{}\n" },
		{ "query ignored", "/domain-filter/page.js?v=2", 200, "text/javascript; charset=utf-8", "1;\n" },
		{ "percent-encoded name", "/domain-filter/%70age.js", 200, "text/javascript; charset=utf-8", "1;\n" },
		{ "link inside the root", "/in-file.html", 200, "text/html; charset=utf-8",
		  "<!doctype html><title>filter</title>\n" },
		{ "missing", "/domain-filter/none.js", 404, nullptr, nullptr },
		{ "no listing of a directory without index", "/", 404, nullptr, nullptr },
		{ "dot-dot", "/../etc/passwd", 404, nullptr, nullptr },
		{ "dot-dot inside", "/domain-filter/../../etc/passwd", 404, nullptr, nullptr },
		{ "encoded dot-dot", "/%2e%2e/etc/passwd", 404, nullptr, nullptr },
		{ "encoded slash and dot-dot", "/domain-filter%2f..%2f..%2fetc/passwd", 404, nullptr, nullptr },
		{ "link to a file outside", "/out-file", 403, nullptr, nullptr },
		{ "link to a directory outside", "/out-dir/passwd", 403, nullptr, nullptr },
		{ "not a regular file", "/fifo", 403, nullptr, nullptr },
		{ "NUL byte", "/domain-filter/index.html%00.png", 400, nullptr, nullptr },
		{ "bad escape", "/domain-filter/%zz", 400, nullptr, nullptr },
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.name);
		http_reply a = get(r.path);
		EXPECT_EQ(r.status, a.status);
		// Checked before the split on `type`, so error answers must carry the two security headers
		// as well.
		EXPECT_EQ("default-src 'self'; base-uri 'self'; form-action 'self'; frame-ancestors 'self'",
			  a.header("Content-Security-Policy"));
		EXPECT_EQ("nosniff", a.header("X-Content-Type-Options"));
		if (r.type) {
			EXPECT_EQ(r.type, a.header("Content-Type"));
			EXPECT_EQ(r.body, a.body);
		} else {
			// "root:" starts a line of /etc/passwd. Finding it would mean that a refusal still
			// gave away the file.
			EXPECT_EQ(std::string::npos, a.body.find("root:")) << a.body;
		}
	}
}

TEST_F(webd_fixture, DirectoryRedirectHeadAndMethods)
{
	http_reply a = get("/domain-filter");
	EXPECT_EQ(302, a.status);
	EXPECT_EQ("/domain-filter/", a.header("Location"));

	/* a protocol-relative target must not come back as Location */
	ASSERT_EQ(0, harness::sh(std::string("mkdir ") + docroot + "/evil.example").status);
	EXPECT_EQ("/evil.example/", get("//evil.example").header("Location"));

	// The last argument tells the reader that no body follows, although the header announces 37
	// bytes.
	a = request("HEAD /domain-filter/ HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", true);
	EXPECT_EQ(200, a.status);
	EXPECT_EQ("37", a.header("Content-Length"));
	EXPECT_EQ("", a.body);

	EXPECT_EQ(405, request("DELETE /domain-filter/ HTTP/1.1\r\nConnection: close\r\n\r\n").status);
	/* the endpoint answers other methods as uhttpd does */
	EXPECT_EQ(404, get("/ubus").status);
	a = request("OPTIONS /ubus HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
	EXPECT_EQ(200, a.status);
	EXPECT_EQ("0", a.header("Content-Length"));
	EXPECT_EQ(405, request("PUT /ubus HTTP/1.1\r\nContent-Length: 0\r\nConnection: close\r\n\r\n").status);
	EXPECT_EQ(405, post("{}", "/domain-filter/").status);
	EXPECT_EQ(505, request("GET / HTTP/2.0\r\n\r\n").status);
	EXPECT_EQ(400, request("GET domain-filter/ HTTP/1.1\r\n\r\n").status);
	EXPECT_EQ(411, request("POST /ubus HTTP/1.1\r\nConnection: close\r\n\r\n").status);
	EXPECT_EQ(501, request("POST /ubus HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n").status);
	// With lengths of 2 and 3 there is no telling where the body ends and the next request begins,
	// so the request must be refused.
	EXPECT_EQ(400, request("POST /ubus HTTP/1.1\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\n{}").status);
}

TEST_F(webd_fixture, KeepAliveServesPipelinedRequestsInOrder)
{
	std::string body = R"({"jsonrpc":"2.0","id":7,"method":"list","params":["session"]})";
	// Three requests go out in a single write. The first two name no Connection header and rely on
	// HTTP/1.1 staying open by default; the third asks to close. Id 7 in the second answer shows
	// that it belongs to the POST.
	auto got = exchange("GET /domain-filter/ HTTP/1.1\r\nHost: x\r\n\r\n"
			    "POST /ubus HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
			    body + "GET /none HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 3);
	ASSERT_EQ(3u, got.size());
	EXPECT_EQ(200, got[0].status);
	EXPECT_EQ("keep-alive", got[0].header("Connection"));
	EXPECT_EQ(200, got[1].status);
	EXPECT_NE(std::string::npos, got[1].body.find(R"("id":7)"));
	EXPECT_EQ(404, got[2].status);
	EXPECT_EQ("close", got[2].header("Connection"));
}

TEST_F(webd_fixture, RequestSizesAreBounded)
{
	/* uhttpd reads 65536 bytes of a /ubus body: one more is a parse error
	 * with no id, and the connection ends */
	static const char too_large[] =
		R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})";
	std::string call_text = R"({"jsonrpc":"2.0","id":1,"method":"list","params":["session"]})";
	// Leading spaces are legal in JSON, so this body is exactly 65536 bytes and still one valid
	// call. The call sits at the very end, so losing even the last byte would break it.
	std::string fits = std::string(65536 - call_text.size(), ' ') + call_text;
	http_reply a = post(fits);
	EXPECT_EQ(200, a.status);
	EXPECT_EQ(0, error_code(a.body)) << a.body;
	EXPECT_NE(std::string::npos, a.body.find(R"("session":{)")) << a.body;

	static const struct {
		const char *name;
		size_t length, sent;
	} rows[] = {
		{ "one byte over", 65537, 65537 },
		{ "a megabyte", 1 << 20, 1 << 20 },
		{ "announced, not sent", 2000000, 0 },
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.name);
		// The padding again keeps the text valid, so its size is the one possible reason for the
		// parse error. With `sent` 0 the body is empty, and webd must answer from the announced
		// length without waiting for 2000000 bytes.
		std::string body = std::string(r.sent ? r.sent - call_text.size() : 0, ' ') + (r.sent ? call_text : "");
		a = request("POST /ubus HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(r.length) +
			    "\r\nConnection: keep-alive\r\n\r\n" + body);
		EXPECT_EQ(200, a.status);
		EXPECT_EQ(too_large, a.body);
		// The request asked for keep-alive. Closing is needed all the same, since leftover bytes
		// of the body would be read as the next request.
		EXPECT_EQ("close", a.header("Connection"));
	}
	/* elsewhere a body over the limit is refused before it is read */
	EXPECT_EQ(413, request("POST /domain-filter/ HTTP/1.1\r\nContent-Length: 65537\r\n\r\n").status);

	std::string long_header = "GET / HTTP/1.1\r\nX-Filler: " + std::string(9000, 'a') + "\r\n\r\n";
	EXPECT_EQ(431, request(long_header).status);
}

TEST_F(webd_fixture, BatchesAreBounded)
{
	auto batch = [](size_t n, const std::string &one) {
		std::string body = "[";
		for (size_t i = 0; i < n; i++)
			body += (i ? "," : "") + one;
		return body + "]";
	};
	/* a hundred calls are answered; one more is refused whole */
	std::string list = R"({"jsonrpc":"2.0","id":1,"method":"list"})";
	json_object *o = json_tokener_parse(post(batch(100, list)).body.c_str());
	ASSERT_TRUE(json_object_is_type(o, json_type_array));
	EXPECT_EQ(100u, json_object_array_length(o));
	json_object_put(o);
	EXPECT_EQ(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid request",)"
		  R"("data":"at most 100 calls in one batch"}})",
		  post(batch(101, list)).body);

	/* an answer stops growing at 4 MiB: the calls past that get errors
	 * (pages this big may take the sanitizer build past 1 s a call) */
	ASSERT_EQ(0, stop_webd());
	// start_webd stores the new port, so the requests below reach the new process. The admin logs
	// in after the restart.
	ASSERT_TRUE(start_webd("20"));
	// Six digits and 249 letters make names of 255 characters. One entry with its comma takes 266
	// bytes, so a page of 3000 is about 798000 bytes. Five pages, about 3990000, stay under
	// 4194304, and a sixth would pass it. Hence the 5 in the loop below.
	std::string names;
	for (int i = 0; i < 3000; i++)
		names += std::string(i ? "," : "") + R"({"dns":")" + std::to_string(100000 + i) +
			 std::string(249, 'd') + "\"}";
	// The names go in straight over the bus, because as a /ubus body they would be far over the
	// 65536 bytes allowed there.
	ASSERT_EQ(0, harness::call("domain_filter", "domain_filter_deal",
				   (R"({"action":"add","dns_array":[)" + names + "]}").c_str()).status);
	std::string admin = sid_of("admin", "secret");
	std::string get = call_body(admin, "domain_filter", "domain_filter_deal",
				    R"({"action":"get","start":0,"count":3000})");
	http_reply a = post(batch(8, get));
	EXPECT_LE(a.body.size(), 4u << 20);
	o = json_tokener_parse(a.body.c_str());
	ASSERT_TRUE(json_object_is_type(o, json_type_array)) << a.body.substr(0, 200);
	ASSERT_EQ(8u, json_object_array_length(o));
	for (size_t i = 0; i < 8; i++) {
		SCOPED_TRACE(i);
		std::string one = json_object_to_json_string_ext(json_object_array_get_idx(o, i), JSON_C_TO_STRING_PLAIN);
		if (i < 5)
			EXPECT_EQ(0, error_code(one)) << one.substr(0, 200);
		else
			EXPECT_EQ(R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"Internal error",)"
				  R"("data":"the answer would exceed 4194304 bytes"}})", one);
	}
	json_object_put(o);
}

TEST_F(webd_fixture, OtherClientsAreServedBetweenTheCallsOfABatch)
{
	std::string list = R"({"jsonrpc":"2.0","id":1,"method":"list"})", body = "[";
	for (int i = 0; i < 100; i++)
		body += (i ? "," : "") + list;
	// The batch is sent without reading its answer, so webd has a hundred calls to work through
	// while the file is asked for on another connection.
	int slow = send_request(post_request(body + "]"));
	ASSERT_GE(slow, 0);
	http_reply quick = get("/domain-filter/");
	EXPECT_EQ(200, quick.status);
	/* the batch is still under way when the file has come back */
	struct pollfd pfd = { slow, POLLIN, 0 };
	// poll with no wait must find nothing: neither a byte of the batch's answer nor a hang-up.
	EXPECT_EQ(0, poll(&pfd, 1, 0));
	auto got = read_replies(slow);
	ASSERT_EQ(1u, got.size());
	EXPECT_EQ('[', got[0].body[0]);
}

/* uhttpd queues what it cannot take yet: past the limit of connections a
 * new one waits until another closes, never reset, and 300 calls made at
 * once are all answered */
TEST_F(webd_fixture, ConnectionsPastTheLimitWaitAndAreAnswered)
{
	std::string admin = sid_of("admin", "secret");
	ASSERT_NE("", admin);
	std::string req = post_request(call_body(admin, "domain_filter", "domain_filter_get"));

	// These connections send nothing and just take up places. With 120 of them the request below
	// has to wait, and closing 40 leaves 80, so the test suits a limit above 80 and up to 120.
	std::vector<int> idle;
	for (int i = 0; i < 120; i++) {
		int fd = connect_webd();
		ASSERT_GE(fd, 0) << i;
		idle.push_back(fd);
	}
	int waiting = send_request(req);
	ASSERT_GE(waiting, 0);
	/* queued behind the idle ones: no answer and no reset yet */
	struct pollfd pfd = { waiting, POLLIN, 0 };
	EXPECT_EQ(0, poll(&pfd, 1, 300));
	for (int i = 0; i < 40; i++)
		close(idle[i]);
	auto got = read_replies(waiting);
	ASSERT_EQ(1u, got.size());
	EXPECT_EQ(R"([0,{"mode":0,"dns_list":[]}])", result_of(got[0].body));
	for (size_t i = 40; i < idle.size(); i++)
		close(idle[i]);

	// All 300 requests are sent before the first answer is read. Those reached later in the second
	// loop may have been answered long before and wait in their sockets.
	std::vector<int> calls;
	for (int i = 0; i < 300; i++)
		calls.push_back(send_request(req));
	int answered = 0;
	for (int fd : calls) {
		auto r = read_replies(fd);
		// An answer counts if it is a single one with exactly the expected text, so a reset, a
		// timeout or an error object all lower the sum.
		answered += r.size() == 1 && result_of(r[0].body) == R"([0,{"mode":0,"dns_list":[]}])";
	}
	EXPECT_EQ(300, answered);
}

TEST_F(webd_fixture, WorkForAClientThatLeftStops)
{
	std::string super = sid_of("super", "everything");
	// A stopped process stays on the bus but does not reply, which keeps the first call of the
	// batch pending.
	ASSERT_EQ(0, kill(harness::netmgr_pid(), SIGSTOP));
	/* the first call waits for the stopped network manager; the client
	 * leaves meanwhile, so the second call is never made */
	std::string body = "[" + call_body(super, "network.interface", "dump") + "," +
			   call_body(super, "domain_filter", "domain_filter_deal",
				     R"({"action":"add","dns_array":[{"dns":"left.example"}]})") + "]";
	int fd = send_request(post_request(body));
	ASSERT_GE(fd, 0);
	sleep_ms(200);
	close(fd);
	// The client left after 200 ms, and the call limit is 1 s. Waiting another 1500 ms takes the
	// test past the point where webd would have gone on to the second call; the list must still be
	// empty then.
	sleep_ms(1500);
	kill(harness::netmgr_pid(), SIGCONT);
	EXPECT_EQ(R"({"mode":0,"dns_list":[]})",
		  harness::call("domain_filter", "domain_filter_deal", R"({"action":"get"})").reply);
	/* and the server goes on */
	EXPECT_EQ(200, get("/domain-filter/").status);
}

TEST_F(webd_fixture, AStoppedBusHoldsNothingUpForLong)
{
	std::string super = sid_of("super", "everything");
	ASSERT_NE("", super);
	ASSERT_EQ(0, kill(harness::ubusd_pid(), SIGSTOP));
	/* the lookup goes unanswered: it ends at the call limit (1 s) */
	EXPECT_EQ(-32003, error_code(call(super, "domain_filter", "ip_filter_dev_get")));
	// Files need no bus, so they must be served while ubusd is still stopped.
	EXPECT_EQ(200, get("/domain-filter/").status);
	kill(harness::ubusd_pid(), SIGCONT);
	/* the connection is made anew, the session object with it */
	EXPECT_TRUE(harness::wait_until([&] {
		return error_code(call(super, "domain_filter", "ip_filter_dev_get")) == 0;
	}, 10000));
	EXPECT_NE("", sid_of("admin", "secret"));
	EXPECT_NE(std::string::npos, webd_log().find("connection cut")) << webd_log();
}

TEST_F(webd_fixture, LoginGivesASessionWithTheGroupsRights)
{
	std::string a = login("admin", "secret");
	// The result is parsed a second time to reach its members. `v` is reused for one member after
	// another and always borrows from `o`, so the single put at the end frees everything.
	json_object *o = json_tokener_parse(result_of(a).c_str());
	ASSERT_TRUE(o) << a;
	EXPECT_EQ(0, json_object_get_int(json_object_array_get_idx(o, 0)));
	json_object *data = json_object_array_get_idx(o, 1), *v;
	ASSERT_TRUE(json_object_object_get_ex(data, "ubus_rpc_session", &v));
	EXPECT_TRUE(harness::matches(json_object_get_string(v), "^[0-9a-f]{32}$"));
	EXPECT_NE(anon, json_object_get_string(v));
	ASSERT_TRUE(json_object_object_get_ex(data, "timeout", &v));
	// 300 s is the timeout of a login that asks for none. "expires" equals it because the session
	// was made just now.
	EXPECT_EQ(300, json_object_get_int(v));
	ASSERT_TRUE(json_object_object_get_ex(data, "expires", &v));
	EXPECT_EQ(300, json_object_get_int(v));
	ASSERT_TRUE(json_object_object_get_ex(data, "data", &v));
	EXPECT_EQ(R"({"username":"admin"})", std::string(json_object_to_json_string_ext(v, JSON_C_TO_STRING_PLAIN)));
	ASSERT_TRUE(json_object_object_get_ex(data, "acls", &v));
	// The comparison is on text, so it fixes the order of groups, objects and methods too. The "*"
	// object comes from the test's own group; the domain_filter and session entries come from the
	// package's file.
	EXPECT_EQ(R"({"access-group":{"test-all":["read","write"],"luci-app-domain-filter":["read","write"]},)"
		  R"("ubus":{"*":["*"],"domain_filter":["domain_filter_get","mac_filter_get","ip_filter_get","domain_filter_get_match",)"
		  R"("ip_filter_dev_get","domain_filter_deal","mac_filter_deal","ip_filter_deal",)"
		  R"("ip_filter_rule_reload"],"session":["destroy"]}})",
		  std::string(json_object_to_json_string_ext(v, JSON_C_TO_STRING_PLAIN)));
	json_object_put(o);

	EXPECT_EQ(R"([0,{"access":true}])", result_of(call(sid_of("reader", "reading"), "session", "access",
							  R"({"object":"domain_filter","function":"ip_filter_dev_get"})")));
}

TEST_F(webd_fixture, WrongLoginsAreRefusedWithoutLoggingPasswords)
{
	static const struct {
		const char *name, *user, *password;
	} rows[] = {
		{ "wrong password", "admin", "Secret" },
		{ "empty password", "admin", "" },
		{ "unknown user", "root", "secret" },
		{ "plain text stored instead of a hash", "plain", "plaintext" },
		{ "hash given as the password", "admin", "$6$webdtestsalt$" },
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.name);
		// Each row must give the same bare status, so the answer does not tell an unknown user
		// from a wrong password.
		EXPECT_EQ("[6]", result_of(login(r.user, r.password)));
	}
	// A missing password is a malformed call and gives 2, while the empty password in the table is
	// a failed login and gives 6. A negative timeout counts as malformed too.
	EXPECT_EQ("[2]", result_of(call(anon, "session", "login", R"({"username":"admin"})")));
	EXPECT_EQ("[2]", result_of(login("admin", "secret", R"(,"timeout":-5)")));
	std::string log = webd_log();
	// The searched words occur in no user name: "Secret" has a capital letter, and "plaintext" is
	// longer than the user "plain". A user name in the log therefore cannot cause a false hit.
	EXPECT_EQ(std::string::npos, log.find("Secret")) << log;
	EXPECT_EQ(std::string::npos, log.find("plaintext")) << log;
	EXPECT_NE(std::string::npos, log.find("login refused for user \"root\"")) << log;
}

TEST_F(webd_fixture, AnUnknownNameCostsTheHashOfTheKnownUsers)
{
	/* users whose hashes are MD5-crypt, much cheaper than SHA-512: the
	 * hashing for a name that is no user must be the same */
	std::string md5 = crypt("secret", "$1$webdtest$");
	ASSERT_TRUE(harness::uci_write("rpcd", "config login\n\toption username 'admin'\n\toption password '" + md5 +
						"'\n\tlist read '*'\n"));
	ASSERT_EQ(0, stop_webd());
	ASSERT_TRUE(start_webd("1", true));
	static const struct {
		const char *name, *user, *password;
		const char *result;
	} rows[] = {
		{ "known user", "admin", "secret", nullptr },
		{ "wrong password", "admin", "wrong", "[6]" },
		{ "unknown user", "root", "secret", "[6]" },
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.name);
		// The probe appends, so the log is removed first to hold the hashing of one login.
		unlink(crypt_log);
		std::string a = login(r.user, r.password);
		if (r.result)
			EXPECT_EQ(r.result, result_of(a));
		else
			EXPECT_NE("", session_in(a)) << a;
		// The whole file must be one line. A second hash, or one of another scheme such as $6$,
		// would show up as different text.
		EXPECT_EQ("$1$\n", harness::read_file(crypt_log));
	}
}

TEST_F(webd_fixture, SystemPasswordThroughShadow)
{
	// The single quotes keep the shell from expanding the "$" signs in the hash. The entry is
	// added while webd is already running, so the login has to see the shadow file as it is now.
	std::string line = "webtest:" + hash("system-pw") + ":19000:0:99999:7:::\n";
	ASSERT_EQ(0, harness::sh("echo '" + line + "' >> /etc/shadow").status);
	EXPECT_NE("", sid_of("system", "system-pw"));
	EXPECT_EQ("[6]", result_of(login("system", "other")));
}

TEST_F(webd_fixture, CallsNeedTheRightGroup)
{
	std::string admin = sid_of("admin", "secret"), reader = sid_of("reader", "reading"),
		    nobody = sid_of("nobody", "nothing");
	ASSERT_NE("", admin);
	ASSERT_NE("", reader);
	ASSERT_NE("", nobody);
	static const char get[] = R"({"action":"get"})";
	// `error` 0 marks a call that must go through. The rows pair the same methods with different
	// sessions: for example "domain_filter_deal" works for the admin and gives -32002 to the
	// reader, even though the action is merely "get".
	static const struct {
		const char *name;
		const std::string &sid;
		const char *object, *method, *args;
		int error;
	} rows[] = {
		{ "writer may write", admin, "domain_filter", "domain_filter_deal", get, 0 },
		{ "reader may read", reader, "domain_filter", "ip_filter_dev_get", "{}", 0 },
		{ "reader may not write", reader, "domain_filter", "domain_filter_deal", get, -32002 },
		{ "reader may read the domains", reader, "domain_filter", "domain_filter_get", "{}", 0 },
		{ "reader may read the MACs", reader, "domain_filter", "mac_filter_get", "{}", 0 },
		{ "reader may read the rules", reader, "domain_filter", "ip_filter_get", "{}", 0 },
		{ "reader may not reload", reader, "domain_filter", "ip_filter_rule_reload", "{}", -32002 },
		{ "denied group", nobody, "domain_filter", "ip_filter_dev_get", "{}", -32002 },
		{ "anonymous may not call the daemon", anon, "domain_filter", "ip_filter_dev_get", "{}", -32002 },
		{ "anonymous may not destroy", anon, "session", "destroy", "{}", -32002 },
		/* the router does not tell a gone session from a call not granted */
		{ "unknown session", "0123456789abcdef0123456789abcdef", "domain_filter", "ip_filter_dev_get", "{}",
		  -32002 },
		{ "no group grants destroy", nobody, "session", "destroy", "{}", -32002 },
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.name);
		std::string a = call(r.sid, r.object, r.method, r.args);
		EXPECT_EQ(r.error, error_code(a)) << a;
		if (!r.error) {
			// A status of 0 with data after it begins with "[0,". This guards the success rows,
			// since error_code gives 0 for unreadable text too.
			EXPECT_EQ("[0,", result_of(a).substr(0, 3)) << a;
		}
	}
	EXPECT_EQ(R"([0,{"mode":0,"dns_list":[]}])", result_of(call(admin, "domain_filter", "domain_filter_deal", get)));
	/* the method's own refusal is a result, not an error */
	EXPECT_EQ("[2]", result_of(call(admin, "domain_filter", "domain_filter_deal", R"({"action":"bogus"})")));
}

TEST_F(webd_fixture, DestroyEndsTheSessionWhereAGroupGrantsIt)
{
	/* the package's group grants it to readers too */
	std::string sid = sid_of("reader", "reading");
	EXPECT_EQ("[0]", result_of(call(sid, "session", "destroy")));
	EXPECT_EQ(-32002, error_code(call(sid, "domain_filter", "ip_filter_dev_get")));
	// The session is gone by now, so the second destroy fails at the rights check and does not
	// report success again.
	EXPECT_EQ(-32002, error_code(call(sid, "session", "destroy")));

	/* without a grant the session lives on */
	std::string nobody = sid_of("nobody", "nothing");
	EXPECT_EQ(-32002, error_code(call(nobody, "session", "destroy")));
	// The user without groups still gets an answer from "access": asking about a right needs no
	// grant, and the answer here is false.
	EXPECT_EQ(R"([0,{"access":false}])", result_of(call(nobody, "session", "access",
		R"({"object":"session","function":"destroy"})")));
}

/* rpcd has no cap on sessions: any number of logins, a viewer's too,
 * leaves every other session alive */
TEST_F(webd_fixture, LoginsNeverEndAnotherSession)
{
	std::string admin = sid_of("admin", "secret");
	ASSERT_NE("", admin);
	std::vector<std::string> readers;
	for (int i = 0; i < 300; i++)
		readers.push_back(sid_of("reader", "reading"));
	// The admin's session is older than the 300 logins. Together with the first and the last
	// reader it shows that neither the oldest nor the newest session was dropped.
	EXPECT_EQ(0, error_code(call(admin, "domain_filter", "domain_filter_deal", R"({"action":"get"})")));
	EXPECT_EQ(0, error_code(call(readers.front(), "domain_filter", "domain_filter_get")));
	EXPECT_EQ(0, error_code(call(readers.back(), "domain_filter", "domain_filter_get")));
}

/* The object is looked up before the session is asked: a missing object
 * is -32000 even with a session that has ended or never was. */
TEST_F(webd_fixture, MissingObjectIsNamedBeforeTheSessionIsChecked)
{
	std::string sid = sid_of("reader", "reading");
	// Destroying the session gives an id that was once valid, as opposed to the made-up one in the
	// table.
	ASSERT_EQ("[0]", result_of(call(sid, "session", "destroy")));
	static const struct {
		const char *name;
		std::string sid;
		const char *object;
		int error;
	} rows[] = {
		{ "ended session, missing object", sid, "no.such.object", -32000 },
		{ "unknown session, missing object", "0123456789abcdef0123456789abcdef", "no.such.object", -32000 },
		{ "anonymous, missing object", anon, "no.such.object", -32000 },
		{ "ended session, present object", sid, "domain_filter", -32002 },
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.name);
		EXPECT_EQ(r.error, error_code(call(r.sid, r.object, "domain_filter_get")));
	}
}

TEST_F(webd_fixture, SessionsExpireUnlessUsed)
{
	std::string idle = sid_of("admin", "secret");
	std::string a = login("admin", "secret", R"(,"timeout":1)");
	EXPECT_NE(std::string::npos, result_of(a).find(R"("timeout":1,"expires":1)")) << a;
	std::string shortlived = session_in(a);
	std::string used = session_in(login("admin", "secret", R"(,"timeout":2)"));
	ASSERT_NE("", shortlived);
	ASSERT_NE("", used);

	/* each use starts its timeout again */
	for (int i = 0; i < 3; i++) {
		// Three rounds of 1 s add up to 3 s, more than the 2 s timeout of `used`, which survives
		// because no gap reaches 2 s. `shortlived` is left alone for the same 3 s and passes its 1
		// s; `idle` has the default of 300 s.
		sleep_ms(1000);
		EXPECT_EQ(0, error_code(call(used, "domain_filter", "ip_filter_dev_get")));
	}
	EXPECT_EQ(-32002, error_code(call(shortlived, "domain_filter", "ip_filter_dev_get")));
	EXPECT_EQ(0, error_code(call(idle, "domain_filter", "ip_filter_dev_get")));
}

TEST_F(webd_fixture, EndpointErrors)
{
	std::string super = sid_of("super", "everything");
	ASSERT_NE("", super);
	// The common start of a call with a valid session, cut off inside the params. Each row that
	// uses it adds the rest and the closing brackets, and expects id 3 back.
	std::string p = R"({"jsonrpc":"2.0","id":3,"method":"call","params":[")" + super + "\",";
	// `id` is the JSON text expected in the answer: "null" where the request could not be read or
	// is no object, otherwise the id that was sent, with its quotes if it is a string. A missing
	// or wrong version gives the parse error code but still returns the id.
	static const struct {
		const char *name;
		std::string body;
		int error;
		const char *id;
	} rows[] = {
		{ "not JSON", "{\"jsonrpc\":", -32700, "null" },
		{ "trailing garbage", R"({"jsonrpc":"2.0","id":1,"method":"list"} x)", -32700, "null" },
		{ "not an object", "5", -32600, "null" },
		{ "null", " null ", -32600, "null" },
		{ "empty batch", "[]", -32600, "null" },
		{ "no version", R"({"id":4,"method":"list"})", -32700, "4" },
		{ "wrong version", R"({"jsonrpc":"1.0","id":4,"method":"list"})", -32700, "4" },
		{ "method not a string", R"({"jsonrpc":"2.0","id":"x","method":5})", -32600, "\"x\"" },
		{ "unknown method", R"({"jsonrpc":"2.0","id":4,"method":"subscribe","params":[]})", -32601, "4" },
		{ "params not an array", R"({"jsonrpc":"2.0","id":4,"method":"call","params":{}})", -32602, "4" },
		{ "three params", p + R"("session","access"]})", -32602, "3" },
		{ "args not an object", p + R"("session","access",[]]})", -32602, "3" },
		{ "session id not a string", R"({"jsonrpc":"2.0","id":3,"method":"call","params":[1,"a","b",{}]})",
		  -32602, "3" },
		{ "args carrying a session id", p + R"("session","access",{"ubus_rpc_session":")" + super + "\"}]}",
		  -32602, "3" },
		{ "list of a non-string", R"({"jsonrpc":"2.0","id":4,"method":"list","params":[1]})", -32602, "4" },
		{ "no such object", p + R"("no.such.object","get",{}]})", -32000, "3" },
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.name);
		http_reply a = post(r.body);
		// Errors of a call travel inside the JSON, so the HTTP status is 200 even for a body that
		// does not parse.
		EXPECT_EQ(200, a.status);
		EXPECT_EQ("application/json", a.header("Content-Type"));
		EXPECT_EQ(r.error, error_code(a.body)) << a.body;
		EXPECT_NE(std::string::npos, a.body.find(std::string("\"id\":") + r.id)) << a.body;
	}
	/* an unknown method of a known object is the bus's status */
	EXPECT_EQ("[3]", result_of(call(super, "domain_filter", "no_such_method")));
}

TEST_F(webd_fixture, HungMethodTimesOut)
{
	std::string super = sid_of("super", "everything");
	std::string admin = sid_of("admin", "secret");
	ASSERT_EQ(0, kill(harness::netmgr_pid(), SIGSTOP));
	long long t0 = harness::now_ms();
	int hung = send_request(post_request(call_body(super, "network.interface", "dump")));
	ASSERT_GE(hung, 0);
	/* one loop, but a waiting call holds up no other client */
	sleep_ms(100);
	EXPECT_EQ(0, error_code(call(admin, "domain_filter", "domain_filter_deal", R"({"action":"get"})")));
	// The other client's answer must come before the hung call reaches its 1 s limit. Otherwise it
	// could have been waiting behind that call.
	EXPECT_LT(harness::now_ms() - t0, 900);
	auto got = read_replies(hung);
	long long took = harness::now_ms() - t0;
	// The network manager is resumed before the ASSERT below, because a failed ASSERT leaves the
	// test at once.
	kill(harness::netmgr_pid(), SIGCONT);
	ASSERT_EQ(1u, got.size());
	EXPECT_EQ(-32003, error_code(got[0].body)) << got[0].body;
	// The lower bound is a little under the 1 s limit to allow for timer differences, and the
	// upper one leaves room for a slow machine.
	EXPECT_GE(took, 900);
	EXPECT_LT(took, 5000);
	/* the late reply is dropped; the next call is answered */
	EXPECT_EQ("[0,", result_of(call(super, "network.interface", "dump")).substr(0, 3));
}

TEST_F(webd_fixture, BatchAnswersInOrder)
{
	std::string sid = sid_of("admin", "secret");
	auto c = [&](int id, const char *rest) {
		return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"call","params":[")" + sid +
		       "\"," + rest + "]}";
	};
	// The second call lists what the first one added, so the batch must run its calls one after
	// another and not just sort the answers. The third fails on purpose, and the fourth must still
	// be answered.
	std::string body = "[" + c(1, R"("domain_filter","domain_filter_deal",{"action":"add","dns_array":[{"dns":"a.example"}]})") +
			   "," + c(2, R"("domain_filter","domain_filter_deal",{"action":"get"})") +
			   R"(,{"jsonrpc":"2.0","id":3,"method":"nope"},)" +
			   c(4, R"("domain_filter","ip_filter_deal",{"action":"nope"})") + "]";
	http_reply a = post(body);
	json_object *o = json_tokener_parse(a.body.c_str());
	ASSERT_TRUE(json_object_is_type(o, json_type_array)) << a.body;
	ASSERT_EQ(4u, json_object_array_length(o));
	const char *want[] = {
		R"({"jsonrpc":"2.0","id":1,"result":[0]})",
		R"({"jsonrpc":"2.0","id":2,"result":[0,{"mode":0,"dns_list":[{"dns":"a.example"}]}]})",
		R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"Method not found"}})",
		R"({"jsonrpc":"2.0","id":4,"result":[2]})",
	};
	for (size_t i = 0; i < 4; i++)
		EXPECT_EQ(want[i], std::string(json_object_to_json_string_ext(json_object_array_get_idx(o, i),
									      JSON_C_TO_STRING_PLAIN)));
	json_object_put(o);
}

TEST_F(webd_fixture, ListsObjectsAndSignatures)
{
	std::string a = post(R"({"jsonrpc":"2.0","id":1,"method":"list","params":["session"]})").body;
	// Without the params, "list" names the objects on the bus, as the second request shows. A name
	// in the params limits the answer to that object and its argument types.
	EXPECT_EQ(R"({"session":{"login":{"username":"string","password":"string","timeout":"number"},)"
		  R"("destroy":{"ubus_rpc_session":"string"},"access":{"ubus_rpc_session":"string",)"
		  R"("scope":"string","object":"string","function":"string"}}})",
		  result_of(a));
	a = post(R"({"jsonrpc":"2.0","id":1,"method":"list"})").body;
	EXPECT_NE(std::string::npos, result_of(a).find(R"("domain_filter":{)")) << a;
	EXPECT_NE(std::string::npos, result_of(a).find(R"("network.interface":{"dump":{}})")) << a;
}

TEST_F(webd_fixture, SessionObjectOnTheBus)
{
	// These calls go over the bus and not through HTTP, so they check that the session object
	// itself applies the same rules to any caller there.
	auto r = harness::call("session", "login", R"({"username":"admin","password":"secret"})");
	EXPECT_EQ(0, r.status);
	EXPECT_TRUE(harness::matches(r.reply, "\"ubus_rpc_session\":\"[0-9a-f]{32}\"")) << r.reply;
	EXPECT_EQ(6, harness::call("session", "login", R"({"username":"admin","password":"x"})").status);
	EXPECT_EQ(6, harness::call("session", "destroy", ("{\"ubus_rpc_session\":\"" + anon + "\"}").c_str()).status);
}

TEST_F(webd_fixture, EndsCleanlyOnSigterm)
{
	/* a connection left open must not hold it up */
	int fd = connect_webd();
	ASSERT_GE(fd, 0);
	// An exit status of 0 means that webd handled the signal and ended normally; death by the
	// signal itself would give 143, and a hang of 5 s would give -1.
	EXPECT_EQ(0, stop_webd());
	close(fd);
}

} // namespace
