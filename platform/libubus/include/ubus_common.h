/* small helpers shared by libubus users */
#ifndef __UBUS_COMMON_H
#define __UBUS_COMMON_H

#ifndef ARRAY_SIZE
#define ARRAY_SIZE(x) (sizeof(x) / sizeof((x)[0]))
#endif

#endif
