/* Reading configuration files: grammar, quoting, load semantics, generated
 * section names and the exact parse error texts of the router's libuci. */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <uci.h>

#include "libuci_test_util.h"

using namespace std::string_literals;

namespace {

using uci_test::temp_dir;
using uci_test::write_file;

// Feeds configuration text to uci_load() and compares the resulting package, or the error, with an
// exact expected string. load() writes the text to a private confdir, loads it by name, turns the
// outcome into a string with dump() and unloads again, which lets a table of rows reuse one
// package name in the same context. Tests that need the live package call put() and uci_load()
// themselves and unload where the name is needed again. Generated section names contain a running
// count, so adding a section to an input also changes the expected names of the unnamed ones after
// it.
std::string shown(const char *s)
{
	std::string out;
	for (; *s; s++) {
		if (*s == '\n')
			out += "\\n";
		else
			out += *s;
	}
	return out;
}

/* the package as the reference dumps list it */
std::string dump(struct uci_package *p)
{
	struct uci_element *se, *oe, *ie;
	int n = 0;

	uci_foreach_element(&p->sections, se)
		n++;
	// The path is shown only as set or not, because the temporary directory differs between runs.
	std::string out = "package name=" + std::string(p->e.name) +
		" path-set=" + (p->path ? "1" : "0") + " n_sections: " + std::to_string(n) + "\n";
	uci_foreach_element(&p->sections, se) {
		struct uci_section *s = uci_to_section(se);
		// e.type is printed as its number, which is 3 for a section in the expected dumps.
		out += "  section name=" + std::string(se->name) + " type=" + s->type +
			" anonymous=" + (s->anonymous ? "1" : "0") +
			" e.type=" + std::to_string(se->type) + "\n";
		uci_foreach_element(&s->options, oe) {
			struct uci_option *o = uci_to_option(oe);
			out += "    option " + std::string(oe->name);
			if (o->type == UCI_TYPE_STRING) {
				out += " (string) = [" + shown(o->v.string) + "]";
			} else {
				out += " (list) =";
				// Brackets around each item keep empty ones and inner blanks visible, as in "[a]
				// [b c] []".
				uci_foreach_element(&o->v.list, ie)
					out += " [" + shown(ie->name) + "]";
			}
			out += "\n";
		}
	}
	return out;
}

class UciLoad : public ::testing::Test {
protected:
	// As members, both directories outlive TearDown(), which frees the context that uses them.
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
		// Starts without an override directory; OverrideDirectoryIsPreferred sets one itself.
		ASSERT_EQ(uci_set_conf2dir(ctx, nullptr), 0);
	}
	void TearDown() override { uci_free_context(ctx); }

	// Takes a std::string, so content with NUL bytes arrives here at full length.
	void put(const char *name, const std::string &content)
	{
		write_file(conf.path + "/" + name, content);
	}

	/* loads, dumps and unloads; a failed load gives its error text */
	std::string load(const char *name, const std::string &content)
	{
		struct uci_package *p = nullptr;
		put(name, content);
		int ret = uci_load(ctx, name, &p);
		if (ret) {
			char *err = nullptr;
			// The string is allocated for the caller, who has to free it.
			uci_get_errorstr(ctx, &err, "uci_load");
			std::string out = std::to_string(ret) + " " + (err ? err : "(null)");
			free(err);
			return out;
		}
		std::string out = dump(p);
		// The dump holds copies, so the package can go. Left loaded, it would make the next load
		// of this name fail as a duplicate.
		uci_unload(ctx, p);
		return out;
	}
};

