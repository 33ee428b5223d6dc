/* Writing packages: the exact bytes of a commit, when a commit leaves the
 * file alone, and the atomic replacement of the file. */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>
#include <uci.h>

#include "libuci_test_util.h"

namespace {

using uci_test::temp_dir;
using uci_test::write_file;

// Loads a package, changes it in memory, commits it and compares the bytes on disk with the
// expected text. The fixture gives each test a new context with config and save directories of its
// own; load() writes a file there and reads it in, and change() applies one edit written as a
// path. The file helpers work without libuci, so its reader cannot mask what its writer did. A
// commit may replace the package behind the pointer it gets, so sections are looked up again
// afterwards. Inode numbers and inotify events tell a replaced file from one left alone.
struct fd_guard {
	int fd;
	~fd_guard()
	{
		if (fd >= 0)
			close(fd);
	}
};

// Reads from the current offset to the end and leaves the descriptor open for its owner. A read
// error ends the loop just as end of file does.
std::string read_fd(int fd)
{
	std::string out;
	char buf[4096];
	ssize_t n;
	while ((n = read(fd, buf, sizeof(buf))) > 0)
		out.append(buf, (size_t)n);
	return out;
}

std::string read_file(const std::string &path)
{
	fd_guard g{ open(path.c_str(), O_RDONLY) };
	// The marker keeps a file that cannot be opened apart from an empty one.
	return g.fd < 0 ? "(missing)" : read_fd(g.fd);
}

std::vector<std::string> dir_entries(const std::string &dir)
{
	std::vector<std::string> names;
	// With the error code, a directory that cannot be opened gives an empty list instead of an
	// exception.
	std::error_code ec;
	for (const auto &entry : std::filesystem::directory_iterator(dir, ec))
		names.push_back(entry.path().filename().string());
	// Directory order is unspecified, so sort before comparing.
	std::sort(names.begin(), names.end());
	return names;
}

ino_t inode_of(const std::string &path)
{
	// Zeroed, so a failed stat() gives inode 0 and not a stray value.
	struct stat st = {};
	stat(path.c_str(), &st);
	return st.st_ino;
}

// Mixes a comment, double quotes and a bare word, none of which survives a commit in that form.
const char demo_before[] =
	"# comment that commit will drop\n"
	"\n"
	"config settings 'main'\n"
	"\toption enabled \"1\"\n"
	"\tlist tags 'a'\n"
	"\n"
	"config rule\n"
	"\toption target ACCEPT\n";

// Each section starts with a blank line and one more closes the file. Values get single quotes; a
// quote inside one closes the string, adds \' and reopens it, so it's becomes 'it'\''s'. New
// options follow the old ones, while the changed target keeps its place.
const char demo_after[] =
	"\nconfig settings 'main'\n\toption enabled '1'\n\tlist tags 'a'\n"
	"\toption newopt 'it'\\''s quoted'\n\tlist lst 'one'\n\tlist lst 'two'\n"
	"\nconfig rule\n\toption target 'DROP'\n\n";

class UciCommit : public ::testing::Test {
protected:
	temp_dir conf, save;
	struct uci_context *ctx = nullptr;

	void SetUp() override
	{
		ASSERT_FALSE(conf.path.empty());
		ASSERT_FALSE(save.path.empty());
		ctx = uci_alloc_context();
		ASSERT_NE(ctx, nullptr);
		ASSERT_EQ(uci_set_confdir(ctx, conf.path.c_str()), 0);
		ASSERT_EQ(uci_set_savedir(ctx, save.path.c_str()), 0);
		// With no override directory set, package names resolve in confdir, where load() puts its
		// files.
		ASSERT_EQ(uci_set_conf2dir(ctx, nullptr), 0);
	}
	void TearDown() override { uci_free_context(ctx); }

	std::string path(const char *name) { return conf.path + "/" + name; }

