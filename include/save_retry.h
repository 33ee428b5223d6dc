/* Saves of a list to its UCI package: a save that could not be written
 * (the package keeps its old content: the writer renames a whole new file
 * over it) is logged once and tried again like a load, 1 s, 2 s … 60 s
 * later, from the list as it is then, until one is written. */
#ifndef DF_SAVE_RETRY_H
#define DF_SAVE_RETRY_H

#include "ubox.h"

struct save_state {
	const char *package;
	unsigned failures;
};

/* After a save: `ok` false re-arms `t` with the growing delay. */
void save_finish(struct save_state &s, struct uloop_timeout *t, bool ok);

#endif
