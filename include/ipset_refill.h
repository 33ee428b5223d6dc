/* A set and its refill: one `ipset -exist restore` reading on stdin (see
 * loads.h) creates the temporary set `tmp` with `type` (type name and
 * options, as the set was created), adds the rows, swaps `tmp` with `set`
 * and destroys it; only the swap touches the live set, so it holds the old
 * list or the new one at every moment. An empty list flushes the set
 * instead. Rows past `maxelem` are not written (logged once per refill
 * with their count).
 *
 * A row the kernel refuses stops the restore; the same restore goes on
 * from the row after it, and the row is remembered: later refills leave
 * it out until it is no longer in the list, so each refused row costs one
 * restart of the tool once. A refill logs one line with their count and a
 * few samples. A swap that fails because the set is gone or of another
 * type makes the set again from the temporary one (logged). */
#ifndef DF_IPSET_REFILL_H
#define DF_IPSET_REFILL_H

#include <cstddef>
#include <cstdio>
#include <string_view>

struct load_job;

struct set_def {
	const char *set, *tmp, *type;
	size_t maxelem;
};

struct set_load {
	const struct set_def *def;
	struct load_job *job;
	FILE *f;
	size_t rows, over, known_refused;
	bool failed;
};

/* Whether `word` can be the element of a restore row: ipset splits a row
 * at white space, reads a double quote as quoting and a word that begins
 * with '-' as one of its options (-exist, -f, -!), so such a word would
 * add another element, stop the restore or change how it runs. An empty
 * word adds nothing and stops the restore too. */
bool restore_word_ok(std::string_view word);

/* Starts a refill job's steps (LOAD_FILL) or the creation (LOAD_CREATE:
 * a temporary set a killed daemon left is removed, then the set is made;
 * both may fail). false when the job cannot be made. */
bool set_load_open(struct set_load &l, struct load_job &job, const struct set_def &def);
/* Adds `elem` unless restore_word_ok refuses it or the kernel refused it
 * before; true when it was taken (or left out as refused before). */
bool set_load_add(struct set_load &l, std::string_view elem);
/* Ends the input and its steps: 0, or -1 when the job cannot be made. */
int set_load_finish(struct set_load &l);

/* Forgets the rows refused so far (tests). */
void set_refused_reset(void);

#endif
