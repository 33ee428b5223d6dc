// sources: platform/libuci/uci.c platform/libuci/parse.c platform/libuci/commit.c
/*
 * Any bytes as a configuration file: uci_load must give a package or an
 * error, never a crash. A package that loads is written back with
 * uci_commit and read again; it must come back the same (section types that
 * hold quote, escape or comment characters are written unquoted and cannot
 * round-trip, so those inputs only get the load).
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <uci.h>

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

static char g_dir[128], g_path[256];

static void fuzz_cleanup(void)
{
	unlink(g_path);
	rmdir(g_dir);
}

static const char *fuzz_path(void)
{
	static const char *const bases[] = { "/dev/shm", "/tmp" };
	size_t i;

	if (g_path[0])
		return g_path;
	for (i = 0; i < sizeof(bases) / sizeof(bases[0]); i++) {
		snprintf(g_dir, sizeof(g_dir), "%s/uci_fuzz.XXXXXX", bases[i]);
		if (mkdtemp(g_dir)) {
			snprintf(g_path, sizeof(g_path), "%s/pkg", g_dir);
			atexit(fuzz_cleanup);
			return g_path;
		}
	}
	abort();
}

static bool write_input(const char *path, const uint8_t *data, size_t size)
{
	FILE *f = fopen(path, "w");
	bool ok;

	if (!f)
		return false;
	ok = fwrite(data, 1, size, f) == size;
	return fclose(f) == 0 && ok;
}

static bool type_round_trips(const char *type)
{
	return !strpbrk(type, "'\"\\#;");
}

/* walks everything; false if a type cannot be written back as it is */
static bool walk(struct uci_package *p)
{
	struct uci_element *se, *oe, *ie;
	bool ok = true;
	size_t n = 0;

	uci_foreach_element(&p->sections, se) {
		struct uci_section *s = uci_to_section(se);

		if (!s->type[0] || !se->name[0])
			abort();
		ok = ok && type_round_trips(s->type);
		uci_foreach_element(&s->options, oe) {
			struct uci_option *o = uci_to_option(oe);

			if (o->type == UCI_TYPE_STRING) {
				n += strlen(o->v.string);
				continue;
			}
			if (uci_list_empty(&o->v.list))
				abort();
			uci_foreach_element(&o->v.list, ie)
				n += strlen(ie->name);
		}
	}
	(void)n;
	return ok;
}

static bool same_string(const char *a, const char *b)
{
	return !strcmp(a, b);
}

static void compare(struct uci_package *a, struct uci_package *b)
{
	struct uci_list *sa, *sb, *oa, *ob, *ia, *ib;

	for (sa = a->sections.next, sb = b->sections.next;
	     sa != &a->sections && sb != &b->sections; sa = sa->next, sb = sb->next) {
		struct uci_section *x = uci_to_section(list_to_element(sa));
		struct uci_section *y = uci_to_section(list_to_element(sb));

		if (!same_string(x->e.name, y->e.name) || !same_string(x->type, y->type) ||
		    x->anonymous != y->anonymous)
			abort();
		for (oa = x->options.next, ob = y->options.next;
		     oa != &x->options && ob != &y->options; oa = oa->next, ob = ob->next) {
			struct uci_option *u = uci_to_option(list_to_element(oa));
			struct uci_option *v = uci_to_option(list_to_element(ob));

			if (!same_string(u->e.name, v->e.name) || u->type != v->type)
				abort();
			if (u->type == UCI_TYPE_STRING) {
				if (!same_string(u->v.string, v->v.string))
					abort();
				continue;
			}
			for (ia = u->v.list.next, ib = v->v.list.next;
			     ia != &u->v.list && ib != &v->v.list; ia = ia->next, ib = ib->next)
				if (!same_string(list_to_element(ia)->name, list_to_element(ib)->name))
					abort();
			if (ia != &u->v.list || ib != &v->v.list)
				abort();
		}
		if (oa != &x->options || ob != &y->options)
			abort();
	}
	if (sa != &a->sections || sb != &b->sections)
		abort();
}

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	const char *path = fuzz_path();
	struct uci_context *ctx, *ctx2;
	struct uci_package *p = NULL, *again = NULL;
	char *err = NULL;

	if (!write_input(path, data, size))
		return 0;
	ctx = uci_alloc_context();
	if (!ctx)
		return 0;
	uci_set_conf2dir(ctx, NULL);

	if (uci_load(ctx, path, &p) != 0) {
		uci_get_errorstr(ctx, &err, "uci_load");
		free(err);
		uci_free_context(ctx);
		return 0;
	}
	if (walk(p)) {
		/* loaded by path: commit always rewrites the file */
		if (uci_commit(ctx, &p, false) != 0)
			abort();
		ctx2 = uci_alloc_context();
		if (!ctx2)
			abort();
		uci_set_conf2dir(ctx2, NULL);
		if (uci_load(ctx2, path, &again) != 0)
			abort();
		compare(p, again);
		uci_free_context(ctx2);
	}
	uci_unload(ctx, p);
	uci_free_context(ctx);
	return 0;
}
