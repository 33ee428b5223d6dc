/* Shared between the stand-in's sources; nothing here is exported. */
#ifndef UCI_INTERNAL_H
#define UCI_INTERNAL_H

#include "uci.h"

#define UCI_HIDDEN __attribute__((visibility("hidden")))

/*
 * What the stand-in keeps beyond the public records, which hold exactly the
 * router library's members: each public record is the first member of its
 * private one, which the library allocates.
 */
struct uci_context_priv {
	struct uci_context ctx;
	/* the last parse error: what went wrong and where */
	const char *err_reason;
	int err_line;
	int err_byte;
};

struct uci_package_priv {
	struct uci_package pkg;
	bool by_path;		/* loaded by file path: no delta step on commit */
};

static inline struct uci_context_priv *uci_context_priv(struct uci_context *ctx)
{
	return container_of(ctx, struct uci_context_priv, ctx);
}

static inline struct uci_package_priv *uci_package_priv(struct uci_package *p)
{
	return container_of(p, struct uci_package_priv, pkg);
}

/*
 * One in-memory change, kept per package until commit so that commit can
 * re-read the file and apply them on top of what is on disk now.
 */
enum uci_change_cmd {
	UCI_CHANGE_SET,		/* section (option) = value; section-level: type */
	UCI_CHANGE_ADD,		/* new section `section` of type `value` */
	UCI_CHANGE_LIST_ADD,
	UCI_CHANGE_LIST_DEL,
	UCI_CHANGE_DELETE,	/* section, or section.option */
};

struct uci_change {
	struct uci_list list;
	enum uci_change_cmd cmd;
	bool anonymous;
	char *section;
	char *option;
	char *value;
};

/* circular lists */
UCI_HIDDEN void uci_list_init(struct uci_list *l);
UCI_HIDDEN void uci_list_add_tail(struct uci_list *head, struct uci_list *e);
UCI_HIDDEN void uci_list_del(struct uci_list *e);

/* names */
UCI_HIDDEN bool uci_name_valid(const char *s);
UCI_HIDDEN bool uci_type_valid(const char *s);
UCI_HIDDEN struct uci_element *uci_find(struct uci_list *list, const char *name);

/* records; NULL means out of memory */
UCI_HIDDEN struct uci_package *uci_package_new(struct uci_context *ctx, const char *name);
UCI_HIDDEN void uci_package_free(struct uci_package *p);
UCI_HIDDEN struct uci_section *uci_section_new(struct uci_package *p, const char *type,
		const char *name);
UCI_HIDDEN void uci_section_free(struct uci_section *s);
UCI_HIDDEN void uci_option_free(struct uci_option *o);
UCI_HIDDEN struct uci_option *uci_option_set_string(struct uci_section *s, const char *name,
		const char *value);
UCI_HIDDEN struct uci_option *uci_option_list_add(struct uci_section *s, const char *name,
		const char *value);
UCI_HIDDEN void uci_changes_free(struct uci_list *changes);
UCI_HIDDEN void uci_changes_replay(struct uci_package *p, struct uci_list *changes);

/* errors: sets ctx->err and returns it */
UCI_HIDDEN int uci_fail(struct uci_context *ctx, const char *func, int err);

/* parse a whole file into p; 0 or an error code (parse details in ctx) */
UCI_HIDDEN int uci_parse_file(struct uci_context *ctx, struct uci_package *p, FILE *f);

#endif
