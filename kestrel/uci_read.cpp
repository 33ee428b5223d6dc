/* Reading packages through libuci, one context per loaded package. */
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <uci.h>

#include "kestrel_private.h"

static const char default_confdir[] = "/etc/config";

struct uci_package *easy_uci_load(const char *package)
{
	if (!kestrel_package_name_ok(package))
		return nullptr;
	struct uci_context *ctx = uci_alloc_context();
	if (!ctx)
		return nullptr;
	struct uci_package *p = nullptr;
	const char *dir = kestrel_confdir();
	/* a private config directory (tests) must not be shadowed by the
	 * system's override directory */
	if (uci_set_confdir(ctx, dir) != UCI_OK ||
			(strcmp(dir, default_confdir) != 0 && uci_set_conf2dir(ctx, "") != UCI_OK) ||
			uci_load(ctx, package, &p) != UCI_OK || !p) {
		uci_free_context(ctx);
		return nullptr;
	}
	return p;
}

/* "-12", " 7": a whole decimal int, nothing else */
static int parse_int(const char *text, int *out)
{
	char *end;
	errno = 0;
	long v = strtol(text, &end, 10);
	if (end == text || errno || v < INT_MIN || v > INT_MAX)
		return -1;
	while (*end == ' ' || *end == '\t')
		end++;
	if (*end)
		return -1;
	*out = (int)v;
	return 0;
}

int easy_uci_get(struct uci_package *p, void *value, int type, const char *fmt, ...)
{
	if (!p || !value || !fmt || type != 0)
		return -1;
	char path[512];
	va_list ap;
	va_start(ap, fmt);
	int n = vsnprintf(path, sizeof(path), fmt, ap);
	va_end(ap);
	if (n < 0 || (size_t)n >= sizeof(path))
		return -1;

	/* "package.section.option" of this very package */
	char *sec = strchr(path, '.');
	char *opt = sec ? strchr(sec + 1, '.') : nullptr;
	if (!opt || strchr(opt + 1, '.'))
		return -1;
	*sec++ = '\0';
	*opt++ = '\0';
	if (!p->e.name || strcmp(path, p->e.name) != 0)
		return -1;

	struct uci_section *s = uci_lookup_section(p->ctx, p, sec);
	if (!s)
		return -1;
	struct uci_option *o = uci_lookup_option(p->ctx, s, opt);
	if (!o || o->type != UCI_TYPE_STRING)
		return -1;
	return parse_int(o->v.string, (int *)value);
}

int easy_uci_unload(struct uci_package *p, int commit)
{
	if (!p)
		return -1;
	struct uci_context *ctx = p->ctx;
	int ret = 0;
	if (commit && uci_commit(ctx, &p, false) != UCI_OK)
		ret = -1;
	/* frees the package with the context it was loaded into */
	uci_free_context(ctx);
	return ret;
}
