/* Internals shared by the support library's sources and its link-time fake. */
#ifndef KESTREL_PRIVATE_H
#define KESTREL_PRIVATE_H

#include "kestrel.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Directory the UCI operations read and write packages in; "/etc/config"
 * unless a test points it elsewhere. The text is copied. 0, or -1 when the
 * path is empty or too long. */
int kestrel_set_confdir(const char *dir);
const char *kestrel_confdir(void);

/* A package name that names a file inside the config directory and that
 * libuci would accept: bytes 33..126, no '/', not starting with '.'. */
int kestrel_package_name_ok(const char *name);

#ifdef __cplusplus
}
#endif

#endif
