/* The HTTP/1.1 side: static files below a document root, and POST /ubus
 * handed to the JSON-RPC code. One loop, non-blocking sockets, every wait
 * bounded by a timer. */
#include "webd.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <netdb.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "text.h"

using std::string_view;

namespace {

constexpr size_t max_head = 8 * 1024;
/* as the router's uhttpd reads of a /ubus request */
constexpr size_t max_body = 64 * 1024;
/* as uhttpd: past this, new connections wait in the listen queue until one
 * closes, never reset */
constexpr size_t max_conns = 100;
constexpr int io_timeout_ms = 30000;
/* after an answer that ends the connection, what the client still sends is
 * read and dropped this long, so that closing with unread input does not
 * reset the connection before the client has read the answer */
constexpr int linger_ms = 2000;

/* uhttpd's answer to a body over its limit, before it closes */
constexpr const char too_large_answer[] =
	"{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":-32700,\"message\":\"Parse error\"}}";
constexpr size_t file_chunk = 64 * 1024;

/* The page may load only what its own origin serves. */
constexpr const char security_headers[] =
	"Content-Security-Policy: default-src 'self'; base-uri 'self'; form-action 'self'; "
	"frame-ancestors 'self'\r\n"
	"X-Content-Type-Options: nosniff\r\n"
	"X-Frame-Options: SAMEORIGIN\r\n"
	"Referrer-Policy: no-referrer\r\n";

constexpr struct {
	const char *ext, *type;
} content_types[] = {
	{ ".html", "text/html; charset=utf-8" },
	{ ".js", "text/javascript; charset=utf-8" },
	{ ".mjs", "text/javascript; charset=utf-8" },
	{ ".css", "text/css; charset=utf-8" },
	{ ".svg", "image/svg+xml" },
	{ ".png", "image/png" },
	{ ".json", "application/json" },
	{ ".txt", "text/plain; charset=utf-8" },
	{ ".ico", "image/x-icon" },
};

enum conn_state { READ_HEAD, READ_BODY, BUSY, WRITING, LINGER };

struct conn {
	struct list_head list;
	struct uloop_fd fd;
	struct uloop_timeout timer;
	conn_state state;
	char *in;
	size_t in_len, in_cap;
	/* the request being served: its head and body in `in`, and where its
	 * method and target lie in the head (offsets: `in` may still grow) */
	size_t head_len, body_len;
	size_t method_len, target_off, target_len;
	bool keep_alive;
	bool peer_done; /* the client sent all it will send */
	char *out;
	size_t out_len, out_off, out_cap;
	int file_fd;
	off_t file_left;
	rpc_job *job;
};

LIST_HEAD(g_conns);
size_t g_n_conns;
struct uloop_fd g_listen = { .fd = -1 };
int g_root_fd = -1;

void conn_close(conn *c)
{
	if (c->job)
		rpc_cancel(c->job);
	uloop_timeout_cancel(&c->timer);
	if (c->fd.registered)
		uloop_fd_delete(&c->fd);
	close(c->fd.fd);
	if (c->file_fd >= 0)
		close(c->file_fd);
	/* a login's password may still sit in the input */
	if (c->in)
		explicit_bzero(c->in, c->in_cap);
	free(c->in);
	free(c->out);
	list_del(&c->list);
	g_n_conns--;
	free(c);
	/* room again: the waiting connections are taken */
	if (g_listen.fd >= 0 && !g_listen.registered)
		uloop_fd_add(&g_listen, ULOOP_READ);
}

void conn_timeout(struct uloop_timeout *t)
{
	conn_close(container_of(t, conn, timer));
}

bool out_reserve(conn *c, size_t more)
{
	if (c->out_len + more <= c->out_cap)
		return true;
	size_t cap = c->out_cap ? c->out_cap : 4096;
	while (cap < c->out_len + more)
		cap *= 2;
	char *p = static_cast<char *>(realloc(c->out, cap));
	if (!p)
		return false;
	c->out = p;
	c->out_cap = cap;
	return true;
}

bool out_add(conn *c, const char *data, size_t len)
{
	if (!out_reserve(c, len))
		return false;
	memcpy(c->out + c->out_len, data, len);
	c->out_len += len;
	return true;
}

__attribute__((format(printf, 2, 3)))
bool out_printf(conn *c, const char *fmt, ...)
{
	char line[1024];
	va_list ap;
	va_start(ap, fmt);
	bool whole = vformat_text(line, sizeof(line), fmt, ap);
	va_end(ap);
	return whole && out_add(c, line, strlen(line));
}

void conn_write(conn *c);
void conn_process(conn *c);

/* Status line and the headers every answer carries. */
bool out_head(conn *c, int status, const char *reason, const char *type, off_t length)
{
	return out_printf(c, "HTTP/1.1 %d %s\r\n", status, reason) &&
	       out_add(c, security_headers, sizeof(security_headers) - 1) &&
	       (!type || out_printf(c, "Content-Type: %s\r\n", type)) &&
	       out_printf(c, "Content-Length: %lld\r\nConnection: %s\r\n", (long long)length,
			  c->keep_alive ? "keep-alive" : "close");
}

void start_writing(conn *c)
{
	c->state = WRITING;
	uloop_timeout_set(&c->timer, io_timeout_ms);
	conn_write(c);
}

/* A short text answer; errors of the request's framing also end the
 * connection, since what follows cannot be trusted to start a request. */
void respond_text(conn *c, int status, const char *reason, const char *extra_headers = "",
		  bool head_only = false)
{
	char body[128];
	format_text(body, "%d %s\n", status, reason);
	if (status >= 400 && status != 404 && status != 403 && status != 405)
		c->keep_alive = false;
	if (!out_head(c, status, reason, "text/plain; charset=utf-8", (off_t)strlen(body)) ||
	    !out_add(c, extra_headers, strlen(extra_headers)) || !out_add(c, "\r\n", 2) ||
	    (!head_only && !out_add(c, body, strlen(body)))) {
		conn_close(c);
		return;
	}
	start_writing(c);
}

void respond_json(conn *c, const char *json, size_t len)
{
	if (!len)
		return respond_text(c, 500, "Internal Server Error");
	if (!out_head(c, 200, "OK", "application/json", (off_t)len) ||
	    !out_add(c, "Cache-Control: no-store\r\n\r\n", 27) || !out_add(c, json, len)) {
		conn_close(c);
		return;
	}
	start_writing(c);
}

void rpc_finished(void *priv, const char *json, size_t len)
{
	auto *c = static_cast<conn *>(priv);
	c->job = nullptr;
	respond_json(c, json, len);
}

/* ---- static files -------------------------------------------------- */

int hexval(char ch)
{
	if (ch >= '0' && ch <= '9')
		return ch - '0';
	if (ch >= 'a' && ch <= 'f')
		return ch - 'a' + 10;
	if (ch >= 'A' && ch <= 'F')
		return ch - 'A' + 10;
	return -1;
}

/* The URL path as a path relative to the root: percent-decoded, empty and
 * "." segments dropped; ".." (-404, as the router answers it) and control
 * characters (-400) refused. */
int url_to_rel(string_view path, char (&rel)[PATH_MAX])
{
	size_t len = 0;
	size_t seg_start = 0;
	auto end_segment = [&]() -> int {
		string_view seg(rel + seg_start, len - seg_start);
		if (seg == "..")
			return -404;
		if (seg.empty() || seg == ".")
			len = seg_start;
		else if (len + 1 < sizeof(rel))
			rel[len++] = '/';
		else
			return -400;
		seg_start = len;
		return 0;
	};
	for (size_t i = 0; i < path.size(); i++) {
		char ch = path[i];
		if (ch == '%') {
			int hi = i + 2 < path.size() ? hexval(path[i + 1]) : -1;
			int lo = hi >= 0 ? hexval(path[i + 2]) : -1;
			if (lo < 0)
				return -400;
			ch = (char)(hi * 16 + lo);
			i += 2;
		}
		if (ch == '/') {
			if (int r = end_segment())
				return r;
		} else if ((unsigned char)ch < 0x20 || ch == 0x7f || len + 1 >= sizeof(rel)) {
			return -400;
		} else {
			rel[len++] = ch;
		}
	}
	if (int r = end_segment())
		return r;
	if (len)
		len--; /* the last '/' */
	rel[len] = '\0';
	return 0;
}

/* Opens `rel` below the root; symbolic links may not lead out of it. */
int open_beneath(const char *rel)
{
	struct open_how how = {};
	how.flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
	how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
	return (int)syscall(SYS_openat2, g_root_fd, rel[0] ? rel : ".", &how, sizeof(how));
}

const char *type_of(string_view name)
{
	for (const auto &t : content_types)
		if (name.size() > strlen(t.ext) && name.ends_with(t.ext))
			return t.type;
	return "application/octet-stream";
}

void respond_open_error(conn *c, int err)
{
	if (err == ENOENT || err == ENOTDIR)
		respond_text(c, 404, "Not Found");
	else
		respond_text(c, 403, "Forbidden");
}

void serve_file(conn *c, string_view path, bool head_only)
{
	char rel[PATH_MAX];
	int r = url_to_rel(path, rel);
	if (r)
		return r == -404 ? respond_text(c, 404, "Not Found") : respond_text(c, 400, "Bad Request");

	int fd = open_beneath(rel);
	struct stat st;
	if (fd < 0)
		return respond_open_error(c, errno);
	if (fstat(fd, &st)) {
		close(fd);
		return respond_text(c, 500, "Internal Server Error");
	}
	if (S_ISDIR(st.st_mode)) {
		close(fd);
		/* relative links in the page need the trailing slash */
		if (!path.ends_with('/')) {
			char loc[PATH_MAX + 32];
			size_t n = 0;
			loc[n++] = '/';
			for (const char *p = rel; *p && n + 4 < sizeof(loc); p++) {
				unsigned char ch = (unsigned char)*p;
				if (isalnum(ch) || strchr("/-._~", ch))
					loc[n++] = (char)ch;
				else
					n += (size_t)snprintf(loc + n, 4, "%%%02X", ch);
			}
			if (loc[n - 1] != '/')
				loc[n++] = '/';
			loc[n] = '\0';
			char hdr[PATH_MAX + 64];
			if (!format_text(hdr, "Location: %s\r\n", loc))
				return respond_text(c, 400, "Bad Request");
			return respond_text(c, 302, "Found", hdr, head_only);
		}
		size_t len = strlen(rel);
		if (len + sizeof("/index.html") > sizeof(rel))
			return respond_text(c, 400, "Bad Request");
		strcpy(rel + len, len ? "/index.html" : "index.html");
		fd = open_beneath(rel);
		if (fd < 0)
			return respond_open_error(c, errno);
		if (fstat(fd, &st)) {
			close(fd);
			return respond_text(c, 500, "Internal Server Error");
		}
	}
	if (!S_ISREG(st.st_mode)) {
		close(fd);
		return respond_text(c, 403, "Forbidden");
	}
	if (!out_head(c, 200, "OK", type_of(rel), st.st_size) ||
	    !out_add(c, "Cache-Control: no-cache\r\n\r\n", 27)) {
		close(fd);
		return conn_close(c);
	}
	if (head_only) {
		close(fd);
	} else {
		c->file_fd = fd;
		c->file_left = st.st_size;
	}
	start_writing(c);
}

/* ---- requests ------------------------------------------------------ */

bool header_is(string_view line, string_view name, string_view *value)
{
	if (line.size() <= name.size() || line[name.size()] != ':' ||
	    strncasecmp(line.data(), name.data(), name.size()))
		return false;
	string_view v = line.substr(name.size() + 1);
	while (!v.empty() && (v.front() == ' ' || v.front() == '\t'))
		v.remove_prefix(1);
	while (!v.empty() && (v.back() == ' ' || v.back() == '\t'))
		v.remove_suffix(1);
	*value = v;
	return true;
}

bool has_token(string_view v, string_view token)
{
	while (!v.empty()) {
		size_t comma = v.find(',');
		string_view t = v.substr(0, comma);
		while (!t.empty() && t.front() == ' ')
			t.remove_prefix(1);
		while (!t.empty() && t.back() == ' ')
			t.remove_suffix(1);
		if (t.size() == token.size() && !strncasecmp(t.data(), token.data(), t.size()))
			return true;
		if (comma == string_view::npos)
			break;
		v.remove_prefix(comma + 1);
	}
	return false;
}

struct framing {
	bool has_length = false;
	bool chunked = false;
	size_t length = 0;
};

string_view method_of(const conn *c)
{
	return string_view(c->in, c->method_len);
}

string_view target_of(const conn *c)
{
	return string_view(c->in + c->target_off, c->target_len);
}

/* Parses the head in c->in[0..head_len); false: answered with an error. */
bool parse_head(conn *c, framing *rq)
{
	string_view head(c->in, c->head_len - 4);
	size_t eol = head.find("\r\n");
	string_view line = head.substr(0, eol);
	head = eol == string_view::npos ? string_view() : head.substr(eol + 2);

	size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
	if (sp1 == string_view::npos || sp2 == sp1) {
		respond_text(c, 400, "Bad Request");
		return false;
	}
	c->method_len = sp1;
	c->target_off = sp1 + 1;
	c->target_len = sp2 - sp1 - 1;
	string_view version = line.substr(sp2 + 1);
	if (version == "HTTP/1.1") {
		c->keep_alive = true;
	} else if (version == "HTTP/1.0") {
		c->keep_alive = false;
	} else {
		c->keep_alive = false;
		respond_text(c, 505, "HTTP Version Not Supported");
		return false;
	}
	if (target_of(c).empty() || target_of(c)[0] != '/') {
		respond_text(c, 400, "Bad Request");
		return false;
	}

	while (!head.empty()) {
		eol = head.find("\r\n");
		line = head.substr(0, eol);
		head = eol == string_view::npos ? string_view() : head.substr(eol + 2);
		string_view v;
		/* folded lines and stray bytes: refuse rather than guess */
		if (line.empty() || line[0] == ' ' || line[0] == '\t' || line.find(':') == string_view::npos ||
		    line.find_first_of(std::string_view("\0\r\n", 3)) != string_view::npos) {
			respond_text(c, 400, "Bad Request");
			return false;
		}
		if (header_is(line, "Content-Length", &v)) {
			size_t n = 0;
			bool digits = !v.empty() && v.size() <= 12;
			for (char ch : v)
				digits = digits && ch >= '0' && ch <= '9', n = n * 10 + (size_t)(ch - '0');
			if (!digits || rq->has_length) {
				respond_text(c, 400, "Bad Request");
				return false;
			}
			rq->has_length = true;
			rq->length = n;
		} else if (header_is(line, "Transfer-Encoding", &v)) {
			rq->chunked = true;
		} else if (header_is(line, "Connection", &v)) {
			if (has_token(v, "close"))
				c->keep_alive = false;
			else if (has_token(v, "keep-alive"))
				c->keep_alive = true;
		}
	}
	return true;
}

string_view path_of(const conn *c)
{
	string_view target = target_of(c);
	return target.substr(0, target.find('?'));
}

bool is_ubus(const conn *c)
{
	return path_of(c) == "/ubus" || path_of(c) == "/ubus/";
}

void dispatch(conn *c)
{
	string_view method = method_of(c), path = path_of(c);
	c->state = BUSY;
	uloop_timeout_cancel(&c->timer);
	if (is_ubus(c) && method == "POST") {
		/* a client that has stopped sending is taken as gone: no work
		 * for an answer nobody reads */
		if (c->peer_done)
			return conn_close(c);
		c->job = rpc_start(c->in + c->head_len, c->body_len, rpc_finished, c);
		/* the body may hold a password: keep no copy once parsed */
		explicit_bzero(c->in + c->head_len, c->body_len);
		if (!c->job)
			respond_text(c, 500, "Internal Server Error");
		return;
	}
	/* as uhttpd's ubus handler answers them */
	if (is_ubus(c) && method == "OPTIONS") {
		if (!out_head(c, 200, "OK", nullptr, 0) || !out_add(c, "Allow: POST, OPTIONS\r\n\r\n", 24))
			return conn_close(c);
		return start_writing(c);
	}
	if (is_ubus(c) && (method == "GET" || method == "HEAD"))
		return respond_text(c, 404, "Not Found", "", method == "HEAD");
	if (is_ubus(c))
		return respond_text(c, 405, "Method Not Allowed", "Allow: POST, OPTIONS\r\n");
	if (method == "GET" || method == "HEAD")
		return serve_file(c, path, method == "HEAD");
	respond_text(c, 405, "Method Not Allowed", "Allow: GET, HEAD\r\n");
}

/* Serves whatever complete request the input holds. */
void conn_process(conn *c)
{
	if (c->state == READ_HEAD) {
		string_view in(c->in, c->in_len);
		size_t end = in.find("\r\n\r\n");
		if (end == string_view::npos ? c->in_len >= max_head : end + 4 > max_head) {
			c->state = BUSY;
			return respond_text(c, 431, "Request Header Fields Too Large");
		}
		if (end == string_view::npos)
			return c->peer_done ? conn_close(c) : void();
		c->head_len = end + 4;
		framing rq;
		c->state = BUSY;
		if (!parse_head(c, &rq))
			return;
		if (rq.chunked)
			return respond_text(c, 501, "Not Implemented");
		if (method_of(c) == "POST" && !rq.has_length)
			return respond_text(c, 411, "Length Required");
		if (rq.length > max_body && is_ubus(c) && method_of(c) == "POST") {
			c->keep_alive = false;
			return respond_json(c, too_large_answer, sizeof(too_large_answer) - 1);
		}
		if (rq.length > max_body)
			return respond_text(c, 413, "Content Too Large");
		c->body_len = rq.length;
		c->state = READ_BODY;
	}
	if (c->state == READ_BODY) {
		if (c->in_len < c->head_len + c->body_len)
			return c->peer_done ? conn_close(c) : void();
		c->state = BUSY;
		dispatch(c);
	}
}

/* The connection ends after an answer: the client sees the end of it at
 * once, and what it still sends is dropped for a while before closing. */
void conn_linger(conn *c)
{
	if (c->peer_done || shutdown(c->fd.fd, SHUT_WR))
		return conn_close(c);
	c->state = LINGER;
	uloop_timeout_set(&c->timer, linger_ms);
	uloop_fd_add(&c->fd, ULOOP_READ);
}

void conn_drain(conn *c)
{
	char buf[4096];
	for (;;) {
		ssize_t n = recv(c->fd.fd, buf, sizeof(buf), 0);
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0 && errno == EAGAIN)
			return;
		if (n <= 0)
			return conn_close(c);
	}
}

