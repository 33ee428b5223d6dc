/* Context, records, lookups and in-memory changes. */
#define _GNU_SOURCE
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "uci_internal.h"

/* Keeps configuration packages in memory as a tree of circular lists: a context holds packages, a
   package sections, a section options, and an option holds either a string or a list of items. A
   public call clears the error state with uci_begin and leaves through uci_fail when something
   goes wrong. Lookups fill a uci_ptr, loading the package from disk if it is not in memory yet,
   and the edit calls expect a pointer filled that way. Edits change the tree and append a record
   to the package's change log, which uci_changes_replay can apply to a freshly read package. */
static const char *const uci_errstr[] = {
	[UCI_OK] =		"Success",
	[UCI_ERR_MEM] =		"Out of memory",
	[UCI_ERR_INVAL] =	"Invalid argument",
	[UCI_ERR_NOTFOUND] =	"Entry not found",
	[UCI_ERR_IO] =		"I/O error",
	[UCI_ERR_PARSE] =	"Parse error",
	[UCI_ERR_DUPLICATE] =	"Duplicate entry",
	[UCI_ERR_UNKNOWN] =	"Unknown error",
};

/* An empty list is a head that points at itself. Adding and deleting rely on this and have no case
   for NULL links, so a head or element must pass through here first. */
void uci_list_init(struct uci_list *l)
{
	l->next = l->prev = l;
}

void uci_list_add_tail(struct uci_list *head, struct uci_list *e)
{
	e->prev = head->prev;
	e->next = head;
	head->prev->next = e;
	head->prev = e;
}

/* The removed element is linked to itself again, so deleting it a second time, or deleting one
   that was never added, changes no other list. The free functions depend on that for records that
   failed before they were linked. */
void uci_list_del(struct uci_list *e)
{
	e->prev->next = e->next;
	e->next->prev = e->prev;
	uci_list_init(e);
}

/* Letters, digits and underscore only, compared as ASCII so the locale plays no part: "lan_1"
   passes, "lan-1" does not. NULL and the empty string fail, so callers can hand over an absent
   name without a check of their own. */
bool uci_name_valid(const char *s)
{
	if (!s || !*s)
		return false;
	for (; *s; s++) {
		unsigned char c = (unsigned char)*s;
		if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
		      (c >= '0' && c <= '9') || c == '_'))
			return false;
	}
	return true;
}

/* Wider than uci_name_valid: every printable ASCII character except the space, so "wifi-iface"
   passes. Slashes and dots pass too, which is why uci_load looks for a slash itself. */
bool uci_type_valid(const char *s)
{
	if (!s || !*s)
		return false;
	for (; *s; s++) {
		unsigned char c = (unsigned char)*s;
		if (c < 33 || c > 126)
			return false;
	}
	return true;
}

/* Linear search that returns the first match. Elements without a name are skipped, but the name
   searched for must not be NULL. */
struct uci_element *uci_find(struct uci_list *list, const char *name)
{
	struct uci_element *e;

	uci_foreach_element(list, e)
		if (e->name && !strcmp(e->name, name))
			return e;
	return NULL;
}

/* Stores the code and hands it back, so a caller can record and return in one statement. Only a
   parse error keeps err_reason, which uci_parse_file has filled in just before. The context must
   not be NULL here. */
int uci_fail(struct uci_context *ctx, const char *func, int err)
{
	ctx->err = err;
	ctx->func = func;
	if (err != UCI_ERR_PARSE)
		uci_context_priv(ctx)->err_reason = NULL;
	if (err && (ctx->flags & UCI_FLAG_PERROR))
		uci_perror(ctx, func);
	return err;
}

/* every call starts with a clean error state */
static int uci_begin(struct uci_context *ctx)
{
	/* Without a context there is nowhere to store an error, so callers return the plain code
	   instead of going through uci_fail. */
	if (!ctx)
		return UCI_ERR_INVAL;
	ctx->err = 0;
	uci_context_priv(ctx)->err_reason = NULL;
	return 0;
}

/*
 * An element and its texts (name, then `extra` bytes for the caller) in one
 * block: a full list loads two blocks per section, not six. Texts kept in
 * the block are never freed on their own; see text_is_inline.
 */
static struct uci_element *element_new_extra(size_t size, enum uci_type type, const char *name,
		size_t extra, char **tail)
{
	/* The block is laid out as the structure, the name with its NUL, then the extra bytes. With
	   the name "lan" the extra bytes start at size + 4. Without a name they start right after the
	   structure and e->name stays NULL. */
	size_t name_size = name ? strlen(name) + 1 : 0;
	char *block = malloc(size + name_size + extra);
	struct uci_element *e = (struct uci_element *)block;

	if (!block)
		return NULL;
	/* Only the structure is zeroed; the extra bytes hold garbage until the caller fills them
	   through tail. */
	memset(block, 0, size);
	uci_list_init(&e->list);
	e->type = type;
	if (name) {
		e->name = block + size;
		memcpy(e->name, name, name_size);
	}
	if (tail)
		*tail = block + size + name_size;
	return e;
}

static struct uci_element *element_new(size_t size, enum uci_type type, const char *name)
{
	return element_new_extra(size, type, name, 0, NULL);
}

