/* Recording ipset for the sandbox (installed there as "ipset").
 *
 * This kernel has neither hash:mac nor the firmware's hash:dns, so the sets
 * the daemon asks for are modelled in plain files, one element per line in
 * insertion order:
 *   $IPSET_MODEL/<set>          the elements (default /run/ipset-model)
 *   $IPSET_MODEL/.type/<set>    "TYPE maxelem N"
 * Each modelled set also gets a placeholder of the same name in the kernel
 * (through the real ipset, $IPSET_REAL, default /usr/sbin/ipset), so the
 * real iptables and ip6tables accept "-m set --match-set <set>" and refuse
 * to let a set go while a rule still uses it: a model destroy only succeeds
 * when the placeholder's destroy does. The placeholder is a list:set, which
 * both families accept (a hash:ip set is IPv4 only); it holds no member, so
 * its matches never match, unless a test puts a kernel set of its own in.
 *
 * Every call is appended to $IPSET_LOG (default /run/ipset.log) as one
 * record:
 *   ipset ARG...     the command line
 *   | LINE           each line of the input a restore read (its -f file, or
 *                    its standard input from where it stood)
 *   ! MESSAGE        each line it printed to stderr
 *   status N         its exit status
 * Calls run one at a time under an exclusive flock on $IPSET_MODEL/.lock;
 * readers take it shared to see whole updates.
 *
 * Kernel sets pass through: dnsmasq fills hash:ip sets through netlink,
 * past any ipset program, so they must be the kernel's own. A command
 * line that creates a hash:ip set, or names a set the model does not hold,
 * is run by the real ipset as it is (output and status its own) and
 * logged like the others, its stderr lines included. Whether the kernel
 * knows hash:dns is modelled: while the file $IPSET_NO_HASH_DNS (default
 * /run/ipset-no-hash-dns) exists, creating a hash:dns set fails as the
 * real ipset fails on a stock kernel.
 *
 * A restore first waits the number of seconds written in $IPSET_SLOW
 * (default /run/ipset-slow) when that file exists, holding no lock, to
 * stand in for a slow bulk load while other calls go on.
 *
 * Errors follow the real tool: names are unique, so creating an existing
 * set fails (with -exist it is kept when its type and maxelem are the
 * same), adding an element already there fails (without -exist), a swap
 * needs two existing sets of the same type and exchanges everything but
 * their names (a rule that uses a set by name then sees the other
 * content, as in the kernel), destroying a set in use fails, all with
 * status 1; a restore stops at its first failing line, keeping what the
 * lines before it did. Elements are checked and normalised by type
 * (hash:mac upper case, hash:ip and hash:net IPv4); other types take any
 * word.
 *
 * A restore is not one step for an observer, no more than with the real
 * tool: after each command that is not an add or del, after the first add
 * or del of a run on one set and at the end of such a run, the sets it
 * changed are written out and the lock is let go for a moment, so a reader
 * can see a set that a restore is filling in place. */
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <unordered_set>
#include <vector>

