/* Background bulk loads (ipset restore, iptables-restore) that never read
 * another load's file and never finish after a later flush of their target.
 *
 * Each kind ("domain", "mac", "ip") has a lock file and a generation in the
 * working directory. A flush supersedes every earlier load of its kind and
 * runs under the kind's lock, so it waits for a load that is running; a
 * load checks its generation under the lock before it starts. Each load
 * reads a file of its own, which it removes when done. */
#ifndef DF_RESTORE_H
#define DF_RESTORE_H

#include <cstddef>
#include <cstdio>

/* Creates the working directory private to the daemon (0700); refuses a
 * symlink or a directory that is not ours. 0, or -1. */
int workdir_init(void);

/* Supersedes the pending loads of `kind` and runs `flush_cmd` (a shell
 * line) under the kind's lock; returns when it is done. */
int restore_flush(const char *kind, const char *flush_cmd);

/* Creates a new file for the next load of `kind`; never follows a link.
 * Null after printing "open file %s failed\n". */
FILE *restore_open(const char *kind, char *path, size_t size);

/* Starts the load in the background: unless superseded, runs load_fmt
 * (a printf format with one %s for the path) under the kind's lock, then
 * removes the file whatever happened. */
int restore_start(const char *kind, const char *path, const char *load_fmt);

/* Removes a file restore_open made when no load will read it. */
void restore_discard(const char *path);

#endif