/* the first byte after the element's name: where its extra bytes begin */
static char *element_tail(struct uci_element *e, size_t size)
{
	/* Worked out from the current name each time, so a name must not be replaced or change its
	   length while the element lives. Otherwise text_is_inline would give the wrong answer and
	   free() would get a pointer into the middle of a block. */
	return (char *)e + size + (e->name ? strlen(e->name) + 1 : 0);
}

/* a text stored in the element's own block, right after its name */
static bool text_is_inline(struct uci_element *e, size_t size, const char *text)
{
	/* Compares addresses, not contents. NULL counts as not inline, and the callers then pass it to
	   free(), which accepts NULL. */
	return text && text == element_tail(e, size);
}

/* Frees the element together with its name and inline text. Any separately allocated text or child
   list must be released before this, and the element must be the first member of its record for
   the address to be the one malloc returned. */
static void element_free(struct uci_element *e)
{
	uci_list_del(&e->list);
	free(e);
}

/* ---- records ---- */

struct uci_package *uci_package_new(struct uci_context *ctx, const char *name)
{
	struct uci_package *p;

	/* Allocates the private structure, not just the public one, because uci_package_priv() is
	   later used on this pointer to reach fields such as by_path. */
	p = (struct uci_package *)element_new(sizeof(struct uci_package_priv),
			UCI_TYPE_PACKAGE, name);
	if (!p)
		return NULL;
	uci_list_init(&p->sections);
	uci_list_init(&p->delta);
	uci_list_init(&p->saved_delta);
	p->ctx = ctx;
	return p;
}

/* Works for a package that was not yet linked into the context as well, since its list node then
   points at itself. Every section, option and uci_ptr target inside it is invalid afterwards. */
void uci_package_free(struct uci_package *p)
{
	struct uci_element *e, *tmp;

	/* The safe form of the loop fetches the next element beforehand, because uci_section_free
	   unlinks and frees the current one. */
	uci_foreach_element_safe(&p->sections, tmp, e)
		uci_section_free(uci_to_section(e));
	uci_changes_free(&p->delta);
	uci_changes_free(&p->saved_delta);
	free(p->path);
	element_free(&p->e);
}

/* lower-case hex of v, at least `width` digits; returns the end */
static char *put_hex(char *out, unsigned v, int width)
{
	/* Eight digits are enough for a 32-bit value. They are collected lowest first and written out
	   backwards. */
	char digits[8];
	int n = 0;

	/* The body runs once even for zero, which gives "0" before padding. For v = 10 and width 2,
	   digits holds one "a", the padding loop adds one zero and the result is "0a". A value wider
	   than width is written in full. */
	do {
		digits[n++] = "0123456789abcdef"[v & 15];
		v >>= 4;
	} while (v);
	while (width-- > n)
		*out++ = '0';
	while (n)
		*out++ = digits[--n];
	return out;
}

/* cfg + section count (2 hex digits or more) + 4 hex digits of the djb2 of
 * the type, as the router names them; buf takes at least 16 bytes */
static void section_autoname(char *buf, int n, const char *type)
{
	/* With n = 1 and type "a", h is 5381 * 33 + 97 = 177670, its low 16 bits are 46598 or b606 in
	   hex, and the name becomes "cfg01b606". The longest result is 3 + 8 + 4 characters plus the
	   NUL, the 16 bytes asked for above. */
	uint32_t h = 5381;
	const unsigned char *c;
	char *out = buf;

	for (c = (const unsigned char *)type; *c; c++)
		h = h * 33 + *c;
	h &= 0x7fffffff;
	memcpy(out, "cfg", 3);
	out = put_hex(out + 3, (unsigned)n, 2);
	out = put_hex(out, h % 65536, 4);
	*out = '\0';
}

struct uci_section *uci_section_new(struct uci_package *p, const char *type, const char *name)
{
	char autoname[32];
	struct uci_section *s;
	size_t type_size;
	char *s_type;

	/* Named sections are counted too, so an anonymous section after one named section in a new
	   package gets the number 02. Counting only anonymous ones would change the generated names. */
	p->n_section++;
	if (!name) {
		section_autoname(autoname, p->n_section, type);
		name = autoname;
	}
	/* The type is stored inline behind the name. section_set_type and uci_section_free must
	   therefore test where it lives before they free it. */
	type_size = strlen(type) + 1;
	s = (struct uci_section *)element_new_extra(sizeof(*s), UCI_TYPE_SECTION, name,
			type_size, &s_type);
	if (!s)
		return NULL;
	s->type = s_type;
	memcpy(s->type, type, type_size);
	uci_list_init(&s->options);
	s->package = p;
	/* Compares pointers: true only when the name was generated here. A caller that passes a
	   generated name explicitly gets a section that is not anonymous, which uci_changes_replay
	   corrects afterwards. */
	s->anonymous = (name == autoname);
	uci_list_add_tail(&p->sections, &s->e.list);
	return s;
}

/* a new type replaces the one in the section's block or an earlier copy */
static bool section_set_type(struct uci_section *s, const char *type)
{
	/* Copying comes before freeing, so a failed allocation leaves the section with its old type.
	   The space of an inline type stays unused in the block until the section is freed. */
	char *copy = strdup(type);

	if (!copy)
		return false;
	if (!text_is_inline(&s->e, sizeof(*s), s->type))
		free(s->type);
	s->type = copy;
	return true;
}

