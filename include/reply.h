/* Replies of the bus methods are built in one blob_buf and must fit one bus
 * message: ubusd drops a connection that sends a longer one, and past 16 MiB
 * the buffer cannot grow at all. The builders measure as they go. */
#ifndef DF_REPLY_H
#define DF_REPLY_H

#include <cstddef>
#include "ubox.h"

/* the longest message blob ubusd and libubus take: a build setting of ubus,
 * not in its headers */
constexpr size_t BUS_MSG_MAX = 1048576;

/* ubus_send_reply sends the children of the reply's head inside a DATA
 * attribute beside the object id. Around them: the frame header (8; ubusd
 * does not count it, we do, to be safe), the message blob's header (4), the
 * OBJID attribute (8) and DATA's own header (4). */
constexpr size_t REPLY_DATA_MAX = BUS_MSG_MAX - 8 - 4 - 8 - 4;

/* Bytes of reply data written to buf so far, tables and arrays still open
 * included: everything lies before the end of the innermost open nest. */
inline size_t reply_data_len(struct blob_buf *buf)
{
	return (size_t)((char *)blob_next(buf->head) - (char *)buf->buf) -
	       sizeof(struct blob_attr);
}

inline bool reply_too_big(struct blob_buf *buf)
{
	return reply_data_len(buf) > REPLY_DATA_MAX;
}

#endif
