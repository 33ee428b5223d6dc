/* The fake support library: records instead of acting, real UCI files in a
 * private directory. */
#include "fake_kestrel.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <endian.h>
#include <fstream>
#include <ftw.h>
#include <map>
#include <optional>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

extern "C" {
#include <libubox/blobmsg.h>
#include <libubox/blobmsg_json.h>
}
#include <libubus.h>

#include "kestrel_private.h"

/* the daemon's, when a test links it */
typedef pid_t (*load_spawn_fn)(const char *const argv[], int in_fd, int out_fd, int *status);
// Declared weak so that a test binary without the daemon's load code still links. The name then
// has a null address, and reset() tests for that before it calls anything; loads_reset() is called
// under the same test.
extern void load_set_spawn(load_spawn_fn fn) __attribute__((weak));
extern void loads_reset(void) __attribute__((weak));
typedef pid_t (*save_fork_fn)(bool (*write)(void), int *status);
extern void save_set_fork(save_fork_fn fn) __attribute__((weak));

namespace fake {

std::vector<std::string> commands;
std::map<std::string, std::string> files;
std::map<size_t, std::string> inputs;
std::deque<outcome> outcomes;
std::vector<std::string> bus_calls;

namespace {

struct canned_reply {
	std::string text;
	bool raw; /* text is the attributes' bytes, else JSON */
};
// An entry holding nullopt and a missing entry mean the same to ubus_call(): the call fails with
// "not found".
std::map<std::string, std::optional<canned_reply>> bus_replies;
struct tm now_tm;
bool now_fails;
std::string dir;
// The process that made dir. A forked child inherits dir but has another pid, so remove_dir()
// leaves the files alone there.
pid_t dir_owner;

// Callback of nftw(). The walk uses FTW_DEPTH, so a directory comes after its contents and is
// empty when remove() reaches it; a non-zero return ends the walk.
int remove_entry(const char *path, const struct stat *, int, struct FTW *)
{
	return remove(path);
}

void remove_dir()
{
	/* a forked child (death test) must not remove its parent's files */
	if (!dir.empty() && dir_owner == getpid())
		nftw(dir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
	dir.clear();
}

void make_dir()
{
	remove_dir();
	const char *base = getenv("TMPDIR");
	// mkdtemp() overwrites the six X in place, so it needs this writable string, which holds the
	// real path afterwards.
	std::string tmpl = std::string(base && *base ? base : "/tmp") + "/fake_kestrel.XXXXXX";
	if (!mkdtemp(tmpl.data())) {
		fprintf(stderr, "fake_kestrel: mkdtemp %s: %s\n", tmpl.c_str(), strerror(errno));
		abort();
	}
	dir = tmpl;
	dir_owner = getpid();
	kestrel_set_confdir(dir.c_str());
}

// A line break parts the two names because a blank would be ambiguous: "a b" with "c" and "a" with
// "b c" would give the same key.
std::string reply_key(const std::string &path, const std::string &method)
{
	return path + '\n' + method;
}

/* the library must never touch the host's /etc/config under test */
struct start_clean {
	// Runs during static initialisation, after the containers above in this file are constructed.
	// The exit handler is registered after them too, so it runs before dir is destroyed.
	start_clean()
	{
		reset();
		atexit(remove_dir);
	}
} start_clean_instance;

}

pid_t spawn(const char *const argv[], int in_fd, int out_fd, int *status)
{
	if (in_fd >= 0) {
		std::string text;
		// pread() from the current offset leaves the descriptor's position as it was. On a pipe
		// lseek() fails, the loop is skipped and an empty input is recorded.
		off_t at = lseek(in_fd, 0, SEEK_CUR);
		char buf[65536];
		ssize_t n;
		while (at >= 0 && (n = pread(in_fd, buf, sizeof(buf), at)) > 0) {
			text.append(buf, (size_t)n);
			at += n;
		}
		// The line is pushed further down, so the present size is the index it will get.
		inputs[commands.size()] = text;
	}
	std::string line;
	for (size_t i = 0; argv[i]; i++) {
		if (i)
			line += ' ';
		line += argv[i];
		struct stat st;
		// The program itself, argument 0, is skipped. An argument counts as a file only when it is
		// an absolute path to an existing regular file.
		if (i && argv[i][0] == '/' && stat(argv[i], &st) == 0 && S_ISREG(st.st_mode)) {
			std::ifstream in(argv[i], std::ios::binary);
			std::ostringstream text;
			text << in.rdbuf();
			files[argv[i]] = text.str();
		}
	}
	commands.push_back(line);
	*status = 0;
	if (!outcomes.empty()) {
		// The status is stored in the form wait() gives: exit code 2 becomes 0x200, from which
		// WEXITSTATUS() yields 2.
		outcome o = outcomes.front();
		outcomes.pop_front();
		*status = (o.status & 0xff) << 8;
		if (out_fd >= 0 && !o.output.empty() &&
				write(out_fd, o.output.data(), o.output.size()) < 0)
			ADD_FAILURE() << "fake_kestrel: cannot write a command's output";
	}
	return 0;
}

/* A save written at once, in the test's process: a test reads the package
 * right after the save's timer ran. */
static pid_t save_here(bool (*write)(void), int *status)
{
	// Cleared first so that a failing write() that sets no errno is reported as EIO and not as
	// some older error. The code must fit the 8 bits of an exit status, hence the bound of 256.
	errno = 0;
	bool ok = write();
	int err = errno > 0 && errno < 256 ? errno : EIO;
	*status = ok ? 0 : err << 8;
	return 0;
}

void reset()
{
	if (load_set_spawn) {
		loads_reset();
		load_set_spawn(spawn);
	}
	if (save_set_fork)
		save_set_fork(save_here);
	// Cleared after loads_reset(), so a test starts with empty records whatever that call did.
	commands.clear();
	files.clear();
	inputs.clear();
	outcomes.clear();
	bus_calls.clear();
	bus_replies.clear();
	now_tm = {};
	// tm_year counts from 1900 and tm_mon from 0, so 124 and 4 are May 2024. The day of the year
	// also counts from 0: 31 + 29 + 31 + 30 + 14 = 135.
	now_tm.tm_year = 124;
	now_tm.tm_mon = 4;
	now_tm.tm_mday = 15;
	now_tm.tm_hour = 12;
	now_tm.tm_wday = 3;
	now_tm.tm_yday = 135;
	now_fails = false;
	make_dir();
}

std::string confdir()
{
	return dir;
}

void write_package(const std::string &name, const std::string &text)
{
	std::ofstream out(dir + "/" + name, std::ios::binary | std::ios::trunc);
	out << text;
	// Closing flushes the buffer, so a write that fails late still shows in the stream state
	// tested next.
	out.close();
	if (!out)
		ADD_FAILURE() << "fake_kestrel: cannot write package " << name;
}

std::string read_package(const std::string &name)
{
	std::ifstream in(dir + "/" + name, std::ios::binary);
	if (!in)
		return "";
	std::ostringstream text;
	text << in.rdbuf();
	return text.str();
}

void set_bus_reply(const std::string &path, const std::string &method, const char *json)
{
	if (json)
		bus_replies[reply_key(path, method)] = canned_reply{ json, false };
	else
		bus_replies[reply_key(path, method)] = std::nullopt;
}

void set_bus_reply_raw(const std::string &path, const std::string &method,
	std::string_view attrs)
{
	bus_replies[reply_key(path, method)] = canned_reply{ std::string(attrs), true };
}

std::vector<char> blob_message(std::string_view attrs)
{
	// The 4 header bytes count in the stored length, which is big-endian: 10 bytes of attributes
	// give 14, no attributes give 4.
	std::vector<char> m(4 + attrs.size());
	uint32_t id_len = htobe32(uint32_t(m.size()));
	memcpy(m.data(), &id_len, 4);
	if (!attrs.empty())
		memcpy(m.data() + 4, attrs.data(), attrs.size());
	return m;
}

void set_now(const struct tm &tm)
{
	now_tm = tm;
}

void set_now_fails(bool fails)
{
	now_fails = fails;
}

}

/* Linking this pulls the fake's set-up into every test binary, also one
 * that calls only the real parts (kestrel.cmake forces it with -u). */
extern "C" int kestrel_fake_anchor;
int kestrel_fake_anchor;

int do_system(const char *cmdline)
{
	fake::commands.push_back(cmdline ? cmdline : "");
	return 0;
}

int ubus_call(const char *path, const char *method, struct blob_attr *msg,
	kestrel_data_cb cb, void *priv)
{
	std::string p = path ? path : "", m = method ? method : "";
	// Recorded before the lookup, so a call that fails for want of a reply is listed too.
	fake::bus_calls.push_back(p + " " + m);
	auto it = fake::bus_replies.find(fake::reply_key(p, m));
	if (it == fake::bus_replies.end() || !it->second)
		return UBUS_STATUS_NOT_FOUND;

	struct blob_buf b = {};
	// Declared out here because reply points into it until the callback has returned.
	std::vector<char> raw;
	struct blob_attr *reply;
	if (it->second->raw) {
		raw = fake::blob_message(it->second->text);
		reply = reinterpret_cast<struct blob_attr *>(raw.data());
	} else {
		blobmsg_buf_init(&b);
		if (!blobmsg_add_json_from_string(&b, it->second->text.c_str())) {
			ADD_FAILURE() << "fake_kestrel: canned reply of " << p << " " << m
				<< " is not a JSON object: " << it->second->text;
			blob_buf_free(&b);
			return UBUS_STATUS_UNKNOWN_ERROR;
		}
		reply = b.head;
	}
	if (cb) {
		struct ubus_request req;
		// The callback finds its own pointer in priv and zeros in the rest of the request.
		memset(&req, 0, sizeof(req));
		req.priv = priv;
		cb(&req, UBUS_MSG_DATA, reply);
	}
	blob_buf_free(&b);
	return UBUS_STATUS_OK;
}

int get_now_tm(struct tm *tm)
{
	if (fake::now_fails || !tm)
		return -1;
	*tm = fake::now_tm;
	return 0;
}
