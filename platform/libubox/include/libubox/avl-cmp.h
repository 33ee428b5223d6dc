/*
 * Key comparators for avl trees (host stand-in of libubox's avl-cmp.h);
 * avl.h itself declares none.
 */
#ifndef __AVL_CMP_H
#define __AVL_CMP_H

int avl_strcmp(const void *k1, const void *k2, void *ptr);

#endif
