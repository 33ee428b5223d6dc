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
 * - A generation that cannot be published (a full /tmp) is logged, and the
 *   files of every pending load of the kind are removed instead: a waiting
 *   load that still finds its generation then has nothing to read. No new
 *   load file is made until a generation is published again, so a newer
 *   load never skips itself unseen.
 * - At the stop nothing waits on a load for long: the loads of the kind are
 *   superseded and the processes holding its lock file are killed, the
 *   lock is awaited for at most RESTORE_STOP_WAIT_MS, and the teardown
 *   command runs in any case.
 * Command results are ignored, as for every command of the daemon.
 *
 * The sets are refilled through a temporary set of the same type that the
 * load fills and then swaps in (set_load below): the live set goes from
 * the old whole list to the new whole list in one step. */
#ifndef DF_RESTORE_H
#define DF_RESTORE_H

#include <cstddef>
#include <cstdio>
#include <string_view>

/* How long the stop waits for a kind's lock once its loads are killed. */
#define RESTORE_STOP_WAIT_MS 2000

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

/* Supersedes the pending loads of `kind` without running anything: a load
 * started before never starts after this. 0, or -1 when the generation
 * could not be published (logged; the pending load files are removed). */
int restore_supersede(const char *kind);

/* restore_flush for the stop: the kind's loads are superseded and killed,
 * its lock awaited at most RESTORE_STOP_WAIT_MS, then `cmd` runs, under
 * the lock when it was had. 0, or -1 when it ran without the lock. */
int restore_stop(const char *kind, const char *cmd);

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

/* Whether `word` can be the element of a restore row: ipset splits a row
 * at white space, reads a double quote as quoting and a word that begins
 * with '-' as one of its options (-exist, -f, -!), so such a word would
 * add another element, stop the restore or change how it runs. An empty
 * word adds nothing and stops the restore too. */
bool restore_word_ok(std::string_view word);

/* One refill of a set through a temporary set: the file creates (or
 * reuses) `tmp` with `type` (type name and options, as the live set was
 * created), flushes it, adds the rows, swaps it with `set` and destroys
 * it. Only the swap touches the live set, so the set holds the old list
 * or the new one, whole, at every moment; a load that stops on a refused
 * row leaves the old list in place. An empty list flushes the live set at
 * once instead (through restore_flush). */
struct set_load {
	const char *kind, *set, *tmp, *type;
	FILE *f;
	size_t rows;
	char path[256];
};

/* Supersedes the kind's pending loads and starts the file. When no file
 * can be made ("open file %s failed\n") the rows are only counted, and
 * the live set is left as it is unless the list is empty. */
void set_load_open(set_load &l);
/* Adds `elem` unless restore_word_ok refuses it; true when it was taken. */
bool set_load_add(set_load &l, std::string_view elem);
/* Swaps the rows in through a background load, or flushes the live set
 * when there are none. */
void set_load_finish(set_load &l);

#endif
