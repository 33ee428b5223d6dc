/* The working directory private to the daemon (0700): a symlink or a
 * directory that is not ours is refused, and then no file is made in it.
 * The loads name no file there any more: the first check of a run removes
 * the load files earlier versions left (load.PID.N.rules, ipset.rules,
 * iptables.rules: every regular *.rules file). */
#ifndef DF_WORKDIR_H
#define DF_WORKDIR_H

/* 0, or -1. Called at start-up and by whoever needs the directory. */
int workdir_init(void);
/* Points the working directory elsewhere (tests); null: the default. */
void restore_set_workdir(const char *dir);
const char *restore_workdir(void);

#endif