TEST_F(UciLoad, SyntaxFeaturesAndAnonymousNames)
{
	// One file with most of the grammar: quoted parts joined into one word, quotes and a
	// continuation across lines, repeated options, the short keywords c, o and l, and a
	// free-standing semicolon between commands.
	const std::string file =
		"# comment line; blank lines and comments are ignored\n"
		"package sample\n"
		"\n"
		"config settings 'main'\n"
		"\toption enabled '1'\n"
		"\toption name \"double quoted\"\n"
		"\toption plain unquoted_word\n"
		"\toption mixed 'it'\\''s'\n"
		"\toption dq_escapes \"a\\\"b\\\\c\\$d\"\n"
		"\toption sq_backslash 'back\\slash'\n"
		"\toption concat 'ab'\"cd\"ef\n"
		"\toption empty ''\n"
		"\toption novalue\n"
		"\toption dup first\n"
		"\toption dup second   # trailing comment\n"
		"\tlist tags 'a'\n"
		"\tlist tags \"b c\"\n"
		"\tlist tags ''\n"
		"\toption multiline 'line1\n"
		"line2'\n"
		"\toption continued \"x\\\n"
		"y\"\n"
		"\n"
		"config rule\n"
		"\toption target ACCEPT\n"
		"\toption src lan\n"
		"\n"
		"config rule\n"
		"\toption target REJECT\n"
		"\n"
		"config rule 'named_rule'\n"
		"\toption target DROP\n"
		"\n"
		"config redirect\n"
		"\tlist proto tcp\n"
		"\tlist proto udp\n"
		"\n"
		"config rule\n"
		"\toption x y ; option z w\n"
		"c rule\n"
		"\to short 1\n"
		"\tl shortlist 2\n"
		"config 'quoted-type' \"qname\"\n"
		"\toption a 1\n";
	// The options "empty" and "novalue" are missing here because an option without a value is not
	// stored, whereas the empty list item is. Named sections count too: main is 1 and named_rule
	// is 4, so the unnamed ones get 02, 03, 05, 06 and 07. The last four digits depend on the
	// type: 92bd for rule, 3837 for redirect.
	const char *want =
		"package name=sample path-set=1 n_sections: 8\n"
		"  section name=main type=settings anonymous=0 e.type=3\n"
		"    option enabled (string) = [1]\n"
		"    option name (string) = [double quoted]\n"
		"    option plain (string) = [unquoted_word]\n"
		"    option mixed (string) = [it's]\n"
		"    option dq_escapes (string) = [a\"b\\c$d]\n"
		"    option sq_backslash (string) = [back\\slash]\n"
		"    option concat (string) = [abcdef]\n"
		"    option dup (string) = [second]\n"
		"    option tags (list) = [a] [b c] []\n"
		"    option multiline (string) = [line1\\nline2]\n"
		"    option continued (string) = [xy]\n"
		"  section name=cfg0292bd type=rule anonymous=1 e.type=3\n"
		"    option target (string) = [ACCEPT]\n"
		"    option src (string) = [lan]\n"
		"  section name=cfg0392bd type=rule anonymous=1 e.type=3\n"
		"    option target (string) = [REJECT]\n"
		"  section name=named_rule type=rule anonymous=0 e.type=3\n"
		"    option target (string) = [DROP]\n"
		"  section name=cfg053837 type=redirect anonymous=1 e.type=3\n"
		"    option proto (list) = [tcp] [udp]\n"
		"  section name=cfg0692bd type=rule anonymous=1 e.type=3\n"
		"    option x (string) = [y]\n"
		"    option z (string) = [w]\n"
		"  section name=cfg0792bd type=rule anonymous=1 e.type=3\n"
		"    option short (string) = [1]\n"
		"    option shortlist (list) = [2]\n"
		"  section name=qname type=quoted-type anonymous=0 e.type=3\n"
		"    option a (string) = [1]\n";
	EXPECT_EQ(load("sample", file), want);
}

TEST_F(UciLoad, ValueSemantics)
{
	// Pairs that are easy to confuse: a semicolon glued to a word against a free-standing one, an
	// empty value after a real one, and option and list lines that share a name in either order.
	const std::string file =
		"config a s\n"
		"\toption x y;option z w\n"
		"\toption k 1\n"
		"\toption k ''\n"
		"\toption q \"a\\\n"
		"b\"\n"
		"\toption r a\\\n"
		"b\n"
		"\tlist l 1\n"
		"\toption l 2\n"
		"\toption m 3\n"
		"\tlist m 4\n"
		"\toption crlf \"v\"\r\n"
		"\toption tab\tvalue\n";
	// There is no z: a semicolon glued to y ends the value and the rest of the line is dropped. k
	// keeps 1, since an empty value does not overwrite. l was a list and becomes the string 2,
	// while m was a string and becomes a list that starts with its old value 3.
	const char *want =
		"package name=semi path-set=1 n_sections: 1\n"
		"  section name=s type=a anonymous=0 e.type=3\n"
		"    option x (string) = [y]\n"
		"    option k (string) = [1]\n"
		"    option q (string) = [ab]\n"
		"    option r (string) = [ab]\n"
		"    option l (string) = [2]\n"
		"    option m (list) = [3] [4]\n"
		"    option crlf (string) = [v]\n"
		"    option tab (string) = [value]\n";
	EXPECT_EQ(load("semi", file), want);
}

