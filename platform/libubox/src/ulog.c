/*
 * ulog: messages to stderr, syslog and/or /dev/kmsg. Channels are chosen on
 * the first message. stderr output is handed to stdio in one piece per
 * message and, as on the router, not flushed: a program that makes stderr
 * buffered must flush it itself (stderr starts unbuffered).
 */
#include <stdarg.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <libubox/ulog.h>

/* Filters messages by priority and passes them to the enabled output channels. ulog_open merely
   records the settings; the next message that passes the threshold makes ulog_defaults fill in
   what is unset and open syslog, and _ulog_initialized then skips that work until ulog_close. The
   settings are process-wide statics with no locking. */
static int _ulog_channels = -1;
static int _ulog_facility = -1;
static int _ulog_threshold = LOG_DEBUG;
static int _ulog_initialized = 0;
/* The pointer is kept, not the text, so a string given to ulog_open must stay valid while messages
   are logged. */
static const char *_ulog_ident = NULL;

static const char *
ulog_default_ident(void)
{
	/* Static because the returned name points into it. */
	static char line[64];
	FILE *self;
	char *p = NULL;
	char *sbuf;

	if ((self = fopen("/proc/self/status", "r")) != NULL) {
		while (fgets(line, sizeof(line), self)) {
			if (!strncmp(line, "Name:", 5)) {
				/* The first call cuts off the label and the second yields the name: "Name:\tfoo\n"
				   gives "foo". */
				strtok_r(line, "\t\n", &sbuf);
				p = strtok_r(NULL, "\t\n", &sbuf);
				break;
			}
		}
		fclose(self);
	}

	return p;
}

static void
ulog_defaults(void)
{
	char *env;
	bool preinit;

	if (_ulog_initialized)
		return;

	env = getenv("PREINIT");
	preinit = env && !strcmp(env, "1");

	if (_ulog_channels < 0) {
		/* PREINIT=1 selects the kernel log. Otherwise a terminal on stdout selects stderr, and
		   without one messages go to syslog. */
		if (preinit)
			_ulog_channels = ULOG_KMSG;
		else if (isatty(1))
			_ulog_channels = ULOG_STDIO;
		else
			_ulog_channels = ULOG_SYSLOG;
	}

	if (_ulog_facility < 0) {
		if (preinit)
			_ulog_facility = LOG_DAEMON;
		else if (isatty(1))
			_ulog_facility = LOG_USER;
		else
			_ulog_facility = LOG_DAEMON;
	}

	/* With stderr as the sole channel no name is looked up, so messages carry a prefix only if
	   ulog_open supplied one. */
	if (_ulog_ident == NULL && _ulog_channels != ULOG_STDIO)
		_ulog_ident = ulog_default_ident();

	if (_ulog_channels & ULOG_SYSLOG)
		openlog(_ulog_ident, 0, _ulog_facility);

	_ulog_initialized = 1;
}

/* "<head><ident>: <text>" (no ident part without ident) in one buffer */
static char *
ulog_format(const char *head, const char *fmt, va_list ap, size_t *len)
{
	const char *ident = _ulog_ident ? _ulog_ident : "";
	const char *sep = _ulog_ident ? ": " : "";
	size_t plen = strlen(head) + strlen(ident) + strlen(sep);
	va_list ap2;
	char *buf;
	int n;

	va_copy(ap2, ap);
	/* Measures on a copy, since ap is needed again for the real formatting. */
	n = vsnprintf(NULL, 0, fmt, ap2);
	va_end(ap2);
	if (n < 0)
		return NULL;

	buf = malloc(plen + n + 1);
	if (!buf)
		return NULL;

	snprintf(buf, plen + 1, "%s%s%s", head, ident, sep);
	vsnprintf(buf + plen, n + 1, fmt, ap);
	*len = plen + n;
	return buf;
}

static void
ulog_kmsg(int priority, const char *fmt, va_list ap)
{
	char head[16];
	FILE *kmsg;
	size_t len;
	char *msg;

	snprintf(head, sizeof(head), "<%u>", (unsigned int) priority);
	msg = ulog_format(head, fmt, ap, &len);
	if (!msg)
		return;

	if ((kmsg = fopen("/dev/kmsg", "r+")) != NULL) {
		fwrite(msg, 1, len, kmsg);
		fclose(kmsg);
	}
	free(msg);
}

static void
ulog_stdio(int priority, const char *fmt, va_list ap)
{
	size_t len;
	char *msg;

	msg = ulog_format("", fmt, ap, &len);
	if (!msg)
		return;

	fwrite(msg, 1, len, stderr);
	free(msg);
}

static void
ulog_syslog(int priority, const char *fmt, va_list ap)
{
	vsyslog(priority, fmt, ap);
}

void
ulog_open(int channels, int facility, const char *ident)
{
	/* Closes under the old channel mask, which decides whether closelog is due, before the new
	   settings replace it. */
	ulog_close();

	_ulog_channels = channels;
	_ulog_facility = facility;
	_ulog_ident = ident;
}

/* Keeps channels, facility and ident, so a later message starts up again with the same settings. */
void
ulog_close(void)
{
	if (!_ulog_initialized)
		return;

	if (_ulog_channels & ULOG_SYSLOG)
		closelog();

	_ulog_initialized = 0;
}

void
ulog_threshold(int threshold)
{
	_ulog_threshold = threshold;
}

void
ulog(int priority, const char *fmt, ...)
{
	va_list ap;

	/* Lower numbers are more urgent in syslog priorities, so larger ones are dropped. */
	if (priority > _ulog_threshold)
		return;

	ulog_defaults();

	if (_ulog_channels & ULOG_KMSG) {
		/* Formatting uses up the va_list, so each channel starts its own. */
		va_start(ap, fmt);
		ulog_kmsg(priority, fmt, ap);
		va_end(ap);
	}

	if (_ulog_channels & ULOG_STDIO) {
		va_start(ap, fmt);
		ulog_stdio(priority, fmt, ap);
		va_end(ap);
	}

	if (_ulog_channels & ULOG_SYSLOG) {
		va_start(ap, fmt);
		ulog_syslog(priority, fmt, ap);
		va_end(ap);
	}
}