void uci_section_free(struct uci_section *s)
{
	struct uci_element *e, *tmp;

	uci_foreach_element_safe(&s->options, tmp, e)
		uci_option_free(uci_to_option(e));
	if (!text_is_inline(&s->e, sizeof(*s), s->type))
		free(s->type);
	element_free(&s->e);
}

/* Releases whichever member of the union is in use, so o->type must still describe the old value
   when this is called. It leaves a string option with a NULL value; the caller has to store a new
   value or free the option. */
static void option_clear_value(struct uci_option *o)
{
	struct uci_element *e, *tmp;

	if (o->type == UCI_TYPE_LIST) {
		uci_foreach_element_safe(&o->v.list, tmp, e)
			element_free(e);
	} else if (!text_is_inline(&o->e, sizeof(*o), o->v.string)) {
		free(o->v.string);
	}
	o->type = UCI_TYPE_STRING;
	o->v.string = NULL;
}

void uci_option_free(struct uci_option *o)
{
	option_clear_value(o);
	element_free(&o->e);
}

/* a new option at the end of the section; a string value shares its block */
static struct uci_option *option_new(struct uci_section *s, const char *name, const char *value)
{
	/* With a NULL value no extra bytes are reserved and v.string stays NULL. uci_option_list_add
	   uses that form and turns the option into a list at once. */
	size_t value_size = value ? strlen(value) + 1 : 0;
	struct uci_option *o;

	char *tail;

	o = (struct uci_option *)element_new_extra(sizeof(*o), UCI_TYPE_OPTION, name, value_size,
			&tail);
	if (!o)
		return NULL;
	o->section = s;
	o->type = UCI_TYPE_STRING;
	if (value) {
		o->v.string = tail;
		memcpy(o->v.string, value, value_size);
	}
	uci_list_add_tail(&s->options, &o->e.list);
	return o;
}

/* a repeated option keeps its place; a list turns into the string */
struct uci_option *uci_option_set_string(struct uci_section *s, const char *name,
		const char *value)
{
	struct uci_element *e = uci_find(&s->options, name);
	struct uci_option *o;
	char *copy;

	if (!e)
		return option_new(s, name, value);
	/* The copy is made before the old value is cleared, so running out of memory leaves the option
	   unchanged. */
	if (!(copy = strdup(value)))
		return NULL;
	o = uci_to_option(e);
	option_clear_value(o);
	o->v.string = copy;
	return o;
}

/* a string option becomes a list with its old value first */
struct uci_option *uci_option_list_add(struct uci_section *s, const char *name,
		const char *value)
{
	struct uci_element *e = uci_find(&s->options, name);
	struct uci_element *item, *old = NULL;
	struct uci_option *o;

	/* All allocations are done before the option is touched, so a failure on the way only has to
	   free the new items and the old value survives. */
	item = element_new(sizeof(*item), UCI_TYPE_ITEM, value);
	if (!item)
		return NULL;
	if (e && uci_to_option(e)->type == UCI_TYPE_STRING) {
		old = element_new(sizeof(*old), UCI_TYPE_ITEM, uci_to_option(e)->v.string);
		if (!old) {
			element_free(item);
			return NULL;
		}
	}
	o = e ? uci_to_option(e) : option_new(s, name, NULL);
	if (!o) {
		element_free(item);
		return NULL;
	}
	/* Also taken for an option just created, which starts as a string. An option holding "a" that
	   gets "b" ends up as the list a, b; a new one has no old item and holds only b. */
	if (o->type == UCI_TYPE_STRING) {
		option_clear_value(o);
		o->type = UCI_TYPE_LIST;
		uci_list_init(&o->v.list);
		if (old)
			uci_list_add_tail(&o->v.list, &old->list);
	}
	uci_list_add_tail(&o->v.list, &item->list);
	return o;
}

/* drops every item equal to value; an emptied list goes away */
static void option_list_del(struct uci_option *o, const char *value)
{
	struct uci_element *e, *tmp;

	/* A string is treated like a list with one item: it goes away only if it equals value. In both
	   forms o may be freed here, so the caller must look the option up again before using it. */
	if (o->type == UCI_TYPE_STRING) {
		if (!strcmp(o->v.string, value))
			uci_option_free(o);
		return;
	}
	uci_foreach_element_safe(&o->v.list, tmp, e)
		if (!strcmp(e->name, value))
			element_free(e);
	if (uci_list_empty(&o->v.list))
		uci_option_free(o);
}

/* ---- change log ---- */

static void change_free(struct uci_change *c)
{
	/* Unlinks first, which is what lets uci_changes_free loop until the list is empty. The cast
	   there needs the list node to be the first member of uci_change. */
	uci_list_del(&c->list);
	free(c->section);
	free(c->option);
	free(c->value);
	free(c);
}

void uci_changes_free(struct uci_list *changes)
{
	while (!uci_list_empty(changes))
		change_free((struct uci_change *)changes->next);
}

/* A NULL source is a success and leaves the target as it was, which is NULL in a record fresh from
   calloc. */
static int dup_opt(char **dst, const char *src)
{
	if (!src)
		return 0;
	*dst = strdup(src);
	return *dst ? 0 : -1;
}