namespace {

const char *env_or(const char *name, const char *fallback)
{
	const char *v = getenv(name);
	return v && *v ? v : fallback;
}

std::string g_model;
std::string g_real;
bool g_exist;
bool g_names_only;
bool g_quiet;
bool g_restore;
size_t g_line; /* restore line being applied, from 1 */
std::vector<std::string> g_errors;
std::string g_out;

struct set_model {
	bool loaded = false;
	bool present = false;
	bool touched = false;
	std::string type;
	long maxelem = 65536;
	std::vector<std::string> elems;
	std::unordered_set<std::string> members;
};

std::map<std::string, set_model> g_sets;

bool read_all(int fd, std::string &out)
{
	char buf[8192];
	for (;;) {
		ssize_t n = read(fd, buf, sizeof(buf));
		if (n > 0)
			out.append(buf, static_cast<size_t>(n));
		else if (n == 0)
			return true;
		else if (errno != EINTR)
			return false;
	}
}

bool read_file(const std::string &path, std::string &out)
{
	int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return false;
	bool ok = read_all(fd, out);
	close(fd);
	return ok;
}

bool write_all(int fd, const std::string &text)
{
	size_t done = 0;
	while (done < text.size()) {
		ssize_t n = write(fd, text.data() + done, text.size() - done);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return false;
		done += static_cast<size_t>(n);
	}
	return true;
}

/* A new file renamed over the old one: a reader without the lock still
 * sees a whole file. */
bool replace_file(const std::string &path, const std::string &text)
{
	std::string tmp = path + ".tmp";
	int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
	if (fd < 0)
		return false;
	bool ok = write_all(fd, text);
	ok = close(fd) == 0 && ok;
	return ok && rename(tmp.c_str(), path.c_str()) == 0;
}

std::vector<std::string> split(const std::string &text, char sep)
{
	std::vector<std::string> parts;
	size_t pos = 0;
	while (pos <= text.size()) {
		size_t end = text.find(sep, pos);
		if (end == std::string::npos)
			end = text.size();
		parts.push_back(text.substr(pos, end - pos));
		pos = end + 1;
	}
	if (!parts.empty() && parts.back().empty())
		parts.pop_back();
	return parts;
}

std::vector<std::string> words(const std::string &line)
{
	std::vector<std::string> w;
	size_t i = 0;
	while (i < line.size()) {
		while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r'))
			i++;
		size_t start = i;
		while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r')
			i++;
		if (i > start)
			w.push_back(line.substr(start, i - start));
	}
	return w;
}

/* The real ipset with its output thrown away; its exit status. */
int run_real(const std::vector<std::string> &args, std::string *out = nullptr)
{
	int fds[2] = { -1, -1 };
	if (out && pipe2(fds, O_CLOEXEC) < 0)
		return -1;
	std::vector<char *> argv;
	argv.push_back(const_cast<char *>(g_real.c_str()));
	for (const auto &a : args)
		argv.push_back(const_cast<char *>(a.c_str()));
	argv.push_back(nullptr);
	pid_t pid = fork();
	if (pid == 0) {
		int null = open("/dev/null", O_RDWR);
		dup2(out ? fds[1] : null, 1);
		dup2(null, 2);
		execv(argv[0], argv.data());
		_exit(127);
	}
	if (out) {
		close(fds[1]);
		if (pid > 0)
			read_all(fds[0], *out);
		close(fds[0]);
	}
	if (pid < 0)
		return -1;
	int ws;
	while (waitpid(pid, &ws, 0) < 0)
		if (errno != EINTR)
			return -1;
	return WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
}

/* Whether the kernel has a set of this name. */
bool kernel_has(const std::string &name)
{
	return run_real({ "-q", "list", "-n", name }) == 0;
}

/* The kernel set that stands for a modelled one; its exit status. A
 * recorder killed between the kernel's change and the model's write (a
 * daemon killed with -9 takes its loads along) leaves a placeholder
 * without its model: it is taken over, as the real tool's one netlink
 * message would have left the set whole or not made at all. */
int placeholder_create(const std::string &name)
{
	int status = run_real({ "create", name, "list:set" });
	return status != 0 && kernel_has(name) ? 0 : status;
}

/* Records the error; the caller stops with status 1. */
bool fail(const std::string &msg)
{
	if (g_restore)
		g_errors.push_back("ipset v7.17: Error in line " + std::to_string(g_line) + ": " + msg);
	else
		g_errors.push_back("ipset v7.17: " + msg);
	return false;
}

bool name_ok(const std::string &name)
{
	if (name.empty() || name.size() > 31 || name[0] == '.' || name[0] == '-')
		return false;
	for (char c : name)
		if (!isalnum(static_cast<unsigned char>(c)) && !strchr("_.:-", c))
			return false;
	return true;
}

set_model &load(const std::string &name)
{
	set_model &s = g_sets[name];
	if (s.loaded)
		return s;
	s.loaded = true;
	std::string info;
	if (!read_file(g_model + "/.type/" + name, info))
		return s;
	auto w = words(info);
	s.present = true;
	s.type = w.empty() ? "" : w[0];
	if (w.size() >= 3 && w[1] == "maxelem")
		s.maxelem = atol(w[2].c_str());
	std::string text;
	read_file(g_model + "/" + name, text);
	for (auto &e : split(text, '\n')) {
		s.members.insert(e);
		s.elems.push_back(std::move(e));
	}
	return s;
}

set_model *need_set(const std::string &name)
{
	if (name.empty()) {
		fail("Syntax error: Missing mandatory argument: setname");
		return nullptr;
	}
	if (!name_ok(name)) {
		fail("Syntax error: setname '" + name + "' is invalid");
		return nullptr;
	}
	set_model &s = load(name);
	if (!s.present) {
		fail("The set with the given name does not exist");
		return nullptr;
	}
	return &s;
}

bool ipv4_ok(const std::string &a)
{
	auto parts = split(a, '.');
	if (parts.size() != 4 || a.back() == '.')
		return false;
	for (auto &p : parts) {
		if (p.empty() || p.size() > 3 || p.find_first_not_of("0123456789") != std::string::npos ||
		    atoi(p.c_str()) > 255)
			return false;
	}
	return true;
}

/* The element as the kernel keeps it, or "" when the type refuses it. */
std::string normalise(const set_model &s, const std::string &e)
{
	if (s.type == "hash:mac") {
		if (e.size() != 17)
			return "";
		std::string up = e;
		for (size_t i = 0; i < 17; i++) {
			if (i % 3 == 2) {
				if (e[i] != ':')
					return "";
			} else if (!isxdigit(static_cast<unsigned char>(e[i]))) {
				return "";
			}
			up[i] = static_cast<char>(toupper(static_cast<unsigned char>(e[i])));
		}
		return up;
	}
	if (s.type == "hash:ip")
		return ipv4_ok(e) ? e : "";
	if (s.type == "hash:net") {
		size_t slash = e.find('/');
		if (slash == std::string::npos)
			return ipv4_ok(e) ? e + "/32" : "";
		std::string len = e.substr(slash + 1);
		if (!ipv4_ok(e.substr(0, slash)) || len.empty() || len.size() > 2 ||
		    len.find_first_not_of("0123456789") != std::string::npos || atoi(len.c_str()) > 32)
			return "";
		return e;
	}
	return e;
}

/* ---- kernel sets and the modelled kernel's set types ---- */

bool hash_dns_absent()
{
	return access(env_or("IPSET_NO_HASH_DNS", "/run/ipset-no-hash-dns"), F_OK) == 0;
}

/* A kernel that refuses some elements (firmware types have limits of their
 * own): an element holding the text of /run/ipset-refuse, when there. */
bool kernel_refuses(const std::string &elem)
{
	static const std::string marker = [] {
		std::string text;
		FILE *f = fopen(env_or("IPSET_REFUSE", "/run/ipset-refuse"), "r");
		char buf[64];
		if (f && fgets(buf, sizeof(buf), f))
			text = buf;
		if (f)
			fclose(f);
		while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
			text.pop_back();
		return text;
	}();
	return !marker.empty() && elem.find(marker) != std::string::npos;
}

/* Whether the real ipset runs this command line: a hash:ip create, or a
 * command on a set that the model does not hold. */
bool passes_through(const std::vector<std::string> &args)
{
	if (args.size() < 2 || args[0] == "restore" || args[0] == "version")
		return false;
	if (args[0] == "create")
		return args.size() > 2 && args[2] == "hash:ip";
	struct stat st;
	return stat((g_model + "/.type/" + args[1]).c_str(), &st) != 0;
}

/* The real ipset with the caller's argv, stdout inherited; its stderr
 * lines are passed on and kept for the log. The exit status. */
int pass_through(char **argv, std::vector<std::string> &errors)
{
	int fds[2];
	if (pipe2(fds, O_CLOEXEC) < 0)
		return 1;
	pid_t pid = fork();
	if (pid == 0) {
		dup2(fds[1], 2);
		argv[0] = const_cast<char *>(g_real.c_str());
		execv(argv[0], argv);
		_exit(127);
	}
	close(fds[1]);
	std::string err;
	if (pid > 0)
		read_all(fds[0], err);
	close(fds[0]);
	int ws = 0;
	while (pid > 0 && waitpid(pid, &ws, 0) < 0 && errno == EINTR)
		;
	fwrite(err.data(), 1, err.size(), stderr);
	for (auto &l : split(err, '\n'))
		errors.push_back(l);
	return pid > 0 && WIFEXITED(ws) ? WEXITSTATUS(ws) : 1;
}

bool do_create(const std::vector<std::string> &w)
{
	if (w.size() < 2 || w[1].empty())
		return fail("Syntax error: Missing mandatory argument: setname");
	if (!name_ok(w[1]))
		return fail("Syntax error: setname '" + w[1] + "' is invalid");
	if (w.size() < 3)
		return fail("Syntax error: Missing mandatory argument: typename");
	const std::string &type = w[2];
	if (type.rfind("hash:", 0) && type.rfind("bitmap:", 0) && type.rfind("list:", 0))
		return fail("Syntax error: Typename '" + type + "' is unknown");
	if (type == "hash:dns" && hash_dns_absent())
		return fail("Syntax error: typename 'hash:dns' is unknown");
	set_model &s = load(w[1]);
	long maxelem = 65536;
	for (size_t i = 3; i + 1 < w.size(); i++)
		if (w[i] == "maxelem")
			maxelem = atol(w[i + 1].c_str());
	if (s.present) {
		if (g_exist && s.type == type && s.maxelem == maxelem)
			return true;
		return fail("Set cannot be created: set with the same name already exists");
	}
	if (placeholder_create(w[1]) != 0)
		return fail("Set cannot be created: set with the same name already exists");
	s.present = true;
	s.touched = true;
	s.type = type;
	s.maxelem = maxelem;
	s.elems.clear();
	s.members.clear();
	return true;
}

bool do_add(const std::vector<std::string> &w)
{
	set_model *s = need_set(w.size() > 1 ? w[1] : "");
	if (!s)
		return false;
	if (w.size() < 3)
		return fail("Syntax error: Missing second mandatory argument to command add");
	std::string v = normalise(*s, w[2]);
	if (v.empty())
		return fail("Syntax error: cannot parse " + w[2] + " as a " + s->type + " element");
	if (kernel_refuses(v))
		return fail("Kernel error received: Invalid argument");
	if (s->members.count(v))
		return g_exist ? true : fail("Element cannot be added to the set: it's already added");
	if (static_cast<long>(s->elems.size()) >= s->maxelem)
		return fail("Hash is full, cannot add more elements");
	s->members.insert(v);
	s->elems.push_back(v);
	s->touched = true;
	return true;
}

bool do_del(const std::vector<std::string> &w)
{
	set_model *s = need_set(w.size() > 1 ? w[1] : "");
	if (!s)
		return false;
	if (w.size() < 3)
		return fail("Syntax error: Missing second mandatory argument to command del");
	std::string v = normalise(*s, w[2]);
	if (v.empty() || !s->members.count(v))
		return g_exist ? true : fail("Element cannot be deleted from the set: it's not added");
	s->members.erase(v);
	for (auto it = s->elems.begin(); it != s->elems.end(); ++it) {
		if (*it == v) {
			s->elems.erase(it);
			break;
		}
	}
	s->touched = true;
	return true;
}

bool do_test(const std::vector<std::string> &w)
{
	set_model *s = need_set(w.size() > 1 ? w[1] : "");
	if (!s)
		return false;
	std::string e = w.size() > 2 ? w[2] : "";
	if (!s->members.count(normalise(*s, e)))
		return fail(e + " is NOT in set " + w[1] + ".");
	g_errors.push_back("Warning: " + e + " is in set " + w[1] + ".");
	return true;
}

bool do_flush(const std::string &name)
{
	set_model *s = need_set(name);
	if (!s)
		return false;
	s->elems.clear();
	s->members.clear();
	s->touched = true;
	return true;
}

bool do_destroy(const std::string &name)
{
	set_model *s = need_set(name);
	if (!s)
		return false;
	/* a placeholder already gone: a recorder killed after the kernel's
	 * destroy and before the model's write (see placeholder_create) */
	if (run_real({ "destroy", name }) != 0 && kernel_has(name))
		return fail("Set cannot be destroyed: it is in use by a kernel component");
	s->present = false;
	s->touched = true;
	s->elems.clear();
	s->members.clear();
	return true;
}

bool do_swap(const std::vector<std::string> &w)
{
	if (w.size() < 3)
		return fail("Syntax error: Missing second mandatory argument to command swap");
	set_model *from = need_set(w[1]);
	set_model *to = from ? need_set(w[2]) : nullptr;
	if (!to)
		return false;
	if (from->type != to->type)
		return fail("The sets cannot be swapped: their type does not match");
	/* the placeholders stay with their names: the kernel keeps a rule's
	 * reference with the name, and both are the same kind of kernel set */
	std::swap(from->elems, to->elems);
	std::swap(from->members, to->members);
	std::swap(from->maxelem, to->maxelem);
	from->touched = to->touched = true;
	return true;
}

bool do_list(const std::string &name, bool save)
{
	set_model *s = need_set(name);
	if (!s)
		return false;
	if (save) {
		g_out += "create " + name + " " + s->type + " maxelem " + std::to_string(s->maxelem) + "\n";
		for (auto &e : s->elems)
			g_out += "add " + name + " " + e + "\n";
		return true;
	}
	if (g_names_only) {
		g_out += name + "\n";
		return true;
	}
	std::string real;
	run_real({ "list", "-t", name }, &real);
	int refs = 0;
	for (auto &l : split(real, '\n'))
		if (l.rfind("References: ", 0) == 0)
			refs = atoi(l.c_str() + 12);
	g_out += "Name: " + name + "\nType: " + s->type + "\nRevision: 0\nHeader: maxelem " +
		 std::to_string(s->maxelem) + "\nSize in memory: 0\nReferences: " +
		 std::to_string(refs) + "\nNumber of entries: " + std::to_string(s->elems.size()) +
		 "\nMembers:\n";
	for (auto &e : s->elems)
		g_out += e + "\n";
	return true;
}

std::vector<std::string> model_sets()
{
	std::vector<std::string> names;
	/* the directory keeps no creation order; sorted at least is stable */
	if (DIR *d = opendir((g_model + "/.type").c_str())) {
		while (struct dirent *e = readdir(d))
			if (e->d_name[0] != '.' && !strstr(e->d_name, ".tmp"))
				names.emplace_back(e->d_name);
		closedir(d);
	}
	std::sort(names.begin(), names.end());
	return names;
}

bool apply(const std::vector<std::string> &w)
{
	const std::string &cmd = w[0];
	if (g_restore && cmd != "create" && cmd != "add" && cmd != "del" && cmd != "flush" &&
	    cmd != "destroy" && cmd != "swap")
		return fail("Syntax error: Unknown command " + cmd + " in restore mode");
	if (cmd == "create")
		return do_create(w);
	if (cmd == "swap")
		return do_swap(w);
	if (cmd == "add")
		return do_add(w);
	if (cmd == "del")
		return do_del(w);
	if (cmd == "test")
		return do_test(w);
	if (cmd == "flush" || cmd == "destroy" || cmd == "list" || cmd == "save") {
		std::vector<std::string> names;
		if (w.size() > 1)
			names.push_back(w[1]);
		else
			names = model_sets();
		for (size_t i = 0; i < names.size(); i++) {
			bool ok;
			if (cmd == "flush")
				ok = do_flush(names[i]);
			else if (cmd == "destroy")
				ok = do_destroy(names[i]);
			else {
				if (cmd == "list" && i > 0 && !g_names_only)
					g_out += "\n";
				ok = do_list(names[i], cmd == "save");
			}
			if (!ok)
				return false;
		}
		return true;
	}
	if (cmd == "version") {
		g_out += "ipset v7.17, protocol version: 7 (sandbox recorder)\n";
		return true;
	}
	return fail("No command specified: unknown argument " + cmd);
}

void write_back()
{
	for (auto &[name, s] : g_sets) {
		if (!s.touched)
			continue;
		s.touched = false;
		std::string elems_path = g_model + "/" + name, type_path = g_model + "/.type/" + name;
		if (!s.present) {
			unlink(elems_path.c_str());
			unlink(type_path.c_str());
			continue;
		}
		std::string text;
		for (auto &e : s.elems)
			text += e + "\n";
		/* elements first: a set is listed once its type file is there */
		replace_file(elems_path, text);
		replace_file(type_path, s.type + " maxelem " + std::to_string(s.maxelem) + "\n");
	}
}

/* Whether an observer may look after restore line w, followed by next
 * (empty at the end): see the head of this file. */
bool step_ends(const std::vector<std::string> &w, const std::vector<std::string> &next,
	       bool first_of_run)
{
	bool elem = (w[0] == "add" || w[0] == "del") && w.size() > 1;
	bool next_same = !next.empty() && (next[0] == "add" || next[0] == "del") && next.size() > 1 &&
			 elem && next[1] == w[1];
	return !elem || !next_same || first_of_run;
}

/* Lets go of the lock for a moment, so that a reader waiting for it gets
 * in; what other calls changed meanwhile is read again. */
void step_pause(int lock)
{
	write_back();
	flock(lock, LOCK_UN);
	struct timespec ts = { 0, 1000 * 1000 };
	nanosleep(&ts, nullptr);
	while (flock(lock, LOCK_EX) < 0 && errno == EINTR)
		;
	g_sets.clear();
}

void slow_down()
{
	std::string text;
	if (!read_file(env_or("IPSET_SLOW", "/run/ipset-slow"), text))
		return;
	double seconds = atof(text.c_str());
	if (seconds <= 0)
		return;
	struct timespec ts;
	ts.tv_sec = static_cast<time_t>(seconds);
	ts.tv_nsec = static_cast<long>((seconds - static_cast<double>(ts.tv_sec)) * 1e9);
	while (nanosleep(&ts, &ts) < 0 && errno == EINTR)
		;
}

} // namespace

