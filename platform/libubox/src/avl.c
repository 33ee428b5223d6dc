/*
 * Ordered key container with the avl.h interface. Nodes stay on the
 * tree's list in key order (duplicates after their equals); lookups walk
 * that list, which is plenty for the few dozen objects a bus client has.
 */
#include <string.h>

#include <libubox/avl.h>
#include <libubox/avl-cmp.h>

void
avl_init(struct avl_tree *tree, avl_tree_comp comp, bool allow_dups, void *ptr)
{
	INIT_LIST_HEAD(&tree->list_head);
	tree->root = NULL;
	tree->count = 0;
	tree->comp = comp;
	tree->allow_dups = allow_dups;
	tree->cmp_ptr = ptr;
}

static struct avl_node *
avl_find_mode(const struct avl_tree *tree, const void *key, enum avl_find_mode mode)
{
	struct avl_node *node, *last = NULL;

	list_for_each_entry(node, &tree->list_head, list) {
		int diff = tree->comp(key, node->key, tree->cmp_ptr);

		if (diff == 0) {
			/* the first of a run of equals */
			return node;
		}
		if (diff < 0)
			return mode == AVL_FIND_GREATEREQUAL ? node :
			       mode == AVL_FIND_LESSEQUAL ? last : NULL;
		last = node;
	}

	return mode == AVL_FIND_LESSEQUAL ? last : NULL;
}

struct avl_node *
avl_find(const struct avl_tree *tree, const void *key)
{
	return avl_find_mode(tree, key, AVL_FIND_EQUAL);
}

struct avl_node *
avl_find_greaterequal(const struct avl_tree *tree, const void *key)
{
	return avl_find_mode(tree, key, AVL_FIND_GREATEREQUAL);
}

struct avl_node *
avl_find_lessequal(const struct avl_tree *tree, const void *key)
{
	return avl_find_mode(tree, key, AVL_FIND_LESSEQUAL);
}

static void
avl_update_root(struct avl_tree *tree)
{
	tree->root = list_empty(&tree->list_head) ? NULL :
		list_first_entry(&tree->list_head, struct avl_node, list);
}

int
avl_insert(struct avl_tree *tree, struct avl_node *new_node)
{
	struct avl_node *node;
	struct list_head *pos = &tree->list_head;

	new_node->parent = new_node->left = new_node->right = NULL;
	new_node->balance = 0;
	new_node->leader = true;

	list_for_each_entry(node, &tree->list_head, list) {
		int diff = tree->comp(new_node->key, node->key, tree->cmp_ptr);

		if (diff == 0) {
			if (!tree->allow_dups)
				return -1;
			new_node->leader = false;
		}
		if (diff < 0) {
			pos = &node->list;
			break;
		}
	}

	list_add_tail(&new_node->list, pos);
	tree->count++;
	avl_update_root(tree);
	return 0;
}

void
avl_delete(struct avl_tree *tree, struct avl_node *node)
{
	struct avl_node *next;

	/* the next equal one takes over as leader of its run */
	if (node->leader && !list_is_last(&node->list, &tree->list_head)) {
		next = list_entry(node->list.next, struct avl_node, list);
		if (!next->leader)
			next->leader = true;
	}

	list_del(&node->list);
	tree->count--;
	avl_update_root(tree);
}

int
avl_strcmp(const void *k1, const void *k2, void *ptr)
{
	return strcmp(k1, k2);
}
