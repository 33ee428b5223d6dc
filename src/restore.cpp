/* Background bulk loads: private load files, a lock and a generation per
 * kind, so that a load is never overtaken by a later flush (see restore.h). */
#include <cerrno>
#include <cctype>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "filter.h"
#include "restore.h"
#include "text.h"

namespace {

enum workdir_state { WORKDIR_UNCHECKED, WORKDIR_OK, WORKDIR_BAD };

struct kind_state {
	char name[16];
	unsigned long gen;        /* bumped by every flush */
	unsigned long opened_gen; /* the generation the newest file was made in */
	unsigned long files;      /* load files made, for unique names */
	bool published;           /* gen is in the gen file */
};

constexpr size_t KINDS_MAX = 8;

char g_workdir[PATH_MAX] = FILTER_WORKDIR;
workdir_state g_workdir_state = WORKDIR_UNCHECKED;
kind_state g_kinds[KINDS_MAX];
/* a token of this run: with the pid it keeps a load left behind by an
 * earlier run of the daemon from matching one of our generations */
unsigned long long g_run_token;

/* A command line built piece by piece; `ok` goes false once it is cut. */
struct cmd_line {
	char buf[1024] = "";
	size_t len = 0;
	bool ok = true;
};

void put(cmd_line &c, std::string_view s)
{
	if (!c.ok || c.len + s.size() >= sizeof(c.buf)) {
		c.ok = false;
		return;
	}
	memcpy(c.buf + c.len, s.data(), s.size());
	c.len += s.size();
	c.buf[c.len] = '\0';
}

/* s as one shell word in single quotes ('\'' for a quote inside) */
void put_quoted(cmd_line &c, std::string_view s)
{
	put(c, "'");
	for (;;) {
		size_t q = s.find('\'');
		put(c, s.substr(0, q));
		if (q == std::string_view::npos)
			break;
		put(c, "'\\''");
		s.remove_prefix(q + 1);
	}
	put(c, "'");
}

bool kind_name_ok(const char *kind)
{
	if (!kind || !*kind || strlen(kind) >= sizeof(kind_state::name))
		return false;
	for (const char *p = kind; *p; p++)
		if (!((*p >= 'a' && *p <= 'z') || (*p >= '0' && *p <= '9') || *p == '_'))
			return false;
	return true;
}

kind_state *kind_get(const char *kind)
{
	if (!kind_name_ok(kind))
		return nullptr;
	for (auto &k : g_kinds) {
		if (!k.name[0]) {
			copy_text(k.name, kind);
			return &k;
		}
		if (!strcmp(k.name, kind))
			return &k;
	}
	return nullptr;
}

bool workdir_usable(void)
{
	if (g_workdir_state == WORKDIR_UNCHECKED)
		workdir_init();
	return g_workdir_state == WORKDIR_OK;
}

template <size_t N>
bool gen_text(char (&dst)[N], unsigned long gen)
{
	if (!g_run_token) {
		struct timespec ts;
		clock_gettime(CLOCK_REALTIME, &ts);
		g_run_token = (unsigned long long)ts.tv_sec * 1000000000ull + ts.tv_nsec;
	}
	return format_text(dst, "%ld.%llx.%lu", (long)getpid(), g_run_token, gen);
}

template <size_t N>
bool kind_path(char (&dst)[N], const kind_state &k, const char *suffix)
{
	return format_text(dst, "%s/%s.%s", g_workdir, k.name, suffix);
}

/* Writes the kind's generation to its gen file: a temp file renamed over
 * it, so a load reading it sees the old text or the new one. 0, or the
 * errno of the step that failed; `published` tells whether the file holds
 * the current generation. */
int gen_publish(kind_state &k)
{
	char text[64], tmp[PATH_MAX], path[PATH_MAX];
	k.published = false;
	if (!gen_text(text, k.gen) || !kind_path(tmp, k, "gen.tmp") ||
			!kind_path(path, k, "gen"))
		return ENAMETOOLONG;
	unlink(tmp);
	int fd = open(tmp, O_CREAT | O_EXCL | O_NOFOLLOW | O_WRONLY | O_CLOEXEC, 0600);
	if (fd < 0)
		return errno;
	size_t len = strlen(text);
	int err = write(fd, text, len) == (ssize_t)len ? 0 : errno ? errno : ENOSPC;
	if (close(fd) != 0 && !err)
		err = errno;
	if (!err && rename(tmp, path) != 0)
		err = errno;
	if (err) {
		unlink(tmp);
		return err;
	}
	k.published = true;
	return 0;
}

/* Removes the files of every pending load of the kind (all made in older
 * generations): a load that still passes its check finds nothing to read. */
void loads_drop(const kind_state &k)
{
	DIR *d = opendir(g_workdir);
	if (!d)
		return;
	size_t klen = strlen(k.name);
	while (struct dirent *e = readdir(d)) {
		std::string_view name = e->d_name;
		if (name.size() > klen + 7 && !name.compare(0, klen, k.name) && name[klen] == '.' &&
				name.ends_with(".rules"))
			unlinkat(dirfd(d), e->d_name, 0);
	}
	closedir(d);
}

/* A new generation: loads made before it never start. */
int supersede(kind_state &k)
{
	k.gen++;
	int err = gen_publish(k);
	if (!err)
		return 0;
	ULOG_ERR("%s loads: cannot write %s/%s.gen: %s; the pending loads are dropped\n",
		k.name, g_workdir, k.name, strerror(err));
	loads_drop(k);
	return -1;
}

/* SIGKILL to every other process that has the file (dev, ino) open: the
 * loads of a kind, running or waiting, all hold its lock file. */
void kill_holders(dev_t dev, ino_t ino)
{
	DIR *proc = opendir("/proc");
	if (!proc)
		return;
	pid_t self = getpid();
	while (struct dirent *p = readdir(proc)) {
		if (!isdigit(static_cast<unsigned char>(p->d_name[0])))
			continue;
		pid_t pid = (pid_t)atol(p->d_name);
		char fds[64];
		if (pid == self || !format_text(fds, "/proc/%s/fd", p->d_name))
			continue;
		DIR *d = opendir(fds);
		if (!d)
			continue;
		while (struct dirent *e = readdir(d)) {
			char fd[96];
			struct stat st;
			if (e->d_name[0] != '.' && format_text(fd, "%s/%s", fds, e->d_name) &&
					stat(fd, &st) == 0 && st.st_dev == dev && st.st_ino == ino) {
				kill(pid, SIGKILL);
				break;
			}
		}
		closedir(d);
	}
	closedir(proc);
}

/* Takes the lock behind fd, killing whoever holds it; false when it is
 * still held after RESTORE_STOP_WAIT_MS. */
bool lock_for_stop(int fd)
{
	struct stat st;
	if (fstat(fd, &st) != 0)
		return false;
	struct timespec start, now, pause = { 0, 20 * 1000 * 1000 };
	clock_gettime(CLOCK_MONOTONIC, &start);
	for (;;) {
		if (flock(fd, LOCK_EX | LOCK_NB) == 0)
			return true;
		if (errno != EWOULDBLOCK && errno != EINTR)
			return false;
		/* again each round: a load that opened the file only now */
		kill_holders(st.st_dev, st.st_ino);
		clock_gettime(CLOCK_MONOTONIC, &now);
		long ms = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
		if (ms >= RESTORE_STOP_WAIT_MS)
			return false;
		nanosleep(&pause, nullptr);
	}
}

} // namespace