static int change_record(struct uci_package *p, enum uci_change_cmd cmd, bool anonymous,
		const char *section, const char *option, const char *value)
{
	struct uci_change *c;

	/* While ctx->internal is set, edits go into the tree without being logged, and that counts as
	   success. */
	if (p->ctx && p->ctx->internal)
		return 0;
	/* The record owns copies of its strings, so it outlives the section or option it names. Zeroed
	   memory and the list initialisation let change_free clean up a half-filled record. */
	c = calloc(1, sizeof(*c));
	if (!c)
		return UCI_ERR_MEM;
	uci_list_init(&c->list);
	c->cmd = cmd;
	c->anonymous = anonymous;
	if (dup_opt(&c->section, section) || dup_opt(&c->option, option) ||
	    dup_opt(&c->value, value)) {
		change_free(c);
		return UCI_ERR_MEM;
	}
	uci_list_add_tail(&p->delta, &c->list);
	p->has_delta = true;
	return 0;
}

/* applies changes on a freshly read package; ones that no longer fit are skipped */
void uci_changes_replay(struct uci_package *p, struct uci_list *changes)
{
	struct uci_list *l;

	/* Each change is resolved against the tree as the earlier ones left it, so the order matters:
	   an option can be set in a section that an earlier change added. */
	for (l = changes->next; l != changes; l = l->next) {
		struct uci_change *c = (struct uci_change *)l;
		struct uci_element *se = uci_find(&p->sections, c->section);
		struct uci_section *s = se ? uci_to_section(se) : NULL;
		struct uci_element *oe = (s && c->option) ? uci_find(&s->options, c->option) : NULL;
		struct uci_section *added;

		switch (c->cmd) {
		case UCI_CHANGE_ADD:
			if (s)
				break;
			/* For an added section the value field carries the type. Passing the recorded name
			   keeps the generated name the same as when the change was made, and the anonymous
			   flag is then restored from the record. */
			added = uci_section_new(p, c->value, c->section);
			if (added)
				added->anonymous = c->anonymous;
			break;
		case UCI_CHANGE_SET:
			if (!c->option) {
				if (!s)
					uci_section_new(p, c->value, c->section);
				else
					section_set_type(s, c->value);
			} else if (s) {
				uci_option_set_string(s, c->option, c->value);
			}
			break;
		case UCI_CHANGE_LIST_ADD:
			if (s)
				uci_option_list_add(s, c->option, c->value);
			break;
		case UCI_CHANGE_LIST_DEL:
			if (oe)
				option_list_del(uci_to_option(oe), c->value);
			break;
		case UCI_CHANGE_DELETE:
			if (c->option) {
				if (oe)
					uci_option_free(uci_to_option(oe));
			} else if (s) {
				uci_section_free(s);
			}
			break;
		}
	}
}

/* ---- context ---- */

struct uci_context *uci_alloc_context(void)
{
	/* The public context is part of the private one, so one allocation serves both and
	   uci_free_context releases the private pointer. The lists are set up before the strings
	   because the failure path walks ctx->root. */
	struct uci_context_priv *priv = calloc(1, sizeof(*priv));
	struct uci_context *ctx = priv ? &priv->ctx : NULL;

	if (!ctx)
		return NULL;
	uci_list_init(&ctx->root);
	uci_list_init(&ctx->backends);
	uci_list_init(&ctx->delta_path);
	ctx->flags = UCI_FLAG_STRICT | UCI_FLAG_SAVED_DELTA;
	ctx->confdir = strdup(UCI_CONFDIR);
	ctx->savedir = strdup(UCI_SAVEDIR);
	ctx->conf2dir = strdup(UCI_CONF2DIR);
	if (!ctx->confdir || !ctx->savedir || !ctx->conf2dir) {
		uci_free_context(ctx);
		return NULL;
	}
	return ctx;
}

void uci_free_context(struct uci_context *ctx)
{
	if (!ctx)
		return;
	/* Each round ends with the package unlinked from root, so the first element is always a live
	   one. Packages still loaded need no uci_unload beforehand. */
	while (!uci_list_empty(&ctx->root))
		uci_package_free(uci_to_package(list_to_element(ctx->root.next)));
	free(ctx->confdir);
	free(ctx->savedir);
	free(ctx->conf2dir);
	free(uci_context_priv(ctx));
}

static int replace_dir(struct uci_context *ctx, char **field, const char *dir, const char *func)
{
	char *copy;

	if (uci_begin(ctx))
		return UCI_ERR_INVAL;
	if (!dir)
		return uci_fail(ctx, func, UCI_ERR_INVAL);
	/* The old directory is freed only once the copy exists, so a failed call keeps the previous
	   setting. Packages already loaded keep the path they were read from. */
	if (!(copy = strdup(dir)))
		return uci_fail(ctx, func, UCI_ERR_MEM);
	free(*field);
	*field = copy;
	return 0;
}

int uci_set_confdir(struct uci_context *ctx, const char *dir)
{
	return replace_dir(ctx, &ctx->confdir, dir, "uci_set_confdir");
}

/* delta files are not kept by this stand-in: the directory is only recorded */
int uci_set_savedir(struct uci_context *ctx, const char *dir)
{
	return replace_dir(ctx, &ctx->savedir, dir, "uci_set_savedir");
}

