/* The start-up loaders' trace lines, one per entry, gathered a block at a
 * time. The daemon's stdout is line-buffered so that every line reaches the
 * system log at once; for a full list that was one write per entry, and
 * those writes took more than half of the load. The lines keep their exact
 * bytes and order; they go out whenever the block fills and when the loader
 * ends (load_trace_flush), so they still reach the log during start-up. */
#ifndef DF_LOAD_TRACE_H
#define DF_LOAD_TRACE_H

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <unistd.h>

struct load_trace {
	size_t len;
	char buf[64 * 1024];
};

/* One write for the whole block: through a line-buffered stdout it would
 * still go out in pieces of a kilobyte. Whatever stdout holds goes first. */
inline void load_trace_flush(load_trace &t)
{
	fflush(stdout);
	int fd = fileno(stdout);
	for (size_t done = 0; done < t.len;) {
		ssize_t n = write(fd, t.buf + done, t.len - done);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			break; /* the log is gone: the lines are lost, as printf's would be */
		done += (size_t)n;
	}
	t.len = 0;
}

/* Adds "<func> <line> [<n>] <text>\n", n at least two digits (printf's
 * "%s %d [%02d] %s\n"), put together by plain copies: formatting through
 * printf took a quarter of a full load. */
inline void load_trace_entry(load_trace &t, std::string_view func, int line, int n,
		std::string_view text)
{
	char num[2][16];
	auto a = std::to_chars(num[0], num[0] + sizeof(num[0]), line);
	auto b = std::to_chars(num[1], num[1] + sizeof(num[1]), n);
	size_t line_len = (size_t)(a.ptr - num[0]), n_len = (size_t)(b.ptr - num[1]);
	size_t pad = n >= 0 && n_len < 2 ? 2 - n_len : 0;
	size_t need = func.size() + 1 + line_len + 2 + pad + n_len + 2 + text.size() + 1;
	if (need > sizeof(t.buf) - t.len)
		load_trace_flush(t);
	if (need > sizeof(t.buf)) {
		/* longer than a whole block: straight out */
		printf("%.*s %d [%02d] %.*s\n", (int)func.size(), func.data(), line, n,
			(int)text.size(), text.data());
		fflush(stdout);
		return;
	}
	char *out = t.buf + t.len;
	auto put = [&out](std::string_view s) {
		memcpy(out, s.data(), s.size());
		out += s.size();
	};
	put(func);
	put(" ");
	put({ num[0], line_len });
	put(" [");
	if (pad)
		put("0");
	put({ num[1], n_len });
	put("] ");
	put(text);
	put("\n");
	t.len = (size_t)(out - t.buf);
}

#endif
