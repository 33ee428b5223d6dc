/* Background bulk loads (ipset restore, iptables-restore) that never read
 * another load's file and never finish after a later flush of their target.
 *
 * Each kind ("domain", "mac", "ip") has its own lock file, generation file
 * and load files in the working directory, so no kind ever touches another
 * kind's files.
 *
 * - The working directory is ours alone: created 0700, then checked with
 *   lstat and open(O_DIRECTORY|O_NOFOLLOW) to be a real directory owned by
 *   our uid without group or other access (a mode that is too open is
 *   fixed when the directory is ours). A symlink or someone else's
 *   directory is refused, and then every file open fails with
 *   "open file %s failed\n": nothing is ever written through a planted
 *   link.
 * - A flush bumps the kind's generation (kept in memory, published in
 *   "<dir>/<kind>.gen" through a temp file and rename, so a reader sees the
 *   old or the new text, never a mix) and then runs the flush command
 *   under `flock <dir>/<kind>.lock`, synchronously. A load that is running
 *   holds the lock, so the flush waits for it and wipes what it loaded.
 * - A load file is created with O_CREAT|O_EXCL|O_NOFOLLOW, 0600, under a
 *   name of its own ("<dir>/<kind>.<pid>.<generation>.<n>.rules"), so each
 *   load reads exactly the rows its rebuild wrote.
 * - A load runs in the background as
 *   (flock "<lock>" sh -c '[ "$(cat "<gen file>")" = "<gen>" ] || exit 0; <load>';
 *    rm -f "<file>")&
 *   It starts only while its generation is still current, checked under
 *   the lock: a load superseded by a flush never runs, and one that was
 *   already running has finished before the flush runs. So an older load
 *   can never finish after a newer flush of the same kind.
 * The generation text carries the daemon's pid, so a load left waiting by
 * an earlier run of the daemon never matches a generation of this run.
 * Command results are ignored, as for every command of the daemon. */
#ifndef DF_RESTORE_H
#define DF_RESTORE_H

#include <cstddef>
#include <cstdio>

/* Creates the working directory private to the daemon (0700); refuses a
 * symlink or a directory that is not ours. 0, or -1. Called once at
 * start-up; the other calls run it themselves if it has not run yet. */
int workdir_init(void);

/* Points the working directory elsewhere (tests); forgets the generations
 * and the outcome of workdir_init. Null restores FILTER_WORKDIR. */
void restore_set_workdir(const char *dir);
const char *restore_workdir(void);

/* Supersedes the pending loads of `kind` and runs `flush_cmd` (a shell
 * line) under the kind's lock; returns when it is done. 0, or -1 when the
 * command line could not be built (the flush then runs without the lock). */
int restore_flush(const char *kind, const char *flush_cmd);

/* Creates a new file for the next load of `kind`; never follows a link.
 * Null after printing "open file %s failed\n". */
FILE *restore_open(const char *kind, char *path, size_t size);

/* Starts the load in the background: unless superseded, runs load_fmt
 * (a printf format with one %s for the path) under the kind's lock, then
 * removes the file whatever happened. 0, or -1 (the file is removed). */
int restore_start(const char *kind, const char *path, const char *load_fmt);

/* Removes a file restore_open made when no load will read it. */
void restore_discard(const char *path);

/* Closes a file restore_open made and starts its load (as restore_start)
 * when `rows` were written; a file that did not reach the disk whole
 * ("write file %s failed\n") or holds nothing is discarded. 0 when a load
 * was started. */
int restore_finish(const char *kind, const char *path, FILE *f, size_t rows,
	const char *load_fmt);

#endif
