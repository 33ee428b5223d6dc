/* Blob messages written byte by byte, to hand the daemon what no library
 * would build (headers whose lengths lie), and a faster growth for test
 * buffers of a megabyte. */
#ifndef RAW_BLOB_H
#define RAW_BLOB_H

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "ubox.h"

namespace raw_blob {

inline void put32(std::string &s, uint32_t w)
{
	for (int shift = 24; shift >= 0; shift -= 8)
		s += char(w >> shift & 0xff);
}

/* words as they go on the wire (big-endian) */
inline std::string words(std::initializer_list<uint32_t> ws)
{
	std::string s;
	for (uint32_t w : ws)
		put32(s, w);
	return s;
}

/* One well-formed blobmsg attribute: header word, name header, value, padding. */
inline std::string battr(int type, std::string_view name, std::string_view value)
{
	size_t hdrlen = (2 + name.size() + 1 + 3) & ~size_t(3);
	size_t len = 4 + hdrlen + value.size();
	std::string a;
	put32(a, 0x80000000u | uint32_t(type) << 24 | uint32_t(len));
	a += char(name.size() >> 8);
	a += char(name.size() & 0xff);
	a += name;
	a.append(hdrlen - 2 - name.size(), '\0');
	a += value;
	a.append((4 - len % 4) % 4, '\0');
	return a;
}

inline std::string bstring(std::string_view name, std::string_view text)
{
	return battr(BLOBMSG_TYPE_STRING, name, std::string(text) + '\0');
}

/* A message as a method or a reply callback receives it: a plain attribute
 * holding the body, in storage of exactly its size (a read past it is
 * caught by the sanitizers). */
struct message {
	std::vector<uint32_t> store;

	explicit message(const std::string &body, uint32_t len_field = 0)
	{
		std::string bytes = words({ len_field ? len_field : uint32_t(4 + body.size()) }) + body;
		store.resize(bytes.size() / 4);
		memcpy(store.data(), bytes.data(), bytes.size());
	}
	struct blob_attr *attr() { return reinterpret_cast<struct blob_attr *>(store.data()); }
};

/* libubox grows a buffer 256 bytes at a time; under the sanitizers each
 * step copies the whole buffer, so a test that builds replies of a megabyte
 * doubles instead (set buf.grow before blob_buf_init) */
inline bool doubling_grow(struct blob_buf *buf, int minlen)
{
	int delta = buf->buflen > minlen ? buf->buflen : minlen + 256;
	void *n = realloc(buf->buf, buf->buflen + delta);
	if (!n)
		return false;
	memset((char *)n + buf->buflen, 0, delta);
	buf->buf = n;
	buf->buflen += delta;
	return true;
}

}

#endif