/* The answer is out: drop the request from the input and go on with the
 * next one, which may already be there. */
void conn_next(conn *c)
{
	if (!c->keep_alive || c->peer_done)
		return conn_linger(c);
	size_t used = c->head_len + c->body_len;
	memmove(c->in, c->in + used, c->in_len - used);
	c->in_len -= used;
	c->out_len = c->out_off = 0;
	c->head_len = c->body_len = 0;
	c->state = READ_HEAD;
	uloop_timeout_set(&c->timer, io_timeout_ms);
	uloop_fd_add(&c->fd, ULOOP_READ);
	conn_process(c);
}

void conn_write(conn *c)
{
	for (;;) {
		if (c->out_off == c->out_len && c->file_fd >= 0) {
			c->out_len = c->out_off = 0;
			size_t want = c->file_left < (off_t)file_chunk ? (size_t)c->file_left : file_chunk;
			if (want && !out_reserve(c, want))
				return conn_close(c);
			ssize_t n = want ? read(c->file_fd, c->out, want) : 0;
			if (n < 0 || (want && n == 0))
				return conn_close(c); /* the file shrank: the length sent is wrong */
			c->out_len = (size_t)n;
			c->file_left -= n;
			if (!c->file_left) {
				close(c->file_fd);
				c->file_fd = -1;
			}
		}
		if (c->out_off == c->out_len)
			break;
		ssize_t n = send(c->fd.fd, c->out + c->out_off, c->out_len - c->out_off, MSG_NOSIGNAL);
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0 && errno == EAGAIN) {
			uloop_fd_add(&c->fd, ULOOP_WRITE);
			return;
		}
		if (n <= 0)
			return conn_close(c);
		c->out_off += (size_t)n;
		uloop_timeout_set(&c->timer, io_timeout_ms);
	}
	conn_next(c);
}

