/*
 * Host stand-in of libuci: the subset of the OpenWrt configuration library
 * that the daemon and its support library use. Names, numbers and the public
 * parts of the records match the router's library so the same code builds
 * against either.
 */
#ifndef __LIBUCI_H
#define __LIBUCI_H

#ifdef __cplusplus
extern "C" {
#endif

#include <setjmp.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdio.h>

/* Declares the configuration tree and the calls that load, search, change and commit it. A context
   holds packages, packages hold sections and sections hold options, all linked through the
   uci_list inside an embedded uci_element. The foreach macros walk these lists as elements, and
   the uci_to_ conversions get back to the enclosing record. Changes gather in a package's delta
   lists until uci_commit writes them out. */
#define UCI_CONFDIR "/etc/config"
#define UCI_SAVEDIR "/tmp/.uci"
#define UCI_CONF2DIR "/var/run/uci"
#define UCI_DIRMODE 0700
/* Applies when uci_commit has to create the file. The later atomic replacement copies the existing
   file's mode, so a new file keeps 0600 and an older one keeps its own mode. */
#define UCI_FILEMODE 0600

/* Success must stay 0, since callers test results as plain true or false. The codes run on from
   there without gaps, which makes UCI_ERR_LAST 8, one past the last real error. */
enum
{
	UCI_OK = 0,
	UCI_ERR_MEM,
	UCI_ERR_INVAL,
	UCI_ERR_NOTFOUND,
	UCI_ERR_IO,
	UCI_ERR_PARSE,
	UCI_ERR_DUPLICATE,
	UCI_ERR_UNKNOWN,
	UCI_ERR_LAST
};

struct uci_list;
/* Circular and doubly linked, with a bare uci_list as head. An empty head points to itself, so it
   must be initialised before use; a zeroed one is not an empty list. */
struct uci_list
{
	struct uci_list *next;
	struct uci_list *prev;
};

struct uci_element;
struct uci_package;
struct uci_section;
struct uci_option;
struct uci_delta;
struct uci_context;
struct uci_backend;
struct uci_parse_context;

enum uci_type {
	UCI_TYPE_UNSPEC = 0,
	UCI_TYPE_DELTA = 1,
	UCI_TYPE_PACKAGE = 2,
	UCI_TYPE_SECTION = 3,
	UCI_TYPE_OPTION = 4,
	UCI_TYPE_PATH = 5,
	UCI_TYPE_BACKEND = 6,
	UCI_TYPE_ITEM = 7,
	UCI_TYPE_HOOK = 8,
};

enum uci_option_type {
	UCI_TYPE_STRING = 0,
	UCI_TYPE_LIST = 1,
};

enum uci_flags {
	UCI_FLAG_STRICT =        (1 << 0), /* any syntax error fails the load */
	UCI_FLAG_PERROR =        (1 << 1), /* failing calls print their error */
	UCI_FLAG_EXPORT_NAME =   (1 << 2), /* commit writes anonymous names too */
	UCI_FLAG_SAVED_DELTA =   (1 << 3),
};

/* Common header of packages, sections and options. List values are bare elements whose name holds
   the value itself. */
struct uci_element
{
	struct uci_list list;
	enum uci_type type;
	char *name;
};

struct uci_context
{
	struct uci_list root;		/* loaded packages */

	struct uci_parse_context *pctx;
	struct uci_backend *backend;
	struct uci_list backends;

	enum uci_flags flags;

	char *confdir;
	char *savedir;
	char *conf2dir;
	struct uci_list delta_path;

	/* private: */
	int err;
	const char *func;
	jmp_buf trap;
	/* uci_commit sets internal while it replays recorded changes onto the freshly parsed package,
	   and clears it before writing. */
	bool internal, nested;
	char *buf;
	int bufsz;
};

struct uci_package
{
	struct uci_element e;
	struct uci_list sections;
	struct uci_context *ctx;
	bool has_delta;
	bool uses_conf2;
	/* uci_commit refuses a package whose path is NULL with UCI_ERR_INVAL. */
	char *path;

	/* private: */
	struct uci_backend *backend;
	void *priv;
	int n_section;
	struct uci_list delta;
	/* Older changes than those in delta: uci_save moves entries here in order, and uci_commit
	   replays this list first, so a later change to the same option wins. With overwrite, a commit
	   does nothing while this list is empty, unless the package was loaded by path. */
	struct uci_list saved_delta;
};

struct uci_section
{
	struct uci_element e;
	struct uci_list options;
	struct uci_package *package;
	/* Such a section still has a string in e.name, but a plain commit writes only its type, so the
	   name is not kept in the file. */
	bool anonymous;
	char *type;
};

struct uci_option
{
	struct uci_element e;
	struct uci_section *section;
	enum uci_option_type type;
	/* type selects the valid member; reading the other one misreads a list head as a string
	   pointer or the reverse. On commit a string gives one "option" line and a list one "list"
	   line per item: items a and b give two lines, an empty list none, so that option is gone
	   after a reload. */
	union {
		struct uci_list list;
		char *string;
	} v;
};

/*
 * The lookup flags are declared inside struct uci_ptr, as on the router, so
 * C++ names them uci_ptr::UCI_LOOKUP_DONE. C puts an enum's names at file
 * scope wherever it stands, but gcc warns about a member-less declaration
 * inside a C struct: C gets the same enum just before it.
 */
#define __UCI_LOOKUP_FLAGS { \
	UCI_LOOKUP_DONE =     (1 << 0), \
	UCI_LOOKUP_COMPLETE = (1 << 1), \
	UCI_LOOKUP_EXTENDED = (1 << 2), \
}
#ifndef __cplusplus
enum __UCI_LOOKUP_FLAGS;
#endif

