/*
 * Ordered key tree (host stand-in of libubox's avl.h). Nodes keep the
 * real layout, including the list through all nodes in key order, so
 * structures embedding them (struct ubus_object) match. The stand-in keeps
 * the order with that list alone (lookups are linear); root points at the
 * first node, the other tree links stay NULL.
 */
#ifndef _AVL_H
#define _AVL_H

#include <stddef.h>
#include <stdbool.h>

#include "list.h"

/* Keeps caller-owned structures sorted by key. The caller embeds a node in its own structure, sets
   the key and passes the node to avl_insert, which finds its place with the tree's comparator.
   Lookups hand back a node, and the element macros subtract the member offset to reach the
   structure around it. Nothing is copied or allocated, so node and key must stay valid while
   linked. */
struct avl_node {
	struct list_head list;
	struct avl_node *parent;
	struct avl_node *left;
	struct avl_node *right;
	/* Set this before avl_insert and leave the key's contents alone while linked: searches stop at
	   the first greater key and rely on the order. */
	const void *key;
	signed char balance;
	/* True on the first node of a run of equal keys; avl_delete passes it on to the next. */
	bool leader;
};

/* Negative when k1 sorts before k2, zero when equal. Searches pass the wanted key as k1, and ptr
   is the tree's cmp_ptr. */
typedef int (*avl_tree_comp) (const void *k1, const void *k2, void *ptr);

struct avl_tree {
	struct list_head list_head;
	struct avl_node *root;
	unsigned int count;
	bool allow_dups;
	avl_tree_comp comp;
	void *cmp_ptr;
};

/* With keys 10, 20 and 30, a search for 25 gives NULL, 20 and 30 in this order of modes. */
enum avl_find_mode {
	AVL_FIND_EQUAL,
	AVL_FIND_LESSEQUAL,
	AVL_FIND_GREATEREQUAL
};

/* _name must be the variable being initialised, because an empty list head points at itself. */
#define AVL_TREE_INIT(_name, _comp, _allow_dups, _cmp_ptr)	\
	{							\
		.list_head = LIST_HEAD_INIT(_name.list_head),	\
		.root = NULL,					\
		.count = 0,					\
		.allow_dups = _allow_dups,			\
		.comp = _comp,					\
		.cmp_ptr = _cmp_ptr				\
	}

#define AVL_TREE(_name, _comp, _allow_dups, _cmp_ptr)		\
	struct avl_tree _name =					\
		AVL_TREE_INIT(_name, _comp, _allow_dups, _cmp_ptr)

void avl_init(struct avl_tree *, avl_tree_comp, bool, void *);
struct avl_node *avl_find(const struct avl_tree *, const void *);
struct avl_node *avl_find_greaterequal(const struct avl_tree *tree, const void *key);
struct avl_node *avl_find_lessequal(const struct avl_tree *tree, const void *key);
/* Returns -1 and leaves the node unlinked if the key exists and allow_dups is false; such a node
   must not go to avl_delete. */
int avl_insert(struct avl_tree *, struct avl_node *);
void avl_delete(struct avl_tree *, struct avl_node *);

static inline bool
avl_is_first(struct avl_tree *tree, struct avl_node *node) {
	return tree->list_head.next == &node->list;
}

static inline bool
avl_is_last(struct avl_tree *tree, struct avl_node *node) {
	return tree->list_head.prev == &node->list;
}

static inline bool
avl_is_empty(struct avl_tree *tree) {
	return tree->count == 0;
}

#define avl_find_element(tree, key, element, node_element) \
	((__typeof__(*(element)) *)__avl_find_element(tree, key, offsetof(__typeof__(*(element)), node_element), AVL_FIND_EQUAL))

static inline void *
__avl_find_element(const struct avl_tree *tree, const void *key, size_t offset, enum avl_find_mode mode)
{
	struct avl_node *node;

	switch (mode) {
	case AVL_FIND_EQUAL:
		node = avl_find(tree, key);
		break;
	case AVL_FIND_LESSEQUAL:
		node = avl_find_lessequal(tree, key);
		break;
	default:
		node = avl_find_greaterequal(tree, key);
		break;
	}
	/* A miss is tested before the subtraction, which would otherwise turn NULL into a bogus
	   non-NULL element. */
	return node == NULL ? NULL : (void *)((char *)node - offset);
}

/* On an empty tree this computes a pointer from the list head, not from an element, so test
   avl_is_empty first. */
#define avl_first_element(tree, element, node_member) \
	container_of((tree)->list_head.next, __typeof__(*(element)), node_member.list)

#define avl_last_element(tree, element, node_member) \
	container_of((tree)->list_head.prev, __typeof__(*(element)), node_member.list)

#define avl_next_element(element, node_member) \
	container_of((&(element)->node_member.list)->next, __typeof__(*(element)), node_member.list)

#define avl_prev_element(element, node_member) \
	container_of((&(element)->node_member.list)->prev, __typeof__(*(element)), node_member.list)

/* The step reads the element after the body has run, so the body must not unlink or free it. */
#define avl_for_each_element(tree, element, node_member) \
	for (element = avl_first_element(tree, element, node_member); \
	     &(element)->node_member.list != &(tree)->list_head; \
	     element = avl_next_element(element, node_member))

#define avl_for_each_element_reverse(tree, element, node_member) \
	for (element = avl_last_element(tree, element, node_member); \
	     &(element)->node_member.list != &(tree)->list_head; \
	     element = avl_prev_element(element, node_member))

/* ptr already holds the successor, so the body may remove the current element, but not the one ptr
   refers to. */
#define avl_for_each_element_safe(tree, element, node_member, ptr) \
	for (element = avl_first_element(tree, element, node_member), \
	     ptr = avl_next_element(element, node_member); \
	     &(element)->node_member.list != &(tree)->list_head; \
	     element = ptr, ptr = avl_next_element(ptr, node_member))

#endif /* _AVL_H */