int main(int argc, char **argv)
{
	g_model = env_or("IPSET_MODEL", "/run/ipset-model");
	g_real = env_or("IPSET_REAL", "/usr/sbin/ipset");
	std::string log_path = env_or("IPSET_LOG", "/run/ipset.log");

	std::string cmdline = "ipset";
	for (int i = 1; i < argc; i++)
		cmdline += std::string(" ") + argv[i];

	/* options may stand anywhere, as with the real tool */
	std::string file;
	bool have_file = false;
	std::vector<std::string> args;
	for (int i = 1; i < argc; i++) {
		std::string a = argv[i];
		if (a == "-f" || a == "-file") {
			if (i + 1 >= argc) {
				fprintf(stderr, "ipset v7.17: option -f needs a file name\n");
				return 1;
			}
			file = argv[++i];
			have_file = true;
		} else if (a == "-exist" || a == "-!") {
			g_exist = true;
		} else if (a == "-n" || a == "-name") {
			g_names_only = true;
		} else if (a == "-o" || a == "-output") {
			i++;
		} else if (a == "-q" || a == "-quiet") {
			g_quiet = true;
		} else if (a == "-t" || a == "-terse" || a == "-s" ||
			   a == "-sorted" || a == "-r" || a == "-resolve") {
		} else {
			args.push_back(a);
		}
	}
	g_restore = !args.empty() && args[0] == "restore";

	if (passes_through(args)) {
		int status = pass_through(argv, g_errors);
		std::string record = cmdline + "\n";
		for (auto &e : g_errors)
			record += "! " + e + "\n";
		record += "status " + std::to_string(status) + "\n";
		int log = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
		if (log >= 0) {
			write_all(log, record);
			close(log);
		}
		return status;
	}

	if (g_restore)
		slow_down();

	mkdir(g_model.c_str(), 0755);
	mkdir((g_model + "/.type").c_str(), 0755);
	int lock = open((g_model + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
	if (lock < 0) {
		fprintf(stderr, "ipset recorder: %s/.lock: %s\n", g_model.c_str(), strerror(errno));
		return 1;
	}
	while (flock(lock, LOCK_EX) < 0)
		if (errno != EINTR)
			return 1;

	int status = 0;
	std::string input;
	if (args.empty()) {
		fail("No command specified.");
		status = 1;
	} else if (g_restore) {
		bool ok = have_file ? read_file(file, input) : read_all(0, input);
		if (!ok) {
			fail("Cannot open " + file + " for reading");
			status = 1;
		}
		std::vector<std::vector<std::string>> cmds;
		std::vector<size_t> line_of;
		size_t n = 0;
		for (auto &line : split(input, '\n')) {
			n++;
			auto w = words(line);
			if (w.empty() || w[0][0] == '#' || w[0] == "COMMIT")
				continue;
			cmds.push_back(std::move(w));
			line_of.push_back(n);
		}
		static const std::vector<std::string> none;
		bool first_of_run = true;
		for (size_t i = 0; i < cmds.size(); i++) {
			g_line = line_of[i];
			if (!apply(cmds[i])) {
				status = 1;
				break;
			}
			const auto &next = i + 1 < cmds.size() ? cmds[i + 1] : none;
			bool ends = step_ends(cmds[i], next, first_of_run);
			first_of_run = step_ends(cmds[i], next, false);
			if (ends && !next.empty())
				step_pause(lock);
		}
	} else if (!apply(args)) {
		status = 1;
	}
	write_back();

	std::string record = cmdline + "\n";
	if (g_restore)
		for (auto &line : split(input, '\n'))
			record += "| " + line + "\n";
	for (auto &e : g_errors)
		record += "! " + e + "\n";
	record += "status " + std::to_string(status) + "\n";
	int log = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
	if (log >= 0) {
		write_all(log, record);
		close(log);
	}
	close(lock);

	if (g_quiet)
		return status;
	fwrite(g_out.data(), 1, g_out.size(), stdout);
	for (auto &e : g_errors)
		fprintf(stderr, "%s\n", e.c_str());
	return status;
}
