/* Preloaded into webd by its test: notes the scheme of every setting that
 * crypt_r hashes with ("$1$", "$6$", ...), one a line, in the file named by
 * WEBD_CRYPT_LOG, then hashes as libcrypt does. */
#define _GNU_SOURCE
#include <crypt.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

typedef char *crypt_r_fn(const char *, const char *, struct crypt_data *);

char *crypt_r(const char *phrase, const char *setting, struct crypt_data *data)
{
	crypt_r_fn *real = (crypt_r_fn *)dlsym(RTLD_NEXT, "crypt_r");
	const char *log = getenv("WEBD_CRYPT_LOG");
	if (log && setting) {
		size_t n = setting[0] == '$' ? strcspn(setting + 1, "$") + 2 : 0;
		int fd = open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
		if (fd >= 0) {
			if (write(fd, setting, strnlen(setting, n)) < 0 || write(fd, "\n", 1) < 0) {
				/* the test sees the line missing */
			}
			close(fd);
		}
	}
	return real ? real(phrase, setting, data) : NULL;
}
