/*
 * Writing packages back. A commit re-reads the file under an exclusive lock,
 * applies this context's changes on top and replaces the file atomically
 * (temporary file in the same directory, fsync, rename), so a reader sees
 * either the old or the new content, never a part.
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <libgen.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "uci_internal.h"

/* single quotes; a ' inside becomes '\'' and nothing else is escaped */
static void write_quoted(FILE *f, const char *s)
{
	fputc('\'', f);
	for (; *s; s++) {
		if (*s == '\'')
			fputs("'\\''", f);
		else
			fputc(*s, f);
	}
	fputc('\'', f);
}

static void write_package(struct uci_context *ctx, struct uci_package *p, FILE *f)
{
	struct uci_element *se, *oe, *ie;

	uci_foreach_element(&p->sections, se) {
		struct uci_section *s = uci_to_section(se);

		fprintf(f, "\nconfig %s", s->type);
		if (!s->anonymous || (ctx->flags & UCI_FLAG_EXPORT_NAME)) {
			fputc(' ', f);
			write_quoted(f, s->e.name);
		}
		fputc('\n', f);
		uci_foreach_element(&s->options, oe) {
			struct uci_option *o = uci_to_option(oe);

			if (o->type == UCI_TYPE_STRING) {
				fprintf(f, "\toption %s ", o->e.name);
				write_quoted(f, o->v.string);
				fputc('\n', f);
				continue;
			}
			uci_foreach_element(&o->v.list, ie) {
				fprintf(f, "\tlist %s ", o->e.name);
				write_quoted(f, ie->name);
				fputc('\n', f);
			}
		}
	}
	fputc('\n', f);
}

static int write_atomic(struct uci_context *ctx, struct uci_package *p)
{
	char *target, *dircopy = NULL, *tmp = NULL;
	struct stat st;
	FILE *f = NULL;
	int fd = -1, ret = UCI_ERR_IO;
	bool ok;

	/* the rename replaces the file a symlink points to, not the link */
	target = realpath(p->path, NULL);
	if (!target)
		target = strdup(p->path);
	if (!target || !(dircopy = strdup(target)) ||
	    asprintf(&tmp, "%s/.%s.uci-XXXXXX", dirname(dircopy), p->e.name) < 0) {
		tmp = NULL;
		ret = UCI_ERR_MEM;
		goto out;
	}
	fd = mkstemp(tmp);
	if (fd < 0) {
		free(tmp);
		tmp = NULL;
		goto out;
	}
	f = fdopen(fd, "w");
	if (!f) {
		close(fd);
		goto fail;
	}
	write_package(ctx, p, f);
	ok = fflush(f) == 0 && !ferror(f) && fsync(fileno(f)) == 0;
	if (fclose(f) != 0 || !ok)
		goto fail;
	if (stat(target, &st) == 0 && chmod(tmp, st.st_mode & 07777) != 0)
		goto fail;
	if (rename(tmp, target) != 0)
		goto fail;
	ret = 0;
	goto out;
fail:
	unlink(tmp);
out:
	free(tmp);
	free(dircopy);
	free(target);
	return ret;
}

static void changes_clear(struct uci_package *p)
{
	uci_changes_free(&p->saved_delta);
	uci_changes_free(&p->delta);
	p->has_delta = false;
}

/* in memory only: changes saved here count for commit with overwrite */
int uci_save(struct uci_context *ctx, struct uci_package *p)
{
	if (!ctx)
		return UCI_ERR_INVAL;
	ctx->err = 0;
	if (!p)
		return uci_fail(ctx, "uci_save", UCI_ERR_INVAL);
	while (!uci_list_empty(&p->delta)) {
		struct uci_list *l = p->delta.next;

		uci_list_del(l);
		uci_list_add_tail(&p->saved_delta, l);
	}
	return 0;
}

int uci_commit(struct uci_context *ctx, struct uci_package **package, bool overwrite)
{
	static const char func[] = "uci_commit";
	struct uci_package *p, *fresh;
	FILE *f;
	int fd, rfd, ret;

	if (!ctx)
		return UCI_ERR_INVAL;
	ctx->err = 0;
	uci_context_priv(ctx)->err_reason = NULL;
	if (!package || !*package || !(*package)->path)
		return uci_fail(ctx, func, UCI_ERR_INVAL);
	p = *package;

	if (uci_package_priv(p)->by_path || overwrite) {
		/* written as it is in memory; with overwrite only after a save */
		if (!uci_package_priv(p)->by_path && uci_list_empty(&p->saved_delta))
			return 0;
		if ((ret = write_atomic(ctx, p)))
			return uci_fail(ctx, func, ret);
		changes_clear(p);
		return 0;
	}

	fd = open(p->path, O_RDWR | O_CREAT | O_CLOEXEC, UCI_FILEMODE);
	if (fd < 0)
		return uci_fail(ctx, func, UCI_ERR_IO);
	if (flock(fd, LOCK_EX) != 0) {
		close(fd);
		return uci_fail(ctx, func, UCI_ERR_IO);
	}
	if (uci_list_empty(&p->delta) && uci_list_empty(&p->saved_delta)) {
		/* nothing changed: the file keeps its comments and layout */
		close(fd);
		return 0;
	}

	fresh = uci_package_new(ctx, p->e.name);
	if (!fresh || !(fresh->path = strdup(p->path))) {
		ret = UCI_ERR_MEM;
		goto fail;
	}
	rfd = dup(fd);
	if (rfd < 0 || !(f = fdopen(rfd, "r"))) {
		if (rfd >= 0)
			close(rfd);
		ret = UCI_ERR_IO;
		goto fail;
	}
	ret = uci_parse_file(ctx, fresh, f);
	fclose(f);
	if (ret)
		goto fail;
	fresh->uses_conf2 = p->uses_conf2;

	ctx->internal = true;
	uci_changes_replay(fresh, &p->saved_delta);
	uci_changes_replay(fresh, &p->delta);
	ctx->internal = false;

	if ((ret = write_atomic(ctx, fresh)))
		goto fail;
	close(fd);

	/* the reloaded package takes the old one's place */
	uci_list_add_tail(&p->e.list, &fresh->e.list);
	uci_package_free(p);
	*package = fresh;
	return 0;

fail:
	close(fd);
	if (fresh)
		uci_package_free(fresh);
	return uci_fail(ctx, func, ret);
}