int uci_set_conf2dir(struct uci_context *ctx, const char *dir)
{
	if (uci_begin(ctx))
		return UCI_ERR_INVAL;
	/* NULL or an empty string switches the second directory off; uci_load then goes straight to
	   confdir. */
	if (!dir || !*dir) {
		free(ctx->conf2dir);
		ctx->conf2dir = NULL;
		return 0;
	}
	return replace_dir(ctx, &ctx->conf2dir, dir, "uci_set_conf2dir");
}

/* ---- errors ---- */

static const char *err_text(int err)
{
	/* Codes outside the range become the unknown error. A code added below UCI_ERR_LAST needs a
	   text in uci_errstr too, or this returns NULL. */
	if (err < 0 || err >= UCI_ERR_LAST)
		err = UCI_ERR_UNKNOWN;
	return uci_errstr[err];
}

/*
 * The router's library keeps the details of the last parse error it put into
 * a text in one buffer for the whole process, and appends them to every later
 * text, whatever the error and in any context: "p: Entry not found (invalid
 * command) at line 2, byte 1". So does this stand-in.
 */
static char parse_detail[512];

void uci_get_errorstr(struct uci_context *ctx, char **dest, const char *prefix)
{
	const char *sep = prefix ? ": " : "";
	int err = ctx ? ctx->err : UCI_ERR_INVAL;
	char *buf = NULL;

	if (!prefix)
		prefix = "";
	/* Only a parse error with a reason rewrites the stored detail. A syntax error from ptr_parse
	   sets no reason, so it shows the detail of an earlier file error if there is one. */
	if (ctx && err == UCI_ERR_PARSE && uci_context_priv(ctx)->err_reason) {
		const struct uci_context_priv *priv = uci_context_priv(ctx);

		snprintf(parse_detail, sizeof(parse_detail), " (%s) at line %d, byte %d",
			 priv->err_reason, priv->err_line, priv->err_byte);
	}
	if (!dest) {
		fprintf(stderr, "%s%s%s%s\n", prefix, sep, err_text(err), parse_detail);
		return;
	}
	/* The caller frees the string. If the allocation fails, the result is NULL, as asprintf leaves
	   its pointer undefined in that case. */
	if (asprintf(&buf, "%s%s%s%s", prefix, sep, err_text(err), parse_detail) < 0)
		buf = NULL;
	*dest = buf;
}

void uci_perror(struct uci_context *ctx, const char *prefix)
{
	uci_get_errorstr(ctx, NULL, prefix);
}

/* ---- loading ---- */

static bool is_path_name(const char *name)
{
	return name[0] == '/' || !strncmp(name, "./", 2) || !strncmp(name, "../", 3);
}

static char *join_path(const char *dir, const char *name)
{
	char *buf = NULL;

	if (asprintf(&buf, "%s/%s", dir, name) < 0)
		return NULL;
	return buf;
}

int uci_load(struct uci_context *ctx, const char *name, struct uci_package **package)
{
	static const char func[] = "uci_load";
	const char *pkgname;
	struct uci_package *p;
	bool by_path, conf2 = false;
	char *path = NULL;
	FILE *f;
	int ret;

	if (uci_begin(ctx))
		return UCI_ERR_INVAL;
	if (package)
		*package = NULL;
	if (!name || !*name)
		return uci_fail(ctx, func, UCI_ERR_INVAL);

	/* A path such as "./net" or "/tmp/net" is opened as given and bypasses both directories. The
	   package is then called "net", and the slash found by is_path_name guarantees that strrchr
	   returns a match. */
	by_path = is_path_name(name);
	if (by_path) {
		pkgname = strrchr(name, '/') + 1;
		path = strdup(name);
	} else {
		pkgname = name;
		if (strchr(name, '/') || !uci_type_valid(name))
			return uci_fail(ctx, func, UCI_ERR_INVAL);
		/* A file in conf2dir hides the one of the same name in confdir; the two are not merged. */
		if (ctx->conf2dir && *ctx->conf2dir) {
			path = join_path(ctx->conf2dir, name);
			if (path && access(path, F_OK) == 0) {
				conf2 = true;
			} else {
				free(path);
				path = NULL;
			}
		}
		if (!conf2)
			path = join_path(ctx->confdir, name);
	}
	if (!path)
		return uci_fail(ctx, func, UCI_ERR_MEM);
	/* Needed for paths, whose last part has not been checked: "/tmp/" gives an empty package name
	   and is refused here. */
	if (!uci_type_valid(pkgname)) {
		free(path);
		return uci_fail(ctx, func, UCI_ERR_INVAL);
	}
	/* Packages are keyed by name alone, so "/tmp/net" is a duplicate when "net" is already loaded
	   from confdir. */
	if (uci_find(&ctx->root, pkgname)) {
		free(path);
		return uci_fail(ctx, func, UCI_ERR_DUPLICATE);
	}

	f = fopen(path, "r");
	if (!f) {
		/* errno is read before free(), which could overwrite it. */
		ret = errno == ENOENT ? UCI_ERR_NOTFOUND : UCI_ERR_IO;
		free(path);
		return uci_fail(ctx, func, ret);
	}
	/* a writer holds it exclusively while it replaces the file */
	flock(fileno(f), LOCK_SH);

	p = uci_package_new(ctx, pkgname);
	if (!p) {
		fclose(f);
		free(path);
		return uci_fail(ctx, func, UCI_ERR_MEM);
	}
	/* From here the package owns path, and uci_package_free releases it on the error path below. */
	p->path = path;
	uci_package_priv(p)->by_path = by_path;
	p->uses_conf2 = conf2;
	ret = uci_parse_file(ctx, p, f);
	flock(fileno(f), LOCK_UN);
	fclose(f);
	if (ret) {
		uci_package_free(p);
		return uci_fail(ctx, func, ret);
	}
	/* The package joins the context only after it parsed completely, so lookups do not see a
	   half-read one. */
	uci_list_add_tail(&ctx->root, &p->e.list);
	if (package)
		*package = p;
	return 0;
}

