/* MAC address text and bounded copying. */
#include <cstring>

#include "kestrel.h"

static int hex_digit(char c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	if (c >= 'a' && c <= 'f')
		return c - 'a' + 10;
	if (c >= 'A' && c <= 'F')
		return c - 'A' + 10;
	return -1;
}

/* Strict on purpose: the text lands in ipset and UCI, and two spellings of
 * one address must not both pass as different entries by accident. */
int str2mac(const char *text, uint8_t mac[6])
{
	if (!text || !mac || strlen(text) != 17)
		return -1;
	char sep = text[2];
	if (sep != ':' && sep != '-')
		return -1;
	uint8_t out[6];
	for (int i = 0; i < 6; i++) {
		const char *g = text + i * 3;
		int hi = hex_digit(g[0]), lo = hex_digit(g[1]);
		if (hi < 0 || lo < 0 || (i < 5 && g[2] != sep))
			return -1;
		out[i] = (uint8_t)(hi << 4 | lo);
	}
	memcpy(mac, out, sizeof(out));
	return 0;
}

char *mac2str_fmt(char *buf, const uint8_t mac[6])
{
	static char own[18];
	static const char digits[] = "0123456789ABCDEF";
	char *out = buf ? buf : own;
	for (int i = 0; i < 6; i++) {
		out[i * 3] = digits[mac[i] >> 4];
		out[i * 3 + 1] = digits[mac[i] & 15];
		out[i * 3 + 2] = i < 5 ? ':' : '\0';
	}
	return out;
}

char *strcpy_size(char *dst, const char *src, size_t size)
{
	if (!dst || !size)
		return dst;
	size_t len = src ? strnlen(src, size - 1) : 0;
	memcpy(dst, src ? src : "", len);
	dst[len] = '\0';
	return dst;
}
