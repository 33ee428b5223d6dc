/* The working directory private to the daemon (see workdir.h). */
#include <cerrno>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "filter.h"
#include "text.h"
#include "workdir.h"

namespace {

char g_workdir[PATH_MAX] = FILTER_WORKDIR;
bool g_cleaned;  /* the leftovers of earlier versions are gone */

/* The load files earlier versions named here, which a crash or a kill
 * left behind (megabytes in RAM): regular files only, never through a
 * link. */
void leftovers_remove(int dir)
{
	int fd = dup(dir);
	DIR *d = fd >= 0 ? fdopendir(fd) : nullptr;
	if (!d) {
		if (fd >= 0)
			close(fd);
		return;
	}
	while (struct dirent *e = readdir(d)) {
		std::string_view name(e->d_name);
		if (!name.ends_with(".rules"))
			continue;
		struct stat st;
		if (fstatat(dir, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
			unlinkat(dir, e->d_name, 0);
	}
	closedir(d);
}

} // namespace

int workdir_init(void)
{
	if (mkdir(g_workdir, 0700) != 0 && errno != EEXIST)
		return -1;

	struct stat lst, st;
	if (lstat(g_workdir, &lst) != 0 || !S_ISDIR(lst.st_mode))
		return -1; /* a symlink or not a directory */
	int fd = open(g_workdir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
	if (fd < 0)
		return -1;
	bool ok = fstat(fd, &st) == 0 && st.st_dev == lst.st_dev &&
		st.st_ino == lst.st_ino && st.st_uid == geteuid();
	/* ours but too open (an older run made it 0666): close it up */
	if (ok && (st.st_mode & 077))
		ok = fchmod(fd, 0700) == 0;
	if (ok && !g_cleaned) {
		leftovers_remove(fd);
		g_cleaned = true;
	}
	close(fd);
	if (!ok)
		return -1;
	return 0;
}

void restore_set_workdir(const char *dir)
{
	copy_text(g_workdir, dir ? dir : FILTER_WORKDIR);
	g_cleaned = false;
}

const char *restore_workdir(void)
{
	return g_workdir;
}
