/*
 * Small helpers shared by the libubox stand-in headers: byte order,
 * attributes, ARRAY_SIZE, calloc_a.
 */
#ifndef __LIBUBOX_UTILS_H
#define __LIBUBOX_UTILS_H

#include <sys/types.h>
#include <sys/time.h>
#include <stdint.h>
#include <stdbool.h>
#include <stddef.h>
#include <endian.h>
#include <unistd.h>
#include <time.h>

/*
 * calloc_a(len, [(void **) addr, size_t len,] ...)
 * One allocation holding the first object followed by each extra buffer;
 * every extra buffer's address is stored through its addr argument.
 */
void *__calloc_a(size_t len, ...);

#ifndef ARRAY_SIZE
#define ARRAY_SIZE(arr) (sizeof(arr) / sizeof((arr)[0]))
#endif

#define __BUILD_BUG_ON(condition) ((void)sizeof(char[1 - 2*!!(condition)]))

#define BUILD_BUG_ON(condition) __BUILD_BUG_ON(condition)

#define calloc_a(len, ...) __calloc_a(len, ##__VA_ARGS__, NULL)

#define __constructor __attribute__((constructor))
#define __destructor __attribute__((destructor))
#define __hidden __attribute__((visibility("hidden")))

#ifndef __packed
#define __packed __attribute__((packed))
#endif

#ifndef __aligned
#define __aligned(x) __attribute__((aligned(x)))
#endif

#ifndef BITS_PER_LONG
#define BITS_PER_LONG (8 * sizeof(unsigned long))
#endif

#define BITFIELD_SIZE(_n) (((_n) + (BITS_PER_LONG - 1)) / BITS_PER_LONG)

static inline void bitfield_set(unsigned long *bits, int bit)
{
	bits[bit / BITS_PER_LONG] |= (1UL << (bit % BITS_PER_LONG));
}

static inline bool bitfield_test(unsigned long *bits, int bit)
{
	return !!(bits[bit / BITS_PER_LONG] & (1UL << (bit % BITS_PER_LONG)));
}

/* Byte order: the wire formats are big-endian on every host. */
#define cpu_to_be64(x) ((uint64_t) htobe64((uint64_t) (x)))
#define cpu_to_be32(x) ((uint32_t) htobe32((uint32_t) (x)))
#define cpu_to_be16(x) ((uint16_t) htobe16((uint16_t) (x)))
#define be64_to_cpu(x) ((uint64_t) be64toh((uint64_t) (x)))
#define be32_to_cpu(x) ((uint32_t) be32toh((uint32_t) (x)))
#define be16_to_cpu(x) ((uint16_t) be16toh((uint16_t) (x)))

#define cpu_to_le64(x) ((uint64_t) htole64((uint64_t) (x)))
#define cpu_to_le32(x) ((uint32_t) htole32((uint32_t) (x)))
#define cpu_to_le16(x) ((uint16_t) htole16((uint16_t) (x)))
#define le64_to_cpu(x) ((uint64_t) le64toh((uint64_t) (x)))
#define le32_to_cpu(x) ((uint32_t) le32toh((uint32_t) (x)))
#define le16_to_cpu(x) ((uint16_t) le16toh((uint16_t) (x)))

#ifndef __has_attribute
#define __has_attribute(x) 0
#endif

/*
 * Note: in C++ this macro also rewrites a later [[fallthrough]]; into an
 * ignored attribute. Write `fallthrough;` instead.
 */
#ifndef fallthrough
# if __has_attribute(__fallthrough__)
#  define fallthrough __attribute__((__fallthrough__))
# else
#  define fallthrough do {} while (0)  /* fallthrough */
# endif
#endif

#endif /* __LIBUBOX_UTILS_H */
