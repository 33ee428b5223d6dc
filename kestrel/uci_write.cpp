/* Writing a whole package without libuci: its commit of a package opened by
 * name goes through delta records and takes time quadratic in the number of
 * sections (over half a minute for 65536). The output is byte for byte what
 * libuci's commit writes, and the file is replaced atomically. */
#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kestrel_private.h"

struct direct_uci {
	int fd;
	bool in_section;
	bool failed;
	size_t len;
	char target[PATH_MAX];
	char tmp[PATH_MAX];
	/* own buffering: stdio's locked calls per piece cost more than the
	 * formatting itself */
	char buf[1 << 16];
};

/* libuci's rule for section and option names */
static bool name_ok(const char *s)
{
	if (!s || !*s)
		return false;
	for (; *s; s++)
		if (!((*s >= 'a' && *s <= 'z') || (*s >= 'A' && *s <= 'Z') ||
				(*s >= '0' && *s <= '9') || *s == '_'))
			return false;
	return true;
}

/* types are written unquoted: refuse what would not read back the same */
static bool type_ok(const char *s)
{
	if (!s || !*s)
		return false;
	for (; *s; s++)
		if ((unsigned char)*s < 33 || (unsigned char)*s > 126 || strchr("'\"\\#", *s))
			return false;
	return true;
}

static void flush(struct direct_uci *h)
{
	for (size_t done = 0; done < h->len && !h->failed;) {
		ssize_t n = write(h->fd, h->buf + done, h->len - done);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			h->failed = true;
		else
			done += (size_t)n;
	}
	h->len = 0;
}

static void put(struct direct_uci *h, const char *s, size_t len)
{
	while (len) {
		if (h->len == sizeof(h->buf))
			flush(h);
		size_t n = std::min(len, sizeof(h->buf) - h->len);
		memcpy(h->buf + h->len, s, n);
		h->len += n;
		s += n;
		len -= n;
	}
}

static void put_str(struct direct_uci *h, const char *s)
{
	put(h, s, strlen(s));
}

/* '...' with each ' written as '\'' */
static void put_quoted(struct direct_uci *h, const char *s)
{
	put(h, "'", 1);
	for (const char *q; (q = strchr(s, '\'')); s = q + 1) {
		put(h, s, q - s);
		put(h, "'\\''", 4);
	}
	put_str(h, s);
	put(h, "'", 1);
}

static int join_path(char (&out)[PATH_MAX], const char *dir, const char *sep, const char *name)
{
	int n = snprintf(out, sizeof(out), "%s%s%s", dir, sep, name);
	return n < 0 || (size_t)n >= sizeof(out) ? -1 : 0;
}

struct direct_uci *direct_uci_open(const char *package)
{
	if (!kestrel_package_name_ok(package))
		return nullptr;
	struct direct_uci *h = (struct direct_uci *)calloc(1, sizeof(*h));
	if (!h)
		return nullptr;
	if (join_path(h->target, kestrel_confdir(), "/", package) < 0)
		goto fail;

	/* like libuci, replace the file a symlink points to, not the link */
	struct stat st;
	if (lstat(h->target, &st) == 0 && S_ISLNK(st.st_mode)) {
		char real[PATH_MAX];
		if (realpath(h->target, real))
			memcpy(h->target, real, sizeof(real));
	}

	{
		/* the temporary file must be in the same directory for rename */
		char *slash = strrchr(h->target, '/');
		int n = snprintf(h->tmp, sizeof(h->tmp), "%.*s/.%s.uci-XXXXXX",
			(int)(slash - h->target), h->target, slash + 1);
		if (n < 0 || (size_t)n >= sizeof(h->tmp))
			goto fail;
	}
	h->fd = mkostemp(h->tmp, O_CLOEXEC);
	if (h->fd < 0)
		goto fail;
	return h;
fail:
	free(h);
	return nullptr;
}

int direct_uci_add_section(struct direct_uci *h, const char *type, const char *name)
{
	if (!h)
		return -1;
	/* options after a refused section must not land in the one before */
	h->in_section = false;
	if (!type_ok(type) || (name && !name_ok(name)))
		return -1;
	put_str(h, "\nconfig ");
	put_str(h, type);
	if (name) {
		put(h, " ", 1);
		put_quoted(h, name);
	}
	put(h, "\n", 1);
	h->in_section = true;
	return h->failed ? -1 : 0;
}

int direct_uci_add_option(struct direct_uci *h, const char *kind, const char *name,
	const char *text, int64_t value)
{
	if (!h || !h->in_section || !kind || !name_ok(name) ||
			(strcmp(kind, "option") != 0 && strcmp(kind, "list") != 0))
		return -1;
	char number[24];
	if (!text) {
		snprintf(number, sizeof(number), "%" PRId64, value);
		text = number;
	}
	put(h, "\t", 1);
	put_str(h, kind);
	put(h, " ", 1);
	put_str(h, name);
	put(h, " ", 1);
	put_quoted(h, text);
	put(h, "\n", 1);
	return h->failed ? -1 : 0;
}

static void fsync_dir(const char *path)
{
	char dir[PATH_MAX];
	memcpy(dir, path, sizeof(dir));
	char *slash = strrchr(dir, '/');
	if (!slash)
		return;
	if (slash == dir)
		slash++;
	*slash = '\0';
	int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (fd < 0)
		return;
	/* some file systems cannot sync a directory; the rename stands anyway */
	fsync(fd);
	close(fd);
}

int direct_uci_close(struct direct_uci *h, int commit)
{
	if (!h)
		return -1;
	int ret = 0;
	if (commit) {
		put(h, "\n", 1);
		struct stat st;
		mode_t mode = stat(h->target, &st) == 0 ? st.st_mode & 07777 : 0600;
		flush(h);
		if (h->failed || fchmod(h->fd, mode) != 0 || fsync(h->fd) != 0)
			ret = -1;
	}
	if (close(h->fd) != 0)
		ret = -1;
	if (commit && ret == 0 && rename(h->tmp, h->target) == 0)
		fsync_dir(h->target);
	else {
		unlink(h->tmp);
		ret = commit ? -1 : 0;
	}
	free(h);
	return ret;
}