	struct uci_package *load(const char *name, const char *content)
	{
		struct uci_package *p = nullptr;
		write_file(path(name), content);
		// ASSERT_EQ needs a void function, so a failure is only recorded here and callers check
		// for null.
		EXPECT_EQ(uci_load(ctx, name, &p), 0);
		return p;
	}

	/* "set" or "add_list" on an extended path such as pkg.@rule[0].opt=v */
	int change(const char *op, const char *expr)
	{
		// The lookup splits the string in place and leaves ptr pointing into it, so it needs a
		// writable copy that lives until the change is made.
		std::string buf = expr;
		struct uci_ptr ptr = {};
		// The last argument allows the extended form: @rule[0] is the first section of type rule,
		// named or not.
		int ret = uci_lookup_ptr(ctx, &ptr, buf.data(), true);
		if (ret)
			return ret;
		return !strcmp(op, "set") ? uci_set(ctx, &ptr) : uci_add_list(ctx, &ptr);
	}

	// A failed ASSERT leaves this helper but not the calling test, which then fails on the file
	// comparison.
	void demo_changes()
	{
		ASSERT_EQ(change("set", "demo.main.newopt=it's quoted"), 0);
		ASSERT_EQ(change("add_list", "demo.main.lst=one"), 0);
		ASSERT_EQ(change("add_list", "demo.main.lst=two"), 0);
		ASSERT_EQ(change("set", "demo.@rule[0].target=DROP"), 0);
	}
};

TEST_F(UciCommit, WritesTheWholePackageInItsFormat)
{
	struct uci_package *p = load("demo", demo_before);
	ASSERT_NE(p, nullptr);
	demo_changes();
	// No uci_save() comes first: changes held only in memory must reach the file too.
	ASSERT_EQ(uci_commit(ctx, &p, false), 0);
	EXPECT_EQ(read_file(path("demo")), demo_after);

	/* *p now is the package as re-read */
	ASSERT_NE(p, nullptr);
	EXPECT_EQ(uci_lookup_package(ctx, "demo"), p);
	struct uci_section *s = uci_lookup_section(ctx, p, "main");
	ASSERT_NE(s, nullptr);
	EXPECT_STREQ(uci_lookup_option_string(ctx, s, "newopt"), "it's quoted");
}

TEST_F(UciCommit, NewSectionsMultiLineValuesAndMode)
{
	std::string before = std::string(demo_before) +
		"\nconfig rule 'named'\n\toption target 'it'\\''s'\n\toption note 'two\nlines'\n";
	write_file(path("demo"), before);
	// A mode that a newly created file is unlikely to get, so finding it later shows that the
	// commit carried it over.
	ASSERT_EQ(chmod(path("demo").c_str(), 0640), 0);
	struct uci_package *p = nullptr;
	ASSERT_EQ(uci_load(ctx, "demo", &p), 0);

	demo_changes();
	// Without an option part, set creates a named section, and the value is its type.
	ASSERT_EQ(change("set", "demo.extra=thing"), 0);
	struct uci_section *s = nullptr;
	ASSERT_EQ(uci_add_section(ctx, p, "rule", &s), 0);
	ASSERT_NE(s, nullptr);
	// The fifth section, after main, the unnamed rule, named and extra: hence 05, followed by the
	// suffix for type rule.
	EXPECT_STREQ(s->e.name, "cfg0592bd");
	// Moves the changes to the save directory first. The commit has to pick them up from there and
	// apply them once, so lst still has two items.
	ASSERT_EQ(uci_save(ctx, p), 0);
	ASSERT_EQ(uci_commit(ctx, &p, false), 0);

	// The added section is written as a bare "config rule"; its generated name does not go into
	// the file.
	EXPECT_EQ(read_file(path("demo")),
		"\nconfig settings 'main'\n\toption enabled '1'\n\tlist tags 'a'\n"
		"\toption newopt 'it'\\''s quoted'\n\tlist lst 'one'\n\tlist lst 'two'\n"
		"\nconfig rule\n\toption target 'DROP'\n"
		"\nconfig rule 'named'\n\toption target 'it'\\''s'\n\toption note 'two\nlines'\n"
		"\nconfig thing 'extra'\n"
		"\nconfig rule\n\n");
	struct stat st = {};
	ASSERT_EQ(stat(path("demo").c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(UciCommit, UnchangedOrOverwriteLeavesTheFile)
{
	// The comment, bare names and double quotes would change in a rewrite, so equal bytes mean
	// that none took place.
	const char file[] = "# keep me\nconfig a b\n\toption x \"1\"\n";
	struct uci_package *p = load("nochange", file);
	ASSERT_NE(p, nullptr);
	ino_t ino = inode_of(path("nochange"));

	ASSERT_EQ(uci_commit(ctx, &p, false), 0);
	EXPECT_EQ(read_file(path("nochange")), file);
	// The same inode also rules out a replacement by an identical copy.
	EXPECT_EQ(inode_of(path("nochange")), ino);

	/* overwrite skips unsaved changes */
	ASSERT_EQ(change("set", "nochange.b.y=2"), 0);
	ASSERT_EQ(uci_commit(ctx, &p, true), 0);
	EXPECT_EQ(read_file(path("nochange")), file);

	// The y=2 skipped above was still pending, so a plain commit now writes it and brings the file
	// into the standard form.
	ASSERT_EQ(uci_commit(ctx, &p, false), 0);
	EXPECT_EQ(read_file(path("nochange")), "\nconfig a 'b'\n\toption x '1'\n\toption y '2'\n\n");

	/* the changes went in with that commit: the next one has nothing to do */
	ino = inode_of(path("nochange"));
	ASSERT_EQ(uci_commit(ctx, &p, false), 0);
	EXPECT_EQ(inode_of(path("nochange")), ino);
}

TEST_F(UciCommit, ReplacesTheFileAtomically)
{
	struct uci_package *p = load("demo", demo_before);
	ASSERT_NE(p, nullptr);
	ASSERT_EQ(chmod(path("demo").c_str(), 0604), 0);
	ino_t old_ino = inode_of(path("demo"));
	// Opened before the commit, this keeps the old inode readable after the rename.
	fd_guard reader{ open(path("demo").c_str(), O_RDONLY) };
	ASSERT_GE(reader.fd, 0);
	// Nonblocking, so the loop below ends once the queue is empty instead of waiting for another
	// event.
	fd_guard watch{ inotify_init1(IN_NONBLOCK | IN_CLOEXEC) };
	ASSERT_GE(watch.fd, 0);
	// Watches the directory, since a watch on the file would stay with the old inode. It starts
	// after load() and chmod(), which keeps their events out of the list.
	ASSERT_GE(inotify_add_watch(watch.fd, conf.path.c_str(),
			IN_CREATE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY), 0);

	demo_changes();
	ASSERT_EQ(uci_commit(ctx, &p, false), 0);

	/* a temporary file in the same directory, renamed over the package */
	std::vector<std::string> events;
	// Aligned because the bytes are read through an inotify_event pointer.
	alignas(struct inotify_event) char buf[8192];
	ssize_t n;
	while ((n = read(watch.fd, buf, sizeof(buf))) > 0) {
		for (char *at = buf; at < buf + n;) {
			auto *ev = (struct inotify_event *)at;
			std::string what = (ev->mask & IN_CREATE) ? "create " :
				(ev->mask & IN_MOVED_FROM) ? "from " :
				(ev->mask & IN_MOVED_TO) ? "to " : "modify ";
			events.push_back(what + (ev->len ? ev->name : ""));
			// Records vary in size: the header is followed by len bytes of padded name, or by
			// none.
			at += sizeof(*ev) + ev->len;
		}
	}
	ASSERT_FALSE(events.empty());
	std::string tmp = events.front().substr(strlen("create "));
	ASSERT_EQ(events.front().rfind("create ", 0), 0u) << events.front();
	// mkstemp() style: ten fixed characters and six that vary, 16 in all.
	ASSERT_EQ(tmp.size(), strlen(".demo.uci-XXXXXX")) << tmp;
	EXPECT_EQ(tmp.rfind(".demo.uci-", 0), 0u) << tmp;
	// The rename comes last, so nothing touches the directory after the new package is in place.
	EXPECT_EQ(events.back(), "to demo");
	EXPECT_NE(std::find(events.begin(), events.end(), "from " + tmp), events.end());
	/* the package itself is never written in place */
	EXPECT_EQ(std::find(events.begin(), events.end(), "modify demo"), events.end());

	EXPECT_NE(inode_of(path("demo")), old_ino);
	EXPECT_EQ(dir_entries(conf.path), std::vector<std::string>{ "demo" });
	// A reader that had the file open still gets the whole old text.
	EXPECT_EQ(read_fd(reader.fd), demo_before);
	EXPECT_EQ(read_file(path("demo")), demo_after);
	struct stat st = {};
	ASSERT_EQ(stat(path("demo").c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 07777, 0604u);
}

TEST_F(UciCommit, KeepsChangesMadeOnDiskMeanwhile)
{
	struct uci_package *p = load("merge", "config a one\n\toption x 1\n");
	ASSERT_NE(p, nullptr);
	ASSERT_EQ(change("set", "merge.one.y=2"), 0);
	/* another process rewrote the file after our load */
	write_file(path("merge"), "config a one\n\toption x 9\nconfig b two\n");

	// The commit works on the file as it is now, not on the loaded copy: x is 9 from the disk, y
	// is 2 from the pending change, and section two stays.
	ASSERT_EQ(uci_commit(ctx, &p, false), 0);
	EXPECT_EQ(read_file(path("merge")),
		"\nconfig a 'one'\n\toption x '9'\n\toption y '2'\n\nconfig b 'two'\n\n");
	EXPECT_NE(uci_lookup_section(ctx, p, "two"), nullptr);
}

TEST_F(UciCommit, QuotingRoundTrips)
{
	static const char *const values[] = {
		"it's", "''", "back\\slash", "dq\"uote", "$HOME", "tab\there", "two\nlines",
		"trailing\\", " spaced ", "#hash", "semi;colon", "\xc3\xbc",
	};
	struct uci_package *p = load("quote", "config t s\n");
	ASSERT_NE(p, nullptr);
	struct uci_section *s = uci_lookup_section(ctx, p, "s");
	ASSERT_NE(s, nullptr);
	for (size_t i = 0; i < sizeof(values) / sizeof(values[0]); i++) {
		std::string name = "v" + std::to_string(i);
		struct uci_ptr ptr = {};
		// Filled in directly, so the values bypass the path parser and only the file format is
		// tested.
		ptr.p = p;
		ptr.s = s;
		ptr.option = name.c_str();
		ptr.value = values[i];
		ASSERT_EQ(uci_set(ctx, &ptr), 0);
		// uci_set() may leave its option here; cleared, the next call goes by the name "l".
		ptr.o = nullptr;
		ptr.option = "l";
		ASSERT_EQ(uci_add_list(ctx, &ptr), 0);
	}
	ASSERT_EQ(uci_commit(ctx, &p, false), 0);
	std::string text = read_file(path("quote"));
	EXPECT_NE(text.find("\toption v0 'it'\\''s'\n"), std::string::npos) << text;
	EXPECT_NE(text.find("\toption v6 'two\nlines'\n"), std::string::npos) << text;
	EXPECT_NE(text.find("\toption v2 'back\\slash'\n"), std::string::npos) << text;

	// Without unloading, the load would fail as a duplicate instead of reading the file.
	ASSERT_EQ(uci_unload(ctx, p), 0);
	ASSERT_EQ(uci_load(ctx, "quote", &p), 0);
	s = uci_lookup_section(ctx, p, "s");
	ASSERT_NE(s, nullptr);
	struct uci_option *l = uci_lookup_option(ctx, s, "l");
	ASSERT_NE(l, nullptr);
	ASSERT_EQ(l->type, UCI_TYPE_LIST);
	struct uci_element *item = list_to_element(l->v.list.next);
	for (size_t i = 0; i < sizeof(values) / sizeof(values[0]); i++) {
		SCOPED_TRACE(values[i]);
		std::string name = "v" + std::to_string(i);
		EXPECT_STREQ(uci_lookup_option_string(ctx, s, name.c_str()), values[i]);
		// The list is circular. Meeting its head here means that items are missing, and the head
		// has no name to read, so this must come first.
		ASSERT_NE(&item->list, &l->v.list);
		EXPECT_STREQ(item->name, values[i]);
		item = list_to_element(item->list.next);
	}
}

TEST_F(UciCommit, DeletionsAndEmptyPackage)
{
	struct uci_package *p = load("del", "config a one\n\toption x 1\n\toption y 2\nconfig b two\n");
	ASSERT_NE(p, nullptr);

	std::string expr = "del.one.x";
	struct uci_ptr ptr = {};
	ASSERT_EQ(uci_lookup_ptr(ctx, &ptr, expr.data(), false), 0);
	ASSERT_EQ(uci_delete(ctx, &ptr), 0);
	ASSERT_EQ(uci_commit(ctx, &p, false), 0);
	EXPECT_EQ(read_file(path("del")), "\nconfig a 'one'\n\toption y '2'\n\nconfig b 'two'\n\n");

	for (const char *sec : { "del.one", "del.two" }) {
		expr = sec;
		// The old pointers refer to the deleted item and to text that has been overwritten, so
		// each lookup starts from zero.
		ptr = {};
		ASSERT_EQ(uci_lookup_ptr(ctx, &ptr, expr.data(), false), 0);
		ASSERT_EQ(uci_delete(ctx, &ptr), 0);
	}
	ASSERT_EQ(uci_commit(ctx, &p, false), 0);
	// With no sections left, just the closing blank line remains.
	EXPECT_EQ(read_file(path("del")), "\n");
}

TEST_F(UciCommit, ThroughASymlinkReplacesTheTarget)
{
	temp_dir other;
	std::string target = other.path + "/real";
	write_file(target, "config a one\n");
	ASSERT_EQ(symlink(target.c_str(), path("link").c_str()), 0);
	struct uci_package *p = nullptr;
	ASSERT_EQ(uci_load(ctx, "link", &p), 0);

	ASSERT_EQ(change("set", "link.one.x=1"), 0);
	ASSERT_EQ(uci_commit(ctx, &p, false), 0);
	struct stat st = {};
	// lstat() looks at the link itself, where stat() would follow it.
	ASSERT_EQ(lstat(path("link").c_str(), &st), 0);
	EXPECT_TRUE(S_ISLNK(st.st_mode));
	EXPECT_EQ(read_file(target), "\nconfig a 'one'\n\toption x '1'\n\n");
	// Neither directory may keep a temporary file.
	EXPECT_EQ(dir_entries(conf.path), std::vector<std::string>{ "link" });
	EXPECT_EQ(dir_entries(other.path), std::vector<std::string>{ "real" });
}

TEST_F(UciCommit, PackageLoadedByPathIsAlwaysRewritten)
{
	std::string file = save.path + "/bypath";
	write_file(file, "# dropped\nconfig a b\n");
	struct uci_package *p = nullptr;
	// Nothing is changed after this load, yet the commit rewrites the file, unlike a package
	// loaded by name.
	ASSERT_EQ(uci_load(ctx, file.c_str(), &p), 0);
	ASSERT_EQ(uci_commit(ctx, &p, false), 0);
	EXPECT_EQ(read_file(file), "\nconfig a 'b'\n\n");
}

TEST_F(UciCommit, CommitWithoutPackageFails)
{
	struct uci_package *none = nullptr;
	// A pointer to null and a null pointer must both give an error and not be followed.
	EXPECT_EQ(uci_commit(ctx, &none, false), UCI_ERR_INVAL);
	EXPECT_EQ(uci_commit(ctx, nullptr, false), UCI_ERR_INVAL);
}

} // namespace