/* smaller rules, one per row, each checked on a one-section file */
TEST_F(UciLoad, GrammarRules)
{
	// The body follows a "config t s" line and has to set v, the option that is looked for; want
	// is its value in the bracketed form of dump().
	static const struct {
		const char *name, *body, *want;
	} rows[] = {
		{ "hash ends a bare word", "\toption v a#b c\n", "[a]" },
		{ "hash inside quotes is kept", "\toption v 'a#b'\n", "[a#b]" },
		{ "quote glued to quote", "\toption v 'it'\\''s'\n", "[it's]" },
		{ "backslash escapes a blank", "\toption v a\\ b\n", "[a b]" },
		{ "backslash in single quotes is literal", "\toption v 'a\\'\n", "[a\\]" },
		{ "double quote keeps blanks and tabs", "\toption v \"a \t b\"\n", "[a \t b]" },
		{ "single quote spans lines", "\toption v 'a\n\nb'\n", "[a\\n\\nb]" },
		{ "double quote spans lines", "\toption v \"a\nb\"\n", "[a\\nb]" },
		{ "continuation inside a bare word", "\toption v ab\\\ncd\n", "[abcd]" },
		{ "semicolon glued drops the rest", "\toption v y;option w z\n", "[y]" },
		{ "crlf line end", "\toption v plain\r\n", "[plain]" },
		{ "leading blanks and tabs", "  \t option v x\n", "[x]" },
		{ "empty value keeps the earlier one", "\toption v 1\n\toption v\n", "[1]" },
		{ "later value replaces", "\toption v 1\n\toption v 2\n", "[2]" },
		{ "option after list gives a string", "\tlist v 1\n\tlist v 2\n\toption v 3\n", "[3]" },
		{ "list after option keeps the old value first", "\toption v 1\n\tlist v 2\n",
		  "[1] [2]" },
		{ "empty list item is kept", "\tlist v ''\n\tlist v x\n", "[] [x]" },
		{ "comment lines between options", "# c\n\t# c2\n\toption v x\n", "[x]" },
		{ "utf-8 bytes in a value", "\toption v 'gr\xc3\xbc\xc3\x9f'\n", "[gr\xc3\xbc\xc3\x9f]" },
		{ "last line without newline", "\toption v x", "[x]" },
	};
	for (const auto &row : rows) {
		SCOPED_TRACE(row.name);
		std::string out = load("g", std::string("config t s\n") + row.body);
		// The parenthesis makes this match the option's own line in the dump. A row whose v was
		// not stored stops here, before the position is used.
		std::string::size_type at = out.find("option v (");
		ASSERT_NE(at, std::string::npos) << out;
		// Takes everything from the first bracket to the end of the dump, so v has to be the last
		// option of the section. "option v (string) = [a]" gives "[a]"; whether it is a string or
		// a list is not compared.
		std::string value = out.substr(out.find('[', at));
		value.pop_back(); /* newline */
		EXPECT_EQ(value, row.want);
	}
}

TEST_F(UciLoad, StatementsAndSections)
{
	// Whole files instead of single values. In the second row, s is continued after x yet keeps
	// its first place, and a takes the value 3 without moving behind b. In the third, the "package
	// other" line does not rename the package, which stays p. In the fifth, s appears twice but
	// counts once, so the unnamed rule is number 02.
	static const struct {
		const char *name, *file, *want;
	} rows[] = {
		{ "free-standing semicolons separate commands",
		  "config t s ; option a 1 ; option b 2\n",
		  "package name=p path-set=1 n_sections: 1\n"
		  "  section name=s type=t anonymous=0 e.type=3\n"
		  "    option a (string) = [1]\n"
		  "    option b (string) = [2]\n" },
		{ "a named section seen again continues",
		  "config t s\n\toption a 1\nconfig u x\nconfig t s\n\toption b 2\n\toption a 3\n",
		  "package name=p path-set=1 n_sections: 2\n"
		  "  section name=s type=t anonymous=0 e.type=3\n"
		  "    option a (string) = [3]\n"
		  "    option b (string) = [2]\n"
		  "  section name=x type=u anonymous=0 e.type=3\n" },
		{ "package line and empty file body",
		  "package other\n\n   \n",
		  "package name=p path-set=1 n_sections: 0\n" },
		{ "empty name makes an anonymous section",
		  "config rule ''\n",
		  "package name=p path-set=1 n_sections: 1\n"
		  "  section name=cfg0192bd type=rule anonymous=1 e.type=3\n" },
		{ "a continued section does not count for names",
		  "config t s\nconfig t s\nconfig rule\n",
		  "package name=p path-set=1 n_sections: 2\n"
		  "  section name=s type=t anonymous=0 e.type=3\n"
		  "  section name=cfg0292bd type=rule anonymous=1 e.type=3\n" },
		{ "empty file", "",
		  "package name=p path-set=1 n_sections: 0\n" },
	};
	for (const auto &row : rows) {
		SCOPED_TRACE(row.name);
		EXPECT_EQ(load("p", row.file), row.want);
	}
}

