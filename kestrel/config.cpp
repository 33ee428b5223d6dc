/* Where the UCI operations find their packages. */
#include <climits>
#include <cstring>

#include "kestrel_private.h"

// Keeps one process-wide directory that easy_uci_load reads at each load, so a change affects only
// later loads.
static char confdir[PATH_MAX] = "/etc/config";

int kestrel_set_confdir(const char *dir)
{
	size_t len = dir ? strlen(dir) : 0;
	if (!len || len >= sizeof(confdir))
		return -1;
	// The check above leaves room for the NUL that len + 1 includes.
	memcpy(confdir, dir, len + 1);
	return 0;
}

const char *kestrel_confdir(void)
{
	// Callers share this buffer: a later successful set changes the text they hold.
	return confdir;
}

int kestrel_package_name_ok(const char *name)
{
	if (!name || !*name || *name == '.')
		return 0;
	for (const char *c = name; *c; c++)
		if ((unsigned char)*c < 33 || (unsigned char)*c > 126 || *c == '/')
			return 0;
	return 1;
}
