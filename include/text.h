/* Bounded text helpers: the destination's size comes from its type, so it
 * cannot drift from the field. */
#ifndef DF_TEXT_H
#define DF_TEXT_H

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string_view>

/* How much of text fits in max bytes without splitting a UTF-8 character:
 * a cut that would fall inside one ends before its first byte, so a stored
 * text (and every reply built from it) stays valid UTF-8 when it was. Bytes
 * that are no UTF-8 at all are taken as they come: only the cut moves.
 * Not inlined: g++ would follow a short literal into the branch of a long
 * text and warn of reading past it. */
__attribute__((noinline)) inline size_t text_fit(const char *text, size_t max)
{
	size_t len = text ? strnlen(text, max) : 0;
	/* whole, or the first byte left out begins a character */
	if (len < max || ((unsigned char)text[len] & 0xc0) != 0x80)
		return len;
	for (size_t back = 1; back <= 3 && back <= len; back++) {
		unsigned char c = (unsigned char)text[len - back];
		if ((c & 0xc0) == 0x80)
			continue;
		/* bytes from 0xf8 on begin no character */
		size_t need = c >= 0xf8 ? 1 : c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 1;
		return need > back ? len - back : len;
	}
	return len;
}

/* size bytes at dst, NUL included; false: the text was cut */
inline bool copy_text_n(char *dst, size_t size, const char *src)
{
	size_t len = text_fit(src, size - 1);
	if (len)
		memcpy(dst, src, len);
	dst[len] = '\0';
	return !src || src[len] == '\0';
}

/* false: the text was cut */
template <size_t N>
inline bool copy_text(char (&dst)[N], const char *src)
{
	return copy_text_n(dst, N, src);
}

/* false: formatting failed or the result was cut */
__attribute__((format(printf, 3, 0)))
inline bool vformat_text(char *dst, size_t size, const char *fmt, va_list ap)
{
	int n = vsnprintf(dst, size, fmt, ap);
	return n >= 0 && (size_t)n < size;
}

template <size_t N>
__attribute__((format(printf, 2, 3)))
inline bool format_text(char (&dst)[N], const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	bool whole = vformat_text(dst, N, fmt, ap);
	va_end(ap);
	return whole;
}

/* A blank, a tab, a line break or a double quote would split or unquote a
 * value on a restore line or a shell command. */
inline bool text_unsafe_for_line(std::string_view s)
{
	return s.find_first_of(" \t\r\n\"") != std::string_view::npos;
}

/* for a log line: control characters as '?', cut to the buffer */
template <size_t N>
inline void printable_copy(char (&dst)[N], std::string_view src)
{
	size_t len = src.size() < N - 1 ? src.size() : N - 1;
	for (size_t i = 0; i < len; i++) {
		unsigned char c = (unsigned char)src[i];
		dst[i] = c < ' ' || c == 0x7f ? '?' : (char)c;
	}
	dst[len] = '\0';
}

#endif
