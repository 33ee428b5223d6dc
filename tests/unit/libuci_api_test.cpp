/* Lookups and in-memory changes, error texts, and uci.h next to libubox's
 * list.h in one C++ translation unit (both define container_of). */
#include <uci.h>

#include "libuci_test_util.h"
extern "C" {
#include <libubox/list.h>
}

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace {

/* the lookup flags are declared inside struct uci_ptr */
constexpr int DONE = uci_ptr::UCI_LOOKUP_DONE;
constexpr int COMPLETE = uci_ptr::UCI_LOOKUP_COMPLETE;
constexpr int EXTENDED = uci_ptr::UCI_LOOKUP_EXTENDED;

using uci_test::temp_dir;
using uci_test::write_file;

const char fw[] =
	"config defaults 'main'\n"
	"\toption input ACCEPT\n"
	"\tlist net lan\n"
	"config rule\n"
	"\toption name first\n"
	"config redirect\n"
	"\toption name fwd\n"
	"config rule\n"
	"\toption name second\n";

class UciApi : public ::testing::Test {
protected:
	temp_dir conf, save;
	struct uci_context *ctx = nullptr;
	std::string buf;

	void SetUp() override
	{
		ASSERT_FALSE(conf.path.empty());
		ctx = uci_alloc_context();
		ASSERT_NE(ctx, nullptr);
		ASSERT_EQ(uci_set_confdir(ctx, conf.path.c_str()), 0);
		ASSERT_EQ(uci_set_savedir(ctx, save.path.c_str()), 0);
		ASSERT_EQ(uci_set_conf2dir(ctx, nullptr), 0);
		write_file(conf.path + "/fw", fw);
	}
	void TearDown() override { uci_free_context(ctx); }

	/* the string must outlive ptr: lookup splits it in place */
	int lookup(struct uci_ptr *ptr, const char *expr, bool extended = true)
	{
		buf = expr;
		*ptr = {};
		return uci_lookup_ptr(ctx, ptr, buf.data(), extended);
	}

	const char *get(const char *sec, const char *opt)
	{
		struct uci_package *p = uci_lookup_package(ctx, "fw");
		struct uci_section *s = p ? uci_lookup_section(ctx, p, sec) : nullptr;
		return s ? uci_lookup_option_string(ctx, s, opt) : nullptr;
	}
};

TEST_F(UciApi, LookupPtr)
{
	static const struct {
		const char *expr;
		bool extended;
		int ret, flags;
		enum uci_type target;
		const char *section, *value, *found;
	} rows[] = {
		{ "fw", false, 0, DONE | COMPLETE, UCI_TYPE_PACKAGE, nullptr, nullptr, "fw" },
		{ "fw.main", false, 0, DONE | COMPLETE, UCI_TYPE_SECTION, "main", nullptr, "main" },
		{ "fw.main.input", false, 0, DONE | COMPLETE, UCI_TYPE_OPTION, "main", nullptr, "input" },
		{ "fw.main.input=DROP", false, 0, DONE | COMPLETE, UCI_TYPE_OPTION, "main", "DROP", "input" },
		{ "fw.main.x=a=b", false, 0, DONE, UCI_TYPE_OPTION, "main", "a=b", "main" },
		{ "fw.main.none", false, 0, DONE, UCI_TYPE_OPTION, "main", nullptr, "main" },
		{ "fw.nosuch.opt", false, 0, DONE, UCI_TYPE_OPTION, "nosuch", nullptr, "fw" },
		{ "fw.cfg0292bd.name", false, 0, DONE | COMPLETE, UCI_TYPE_OPTION, "cfg0292bd", nullptr, "name" },
		{ "fw.@rule[0]", true, 0, DONE | COMPLETE | EXTENDED, UCI_TYPE_SECTION, "cfg0292bd", nullptr, "cfg0292bd" },
		{ "fw.@rule[1].name", true, 0, DONE | COMPLETE | EXTENDED, UCI_TYPE_OPTION, "cfg0492bd", nullptr, "name" },
		{ "fw.@rule[-1]", true, 0, DONE | COMPLETE | EXTENDED, UCI_TYPE_SECTION, "cfg0492bd", nullptr, "cfg0492bd" },
		{ "fw.@rule[-2]", true, 0, DONE | COMPLETE | EXTENDED, UCI_TYPE_SECTION, "cfg0292bd", nullptr, "cfg0292bd" },
		{ "fw.@rule[2]", true, 0, DONE | EXTENDED, UCI_TYPE_SECTION, "@rule[2]", nullptr, "fw" },
		{ "fw.@rule[-3]", true, 0, DONE | EXTENDED, UCI_TYPE_SECTION, "@rule[-3]", nullptr, "fw" },
	};
	for (const auto &row : rows) {
		SCOPED_TRACE(row.expr);
		struct uci_ptr ptr;
		ASSERT_EQ(lookup(&ptr, row.expr, row.extended), row.ret);
		EXPECT_EQ(ptr.flags, row.flags);
		EXPECT_EQ(ptr.target, row.target);
		EXPECT_STREQ(ptr.package, "fw");
		EXPECT_STREQ(ptr.section, row.section);
		EXPECT_STREQ(ptr.value, row.value);
		ASSERT_NE(ptr.last, nullptr);
		EXPECT_STREQ(ptr.last->name, row.found);
		EXPECT_EQ(ptr.p, uci_lookup_package(ctx, "fw"));
	}
}

TEST_F(UciApi, LookupPtrRefusals)
{
	static const struct {
		const char *expr;
		bool extended;
		int ret;
	} rows[] = {
		{ "absent", false, UCI_ERR_NOTFOUND },
		{ "absent.sec.opt", false, UCI_ERR_NOTFOUND },
		{ "", false, UCI_ERR_PARSE },
		{ "fw.", false, UCI_ERR_INVAL },	/* an empty section name is a bad one */
		{ "fw.main.", false, UCI_ERR_PARSE },
		{ "fw.a.b.c", false, UCI_ERR_PARSE },
		{ "fw.bad-name", false, UCI_ERR_INVAL },
		{ "fw.main.bad-opt", false, UCI_ERR_PARSE },	/* a bad option name is syntax */
		{ "fw.@rule[0]", false, UCI_ERR_INVAL },
		{ "fw.@rule", true, UCI_ERR_INVAL },
		{ "fw.@rule[x]", true, UCI_ERR_INVAL },
		{ "fw.@rule[0]x", true, UCI_ERR_INVAL },
	};
	for (const auto &row : rows) {
		SCOPED_TRACE(row.expr);
		struct uci_ptr ptr;
		EXPECT_EQ(lookup(&ptr, row.expr, row.extended), row.ret);
		EXPECT_EQ(ctx->err, row.ret);
	}
}

TEST_F(UciApi, LookupLoadsWithParseError)
{
	write_file(conf.path + "/broken", "config a b c\n");
	struct uci_ptr ptr;
	EXPECT_EQ(lookup(&ptr, "broken.b"), UCI_ERR_PARSE);
	char *err = nullptr;
	uci_get_errorstr(ctx, &err, "x");
	EXPECT_STREQ(err, "x: Parse error (too many arguments) at line 1, byte 13");
	free(err);
	uci_get_errorstr(ctx, &err, nullptr);
	EXPECT_STREQ(err, "Parse error (too many arguments) at line 1, byte 13");
	free(err);
}

TEST_F(UciApi, SetAddListAndDelete)
{
	struct uci_ptr ptr;

	/* new option, changed option keeps its place */
	ASSERT_EQ(lookup(&ptr, "fw.main.output=REJECT"), 0);
	ASSERT_EQ(uci_set(ctx, &ptr), 0);
	ASSERT_NE(ptr.o, nullptr);
	EXPECT_STREQ(ptr.o->e.name, "output");
	/* the set element is ptr.o: the router's library leaves ptr.last elsewhere */
	EXPECT_NE(ptr.last, &ptr.o->e);
	ASSERT_EQ(lookup(&ptr, "fw.main.input=DROP"), 0);
	ASSERT_EQ(uci_set(ctx, &ptr), 0);
	struct uci_section *main = uci_lookup_section(ctx, ptr.p, "main");
	ASSERT_NE(main, nullptr);
	std::string order;
	struct uci_element *e;
	uci_foreach_element(&main->options, e)
		order += std::string(e->name) + " ";
	EXPECT_EQ(order, "input net output ");
	EXPECT_STREQ(get("main", "input"), "DROP");

	/* add_list turns a string into a list with the old value first */
	ASSERT_EQ(lookup(&ptr, "fw.main.input=LOG"), 0);
	ASSERT_EQ(uci_add_list(ctx, &ptr), 0);
	EXPECT_EQ(get("main", "input"), nullptr);
	ASSERT_EQ(ptr.o->type, UCI_TYPE_LIST);
	std::string items;
	uci_foreach_element(&ptr.o->v.list, e)
		items += std::string(e->name) + " ";
	EXPECT_EQ(items, "DROP LOG ");

	/* del_list removes matching items; set replaces a list by a string */
	ASSERT_EQ(lookup(&ptr, "fw.main.input=DROP"), 0);
	ASSERT_EQ(uci_del_list(ctx, &ptr), 0);
	items.clear();
	uci_foreach_element(&ptr.o->v.list, e)
		items += std::string(e->name) + " ";
	EXPECT_EQ(items, "LOG ");
	ASSERT_EQ(lookup(&ptr, "fw.main.net=wan"), 0);
	ASSERT_EQ(uci_set(ctx, &ptr), 0);
	EXPECT_STREQ(get("main", "net"), "wan");

	/* section-level set: new named section, then a type change */
	ASSERT_EQ(lookup(&ptr, "fw.extra=zone"), 0);
	ASSERT_EQ(uci_set(ctx, &ptr), 0);
	ASSERT_NE(ptr.s, nullptr);
	EXPECT_STREQ(ptr.s->type, "zone");
	EXPECT_FALSE(ptr.s->anonymous);
	ASSERT_EQ(lookup(&ptr, "fw.extra=forwarding"), 0);
	ASSERT_EQ(uci_set(ctx, &ptr), 0);
	EXPECT_STREQ(uci_lookup_section(ctx, ptr.p, "extra")->type, "forwarding");

	/* an empty value deletes; on something absent it does nothing */
	ASSERT_EQ(lookup(&ptr, "fw.main.output="), 0);
	ASSERT_EQ(uci_set(ctx, &ptr), 0);
	EXPECT_EQ(get("main", "output"), nullptr);
	ASSERT_EQ(lookup(&ptr, "fw.main.never="), 0);
	EXPECT_EQ(uci_set(ctx, &ptr), 0);

	/* delete by extended path */
	ASSERT_EQ(lookup(&ptr, "fw.@rule[0]"), 0);
	ASSERT_EQ(uci_delete(ctx, &ptr), 0);
	ASSERT_EQ(lookup(&ptr, "fw.@rule[0].name"), 0);
	EXPECT_STREQ(ptr.o->v.string, "second");
}

TEST_F(UciApi, ChangeRefusals)
{
	struct uci_ptr ptr;

	/* an option needs an existing section */
	ASSERT_EQ(lookup(&ptr, "fw.nosuch.opt=1"), 0);
	EXPECT_EQ(uci_set(ctx, &ptr), UCI_ERR_INVAL);
	EXPECT_EQ(uci_add_list(ctx, &ptr), UCI_ERR_INVAL);
	/* a section type must be printable */
	ASSERT_EQ(lookup(&ptr, "fw.newsec=two words"), 0);
	EXPECT_EQ(uci_set(ctx, &ptr), UCI_ERR_INVAL);
	EXPECT_EQ(uci_lookup_section(ctx, ptr.p, "newsec"), nullptr);
	/* nothing to delete */
	ASSERT_EQ(lookup(&ptr, "fw.main.nosuch"), 0);
	EXPECT_EQ(uci_delete(ctx, &ptr), UCI_ERR_NOTFOUND);

	/* the type of an added section is not checked, not even for emptiness */
	struct uci_section *s = nullptr;
	EXPECT_EQ(uci_add_section(ctx, ptr.p, "", &s), 0);
	ASSERT_NE(s, nullptr);
	EXPECT_STREQ(s->type, "");
	EXPECT_TRUE(s->anonymous);
	EXPECT_EQ(uci_add_section(ctx, nullptr, "rule", &s), UCI_ERR_INVAL);
	EXPECT_EQ(uci_set(ctx, nullptr), UCI_ERR_INVAL);
	EXPECT_EQ(uci_unload(ctx, nullptr), UCI_ERR_INVAL);
	EXPECT_EQ(uci_set_confdir(ctx, nullptr), UCI_ERR_INVAL);
}

TEST_F(UciApi, ErrorTexts)
{
	/* a parse error put into a text, in a context of its own */
	struct uci_context *other = uci_alloc_context();
	ASSERT_NE(other, nullptr);
	ASSERT_EQ(uci_set_confdir(other, conf.path.c_str()), 0);
	write_file(conf.path + "/broken", "config a b c\n");
	struct uci_package *p = nullptr;
	EXPECT_EQ(uci_load(other, "broken", &p), UCI_ERR_PARSE);
	char *text = nullptr;
	uci_get_errorstr(other, &text, "x");
	EXPECT_STREQ(text, "x: Parse error (too many arguments) at line 1, byte 13");
	free(text);
	uci_free_context(other);

	/* its details stay in the library and end every later text, of any
	 * error and context, until another parse error replaces them */
	static const struct {
		int err;
		const char *text;
	} rows[] = {
		{ UCI_OK, "p: Success" },
		{ UCI_ERR_MEM, "p: Out of memory" },
		{ UCI_ERR_INVAL, "p: Invalid argument" },
		{ UCI_ERR_NOTFOUND, "p: Entry not found" },
		{ UCI_ERR_IO, "p: I/O error" },
		{ UCI_ERR_PARSE, "p: Parse error" },
		{ UCI_ERR_DUPLICATE, "p: Duplicate entry" },
		{ UCI_ERR_UNKNOWN, "p: Unknown error" },
		{ 99, "p: Unknown error" },
	};
	for (const auto &row : rows) {
		SCOPED_TRACE(row.text);
		ctx->err = row.err;
		uci_get_errorstr(ctx, &text, "p");
		EXPECT_EQ(std::string(text), std::string(row.text) + " (too many arguments) at line 1, byte 13");
		free(text);
	}
}

TEST_F(UciApi, WalkWithSafeIterationAndDefaults)
{
	struct uci_package *p = nullptr;
	ASSERT_EQ(uci_load(ctx, "fw", &p), 0);
	EXPECT_EQ(p->ctx, ctx);

	/* remove every rule while walking */
	struct uci_element *e, *tmp;
	uci_foreach_element_safe(&p->sections, tmp, e) {
		struct uci_section *s = uci_to_section(e);
		if (strcmp(s->type, "rule"))
			continue;
		struct uci_ptr ptr = {};
		ptr.p = p;
		ptr.s = s;
		ASSERT_EQ(uci_delete(ctx, &ptr), 0);
	}
	std::string left;
	uci_foreach_element(&p->sections, e)
		left += std::string(e->name) + " ";
	EXPECT_EQ(left, "main cfg033837 ");

	struct uci_context *fresh = uci_alloc_context();
	ASSERT_NE(fresh, nullptr);
	EXPECT_STREQ(fresh->confdir, UCI_CONFDIR);
	EXPECT_STREQ(fresh->savedir, UCI_SAVEDIR);
	EXPECT_EQ(fresh->flags, UCI_FLAG_STRICT | UCI_FLAG_SAVED_DELTA);
	uci_free_context(fresh);
}

/* libubox's list macros still work on their own lists after uci.h */
TEST(UciHeaders, CoexistWithLibuboxList)
{
	struct item {
		struct list_head list;
		int v;
	};
	LIST_HEAD(head);
	struct item a = {}, b = {};
	a.v = 1;
	b.v = 2;
	list_add_tail(&a.list, &head);
	list_add_tail(&b.list, &head);
	int sum = 0;
	struct item *it;
	list_for_each_entry(it, &head, list)
		sum = sum * 10 + it->v;
	EXPECT_EQ(sum, 12);
	EXPECT_EQ(container_of(&b.list, struct item, list), &b);
}

} // namespace
