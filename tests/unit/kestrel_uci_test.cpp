/* UCI reading and the atomic whole-package writer of the support library. */
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>
#include <uci.h>

#include "kestrel_private.h"

namespace {

// These tests run the UCI reader and the whole-package writer on real files in a temporary
// directory that each test gets for itself. Written packages are compared byte for byte or loaded
// back, and failures are provoked to see that the old file survives and no temporary file stays
// behind. The configuration directory is a process-wide setting: SetUp points it at the temporary
// directory before any package is opened, and TearDown puts the usual one back.
struct Uci : testing::Test {
	std::string dir;

	void SetUp() override
	{
		char tmpl[] = "/tmp/kestrel_uci.XXXXXX";
		ASSERT_TRUE(mkdtemp(tmpl));
		dir = tmpl;
		ASSERT_EQ(0, kestrel_set_confdir(dir.c_str()));
	}
	void TearDown() override
	{
		// Write permission is given back first, since rm cannot empty a directory its owner may
		// not write to.
		std::string cmd = "chmod -R u+w '" + dir + "' && rm -rf '" + dir + "'";
		EXPECT_EQ(0, system(cmd.c_str()));
		kestrel_set_confdir("/etc/config");
	}
	// Plain joining, so a name such as "real/pkg" reaches into a subdirectory.
	std::string path(const std::string &name) { return dir + "/" + name; }
	std::string read(const std::string &name)
	{
		std::ifstream in(path(name), std::ios::binary);
		std::ostringstream s;
		s << in.rdbuf();
		return s.str();
	}
	// Writes the file directly, not through the library, so tests can set up text that the
	// library's writer would not produce.
	void write(const std::string &name, const std::string &text)
	{
		std::ofstream out(path(name), std::ios::binary | std::ios::trunc);
		out << text;
	}
	// Lists hidden entries too, so that a leftover temporary file is seen whatever its name. A
	// directory that cannot be opened gives an empty set.
	std::set<std::string> files(const std::string &d = "")
	{
		std::set<std::string> names;
		DIR *dp = opendir((d.empty() ? dir : d).c_str());
		if (!dp)
			return names;
		while (struct dirent *e = readdir(dp))
			if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
				names.insert(e->d_name);
		closedir(dp);
		return names;
	}
};

/* One call of the writer: a section (kind null) or an option. */
struct step {
	// For a section, a is the type and b the name, null for an anonymous one. For an option, a is
	// the name and b the text; if b is null, value is written as a number.
	const char *kind, *a, *b;
	int64_t value;
};

// Carries on after a refused step and returns how many were refused, so 0 means that all were
// accepted.
int apply(struct direct_uci *h, const std::vector<step> &steps)
{
	int failures = 0;
	for (const auto &s : steps)
		failures += (s.kind ? direct_uci_add_option(h, s.kind, s.a, s.b, s.value)
			: direct_uci_add_section(h, s.a, s.b)) != 0;
	return failures;
}

// Each section starts with a blank line and the package ends with one more newline, which is why
// an empty package is a single newline. A quote inside a value closes the quoted text, adds an
// escaped quote and opens it again: it's becomes 'it'\''s'.
TEST_F(Uci, WriterOutputIsLibucisFormat)
{
	static const struct { const char *name; std::vector<step> steps; const char *want; } rows[] = {
		{ "empty package", {}, "\n" },
		{ "libuci's commit example",
			{
				{ nullptr, "settings", "main" },
				{ "option", "enabled", "1" },
				{ "list", "tags", "a" },
				{ "option", "newopt", "it's quoted" },
				{ "list", "lst", "one" },
				{ "list", "lst", "two" },
				{ nullptr, "rule", nullptr },
				{ "option", "target", "DROP" },
				{ nullptr, "rule", "named" },
				{ "option", "target", "it's" },
				{ "option", "note", "two\nlines" },
				{ nullptr, "thing", "extra" },
				{ nullptr, "rule", nullptr },
			},
			"\nconfig settings 'main'\n\toption enabled '1'\n\tlist tags 'a'\n"
			"\toption newopt 'it'\\''s quoted'\n\tlist lst 'one'\n\tlist lst 'two'\n"
			"\nconfig rule\n\toption target 'DROP'\n"
			"\nconfig rule 'named'\n\toption target 'it'\\''s'\n\toption note 'two\nlines'\n"
			"\nconfig thing 'extra'\n\nconfig rule\n\n" },
		{ "numbers and the daemon's shape",
			{
				{ nullptr, "save", "param" },
				{ "option", "mode", nullptr, -1 },
				{ nullptr, "mac_zone", nullptr },
				{ "option", "mac", "AA:BB:CC:DD:EE:FF", 0 },
				{ "option", "name", "", 0 },
				{ nullptr, "ip_zone", nullptr },
				{ "option", "min", nullptr, INT64_MIN },
				{ "option", "max", nullptr, INT64_MAX },
				{ "option", "zero", nullptr, 0 },
			},
			"\nconfig save 'param'\n\toption mode '-1'\n"
			"\nconfig mac_zone\n\toption mac 'AA:BB:CC:DD:EE:FF'\n\toption name ''\n"
			"\nconfig ip_zone\n\toption min '-9223372036854775808'\n"
			"\toption max '9223372036854775807'\n\toption zero '0'\n\n" },
		{ "values written raw but quotes",
			{
				{ nullptr, "t", nullptr },
				{ "option", "v", "''" },
				{ "option", "w", "a\\b \"c\" $d\te#f;g" },
				{ "option", "x", "'" },
			},
			"\nconfig t\n\toption v ''\\'''\\'''\n"
			"\toption w 'a\\b \"c\" $d\te#f;g'\n\toption x ''\\'''\n\n" },
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.name);
		// All rows write the same package, so from the second row on, the commit also has to
		// replace the previous row's file completely.
		struct direct_uci *h = direct_uci_open("pkg");
		ASSERT_TRUE(h);
		EXPECT_EQ(0, apply(h, r.steps));
		EXPECT_EQ(0, direct_uci_close(h, 1));
		EXPECT_EQ(r.want, read("pkg"));
	}
}

