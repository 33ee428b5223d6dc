/* Saves of a list to its UCI package, never inside the event loop: the
 * save's timer forks a child, which has the list as it was at that moment
 * (a copy-on-write copy), writes the package with the support library's
 * writer and exits 0, or the errno of what failed. The loop learns the end
 * through uloop_process and answers calls meanwhile, however slow the
 * flash is.
 *
 * One package has one writer at a time: a save asked for while its child
 * runs starts once the child has ended, from the list as it is then.
 *
 * A save that could not be written (the package keeps its old content: the
 * writer renames a whole new file over it) is logged once and tried again
 * like a load, 1 s, 2 s … 60 s later, from the list as it is then, until
 * one is written.
 *
 * The stop waits (bounded) for a running child, then writes what is still
 * owed (a change the child did not carry, a retry, a save still waiting
 * for its second) in the daemon itself: nothing answered is lost. */
#ifndef DF_SAVE_RETRY_H
#define DF_SAVE_RETRY_H

#include <span>
#include <sys/types.h>

#include "ubox.h"

/* the longest the stop waits for a running save before it kills it and
 * writes the package itself */
#define SAVE_STOP_WAIT_MS 2500
/* the name a save child shows in ps */
#define SAVE_CHILD_NAME "filter_save"

struct save_state {
	const char *package;
	/* writes the whole package from the list as it is: false (errno
	 * set) when it was not written */
	bool (*write)(void);
	/* a change arms it; its callback calls save_start */
	struct uloop_timeout *timer;
	/* runtime state, zero at first */
	unsigned failures;
	bool again;                /* asked for while the child ran */
	struct uloop_process proc; /* the writing child, while proc.pending */
};

/* The save's timer ran out: a child writes the package (or, when one
 * already runs, a new save follows it). Never waits. */
void save_start(struct save_state &s);

/* After a save: `ok` false (errno telling why) re-arms the timer with the
 * growing delay. */
void save_finish(struct save_state &s, bool ok);

/* The stop: every running child waited for until `wait_ms` have passed
 * (then killed), then what is owed written here, in list order. Arms no
 * timer. */
void saves_stop(std::span<struct save_state *const> saves, int wait_ms = SAVE_STOP_WAIT_MS);

/* How a save's child is made: runs write() in a child and gives its pid;
 * 0 when it already ran to its end, with *status its wait status; -1 when
 * no child could be made. */
typedef pid_t (*save_fork_fn)(bool (*write)(void), int *status);
/* Null: fork (tests that read the package at once write in the process). */
void save_set_fork(save_fork_fn fn);

#endif