TEST_F(UciLoad, AnonymousNameSuffixes)
{
	// A generated name is "cfg", the section count in hex with at least two digits, and four hex
	// digits made from the type. The count is 01 here, as each file has one section. The types t0,
	// t1 and t2 differ by one in their last character, and so do the suffixes 7969, 796a and 796b.
	static const struct {
		const char *type, *name;
	} rows[] = {
		{ "rule", "cfg0192bd" }, { "redirect", "cfg013837" }, { "settings", "cfg01dc16" },
		{ "filter", "cfg0175ab" }, { "t0", "cfg017969" }, { "t1", "cfg01796a" },
		{ "t2", "cfg01796b" },
		/* long enough for the 32-bit hash to wrap */
		{ "~~~~~~~", "cfg01d397" },
	};
	for (const auto &row : rows) {
		SCOPED_TRACE(row.type);
		struct uci_package *p = nullptr;
		put("n", std::string("config ") + row.type + "\n");
		ASSERT_EQ(uci_load(ctx, "n", &p), 0);
		// In an empty list, next leads back to the head, which is not an element and must not be
		// read as one.
		ASSERT_FALSE(uci_list_empty(&p->sections));
		EXPECT_STREQ(list_to_element(p->sections.next)->name, row.name);
		uci_unload(ctx, p);
	}
}

TEST_F(UciLoad, AnonymousNamesCountPastTwoDigits)
{
	std::string file;
	// The types repeat in threes, so section n has type t0, t1 or t2 by (n - 1) % 3. Number 256
	// gives 255 % 3 = 0, hence t0 and the suffix 7969.
	for (int i = 0; i < 300; i++)
		file += "config t" + std::to_string(i % 3) + "\n";
	put("many", file);
	struct uci_package *p = nullptr;
	ASSERT_EQ(uci_load(ctx, "many", &p), 0);

	// The count widens when two hex digits run out: 255 is ff and 256 is 100, which makes the name
	// one character longer. Number 300 is 12c with the suffix of t2.
	static const struct {
		int n;
		const char *name;
	} rows[] = {
		{ 1, "cfg017969" }, { 2, "cfg02796a" }, { 253, "cfgfd7969" }, { 254, "cfgfe796a" },
		{ 255, "cfgff796b" }, { 256, "cfg1007969" }, { 257, "cfg101796a" },
		{ 299, "cfg12b796a" }, { 300, "cfg12c796b" },
	};
	std::vector<std::string> names;
	struct uci_element *e;
	uci_foreach_element(&p->sections, e)
		names.push_back(e->name);
	ASSERT_EQ(names.size(), 300u);
	for (const auto &row : rows) {
		SCOPED_TRACE(row.n);
		// n counts from 1, the vector from 0.
		EXPECT_EQ(names[row.n - 1], row.name);
		struct uci_section *s = uci_lookup_section(ctx, p, row.name);
		ASSERT_NE(s, nullptr);
		EXPECT_TRUE(s->anonymous);
	}

	/* added sections keep counting; deleting one does not step back */
	struct uci_section *s = nullptr;
	ASSERT_EQ(uci_add_section(ctx, p, "rule", &s), 0);
	// Number 301 is 12d in hex, followed by the suffix for rule.
	EXPECT_STREQ(s->e.name, "cfg12d92bd");
	struct uci_ptr ptr = {};
	// With a package and a section but no option, the delete removes the whole section.
	ptr.p = p;
	ptr.s = s;
	ASSERT_EQ(uci_delete(ctx, &ptr), 0);
	ASSERT_EQ(uci_add_section(ctx, p, "rule", &s), 0);
	// The count goes on to 302, or 12e, so the name of the deleted section is not given out again.
	EXPECT_STREQ(s->e.name, "cfg12e92bd");
}