TEST_F(Uci, WriterRefusesWhatWouldNotReadBack)
{
	struct direct_uci *h = direct_uci_open("pkg");
	ASSERT_TRUE(h);
	// The rows share one handle and their order matters: no section has been accepted yet, so the
	// last option is refused just like the first.
	static const struct { const char *name; step s; } refused[] = {
		{ "option before any section", { "option", "x", "1" } },
		{ "section name with a dash", { nullptr, "rule", "bad-name" } },
		{ "empty section name", { nullptr, "rule", "" } },
		{ "type with a blank", { nullptr, "a b", nullptr } },
		{ "type with a quote", { nullptr, "it's", nullptr } },
		{ "empty type", { nullptr, "", nullptr } },
		{ "null type", { nullptr, nullptr, nullptr } },
		{ "option after a refused section", { "option", "x", "1" } },
	};
	for (const auto &r : refused) {
		SCOPED_TRACE(r.name);
		EXPECT_EQ(1, apply(h, { r.s }));
	}
	EXPECT_EQ(0, apply(h, { { nullptr, "rule", "ok" } }));
	static const struct { const char *name; step s; } bad_options[] = {
		{ "unknown kind", { "value", "x", "1" } },
		{ "null kind", { nullptr, nullptr, nullptr } },
		{ "option name with a dot", { "option", "a.b", "1" } },
		{ "empty option name", { "option", "", "1" } },
	};
	for (const auto &r : bad_options) {
		SCOPED_TRACE(r.name);
		// Called directly because apply would take the row with a null kind for a section.
		EXPECT_EQ(-1, direct_uci_add_option(h, r.s.kind, r.s.a, r.s.b, 0));
	}
	// The handle stays usable after refusals, and the file below holds the accepted steps alone.
	EXPECT_EQ(0, apply(h, { { "option", "x", "1" } }));
	EXPECT_EQ(0, direct_uci_close(h, 1));
	EXPECT_EQ("\nconfig rule 'ok'\n\toption x '1'\n\n", read("pkg"));

	EXPECT_EQ(-1, direct_uci_add_section(nullptr, "rule", nullptr));
	EXPECT_EQ(-1, direct_uci_add_option(nullptr, "option", "x", "1", 0));
	EXPECT_EQ(-1, direct_uci_close(nullptr, 1));
}

TEST_F(Uci, PackageNamesStayInTheConfigDirectory)
{
	for (const char *name : { "", "../escape", "a/b", ".hidden", "sp ace" }) {
		SCOPED_TRACE(name);
		EXPECT_FALSE(direct_uci_open(name));
		EXPECT_FALSE(easy_uci_load(name));
	}
	EXPECT_FALSE(direct_uci_open(nullptr));
	EXPECT_FALSE(easy_uci_load(nullptr));
	// Refused names must not leave anything behind in the directory, not even an empty file.
	EXPECT_TRUE(files().empty());
}

