/* Kernel loads: every command that changes a set or a chain runs as a child
 * process the daemon owns, never waited for inside the event loop.
 *
 * Each kernel object (each set, each chain) has one queue. A queue runs at
 * most one job at a time; a job is a short list of commands (argv, no
 * shell), built from the lists as they are when it starts, so a job asked
 * for while another runs or waits simply merges with it: the newest state
 * is what gets written. Jobs that end a list's content at once (a clean)
 * kill the running job of their object first; its child is reaped before
 * anything else touches the object, so nothing older can land after.
 *
 * A job that cannot be made (no room for its file) or whose command fails
 * (non-zero exit, killed by someone else) is tried again after 1, 2, 4 … at
 * most 60 seconds, rebuilt from the lists as they are then; the first
 * failure of a run of failures is logged with the command and what it
 * printed, the retries are not. A set refill whose restore stops at a row
 * the kernel refuses logs that row and goes on with the rows after it, so
 * the swap always comes: the set then holds every row that fits.
 *
 * Children die with the daemon (PR_SET_PDEATHSIG), and the stop kills
 * them, then tears down with a bounded wait for each command. */
#ifndef DF_LOADS_H
#define DF_LOADS_H

#include <cstddef>
#include <cstdio>
#include <initializer_list>
#include <string_view>
#include <sys/types.h>

#include "ubox.h"

/* what a job is asked to do; the object's build function reads the bits */
enum : unsigned {
	LOAD_CREATE = 1, /* create the object (a set at start-up) */
	LOAD_FILL = 2,   /* make its content follow the list */
};

/* step flags */
enum : unsigned {
	LOAD_MAY_FAIL = 1, /* the job goes on whatever it returns */
	LOAD_RESTORE = 2,  /* an ipset restore of the job's file (see above) */
};

#define LOAD_STEPS_MAX 12
#define LOAD_ARGS_MAX 20
#define LOAD_RETRY_MIN_MS 1000
#define LOAD_RETRY_MAX_MS 60000
/* the whole stop: every command of the teardown ends by then */
#define LOAD_STOP_BUDGET_MS 4000
/* the longest load_run_wait waits before it kills its command */
#define LOAD_WAIT_MAX_MS 5000
/* what -w gives iptables and ip6tables while the daemon runs */
#define XT_WAIT "10"

struct load_step {
	char text[256]; /* the arguments, each ended by a NUL */
	unsigned argc;
	unsigned flags;
};

struct load_queue;

struct load_job {
	struct load_queue *queue;
	unsigned what;
	unsigned count, next;
	struct load_step steps[LOAD_STEPS_MAX];
	char file[256]; /* the job's restore file, removed when the job ends */
	unsigned refused; /* rows of this job's restore the kernel refused */
};

/* Fills the job's steps from the state of now for the bits in job.what;
 * 0, or -1 when the job cannot be made now (retried like a failed one). A
 * job without steps is done at once. */
typedef int (*load_build_fn)(struct load_job &job);

struct load_queue {
	const char *name;     /* the kernel object, for log lines */
	load_build_fn build;
	struct load_queue *after; /* waits for that queue's first job */
	/* runtime state, zero at first */
	unsigned pending;     /* bits asked for and not yet in a job */
	bool running;         /* job holds a job that has started */
	bool killed;          /* its child was killed by us: drop the job */
	bool tried;           /* a first job has ended (well or not) */
	unsigned failures;    /* failed jobs in a row */
	struct uloop_process proc;
	struct uloop_timeout retry;
	int out_fd;           /* what the running step prints */
	struct load_job job;
};

/* Asks the queue for the work `what`; with `kill`, a running job of the
 * object is killed first (its work is asked for again). Never waits. */
void load_request(struct load_queue &q, unsigned what, bool kill);

/* Whether the queue has nothing running, waiting or to retry. */
bool load_idle(const struct load_queue &q);

/* Building a job. A command from a text of our own: split at blanks, as
 * the shell would split it (no quoting in it). false when it does not fit. */
