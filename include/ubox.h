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

#endif
