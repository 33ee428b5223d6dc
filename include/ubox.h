/* libubox has no C++ guards of its own: include it (and the bus and UCI
 * libraries, and the support library) through here only. */
#ifndef DF_UBOX_H
#define DF_UBOX_H

extern "C" {
#include <libubox/list.h>
#include <libubox/uloop.h>
#include <libubox/blobmsg.h>
#include <libubox/ulog.h>
}
#include <libubus.h>
#include <uci.h>
#include <kestrel.h>

/* Payload length of a plain attribute that came from outside (a method's
 * message, a reply): libubox's blob_len wraps when the length field is
 * below the 4-byte header. */
inline size_t blob_len_checked(const struct blob_attr *attr)
{
	return blob_raw_len(attr) < sizeof(struct blob_attr) ? 0 : blob_len(attr);
}

#endif