/* Any uci_ptr that still points into the package must not be used afterwards; nothing here resets
   it. */
int uci_unload(struct uci_context *ctx, struct uci_package *p)
{
	if (uci_begin(ctx))
		return UCI_ERR_INVAL;
	if (!p)
		return uci_fail(ctx, "uci_unload", UCI_ERR_INVAL);
	uci_package_free(p);
	return 0;
}

/* ---- lookups ---- */

int uci_lookup_next(struct uci_context *ctx, struct uci_element **e,
		struct uci_list *list, const char *name)
{
	if (uci_begin(ctx))
		return UCI_ERR_INVAL;
	if (!e || !list || !name)
		return uci_fail(ctx, "uci_lookup_next", UCI_ERR_INVAL);
	*e = uci_find(list, name);
	if (!*e)
		return uci_fail(ctx, "uci_lookup_next", UCI_ERR_NOTFOUND);
	return 0;
}

/* pkg[.section[.option]][=value], split in place */
static int ptr_parse(struct uci_ptr *ptr, char *str, bool extended)
{
	char *eq, *dot;

	memset(ptr, 0, sizeof(*ptr));
	/* The value is cut off first so that dots in it do not count as separators. "net.lan.mtu=1.5"
	   gives package net, section lan, option mtu and value 1.5. The parts point into str, which
	   must be writable and outlive ptr. */
	eq = strchr(str, '=');
	if (eq) {
		*eq = '\0';
		ptr->value = eq + 1;
	}
	ptr->package = str;
	if ((dot = strchr(str, '.'))) {
		*dot = '\0';
		ptr->section = dot + 1;
		/* Only two dots are split. In "a.b.c.d" the option becomes "c.d", which the name check
		   below rejects as a syntax error. */
		if ((dot = strchr(ptr->section, '.'))) {
			*dot = '\0';
			ptr->option = dot + 1;
		}
	}
	/* as on the router: a bad option name is a syntax error, a bad or
	 * empty section name ("pkg.") an invalid argument */
	if (!*ptr->package || (ptr->option && !uci_name_valid(ptr->option)))
		return UCI_ERR_PARSE;
	if (!uci_type_valid(ptr->package))
		return UCI_ERR_INVAL;
	if (ptr->section && !(extended && ptr->section[0] == '@') &&
	    !uci_name_valid(ptr->section))
		return UCI_ERR_INVAL;
	return 0;
}

/* @type[idx]: idx counts sections of that type in file order, negative from the end */
static int lookup_extended(struct uci_package *p, const char *sel, struct uci_section **res)
{
	const char *open = strchr(sel, '[');
	struct uci_element *e;
	size_t tlen;
	char *end;
	long idx, n = 0;

	*res = NULL;
	/* Refuses a selector without a bracket and one with an empty type, such as "@[0]". */
	if (!open || open == sel + 1)
		return UCI_ERR_INVAL;
	tlen = (size_t)(open - sel - 1);
	errno = 0;
	idx = strtol(open + 1, &end, 10);
	/* Demands at least one digit, a number that fits a long, and nothing after the closing
	   bracket. */
	if (end == open + 1 || errno || strcmp(end, "]"))
		return UCI_ERR_INVAL;

	if (idx < 0) {
		long count = 0;
		uci_foreach_element(&p->sections, e) {
			struct uci_section *s = uci_to_section(e);
			if (strlen(s->type) == tlen && !memcmp(s->type, sel + 1, tlen))
				count++;
		}
		/* With three sections of type rule, "@rule[-1]" becomes index 2, the last one. "@rule[-4]"
		   becomes -1, which is reported as not found through a NULL result, not as an error. */
		idx += count;
		if (idx < 0)
			return 0;
	}
	uci_foreach_element(&p->sections, e) {
		struct uci_section *s = uci_to_section(e);
		if (strlen(s->type) != tlen || memcmp(s->type, sel + 1, tlen))
			continue;
		if (n++ == idx) {
			*res = s;
			break;
		}
	}
	return 0;
}

/* Returns 0 even when the section or option does not exist. Callers must test UCI_LOOKUP_COMPLETE;
   ptr->last is the deepest element found. This lets uci_set create what the lookup missed. */