struct uci_ptr
{
	enum uci_type target;
#ifdef __cplusplus
	enum __UCI_LOOKUP_FLAGS;
#endif
	int flags;

	struct uci_package *p;
	struct uci_section *s;
	struct uci_option *o;
	struct uci_element *last;

	const char *package;
	const char *section;
	const char *option;
	const char *value;
};
#undef __UCI_LOOKUP_FLAGS

/* context */
extern struct uci_context *uci_alloc_context(void);
extern void uci_free_context(struct uci_context *ctx);
extern int uci_set_confdir(struct uci_context *ctx, const char *dir);
extern int uci_set_savedir(struct uci_context *ctx, const char *dir);
extern int uci_set_conf2dir(struct uci_context *ctx, const char *dir);

/* errors */
extern void uci_perror(struct uci_context *ctx, const char *str);
extern void uci_get_errorstr(struct uci_context *ctx, char **dest, const char *str);

/* packages */
extern int uci_load(struct uci_context *ctx, const char *name, struct uci_package **package);
extern int uci_unload(struct uci_context *ctx, struct uci_package *p);
extern int uci_save(struct uci_context *ctx, struct uci_package *p);
/* Without overwrite, a commit with changes frees the old package and stores a newly parsed one in
   *p. Section, option and string pointers taken from the old package must then be looked up again. */
extern int uci_commit(struct uci_context *ctx, struct uci_package **p, bool overwrite);

/* lookup and changes */
extern int uci_lookup_ptr(struct uci_context *ctx, struct uci_ptr *ptr, char *str, bool extended);
extern int uci_lookup_next(struct uci_context *ctx, struct uci_element **e,
		struct uci_list *list, const char *name);
extern int uci_set(struct uci_context *ctx, struct uci_ptr *ptr);
extern int uci_add_section(struct uci_context *ctx, struct uci_package *p,
		const char *type, struct uci_section **res);
extern int uci_add_list(struct uci_context *ctx, struct uci_ptr *ptr);
extern int uci_del_list(struct uci_context *ctx, struct uci_ptr *ptr);
extern int uci_delete(struct uci_context *ctx, struct uci_ptr *ptr);