TEST_F(UciLoad, ParseErrors)
{
	// The exact texts matter, including the position. An unknown command is reported where it
	// starts, so the tab before "bogus" gives byte 1. Other errors show how far the line had been
	// read: "config rule 'bad name'" has 22 characters plus the newline, hence byte 23. In the
	// quote over three lines, 13 + 2 + 2 bytes make 17. A dash is refused in section and option
	// names, though the type 'quoted-type' in the first test is accepted.
	static const struct {
		const char *file, *want;
	} rows[] = {
		{ "option a b\n", "5 uci_load: Parse error (option/list command found before the first section) at line 1, byte 0" },
		{ "config\n", "5 uci_load: Parse error (invalid command) at line 1, byte 0" },
		{ "bogus line\n", "5 uci_load: Parse error (invalid command) at line 1, byte 0" },
		{ "config rule 'bad name'\n", "5 uci_load: Parse error (invalid character in name field) at line 1, byte 23" },
		{ "config rule\n\toption 'bad-name' 1\n", "5 uci_load: Parse error (invalid character in name field) at line 2, byte 19" },
		{ "config rule\n\toption x 'unterminated\n", "5 uci_load: Parse error (EOF with unterminated ') at line 2, byte 24" },
		{ "config 'a b'\n", "5 uci_load: Parse error (invalid character in type field) at line 1, byte 13" },
		{ "config rule x y\n", "5 uci_load: Parse error (too many arguments) at line 1, byte 16" },
		{ "config rule\n\toption x y z\n", "5 uci_load: Parse error (too many arguments) at line 2, byte 14" },
		{ "config rule 'a'\nconfig redirect 'a'\n", "5 uci_load: Parse error (section of different type overwrites prior section with same name) at line 2, byte 20" },
		/* the offset counts from the start of the first line of a quote */
		{ "config rule\n\toption x 'a\nb\nc\n", "5 uci_load: Parse error (EOF with unterminated ') at line 4, byte 17" },
		{ "config rule\n\toption x \"a\n", "5 uci_load: Parse error (EOF with unterminated \") at line 2, byte 13" },
		{ "config rule\n\tlist x a b\n", "5 uci_load: Parse error (too many arguments) at line 2, byte 12" },
		{ "config rule\n\toption '' x\n", "5 uci_load: Parse error (insufficient arguments) at line 2, byte 11" },
		{ "config rule\noption\n", "5 uci_load: Parse error (invalid command) at line 2, byte 0" },
		{ "config rule\n\tbogus\n", "5 uci_load: Parse error (invalid command) at line 2, byte 1" },
	};
	for (const auto &row : rows) {
		SCOPED_TRACE(row.file);
		EXPECT_EQ(load("bad", row.file), row.want);
		/* a failed load leaves nothing behind: the name is free again */
		EXPECT_EQ(uci_lookup_package(ctx, "bad"), nullptr);
	}
}

TEST_F(UciLoad, MissingAndDuplicatePackages)
{
	struct uci_package *p = nullptr, *again = nullptr;
	char *err = nullptr;

	EXPECT_EQ(uci_load(ctx, "absent", &p), UCI_ERR_NOTFOUND);
	// A failed load must not put anything into the caller's pointer.
	EXPECT_EQ(p, nullptr);
	/* the details of an earlier parse error in this process may follow */
	uci_get_errorstr(ctx, &err, "uci_load");
	EXPECT_TRUE(std::string(err).starts_with("uci_load: Entry not found")) << err;
	free(err);

	put("dup", "config a b\n");
	ASSERT_EQ(uci_load(ctx, "dup", &p), 0);
	// The second load is refused, and the lookup below shows that the first package is still the
	// registered one.
	EXPECT_EQ(uci_load(ctx, "dup", &again), UCI_ERR_DUPLICATE);
	uci_get_errorstr(ctx, &err, "uci_load");
	EXPECT_TRUE(std::string(err).starts_with("uci_load: Duplicate entry")) << err;
	free(err);
	EXPECT_EQ(uci_lookup_package(ctx, "dup"), p);

	/* after unloading, the same context loads it again */
	ASSERT_EQ(uci_unload(ctx, p), 0);
	// p was left pointing at the unloaded package; this load gives it a valid one again.
	ASSERT_EQ(uci_load(ctx, "dup", &p), 0);
	EXPECT_STREQ(p->e.name, "dup");
}

TEST_F(UciLoad, AbsolutePathNamesThePackageAfterTheFile)
{
	// Lies in the save directory, so looking in confdir could not find it. The package is named
	// after the last part of the path.
	std::string path = save.path + "/elsewhere";
	write_file(path, "config a b\n\toption x 1\n");
	struct uci_package *p = nullptr;
	ASSERT_EQ(uci_load(ctx, path.c_str(), &p), 0);
	EXPECT_STREQ(p->e.name, "elsewhere");
	EXPECT_EQ(std::string(p->path), path);
}

