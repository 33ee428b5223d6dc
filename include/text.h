/* Bounded text helpers: the destination's size comes from its type, so it
 * cannot drift from the field. */
#ifndef DF_TEXT_H
#define DF_TEXT_H

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string_view>

/* false: the text was cut */
template <size_t N>
inline bool copy_text(char (&dst)[N], const char *src)
{
	size_t len = src ? strnlen(src, N - 1) : 0;
	if (len)
		memcpy(dst, src, len);
	dst[len] = '\0';
	return !src || src[len] == '\0';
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

#endif
