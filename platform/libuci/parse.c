/*
 * Reader for UCI configuration files. It works on one line buffer at a time;
 * quotes and backslash-newline pull the next line into the same buffer, so
 * the byte offsets in error messages count from the start of the command's
 * first line, as on the router.
 */
#define _GNU_SOURCE
#include <stdlib.h>
#include <string.h>

#include "uci_internal.h"

struct strbuf {
	char *s;
	size_t len, cap;
};

struct parser {
	struct uci_context *ctx;
	struct uci_package *pkg;
	struct uci_section *sec;
	FILE *f;
	char *buf;		/* current line(s), NUL-terminated */
	size_t len, cap, pos;
	char *in;		/* input read ahead, a block at a time */
	size_t in_len, in_pos, in_cap;
	bool in_eof;
	int line_no;
	const char *reason;
	size_t byte;
	bool oom, io_error;
	struct strbuf arg[3];
};

enum { ARG_FIRST, ARG_SECOND, ARG_EXTRA };

static bool is_space(unsigned char c)
{
	return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

/* taken as it is inside an unquoted word */
static bool is_plain(unsigned char c)
{
	switch (c) {
	case '\0': case '\'': case '"': case '#': case ';': case '\\':
		return false;
	default:
		return !is_space(c);
	}
}

static unsigned char cur(const struct parser *ps)
{
	return (unsigned char)ps->buf[ps->pos];
}

static unsigned char cur_at(const struct parser *ps, size_t ahead)
{
	return (unsigned char)ps->buf[ps->pos + ahead];
}

static bool reserve(struct parser *ps, char **buf, size_t *cap, size_t need)
{
	size_t ncap;
	char *n;

	if (need <= *cap)
		return true;
	ncap = *cap ? *cap : 128;
	while (ncap < need)
		ncap *= 2;
	n = realloc(*buf, ncap);
	if (!n) {
		ps->oom = true;
		return false;
	}
	*buf = n;
	*cap = ncap;
	return true;
}

static void add_chars(struct parser *ps, struct strbuf *sb, const char *c, size_t n)
{
	if (!reserve(ps, &sb->s, &sb->cap, sb->len + n + 1))
		return;
	memcpy(sb->s + sb->len, c, n);
	sb->len += n;
	sb->s[sb->len] = '\0';
}

static void add_char(struct parser *ps, struct strbuf *sb, char c)
{
	add_chars(ps, sb, &c, 1);
}

/* more input behind what is left unread; false at end of file or error */
static bool read_more(struct parser *ps)
{
	enum { BLOCK = 64 * 1024 };
	size_t got;

	if (ps->in_eof)
		return false;
	if (ps->in_pos) {
		memmove(ps->in, ps->in + ps->in_pos, ps->in_len - ps->in_pos);
		ps->in_len -= ps->in_pos;
		ps->in_pos = 0;
	}
	if (!reserve(ps, &ps->in, &ps->in_cap, ps->in_len + BLOCK))
		return false;
	got = fread(ps->in + ps->in_len, 1, ps->in_cap - ps->in_len, ps->f);
	ps->in_len += got;
	if (!got) {
		ps->in_eof = true;
		if (ferror(ps->f))
			ps->io_error = true;
		return false;
	}
	return true;
}

/*
 * Reads one physical line, replacing the buffer or appending to it. Bytes
 * after a NUL in a line are dropped (the line ends there, as for C string
 * functions). Returns false at end of input.
 */
static bool read_line(struct parser *ps, bool append)
{
	const char *line, *nl;
	size_t n, keep;

	for (;;) {
		nl = ps->in_len > ps->in_pos ?
			memchr(ps->in + ps->in_pos, '\n', ps->in_len - ps->in_pos) : NULL;
		if (nl || !read_more(ps))
			break;
	}
	if (ps->oom)
		return false;
	line = ps->in + ps->in_pos;
	n = nl ? (size_t)(nl - line) + 1 : ps->in_len - ps->in_pos;
	if (!n)
		return false;
	ps->in_pos += n;
	keep = strnlen(line, n);
	if (!append)
		ps->len = ps->pos = 0;
	if (!reserve(ps, &ps->buf, &ps->cap, ps->len + keep + 1))
		return false;
	memcpy(ps->buf + ps->len, line, keep);
	ps->len += keep;
	ps->buf[ps->len] = '\0';
	ps->line_no++;
	return true;
}

static int parse_error(struct parser *ps, const char *reason)
{
	ps->reason = reason;
	ps->byte = ps->pos;
	return UCI_ERR_PARSE;
}

/* '#' or ';' inside a word: the rest of the line is not read */
static void cut_line(struct parser *ps)
{
	ps->len = ps->pos;
	ps->buf[ps->pos] = '\0';
}

static void skip_space(struct parser *ps)
{
	while (cur(ps) && is_space(cur(ps)))
		ps->pos++;
}

static int parse_single_quote(struct parser *ps, struct strbuf *out)
{
	size_t run;

	ps->pos++;
	for (;;) {
		unsigned char c = cur(ps);

		if (!c) {
			if (!read_line(ps, true))
				return parse_error(ps, "EOF with unterminated '");
			continue;
		}
		if (c == '\'') {
			ps->pos++;
			return 0;
		}
		run = strcspn(ps->buf + ps->pos, "'");
		add_chars(ps, out, ps->buf + ps->pos, run);
		ps->pos += run;
	}
}

static int parse_double_quote(struct parser *ps, struct strbuf *out)
{
	size_t run;

	ps->pos++;
	for (;;) {
		unsigned char c = cur(ps);

		if (!c) {
			if (!read_line(ps, true))
				return parse_error(ps, "EOF with unterminated \"");
			continue;
		}
		if (c == '"') {
			ps->pos++;
			return 0;
		}
		if (c == '\\') {
			unsigned char next = (unsigned char)ps->buf[ps->pos + 1];

			if (next == '\n') {
				ps->pos += 2;	/* joins the next line */
				continue;
			}
			if (!next) {
				ps->pos++;
				continue;
			}
			add_char(ps, out, (char)next);
			ps->pos += 2;
			continue;
		}
		run = strcspn(ps->buf + ps->pos, "\"\\");
		add_chars(ps, out, ps->buf + ps->pos, run);
		ps->pos += run;
	}
}

/* one argument: unquoted, quoted and escaped pieces up to whitespace */
static int parse_word(struct parser *ps, struct strbuf *out)
{
	size_t run;
	int ret;

	do {
		unsigned char c = cur(ps), next;

		switch (c) {
		case '\'':
			if ((ret = parse_single_quote(ps, out)))
				return ret;
			break;
		case '"':
			if ((ret = parse_double_quote(ps, out)))
				return ret;
			break;
		case '\0':
			goto done;
		case '#':
		case ';':
			cut_line(ps);
			goto done;
		case '\\':
			next = (unsigned char)ps->buf[ps->pos + 1];
			if (next == '\n') {
				ps->pos += 2;
				if (!cur(ps))
					read_line(ps, true);
			} else if (!next) {
				ps->pos++;
			} else {
				add_char(ps, out, (char)next);
				ps->pos += 2;
			}
			break;
		default:
			/* a run of plain characters at once */
			run = 1;
			while (is_plain(cur_at(ps, run)))
				run++;
			add_chars(ps, out, ps->buf + ps->pos, run);
			ps->pos += run;
			break;
		}
	} while (cur(ps) && !is_space(cur(ps)));
done:
	/* step over the whitespace that ended the word */
	if (cur(ps))
		ps->pos++;
	return 0;
}

static int next_arg(struct parser *ps, struct strbuf *out)
{
	out->len = 0;
	if (out->s)
		out->s[0] = '\0';

	skip_space(ps);
	if (cur(ps) == ';') {
		/* a free-standing ';' ends this command; another may follow */
		ps->pos++;
		return 0;
	}
	return parse_word(ps, out);
}

static int expect_end(struct parser *ps)
{
	int ret = next_arg(ps, &ps->arg[ARG_EXTRA]);

	if (ret)
		return ret;
	if (ps->arg[ARG_EXTRA].len && (ps->ctx->flags & UCI_FLAG_STRICT))
		return parse_error(ps, "too many arguments");
	return 0;
}

static const char *arg(struct parser *ps, int i)
{
	return ps->arg[i].s ? ps->arg[i].s : "";
}

static int cmd_package(struct parser *ps)
{
	int ret;

	/* the package is named after its file: the name is only checked */
	if ((ret = next_arg(ps, &ps->arg[ARG_FIRST])))
		return ret;
	if (!uci_type_valid(arg(ps, ARG_FIRST)))
		return parse_error(ps, "invalid character in type field");
	return expect_end(ps);
}

static int cmd_config(struct parser *ps)
{
	const char *type, *name;
	struct uci_element *e;
	int ret;

	if ((ret = next_arg(ps, &ps->arg[ARG_FIRST])))
		return ret;
	type = arg(ps, ARG_FIRST);
	if (!uci_type_valid(type))
		return parse_error(ps, "invalid character in type field");
	if ((ret = next_arg(ps, &ps->arg[ARG_SECOND])))
		return ret;
	name = arg(ps, ARG_SECOND);
	if (*name && !uci_name_valid(name))
		return parse_error(ps, "invalid character in name field");
	if ((ret = expect_end(ps)))
		return ret;
	type = arg(ps, ARG_FIRST);
	name = arg(ps, ARG_SECOND);

	if (*name && (e = uci_find(&ps->pkg->sections, name))) {
		struct uci_section *s = uci_to_section(e);

		if (strcmp(s->type, type))
			return parse_error(ps, "section of different type overwrites prior section with same name");
		ps->sec = s;
		return 0;
	}
	ps->sec = uci_section_new(ps->pkg, type, *name ? name : NULL);
	if (!ps->sec)
		return UCI_ERR_MEM;
	return 0;
}

static int cmd_option(struct parser *ps, bool list)
{
	const char *name, *value;
	int ret;

	if ((ret = next_arg(ps, &ps->arg[ARG_FIRST])))
		return ret;
	/* an empty name ('') counts as a missing one on the router */
	if (!*arg(ps, ARG_FIRST))
		return parse_error(ps, "insufficient arguments");
	if (!uci_name_valid(arg(ps, ARG_FIRST)))
		return parse_error(ps, "invalid character in name field");
	if ((ret = next_arg(ps, &ps->arg[ARG_SECOND])))
		return ret;
	if ((ret = expect_end(ps)))
		return ret;
	name = arg(ps, ARG_FIRST);
	value = arg(ps, ARG_SECOND);

	if (list) {
		if (!uci_option_list_add(ps->sec, name, value))
			return UCI_ERR_MEM;
	} else if (*value) {
		/* an empty value creates nothing and keeps an earlier one */
		if (!uci_option_set_string(ps->sec, name, value))
			return UCI_ERR_MEM;
	}
	return 0;
}

static bool keyword_is(const char *kw, size_t len, const char *full)
{
	return (len == 1 && kw[0] == full[0]) ||
		(len == strlen(full) && !memcmp(kw, full, len));
}

static int parse_line(struct parser *ps)
{
	int ret;

	for (;;) {
		size_t start, len;
		const char *kw;

		skip_space(ps);
		if (!cur(ps) || cur(ps) == '#')
			return 0;
		start = ps->pos;
		kw = ps->buf + start;
		len = strcspn(kw, " \t");

		if (keyword_is(kw, len, "option") || keyword_is(kw, len, "list")) {
			if (!ps->sec)
				return parse_error(ps, "option/list command found before the first section");
		} else if (!keyword_is(kw, len, "config") && !keyword_is(kw, len, "package")) {
			return parse_error(ps, "invalid command");
		}
		ps->pos = start + len;
		if (cur(ps))
			ps->pos++;

		switch (kw[0]) {
		case 'p':
			ret = cmd_package(ps);
			break;
		case 'c':
			ret = cmd_config(ps);
			break;
		default:
			ret = cmd_option(ps, kw[0] == 'l');
			break;
		}
		if (ps->oom)
			return UCI_ERR_MEM;
		if (ret)
			return ret;
	}
}

int uci_parse_file(struct uci_context *ctx, struct uci_package *p, FILE *f)
{
	struct parser ps = { .ctx = ctx, .pkg = p, .f = f };
	int ret = 0;
	int i;

	while (read_line(&ps, false)) {
		ret = parse_line(&ps);
		if (ps.oom)
			ret = UCI_ERR_MEM;
		if (!ret)
			continue;
		if (ret == UCI_ERR_PARSE && !(ctx->flags & UCI_FLAG_STRICT)) {
			/* lenient: the rest of the bad line is dropped */
			ret = 0;
			continue;
		}
		break;
	}
	if (!ret && ps.oom)
		ret = UCI_ERR_MEM;
	if (!ret && ps.io_error)
		ret = UCI_ERR_IO;
	if (ret == UCI_ERR_PARSE) {
		struct uci_context_priv *priv = uci_context_priv(ctx);

		priv->err_reason = ps.reason;
		priv->err_line = ps.line_no;
		priv->err_byte = (int)ps.byte;
	}
	free(ps.buf);
	free(ps.in);
	for (i = 0; i < 3; i++)
		free(ps.arg[i].s);
	return ret;
}