TEST_F(UciLoad, OverrideDirectoryIsPreferred)
{
	temp_dir over;
	// The same package name with a different section in each directory, so a section lookup tells
	// which file was read.
	put("pkg", "config a fromconf\n");
	write_file(over.path + "/pkg", "config a fromconf2\n");
	struct uci_package *p = nullptr;

	ASSERT_EQ(uci_set_conf2dir(ctx, over.path.c_str()), 0);
	ASSERT_EQ(uci_load(ctx, "pkg", &p), 0);
	EXPECT_NE(uci_lookup_section(ctx, p, "fromconf2"), nullptr);
	EXPECT_TRUE(p->uses_conf2);
	// pkg is loaded again below, which would fail as a duplicate if this one stayed.
	uci_unload(ctx, p);

	/* packages missing there still come from confdir */
	put("other", "config a x\n");
	ASSERT_EQ(uci_load(ctx, "other", &p), 0);
	EXPECT_FALSE(p->uses_conf2);
	uci_unload(ctx, p);

	ASSERT_EQ(uci_set_conf2dir(ctx, ""), 0);
	// The file in the override directory still exists, but after the call above the one in confdir
	// is read again.
	ASSERT_EQ(uci_load(ctx, "pkg", &p), 0);
	EXPECT_NE(uci_lookup_section(ctx, p, "fromconf"), nullptr);
}

TEST_F(UciLoad, LenientModeSkipsBadLines)
{
	// Clears just the strict bit and leaves the other flags alone. The cast is needed because C++
	// does not convert the integer result back to the enum.
	ctx->flags = (enum uci_flags)(ctx->flags & ~UCI_FLAG_STRICT);
	// In a context left as allocated, such lines fail the load, as ParseErrors shows. Here x keeps
	// 1 and loses the extra word, the unknown command and the bad name are skipped, and reading
	// goes on to y.
	EXPECT_EQ(load("lenient",
		"config a s\n\toption x 1 extra\nbogus\n\toption 'bad-name' 2\n\toption y 3\n"),
		"package name=lenient path-set=1 n_sections: 1\n"
		"  section name=s type=a anonymous=0 e.type=3\n"
		"    option x (string) = [1]\n"
		"    option y (string) = [3]\n");
}

/* arbitrary bytes must give a result or an error, never a crash (the
 * sanitizer build checks the memory side) */
TEST_F(UciLoad, OddBytesFailCleanly)
{
	static const struct {
		const char *name;
		// A std::string, with the s suffix on the rows that contain a NUL: a plain literal would
		// be cut at the first NUL and the bytes after it would not reach the file.
		std::string file;
		// Only the return code is compared. A backslash at the end of a bare word is accepted,
		// while the same inside an open quote is a parse error.
		int want;
	} rows[] = {
		{ "NUL inside a line ends it", "config a b\n\toption x 1\0junk\n"s, 0 },
		{ "NUL inside a quote", "config a b\n\toption x 'a\0b'\n"s, UCI_ERR_PARSE },
		{ "backslash at end of file", "config a b\n\toption x a\\", 0 },
		{ "backslash at end of a quoted file", "config a b\n\toption x \"a\\", UCI_ERR_PARSE },
		{ "continuation at end of file", "config a b\n\toption x a\\\n", 0 },
		{ "lone quote", "'", UCI_ERR_PARSE },
		{ "only a semicolon", ";\n", UCI_ERR_PARSE },
		{ "semicolon after keyword", "config ;\n", UCI_ERR_PARSE },
		{ "keyword at end of file", "config", UCI_ERR_PARSE },
		{ "high bytes", "config \xff\xfe\n", UCI_ERR_PARSE },
		{ "long line", "config a b\n\toption x " + std::string(100000, 'v') + "\n", 0 },
	};
	for (const auto &row : rows) {
		SCOPED_TRACE(row.name);
		// Set to null for each row, so that a failed load is not followed by unloading the package
		// of an earlier row.
		struct uci_package *p = nullptr;
		put("odd", row.file);
		EXPECT_EQ(uci_load(ctx, "odd", &p), row.want);
		// The rows share the name "odd", so a package that did load has to go before the next one.
		if (p)
			uci_unload(ctx, p);
	}
}

} // namespace