TEST_F(Uci, CommitReplacesTheFileAtomically)
{
	write("pkg", "config old 'x'\n");
	// An unusual mode, different from the 0600 of a new package, shows that the commit carries
	// over the old file's permissions.
	ASSERT_EQ(0, chmod(path("pkg").c_str(), 0640));
	/* a reader that opened the old file keeps reading the old content */
	int reader = open(path("pkg").c_str(), O_RDONLY);
	ASSERT_GE(reader, 0);

	struct direct_uci *h = direct_uci_open("pkg");
	ASSERT_TRUE(h);
	ASSERT_EQ(0, apply(h, { { nullptr, "new", "y" }, { "option", "o", "v" } }));
	/* nothing visible before the commit */
	EXPECT_EQ("config old 'x'\n", read("pkg"));
	EXPECT_EQ(0, direct_uci_close(h, 1));

	EXPECT_EQ("\nconfig new 'y'\n\toption o 'v'\n\n", read("pkg"));
	char buf[64] = {};
	// The old text is 15 bytes long. The buffer is zeroed and one byte is held back, so it stays
	// terminated for the string comparison.
	EXPECT_EQ(15, pread(reader, buf, sizeof(buf) - 1, 0));
	EXPECT_STREQ("config old 'x'\n", buf);
	close(reader);

	struct stat st;
	ASSERT_EQ(0, stat(path("pkg").c_str(), &st));
	// The mask removes the file type bits and leaves the permissions.
	EXPECT_EQ(0640u, st.st_mode & 07777);
	EXPECT_EQ(std::set<std::string>{ "pkg" }, files());
}

TEST_F(Uci, NewPackageIsPrivateToTheOwner)
{
	struct direct_uci *h = direct_uci_open("fresh");
	ASSERT_TRUE(h);
	EXPECT_EQ(0, direct_uci_close(h, 1));
	struct stat st;
	ASSERT_EQ(0, stat(path("fresh").c_str(), &st));
	EXPECT_EQ(0600u, st.st_mode & 07777);
	EXPECT_EQ("\n", read("fresh"));
}

TEST_F(Uci, CloseWithoutCommitKeepsTheOldFile)
{
	write("pkg", "config old 'x'\n");
	struct direct_uci *h = direct_uci_open("pkg");
	ASSERT_TRUE(h);
	ASSERT_EQ(0, apply(h, { { nullptr, "new", "y" } }));
	EXPECT_EQ(0, direct_uci_close(h, 0));
	EXPECT_EQ("config old 'x'\n", read("pkg"));
	EXPECT_EQ(std::set<std::string>{ "pkg" }, files());
}

TEST_F(Uci, SymlinkedPackageReplacesItsTarget)
{
	std::string real_dir = dir + "/real";
	ASSERT_EQ(0, mkdir(real_dir.c_str(), 0700));
	write("real/pkg", "config old 'x'\n");
	// The relative target is resolved from the directory of the link, so it names real/pkg under
	// the temporary directory.
	ASSERT_EQ(0, symlink("real/pkg", path("pkg").c_str()));
	struct direct_uci *h = direct_uci_open("pkg");
	ASSERT_TRUE(h);
	EXPECT_EQ(0, direct_uci_close(h, 1));
	struct stat st;
	ASSERT_EQ(0, lstat(path("pkg").c_str(), &st));
	// Renaming onto the link itself would have turned it into a regular file and left the target
	// with its old content.
	EXPECT_TRUE(S_ISLNK(st.st_mode));
	EXPECT_EQ("\n", read("real/pkg"));
	EXPECT_EQ((std::set<std::string>{ "pkg", "real" }), files());
	// The target's directory is checked as well, as a temporary file could have been left in
	// either place.
	EXPECT_EQ(std::set<std::string>{ "pkg" }, files(real_dir));
}

/* Lowers the file size limit (a full disk, deterministically, also for
 * root) and restores it. */