/* Reads what the socket holds into the input, up to its limit; false when
 * the connection broke (it is closed then). The end of the client's
 * sending sets peer_done. */
bool conn_fill(conn *c)
{
	size_t limit = max_head + max_body + max_head;
	for (;;) {
		if (c->in_len == c->in_cap) {
			if (c->in_cap >= limit) {
				/* full: the rest waits in the socket */
				if (c->state == BUSY)
					uloop_fd_delete(&c->fd);
				return true;
			}
			size_t cap = c->in_cap ? c->in_cap * 2 : 4096;
			if (cap > limit)
				cap = limit;
			char *p = static_cast<char *>(realloc(c->in, cap));
			if (!p) {
				conn_close(c);
				return false;
			}
			c->in = p;
			c->in_cap = cap;
		}
		ssize_t n = recv(c->fd.fd, c->in + c->in_len, c->in_cap - c->in_len, 0);
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0 && errno == EAGAIN)
			return true;
		if (n < 0) {
			conn_close(c);
			return false;
		}
		if (n == 0) {
			c->peer_done = true;
			uloop_fd_delete(&c->fd);
			return true;
		}
		c->in_len += (size_t)n;
	}
}

void conn_cb(struct uloop_fd *u, unsigned int events)
{
	conn *c = container_of(u, conn, fd);
	if (c->state == WRITING)
		conn_write(c);
	else if (c->state == LINGER)
		conn_drain(c);
	else if (!conn_fill(c))
		return;
	else if (c->state != BUSY)
		conn_process(c); /* a half-closed client still gets static files */
	else if (c->peer_done)
		conn_close(c); /* gone while its answer was worked out: the work stops */
}