bool load_cmd(struct load_job &job, unsigned flags, std::string_view line);
/* A command from separate arguments (texts from the lists go here whole). */
bool load_cmd_args(struct load_job &job, unsigned flags,
	std::initializer_list<std::string_view> args);
/* Creates the job's file in the working directory (a new name, never
 * through a link); null after printing "open file %s failed\n" when the
 * queue is not already failing. */
FILE *load_file(struct load_job &job);
/* Closes the file from load_file: false (the file removed, a line
 * "write file %s failed\n") when it did not reach the disk whole. */
bool load_file_close(struct load_job &job, FILE *f);

/* The stop: kills every running job and reaps its child (bounded), drops
 * what is pending, starts the budget of the teardown. */
void loads_stop(void);
/* One teardown command, run to its end or killed at the stop's deadline.
 * `wait_arg`: a "-w SECONDS" pair is put after the tool's name when true,
 * its seconds what is left of the budget (at least 1). */
void load_run_now(std::string_view line, bool wait_arg = false);

/* One command of our own run to its end, through the same start as the
 * jobs' (tests record it), its output thrown away: its wait status, or -1
 * when it could not be started. It waits (at most LOAD_WAIT_MAX_MS, then
 * kills it): only for start-up, before the loop runs, where the next step
 * depends on the answer. */
int load_run_wait(std::initializer_list<std::string_view> args);

/* How children are started: argv with stdout and stderr on out_fd. The
 * child's pid; 0 when it already ran to its end, with *status its wait
 * status; -1 when it could not be started. */
typedef pid_t (*load_spawn_fn)(const char *const argv[], int out_fd, int *status);
/* Null: fork and exec (tests put a recorder here). */
void load_set_spawn(load_spawn_fn fn);
/* Forgets every queue's state and the stop's budget (tests). */
void loads_reset(void);

/* Saves of a list to its UCI package: a save that could not be written
 * (the package keeps its old content: the writer renames a whole new file
 * over it) is logged once and tried again like a load, 1 s, 2 s … 60 s
 * later, from the list as it is then, until one is written. */
struct save_state {
	const char *package;
	unsigned failures;
};
/* After a save: `ok` false re-arms `t` with the growing delay. */
void save_finish(struct save_state &s, struct uloop_timeout *t, bool ok);
/* 1 s after the first failure, doubled after each one, at most 60 s */
int retry_delay_ms(unsigned failures);

/* The working directory private to the daemon (0700): a symlink or a
 * directory that is not ours is refused, and then no file is made in it.
 * 0, or -1. Called at start-up; load_file runs it when it has not run. */
int workdir_init(void);
/* Points the working directory elsewhere (tests); null: the default. */
void restore_set_workdir(const char *dir);
const char *restore_workdir(void);

/* Whether `word` can be the element of a restore row: ipset splits a row
 * at white space, reads a double quote as quoting and a word that begins
 * with '-' as one of its options (-exist, -f, -!), so such a word would
 * add another element, stop the restore or change how it runs. An empty
 * word adds nothing and stops the restore too. */
bool restore_word_ok(std::string_view word);

/* A set and its refill: the job's file creates `tmp` with `type` (type
 * name and options, as the set was created), adds the rows, swaps `tmp`
 * with `set` and destroys it; only the swap touches the live set, so it
 * holds the old list or the new one at every moment. An empty list
 * flushes the set instead. Rows past `maxelem` are not written (logged
 * once per refill with their count). */
struct set_def {
	const char *set, *tmp, *type;
	size_t maxelem;
};

struct set_load {
	const struct set_def *def;
	struct load_job *job;
	FILE *f;
	size_t rows, over;
	bool failed;
};

/* Starts a refill job's steps (LOAD_FILL) or the creation (LOAD_CREATE:
 * a temporary set a killed daemon left is removed, then the set is made;
 * both may fail). false when the job cannot be made (no file). */
bool set_load_open(struct set_load &l, struct load_job &job, const struct set_def &def);
/* Adds `elem` unless restore_word_ok refuses it; true when it was taken. */
bool set_load_add(struct set_load &l, std::string_view elem);
/* Ends the file and its steps: 0, or -1 when the job cannot be made. */
int set_load_finish(struct set_load &l);

#endif