int uci_lookup_ptr(struct uci_context *ctx, struct uci_ptr *ptr, char *str, bool extended)
{
	static const char func[] = "uci_lookup_ptr";
	struct uci_element *e;
	int ret;

	if (uci_begin(ctx))
		return UCI_ERR_INVAL;
	if (!ptr)
		return uci_fail(ctx, func, UCI_ERR_INVAL);
	if (str) {
		if ((ret = ptr_parse(ptr, str, extended)))
			return uci_fail(ctx, func, ret);
	} else {
		/* Without a string the names already in ptr are looked up again, so the old element
		   pointers are dropped, while ptr->value stays for a following uci_set. */
		if (!ptr->package && ptr->p)
			ptr->package = ptr->p->e.name;
		if (!ptr->package)
			return uci_fail(ctx, func, UCI_ERR_INVAL);
		ptr->flags = 0;
		ptr->p = NULL;
		ptr->s = NULL;
		ptr->o = NULL;
		ptr->last = NULL;
	}
	ptr->flags |= UCI_LOOKUP_DONE;
	ptr->target = UCI_TYPE_PACKAGE;
	if (ptr->section)
		ptr->target = ptr->option ? UCI_TYPE_OPTION : UCI_TYPE_SECTION;

	e = uci_find(&ctx->root, ptr->package);
	if (e) {
		ptr->p = uci_to_package(e);
	} else if ((ret = uci_load(ctx, ptr->package, &ptr->p))) {
		return uci_fail(ctx, func, ret);
	}
	ptr->last = &ptr->p->e;
	if (!ptr->section)
		goto complete;

	if (extended && ptr->section[0] == '@') {
		if ((ret = lookup_extended(ptr->p, ptr->section, &ptr->s)))
			return uci_fail(ctx, func, ret);
		ptr->flags |= UCI_LOOKUP_EXTENDED;
		/* The selector is replaced by the section's real name, owned by the section, so later
		   calls can use ptr->section as a plain name. An unmatched selector stays as it is. */
		if (ptr->s)
			ptr->section = ptr->s->e.name;
	} else if ((e = uci_find(&ptr->p->sections, ptr->section))) {
		ptr->s = uci_to_section(e);
	}
	if (!ptr->s)
		return 0;
	ptr->last = &ptr->s->e;
	if (!ptr->option)
		goto complete;

	e = uci_find(&ptr->s->options, ptr->option);
	if (!e)
		return 0;
	ptr->o = uci_to_option(e);
	ptr->last = e;
complete:
	ptr->flags |= UCI_LOOKUP_COMPLETE;
	return 0;
}

/* ---- changes ---- */

/* ptr->o or ptr->s is the changed element. The router's library does not
 * point ptr->last at it; here it stays where the lookup left it. */
int uci_set(struct uci_context *ctx, struct uci_ptr *ptr)
{
	static const char func[] = "uci_set";
	struct uci_package *p;
	struct uci_section *s;
	struct uci_option *o;
	struct uci_element *e;

	if (uci_begin(ctx))
		return UCI_ERR_INVAL;
	if (!ptr || !ptr->p || !ptr->value)
		return uci_fail(ctx, func, UCI_ERR_INVAL);
	p = ptr->p;

	if (ptr->option) {
		s = ptr->s;
		if (!s || !uci_name_valid(ptr->option))
			return uci_fail(ctx, func, UCI_ERR_INVAL);
		/* A missing option is success here, whereas uci_delete would report it as not found, so
		   its existence is tested first. */
		if (!ptr->value[0]) {
			/* setting an empty value removes the option */
			if (!ptr->o && !(e = uci_find(&s->options, ptr->option)))
				return 0;
			return uci_delete(ctx, ptr);
		}
		o = uci_option_set_string(s, ptr->option, ptr->value);
		if (!o)
			return uci_fail(ctx, func, UCI_ERR_MEM);
		ptr->o = o;
		if (change_record(p, UCI_CHANGE_SET, false, s->e.name, o->e.name, ptr->value))
			return uci_fail(ctx, func, UCI_ERR_MEM);
		return 0;
	}

	if (!ptr->section)
		return uci_fail(ctx, func, UCI_ERR_INVAL);
	s = ptr->s;
	/* Looks again by name in case ptr holds no section pointer, which avoids creating a second
	   section with the same name. */
	if (!s && (e = uci_find(&p->sections, ptr->section)))
		s = uci_to_section(e);
	if (!ptr->value[0]) {
		if (!s)
			return 0;
		ptr->s = s;
		return uci_delete(ctx, ptr);
	}
	/* Without an option, the value is the section's type: an existing section is retyped and keeps
	   its options, a missing one is created. */
	if (!uci_type_valid(ptr->value))
		return uci_fail(ctx, func, UCI_ERR_INVAL);
	if (s) {
		if (!section_set_type(s, ptr->value))
			return uci_fail(ctx, func, UCI_ERR_MEM);
	} else {
		/* Also stops a selector such as "@rule[9]" that matched nothing, since it is not a name a
		   section could be created under. */
		if (!uci_name_valid(ptr->section))
			return uci_fail(ctx, func, UCI_ERR_INVAL);
		if (!(s = uci_section_new(p, ptr->value, ptr->section)))
			return uci_fail(ctx, func, UCI_ERR_MEM);
	}
	ptr->s = s;
	if (change_record(p, UCI_CHANGE_SET, false, s->e.name, NULL, ptr->value))
		return uci_fail(ctx, func, UCI_ERR_MEM);
	return 0;
}