/* plain fallback; libubox's list.h keeps whichever came first */
#ifndef container_of
#define container_of(ptr, type, member) \
	((type *) ((char *)(ptr) - offsetof(type, member)))
#endif

#define list_to_element(ptr) \
	container_of(ptr, struct uci_element, list)

/* The loop ends on returning to the head, which is no element: after a full pass _ptr is not NULL
   but a converted head, and must not be used as an entry. An empty list ends before the first
   round. */
#define uci_foreach_element(_list, _ptr)		\
	for(_ptr = list_to_element((_list)->next);	\
		&_ptr->list != (_list);			\
		_ptr = list_to_element(_ptr->list.next))

/* _tmp holds the successor before the body runs, so the body may unlink or free _ptr, but must not
   free the element in _tmp. */
#define uci_foreach_element_safe(_list, _tmp, _ptr)		\
	for(_ptr = list_to_element((_list)->next),		\
		_tmp = list_to_element(_ptr->list.next);	\
		&_ptr->list != (_list);			\
		_ptr = _tmp, _tmp = list_to_element(_ptr->list.next))

#define uci_list_empty(list) ((list)->next == (list))

#ifdef UCI_DEBUG_TYPECAST
/* Only reports a mismatch on stderr; the conversion still goes ahead and returns a pointer of the
   wrong type. */
static inline void uci_typecast_check(struct uci_element *e, enum uci_type type)
{
	if (e->type != type)
		fprintf(stderr, "uci: invalid typecast of element %s\n",
			e->name ? e->name : "(null)");
}

static inline struct uci_package *uci_to_package(struct uci_element *e)
{
	uci_typecast_check(e, UCI_TYPE_PACKAGE);
	return container_of(e, struct uci_package, e);
}

static inline struct uci_section *uci_to_section(struct uci_element *e)
{
	uci_typecast_check(e, UCI_TYPE_SECTION);
	return container_of(e, struct uci_section, e);
}

static inline struct uci_option *uci_to_option(struct uci_element *e)
{
	uci_typecast_check(e, UCI_TYPE_OPTION);
	return container_of(e, struct uci_option, e);
}
#else
/* Plain pointer arithmetic without a type check, so the caller must already know the element's
   type. */
#define uci_to_package(ptr) container_of(ptr, struct uci_package, e)
#define uci_to_section(ptr) container_of(ptr, struct uci_section, e)
#define uci_to_option(ptr)  container_of(ptr, struct uci_option, e)
#endif

/* Any nonzero result of uci_lookup_next becomes NULL, so the return value alone does not tell a
   missing name from another failure. The section and option lookups below work alike, one level
   further down. */
static inline struct uci_package *
uci_lookup_package(struct uci_context *ctx, const char *name)
{
	struct uci_element *e = NULL;
	if (uci_lookup_next(ctx, &e, &ctx->root, name) == 0)
		return uci_to_package(e);
	return NULL;
}

static inline struct uci_section *
uci_lookup_section(struct uci_context *ctx, struct uci_package *p, const char *name)
{
	struct uci_element *e = NULL;
	if (uci_lookup_next(ctx, &e, &p->sections, name) == 0)
		return uci_to_section(e);
	return NULL;
}

static inline struct uci_option *
uci_lookup_option(struct uci_context *ctx, struct uci_section *s, const char *name)
{
	struct uci_element *e = NULL;
	if (uci_lookup_next(ctx, &e, &s->options, name) == 0)
		return uci_to_option(e);
	return NULL;
}

/* A list option gives NULL just like a missing one. The string returned is the option's own
   storage, not a copy, so it is valid only as long as the option keeps it. */
static inline const char *
uci_lookup_option_string(struct uci_context *ctx, struct uci_section *s, const char *name)
{
	struct uci_option *o;

	o = uci_lookup_option(ctx, s, name);
	if (!o || o->type != UCI_TYPE_STRING)
		return NULL;

	return o->v.string;
}

#ifdef __cplusplus
}
#endif

#endif
