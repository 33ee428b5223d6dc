/* The router support library's operations, as the daemon uses them. */
#ifndef KESTREL_H
#define KESTREL_H

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

struct uci_package;
struct blob_attr;
struct ubus_request;
typedef void (*kestrel_data_cb)(struct ubus_request *req, int type, struct blob_attr *msg);

/* Runs one line through "/bin/sh -c" and returns when the shell ends:
 * its exit status, or -1 when the shell could not be run. */
int do_system(const char *cmdline);

/* Reading. The handle is the loaded package; its sections are walked with
 * libuci's own element lists (p->sections). The handle owns its context. */
struct uci_package *easy_uci_load(const char *package);
/* type 0: the option "package.section.option" of this package is read as a
 * decimal int into *value (left as it was when the option, the section or
 * the handle is missing, or the text is not a whole int). 0 found, -1
 * otherwise. */
int easy_uci_get(struct uci_package *p, void *value, int type, const char *fmt, ...)
	__attribute__((format(printf, 4, 5)));
int easy_uci_unload(struct uci_package *p, int commit);

/* Writing a whole package: what is added between open and close replaces
 * the package's content when close commits. */
struct direct_uci;
struct direct_uci *direct_uci_open(const char *package);
int direct_uci_add_section(struct direct_uci *h, const char *type, const char *name);
/* kind is "option" (or "list"); the text when given, else value in decimal */
int direct_uci_add_option(struct direct_uci *h, const char *kind, const char *name,
	const char *text, int64_t value);
/* commit 1: replace the package file atomically; 0: discard. Frees h. */
int direct_uci_close(struct direct_uci *h, int commit);

/* Calls path/method on a bus connection of its own and runs cb on each
 * reply before returning; gives up after a few seconds. A ubus status. */
int ubus_call(const char *path, const char *method, struct blob_attr *msg,
	kestrel_data_cb cb, void *priv);

/* Six colon- or dash-separated two-digit hex groups, either case.
 * 0 and mac filled, or -1 (mac untouched). */
int str2mac(const char *text, uint8_t mac[6]);
/* "AA:BB:CC:DD:EE:FF"; into buf (18 bytes) or, when buf is null, a static
 * buffer valid until the next call. */
char *mac2str_fmt(char *buf, const uint8_t mac[6]);

/* Copies at most size-1 bytes and always terminates; returns dst. */
char *strcpy_size(char *dst, const char *src, size_t size);

/* Local time now; 0, or -1 on failure. */
int get_now_tm(struct tm *tm);

/* One weekly window. Bit i of day_mask is tm_wday i (bit 0 Sunday). */
struct time_rule {
	uint8_t enable;        /* 0: the rule is skipped */
	uint8_t reserved[7];
	uint8_t day_mask;
	uint8_t start_hour;
	uint8_t start_min;
	uint8_t end_hour;
	uint8_t end_min;
	uint8_t pad[35];
};

/* Number of enabled rules whose window holds now, to the minute: the start
 * and the end minute are inside the window (start == end: that one minute),
 * an end before the start runs over midnight into the next day (the day bit
 * is that of the day the window opens), a day mask of 0 is never on, and so
 * is a rule with an hour above 23 or a minute above 59. */
int igd_multi_time_is_on(const struct time_rule *rules, int count, const struct tm *now);

#ifdef __cplusplus
}

static_assert(sizeof(struct time_rule) == 48, "time_rule is 48 bytes");
#endif

#endif