struct size_limit {
	struct rlimit old;
	void (*old_handler)(int);
	explicit size_limit(rlim_t bytes)
	{
		// The old limit and handler are kept for the destructor. The limit holds for the whole
		// process, so the object should live only around the writes that are meant to fail.
		getrlimit(RLIMIT_FSIZE, &old);
		// By default SIGXFSZ ends the process; when it is ignored, the write fails with EFBIG and
		// the error can be reported.
		old_handler = signal(SIGXFSZ, SIG_IGN);
		// Only the soft limit is lowered. Keeping the hard limit lets an unprivileged process
		// raise the soft one again.
		struct rlimit lim = { bytes, old.rlim_max };
		setrlimit(RLIMIT_FSIZE, &lim);
	}
	~size_limit()
	{
		setrlimit(RLIMIT_FSIZE, &old);
		signal(SIGXFSZ, old_handler);
	}
};

TEST_F(Uci, FailedWriteKeepsTheOldFile)
{
	write("pkg", "config old 'x'\n");
	struct direct_uci *h = direct_uci_open("pkg");
	ASSERT_TRUE(h);
	{
		size_limit full(4096);
		// Each round adds about 56 bytes, so some 112,000 bytes run into the limit of 4096. The
		// results of the single calls are left unchecked; the failure has to be reported by the
		// close at the latest.
		for (int i = 0; i < 2000; i++) {
			direct_uci_add_section(h, "rule", nullptr);
			direct_uci_add_option(h, "option", "value", "some text to fill the disk", i);
		}
		// The close must happen inside this block, while the limit still applies, because buffered
		// text may be written only then.
		EXPECT_EQ(-1, direct_uci_close(h, 1));
	}
	EXPECT_EQ("config old 'x'\n", read("pkg"));
	EXPECT_EQ(std::set<std::string>{ "pkg" }, files());
}

TEST_F(Uci, FailedRenameLeavesNoTemporaryFile)
{
	/* a directory where the package should be: rename cannot replace it */
	ASSERT_EQ(0, mkdir(path("pkg").c_str(), 0700));
	// Opening succeeds although a directory is in the way; the error comes out at the commit.
	struct direct_uci *h = direct_uci_open("pkg");
	ASSERT_TRUE(h);
	ASSERT_EQ(0, apply(h, { { nullptr, "rule", nullptr } }));
	EXPECT_EQ(-1, direct_uci_close(h, 1));
	EXPECT_EQ(std::set<std::string>{ "pkg" }, files());
}

TEST_F(Uci, OpenFailsWithoutADirectory)
{
	// Setting a missing directory is accepted, and the failure shows when a package is opened or
	// loaded. TearDown still removes the right directory, as dir itself is unchanged.
	ASSERT_EQ(0, kestrel_set_confdir((dir + "/missing").c_str()));
	EXPECT_FALSE(direct_uci_open("pkg"));
	EXPECT_FALSE(easy_uci_load("pkg"));
}

TEST_F(Uci, WrittenPackageLoadsBackTheSame)
{
	struct direct_uci *h = direct_uci_open("back");
	ASSERT_TRUE(h);
	struct want_section { std::string type, name; std::vector<std::pair<std::string, std::string>> options; };
	std::vector<want_section> want;
	// The remainders mix types and names: every third section is a "save" and every seventh has a
	// name. So 0 is a save called named_0, 1 an anonymous zone and 7 a zone called named_7.
	for (int i = 0; i < 300; i++) {
		want_section s;
		s.type = i % 3 ? "zone" : "save";
		s.name = i % 7 ? "" : "named_" + std::to_string(i);
		// The text puts a quote, a hash sign, double quotes, a newline, a tab and a final
		// backslash through both the writer and the parser. The id starts at -7, so a minus sign
		// is covered too.
		s.options = {
			{ "id", std::to_string(i * 1000 - 7) },
			{ "text", "it's #" + std::to_string(i) + " \"quoted\"\n\tsecond line \\" },
		};
		ASSERT_EQ(0, direct_uci_add_section(h, s.type.c_str(), s.name.empty() ? nullptr : s.name.c_str()));
		for (const auto &o : s.options)
			ASSERT_EQ(0, direct_uci_add_option(h, "option", o.first.c_str(), o.second.c_str(), 0));
		want.push_back(s);
	}
	ASSERT_EQ(0, direct_uci_close(h, 1));

	struct uci_package *p = easy_uci_load("back");
	ASSERT_TRUE(p);
	size_t i = 0;
	struct uci_element *e;
	uci_foreach_element(&p->sections, e) {
		// Stops the test before want is indexed past its end, should more sections come back than
		// were written.
		ASSERT_LT(i, want.size());
		SCOPED_TRACE(i);
		struct uci_section *s = uci_to_section(e);
		EXPECT_EQ(want[i].type, s->type);
		EXPECT_EQ(want[i].name.empty(), s->anonymous);
		// The name is compared for named sections only, since libuci makes up names for anonymous
		// ones.
		if (!want[i].name.empty()) {
			EXPECT_EQ(want[i].name, e->name);
		}
		size_t j = 0;
		struct uci_element *oe;
		uci_foreach_element(&s->options, oe) {
			ASSERT_LT(j, want[i].options.size());
			struct uci_option *o = uci_to_option(oe);
			EXPECT_EQ(want[i].options[j].first, oe->name);
			// The union member read next is valid only for a string option, so a wrong type has to
			// end the test here.
			ASSERT_EQ(UCI_TYPE_STRING, o->type);
			EXPECT_EQ(want[i].options[j].second, o->v.string);
			j++;
		}
		EXPECT_EQ(want[i].options.size(), j);
		i++;
	}
	// The loop alone would not notice sections missing at the end.
	EXPECT_EQ(want.size(), i);
	EXPECT_EQ(0, easy_uci_unload(p, 0));
}

