/* Kernel loads: every command that changes a set or a chain runs as a child
 * process the daemon owns, never waited for inside the event loop.
 *
 * Each kernel object (each set, each chain of each family) has one queue.
 * A queue runs at most one job at a time; a job is a short list of
 * commands (argv, no shell), built from the lists as they are when it
 * starts, so a job asked for while another runs or waits simply merges with
 * it: the newest state is what gets written. Jobs that end a list's content
 * at once (a clean) kill the running job of their object first; its child
 * is reaped before anything else touches the object, so nothing older can
 * land after.
 *
 * What a restore reads is written into memory (a memfd) and given to it on
 * standard input: no file is named, so nothing is left behind by a crash
 * and a full /tmp cannot stop a load. A chain is written by one
 * iptables-restore whose input declares it and its rules, so a reader sees
 * the old rules or the new ones and never an empty or partial chain.
 *
 * A job that cannot be made or whose command fails (non-zero exit, killed
 * by someone else) is tried again after 1, 2, 4 … at most 60 seconds,
 * rebuilt from the lists as they are then; the first failure of a run of
 * failures is logged with the command and what it printed, the retries are
 * not. A failed restore changes nothing of its chain, which stays whole.
 *
 * Children die with the daemon (PR_SET_PDEATHSIG), and the stop kills
 * them, then tears down with a bounded wait for each command. */
#ifndef DF_LOADS_H
#define DF_LOADS_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <span>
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
	LOAD_STDIN = 2,    /* reads the job's input (load_input) on stdin */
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
struct load_job;

/* what the owner of a job makes of a step that failed */
enum load_step_verdict {
	LOAD_STEP_FAILED, /* the job fails (logged, retried) */
	LOAD_STEP_AGAIN,  /* the step runs again, reading from job.in_off */
	LOAD_STEP_DONE,   /* on to the next step (the owner may have added some) */
};

/* What the owner of a job does beside the runner (the ipset refill): a
 * failed step it can carry on from, given what the step printed, and the
 * end of the job (ok or not). */
struct load_hooks {
	load_step_verdict (*step_failed)(struct load_job &job, const char *out);
	void (*ended)(struct load_job &job, bool ok);
};

struct load_job {
	struct load_queue *queue;
	unsigned what;
	unsigned count, next;
	struct load_step steps[LOAD_STEPS_MAX];
	int in_fd;        /* the input of LOAD_STDIN steps (memfd), -1: none */
	off_t in_off;     /* where the next LOAD_STDIN step starts reading */
	const struct load_hooks *hooks;
	const void *ctx;  /* the hooks' own */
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
/* The job's input, in memory: what LOAD_STDIN steps read. Null when no
 * memory could be had (logged unless the queue is already failing). */
FILE *load_input(struct load_job &job);
/* Ends the writing of the input: false (the input dropped) when it was
 * not written whole. */
bool load_input_close(struct load_job &job, FILE *f);

/* One commit that declares `chain` of `table` (which empties it) and adds
 * `rules` (restore lines, "-A CHAIN ..."): the step
 * "iptables-restore -w 10 -n" (ip6tables-restore for family 6) reading it
 * on stdin. false when the job cannot be made. */
bool load_chain(struct load_job &job, int family, const char *table, const char *chain,
	std::span<const char *const> rules);

/* The stop: kills every running job and reaps its child (bounded), drops
 * what is pending, starts the budget of the teardown. */
void loads_stop(void);
/* One teardown command, run to its end or killed at the stop's deadline.
 * `wait_arg`: a "-w SECONDS" pair is put after the tool's name when true,
 * its seconds what is left of the budget (at least 1). */
void load_run_now(std::string_view line, bool wait_arg = false);

/* Monotonic milliseconds, the clock of the deadlines below. */
int64_t load_now_ms(void);
/* Waits for the child `pid` until `deadline_ms`, then kills and reaps it
 * (`before_kill`, when given, is called first): its wait status, or -1
 * when it cannot be waited for. Only for the stop and start-up, where the
 * caller must know the child is gone. */
int load_reap_until(pid_t pid, int64_t deadline_ms, void (*before_kill)(pid_t) = nullptr);

/* One command of our own run to its end, through the same start as the
 * jobs' (tests record it), its output thrown away: its wait status, or -1
 * when it could not be started. It waits (at most LOAD_WAIT_MAX_MS, then
 * kills it): only for start-up, before the loop runs, where the next step
 * depends on the answer. */
int load_run_wait(std::initializer_list<std::string_view> args);

/* How children are started: argv with stdin on in_fd (-1: /dev/null; read
 * from its offset now) and stdout and stderr on out_fd. The child's pid; 0
 * when it already ran to its end, with *status its wait status; -1 when it
 * could not be started. */
typedef pid_t (*load_spawn_fn)(const char *const argv[], int in_fd, int out_fd, int *status);
/* Null: fork and exec (tests put a recorder here). */
void load_set_spawn(load_spawn_fn fn);
/* Forgets every queue's state and the stop's budget (tests). */
void loads_reset(void);

/* 1 s after the first failure, doubled after each one, at most 60 s */
int retry_delay_ms(unsigned failures);

#include "workdir.h"
#include "ipset_refill.h"
#include "save_retry.h"

#endif
