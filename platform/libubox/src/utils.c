/* calloc_a: one zeroed allocation for an object and its side buffers */
#include <stdarg.h>
#include <stdlib.h>

#include <libubox/utils.h>

/* Takes an object and its side buffers from one calloc(), so freeing the returned pointer releases
   them together. Sizes round up to a multiple of sizeof(size_t): with 8 bytes, 13 becomes 16. */
#define C_PTR_ALIGN	(sizeof(size_t))
#define C_PTR_MASK	(-C_PTR_ALIGN)

void *
__calloc_a(size_t len, ...)
{
	va_list ap, ap1;
	void *ret;
	void **cur_addr;
	size_t cur_len;
	int alloc_len = 0;
	char *ptr;

	va_start(ap, len);

	/* The list is walked twice: first to total the sizes, then to hand out addresses. */
	va_copy(ap1, ap);
	alloc_len = (len + C_PTR_ALIGN - 1) & C_PTR_MASK;
	while (1) {
		cur_addr = va_arg(ap1, void **);
		if (!cur_addr)
			break;
		cur_len = va_arg(ap1, size_t);
		alloc_len += (cur_len + C_PTR_ALIGN - 1) & C_PTR_MASK;
	}
	va_end(ap1);

	ptr = calloc(1, alloc_len);
	if (!ptr) {
		va_end(ap);
		return NULL;
	}

	ret = ptr;
	ptr += (len + C_PTR_ALIGN - 1) & C_PTR_MASK;
	while (1) {
		cur_addr = va_arg(ap, void **);
		if (!cur_addr)
			break;

		cur_len = va_arg(ap, size_t);
		*cur_addr = ptr;
		ptr += (cur_len + C_PTR_ALIGN - 1) & C_PTR_MASK;
	}
	va_end(ap);

	return ret;
}