TEST_F(Uci, EasyUciGetReadsIntegers)
{
	write("network",
		"config interface 'lan2'\n"
		"\toption lan_mode '1'\n"
		"\toption neg '-42'\n"
		"\toption spaced ' 7 '\n"
		"\toption word 'abc'\n"
		"\toption half '12abc'\n"
		"\toption huge '99999999999'\n"
		"\tlist ports '1'\n"
		"config interface\n"
		"\toption lan_mode '1'\n");
	struct uci_package *p = easy_uci_load("network");
	ASSERT_TRUE(p);
	static const struct { const char *name, *path; int ret, want; } rows[] = {
		{ "option", "network.lan2.lan_mode", 0, 1 },
		{ "negative", "network.lan2.neg", 0, -42 },
		{ "blanks around", "network.lan2.spaced", 0, 7 },
		{ "missing option", "network.lan2.nothing", -1, 1234 },
		{ "missing section", "network.lan9.lan_mode", -1, 1234 },
		{ "other package", "wireless.lan2.lan_mode", -1, 1234 },
		{ "not a number", "network.lan2.word", -1, 1234 },
		{ "number with text", "network.lan2.half", -1, 1234 },
		{ "beyond int", "network.lan2.huge", -1, 1234 },
		{ "list", "network.lan2.ports", -1, 1234 },
		{ "no option part", "network.lan2", -1, 1234 },
		{ "too many parts", "network.lan2.lan_mode.x", -1, 1234 },
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.name);
		// A value that no row wants on success, so a failed read that still wrote to it would be
		// seen.
		int value = 1234;
		// The path goes in as an argument, not as the format, so that it is taken literally.
		EXPECT_EQ(r.ret, easy_uci_get(p, &value, 0, "%s", r.path));
		EXPECT_EQ(r.want, value);
	}
	int value = 0;
	EXPECT_EQ(0, easy_uci_get(p, &value, 0, "network.%s.lan_mode", "lan2"));
	EXPECT_EQ(1, value);

	value = 1234;
	// The path is the one that was just read successfully, so it is the 1 as third argument that
	// makes this call fail.
	EXPECT_EQ(-1, easy_uci_get(p, &value, 1, "network.lan2.lan_mode"));
	EXPECT_EQ(-1, easy_uci_get(nullptr, &value, 0, "network.lan2.lan_mode"));
	EXPECT_EQ(1234, value);
	EXPECT_EQ(0, easy_uci_unload(p, 0));
	EXPECT_EQ(-1, easy_uci_unload(nullptr, 0));
}

TEST_F(Uci, LoadFailuresGiveNoHandle)
{
	write("broken", "config rule 'bad name'\n");
	EXPECT_FALSE(easy_uci_load("broken"));
	EXPECT_FALSE(easy_uci_load("absent"));
}

TEST_F(Uci, UnloadWritesNothing)
{
	// The comment and the unquoted values are not what the writer would produce, so rewriting the
	// package would change the text.
	const std::string text = "# a comment\nconfig save param\n\toption mode 1\n";
	write("pkg", text);
	struct uci_package *p = easy_uci_load("pkg");
	ASSERT_TRUE(p);
	EXPECT_EQ(0, easy_uci_unload(p, 0));
	EXPECT_EQ(text, read("pkg"));
	EXPECT_EQ(std::set<std::string>{ "pkg" }, files());
}

}