void accept_cb(struct uloop_fd *u, unsigned int)
{
	for (;;) {
		if (g_n_conns >= max_conns) {
			/* the kernel keeps the rest queued; conn_close listens again */
			uloop_fd_delete(u);
			return;
		}
		int fd = accept4(u->fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
		if (fd < 0) {
			if (errno == EINTR || errno == ECONNABORTED)
				continue;
			if (errno != EAGAIN)
				webd_log("accept: %s", strerror(errno));
			return;
		}
		auto *c = static_cast<conn *>(calloc(1, sizeof(conn)));
		if (!c) {
			close(fd);
			continue;
		}
		c->fd.fd = fd;
		c->fd.cb = conn_cb;
		c->timer.cb = conn_timeout;
		c->file_fd = -1;
		c->state = READ_HEAD;
		list_add_tail(&c->list, &g_conns);
		g_n_conns++;
		uloop_timeout_set(&c->timer, io_timeout_ms);
		uloop_fd_add(&c->fd, ULOOP_READ);
	}
}

} // namespace

int http_start(const char *listen_addr, const char *docroot, char *bound, size_t bound_len)
{
	char host[256];
	const char *colon = strrchr(listen_addr, ':');
	if (!colon || !copy_text(host, listen_addr) || colon == listen_addr) {
		webd_log("bad listen address %s (ADDR:PORT)", listen_addr);
		return -1;
	}
	host[colon - listen_addr] = '\0';
	char *h = host;
	size_t hl = strlen(h);
	if (h[0] == '[' && hl > 2 && h[hl - 1] == ']') {
		h[hl - 1] = '\0';
		h++;
	}
	struct addrinfo hints = {}, *ai;
	hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
	hints.ai_socktype = SOCK_STREAM;
	if (int r = getaddrinfo(h, colon + 1, &hints, &ai)) {
		webd_log("bad listen address %s: %s", listen_addr, gai_strerror(r));
		return -1;
	}
	int fd = socket(ai->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
	int one = 1;
	if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) ||
	    bind(fd, ai->ai_addr, ai->ai_addrlen) || listen(fd, SOMAXCONN)) {
		webd_log("cannot listen on %s: %s", listen_addr, strerror(errno));
		freeaddrinfo(ai);
		if (fd >= 0)
			close(fd);
		return -1;
	}
	freeaddrinfo(ai);

	g_root_fd = open(docroot, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	int probe = g_root_fd >= 0 ? open_beneath("") : -1;
	if (probe < 0) {
		/* without openat2 the root could not be kept */
		webd_log("cannot open the document root %s: %s", docroot, strerror(errno));
		close(fd);
		return -1;
	}
	close(probe);

	struct sockaddr_storage ss;
	socklen_t sl = sizeof(ss);
	char addr[INET6_ADDRSTRLEN] = "?";
	int port = 0;
	if (!getsockname(fd, (struct sockaddr *)&ss, &sl)) {
		if (ss.ss_family == AF_INET) {
			auto *sin = (struct sockaddr_in *)&ss;
			inet_ntop(AF_INET, &sin->sin_addr, addr, sizeof(addr));
			port = ntohs(sin->sin_port);
		} else {
			auto *sin6 = (struct sockaddr_in6 *)&ss;
			inet_ntop(AF_INET6, &sin6->sin6_addr, addr, sizeof(addr));
			port = ntohs(sin6->sin6_port);
		}
	}
	snprintf(bound, bound_len, ss.ss_family == AF_INET6 ? "[%s]:%d" : "%s:%d", addr, port);

	g_listen.fd = fd;
	g_listen.cb = accept_cb;
	uloop_fd_add(&g_listen, ULOOP_READ);
	return 0;
}

void http_stop(void)
{
	while (!list_empty(&g_conns))
		conn_close(list_first_entry(&g_conns, conn, list));
	if (g_listen.fd >= 0) {
		uloop_fd_delete(&g_listen);
		close(g_listen.fd);
		g_listen.fd = -1;
	}
	if (g_root_fd >= 0)
		close(g_root_fd);
	g_root_fd = -1;
}