int uci_add_section(struct uci_context *ctx, struct uci_package *p, const char *type,
		struct uci_section **res)
{
	static const char func[] = "uci_add_section";
	struct uci_section *s;

	if (uci_begin(ctx))
		return UCI_ERR_INVAL;
	if (res)
		*res = NULL;
	/* the type is not checked: the router's library adds even an empty one */
	if (!p || !type)
		return uci_fail(ctx, func, UCI_ERR_INVAL);
	if (!(s = uci_section_new(p, type, NULL)))
		return uci_fail(ctx, func, UCI_ERR_MEM);
	/* Logs the generated name along with the type, so that a replay recreates the section under
	   the name later changes refer to. */
	if (change_record(p, UCI_CHANGE_ADD, true, s->e.name, NULL, type))
		return uci_fail(ctx, func, UCI_ERR_MEM);
	if (res)
		*res = s;
	return 0;
}

int uci_add_list(struct uci_context *ctx, struct uci_ptr *ptr)
{
	static const char func[] = "uci_add_list";
	struct uci_option *o;

	if (uci_begin(ctx))
		return UCI_ERR_INVAL;
	/* The section must have been found already, but the option need not exist. A NULL option fails
	   the name check. */
	if (!ptr || !ptr->p || !ptr->s || !ptr->value || !uci_name_valid(ptr->option))
		return uci_fail(ctx, func, UCI_ERR_INVAL);
	if (!(o = uci_option_list_add(ptr->s, ptr->option, ptr->value)))
		return uci_fail(ctx, func, UCI_ERR_MEM);
	ptr->o = o;
	ptr->last = &o->e;
	if (change_record(ptr->p, UCI_CHANGE_LIST_ADD, false, ptr->s->e.name, o->e.name,
			  ptr->value))
		return uci_fail(ctx, func, UCI_ERR_MEM);
	return 0;
}

int uci_del_list(struct uci_context *ctx, struct uci_ptr *ptr)
{
	static const char func[] = "uci_del_list";
	struct uci_element *e;

	if (uci_begin(ctx))
		return UCI_ERR_INVAL;
	if (!ptr || !ptr->p || !ptr->s || !ptr->value || !uci_name_valid(ptr->option))
		return uci_fail(ctx, func, UCI_ERR_INVAL);
	e = ptr->o ? &ptr->o->e : uci_find(&ptr->s->options, ptr->option);
	if (!e)
		return 0;
	/* Logged before the removal, so a failed allocation leaves the list untouched. A value that
	   matches no item is logged as well. */
	if (change_record(ptr->p, UCI_CHANGE_LIST_DEL, false, ptr->s->e.name, ptr->option,
			  ptr->value))
		return uci_fail(ctx, func, UCI_ERR_MEM);
	option_list_del(uci_to_option(e), ptr->value);
	/* option_list_del may have freed the option with its last item, so the old pointer is dropped
	   and the option is looked up again. */
	ptr->o = NULL;
	if ((e = uci_find(&ptr->s->options, ptr->option)))
		ptr->o = uci_to_option(e);
	ptr->last = ptr->o ? &ptr->o->e : &ptr->s->e;
	return 0;
}

int uci_delete(struct uci_context *ctx, struct uci_ptr *ptr)
{
	static const char func[] = "uci_delete";
	struct uci_package *p;
	struct uci_element *e;

	if (uci_begin(ctx))
		return UCI_ERR_INVAL;
	if (!ptr || !ptr->p)
		return uci_fail(ctx, func, UCI_ERR_INVAL);
	p = ptr->p;
	if (!ptr->s && ptr->section && (e = uci_find(&p->sections, ptr->section)))
		ptr->s = uci_to_section(e);
	/* A section that was named but does not exist is not found; naming none at all is an invalid
	   argument. */
	if (!ptr->s)
		return uci_fail(ctx, func, ptr->section ? UCI_ERR_NOTFOUND : UCI_ERR_INVAL);

	if (ptr->option) {
		if (!ptr->o && (e = uci_find(&ptr->s->options, ptr->option)))
			ptr->o = uci_to_option(e);
		if (!ptr->o)
			return uci_fail(ctx, func, UCI_ERR_NOTFOUND);
		/* The record must be made first: the names it copies live in the blocks freed next, and if
		   it fails nothing has been deleted. */
		if (change_record(p, UCI_CHANGE_DELETE, false, ptr->s->e.name, ptr->o->e.name, NULL))
			return uci_fail(ctx, func, UCI_ERR_MEM);
		uci_option_free(ptr->o);
		ptr->o = NULL;
		ptr->last = &ptr->s->e;
	} else {
		if (change_record(p, UCI_CHANGE_DELETE, false, ptr->s->e.name, NULL, NULL))
			return uci_fail(ctx, func, UCI_ERR_MEM);
		uci_section_free(ptr->s);
		ptr->s = NULL;
		ptr->o = NULL;
		ptr->last = &p->e;
	}
	/* The element the lookup led to is gone, so ptr no longer counts as complete; last already
	   points at its parent. */
	ptr->flags &= ~UCI_LOOKUP_COMPLETE;
	return 0;
}