int workdir_init(void)
{
	g_workdir_state = WORKDIR_BAD;
	if (mkdir(g_workdir, 0700) != 0 && errno != EEXIST)
		return -1;

	struct stat lst, st;
	if (lstat(g_workdir, &lst) != 0 || !S_ISDIR(lst.st_mode))
		return -1; /* a symlink or not a directory */
	int fd = open(g_workdir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
	if (fd < 0)
		return -1;
	bool ok = fstat(fd, &st) == 0 && st.st_dev == lst.st_dev &&
		st.st_ino == lst.st_ino && st.st_uid == geteuid();
	/* ours but too open (an older run made it 0666): close it up */
	if (ok && (st.st_mode & 077))
		ok = fchmod(fd, 0700) == 0;
	close(fd);
	if (!ok)
		return -1;
	g_workdir_state = WORKDIR_OK;
	return 0;
}

void restore_set_workdir(const char *dir)
{
	copy_text(g_workdir, dir ? dir : FILTER_WORKDIR);
	g_workdir_state = WORKDIR_UNCHECKED;
	for (auto &k : g_kinds)
		k = kind_state{};
}

const char *restore_workdir(void)
{
	return g_workdir;
}

int restore_flush(const char *kind, const char *flush_cmd)
{
	if (!flush_cmd)
		return -1;
	kind_state *k = workdir_usable() ? kind_get(kind) : nullptr;
	char lock[PATH_MAX];
	if (!k || !kind_path(lock, *k, "lock")) {
		/* no private directory: nothing to wait for, no file to guard */
		do_system(flush_cmd);
		return k ? -1 : 0;
	}

	supersede(*k);

	cmd_line c;
	put(c, "flock ");
	put_quoted(c, lock);
	put(c, " sh -c ");
	put_quoted(c, flush_cmd);
	if (!c.ok) {
		do_system(flush_cmd);
		return -1;
	}
	do_system(c.buf);
	return 0;
}

int restore_supersede(const char *kind)
{
	kind_state *k = workdir_usable() ? kind_get(kind) : nullptr;
	return k ? supersede(*k) : -1;
}

int restore_stop(const char *kind, const char *cmd)
{
	kind_state *k = workdir_usable() ? kind_get(kind) : nullptr;
	char lock[PATH_MAX];
	if (!k || !kind_path(lock, *k, "lock")) {
		do_system(cmd);
		return -1;
	}
	supersede(*k);
	int fd = open(lock, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
	bool locked = fd >= 0 && lock_for_stop(fd);
	if (!locked)
		ULOG_ERR("%s loads: %s still held after %d ms; stopping without it\n", k->name,
			lock, RESTORE_STOP_WAIT_MS);
	do_system(cmd);
	if (fd >= 0)
		close(fd);
	return locked ? 0 : -1;
}

FILE *restore_open(const char *kind, char *path, size_t size)
{
	if (!path || !size)
		return nullptr;
	kind_state *k = workdir_usable() ? kind_get(kind) : nullptr;
	if (!k) {
		snprintf(path, size, "%s/%s.rules", g_workdir, kind ? kind : "");
		printf("open file %s failed\n", path);
		return nullptr;
	}
	/* a load must find its generation in the gen file, or it would skip
	 * itself without a word */
	if (!k->published) {
		if (int err = gen_publish(*k)) {
			snprintf(path, size, "%s/%s.gen", g_workdir, k->name);
			ULOG_ERR("%s loads: cannot write %s: %s; no load started\n", k->name, path,
				strerror(err));
			printf("open file %s failed\n", path);
			return nullptr;
		}
	}

	char gen[64];
	gen_text(gen, k->gen);
	int fd = -1;
	/* a leftover of the same name (it cannot be ours) moves us on */
	for (int tries = 0; fd < 0 && tries < 8; tries++) {
		int n = snprintf(path, size, "%s/%s.%s.%lu.rules", g_workdir, k->name, gen,
			k->files++);
		if (n < 0 || (size_t)n >= size)
			break;
		fd = open(path, O_CREAT | O_EXCL | O_NOFOLLOW | O_WRONLY | O_CLOEXEC, 0600);
		if (fd < 0 && errno != EEXIST)
			break;
	}
	FILE *f = fd >= 0 ? fdopen(fd, "w") : nullptr;
	if (!f) {
		if (fd >= 0) {
			close(fd);
			unlink(path);
		}
		printf("open file %s failed\n", path);
		return nullptr;
	}
	k->opened_gen = k->gen;
	return f;
}

int restore_start(const char *kind, const char *path, const char *load_fmt)
{
	kind_state *k = kind_get(kind);
	char lock[PATH_MAX], genfile[PATH_MAX], gen[64], load[PATH_MAX + 64];
	if (!path)
		return -1;
	if (!k || !load_fmt || !kind_path(lock, *k, "lock") ||
			!kind_path(genfile, *k, "gen") || !gen_text(gen, k->opened_gen) ||
			snprintf(load, sizeof(load), load_fmt, path) >= (int)sizeof(load)) {
		restore_discard(path);
		return -1;
	}

	cmd_line check;
	put(check, "[ \"$(cat \"");
	put(check, genfile);
	put(check, "\")\" = \"");
	put(check, gen);
	/* exit, not &&: the load may be a list of commands */
	put(check, "\" ] || exit 0; ");
	put(check, load);

	cmd_line c;
	put(c, "(flock ");
	put_quoted(c, lock);
	put(c, " sh -c ");
	put_quoted(c, check.ok ? check.buf : "");
	put(c, "; rm -f ");
	put_quoted(c, path);
	put(c, ")&");
	if (!check.ok || !c.ok) {
		restore_discard(path);
		return -1;
	}
	do_system(c.buf);
	return 0;
}

void restore_discard(const char *path)
{
	if (path)
		unlink(path);
}

int restore_finish(const char *kind, const char *path, FILE *f, size_t rows,
	const char *load_fmt)
{
	if (fclose(f) != 0) {
		printf("write file %s failed\n", path);
		restore_discard(path);
		return -1;
	}
	if (!rows) {
		restore_discard(path);
		return -1;
	}
	return restore_start(kind, path, load_fmt);
}

bool restore_word_ok(std::string_view word)
{
	if (word.empty() || word[0] == '-' || word.find('"') != std::string_view::npos)
		return false;
	for (char c : word)
		if (isspace(static_cast<unsigned char>(c)))
			return false;
	return true;
}

void set_load_open(set_load &l)
{
	l.rows = 0;
	restore_supersede(l.kind);
	l.f = restore_open(l.kind, l.path, sizeof(l.path));
	/* -exist: a temporary set left by a load that was stopped is reused */
	if (l.f)
		fprintf(l.f, "create %s %s\nflush %s\n", l.tmp, l.type, l.tmp);
}

bool set_load_add(set_load &l, std::string_view elem)
{
	if (!restore_word_ok(elem))
		return false;
	if (l.f)
		fprintf(l.f, "add %s %.*s\n", l.tmp, (int)elem.size(), elem.data());
	l.rows++;
	return true;
}

void set_load_finish(set_load &l)
{
	char flush[128];
	if (!l.rows) {
		if (l.f) {
			fclose(l.f);
			restore_discard(l.path);
		}
		if (format_text(flush, "ipset flush %s", l.set))
			restore_flush(l.kind, flush);
		return;
	}
	if (!l.f)
		return;
	fprintf(l.f, "swap %s %s\ndestroy %s\n", l.tmp, l.set, l.tmp);
	restore_finish(l.kind, l.path, l.f, l.rows, "ipset -exist -f \"%s\" restore");
}
