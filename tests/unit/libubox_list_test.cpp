// libubox stand-in: list.h macros and the avl.h container that libubus
// keeps its objects in.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

extern "C" {
#include <libubox/avl.h>
#include <libubox/avl-cmp.h>
#include <libubox/list.h>
}

namespace {

// Builds small lists and AVL trees out of plain structs and compares what a walk over them yields
// with the expected order. A list is turned into a string of its values, so one comparison covers
// both membership and order, and the backward walk checks the prev links too. The tree tests set
// each node's key pointer before inserting it, then check return values, counts and lookups. Links
// and nodes sit inside the structs, so the containers own nothing and each test keeps or frees the
// storage itself.
struct item {
	int v;
	struct list_head list;
};

std::string order(struct list_head *h)
{
	std::string s;
	struct item *p;
	list_for_each_entry(p, h, list)
		s += std::to_string(p->v);
	return s;
}

std::string reverse_order(struct list_head *h)
{
	std::string s;
	struct item *p;
	list_for_each_entry_reverse(p, h, list)
		s += std::to_string(p->v);
	return s;
}

TEST(List, AddDelMoveSplice)
{
	LIST_HEAD(h);
	item it[6];
	for (int i = 0; i < 6; i++)
		it[i].v = i;

	EXPECT_TRUE(list_empty(&h));
	list_add_tail(&it[1].list, &h);
	list_add_tail(&it[2].list, &h);
	list_add(&it[0].list, &h);		// front
	list_add(&it[3].list, &it[1].list);	// after an entry
	list_add_tail(&it[4].list, &it[1].list);	// before an entry
	// The two tail adds give 12, 0 at the front gives 012, 3 after 1 gives 0132, and 4 before 1
	// gives 04132.
	EXPECT_EQ(order(&h), "04132");
	EXPECT_EQ(reverse_order(&h), "23140");
	EXPECT_TRUE(list_is_first(&it[0].list, &h));
	EXPECT_TRUE(list_is_last(&it[2].list, &h));
	EXPECT_EQ(list_first_entry(&h, item, list)->v, 0);
	EXPECT_EQ(list_last_entry(&h, item, list)->v, 2);

	list_del(&it[4].list);
	EXPECT_EQ(it[4].list.next, nullptr);
	EXPECT_EQ(it[4].list.prev, nullptr);
	// Unlike list_del, which leaves null links, this points the entry at itself, so it reads as an
	// empty list.
	list_del_init(&it[3].list);
	EXPECT_TRUE(list_empty(&it[3].list));
	EXPECT_EQ(order(&h), "012");

	list_move(&it[2].list, &h);
	EXPECT_EQ(order(&h), "201");
	list_move_tail(&it[2].list, &h);
	EXPECT_EQ(order(&h), "012");

	LIST_HEAD(other);
	list_add_tail(&it[4].list, &other);
	list_add_tail(&it[5].list, &other);
	list_splice_tail_init(&other, &h);
	EXPECT_TRUE(list_empty(&other));
	EXPECT_EQ(order(&h), "01245");
	// An entry has one pair of links, so 4 and 5 must leave h before they can join other again.
	list_del(&it[4].list);
	list_del(&it[5].list);
	list_add_tail(&it[4].list, &other);
	list_add_tail(&it[5].list, &other);
	list_splice_init(&other, &h);
	EXPECT_EQ(order(&h), "45012");
}

TEST(List, SafeIterationMayFreeAndContinueResumes)
{
	LIST_HEAD(h);
	for (int i = 0; i < 5; i++) {
		auto *p = new item{i, {}};
		list_add_tail(&p->list, &h);
	}
	struct item *p, *n;
	// n is fetched before the body runs, so freeing p does not break the walk.
	list_for_each_entry_safe(p, n, &h, list) {
		if (p->v % 2) {
			// Unlink before freeing, or the neighbours would keep pointing at freed memory.
			list_del(&p->list);
			delete p;
		}
	}
	EXPECT_EQ(order(&h), "024");

	std::string rest;
	p = list_first_entry(&h, item, list);
	// Starts with the entry after p, so 0 is skipped.
	list_for_each_entry_continue(p, &h, list)
		rest += std::to_string(p->v);
	EXPECT_EQ(rest, "24");

	int n_nodes = 0;
	struct list_head *pos, *tmp;
	list_for_each_safe(pos, tmp, &h) {
		n_nodes++;
		list_del(pos);
		delete list_entry(pos, item, list);
	}
	EXPECT_EQ(n_nodes, 3);
	EXPECT_TRUE(list_empty(&h));
}

struct obj {
	uint32_t id;
	const char *name;
	struct avl_node avl;
};

int cmp_id(const void *k1, const void *k2, void *ptr)
{
	uint32_t a = *static_cast<const uint32_t *>(k1), b = *static_cast<const uint32_t *>(k2);
	// Compares rather than subtracts, since an unsigned difference would wrap: 10 against 20 gives
	// -1, 20 against 20 gives 0, 30 against 20 gives 1.
	return a < b ? -1 : a > b;
}

TEST(Avl, OrderedInsertFindDelete)
{
	struct avl_tree t;
	avl_init(&t, cmp_id, false, nullptr);
	EXPECT_TRUE(avl_is_empty(&t));

	obj o[4] = {{30, "c", {}}, {10, "a", {}}, {20, "b", {}}, {20, "dup", {}}};
	// The tree compares through this pointer, so it must be set before insertion and its target
	// must stay valid while the node is linked.
	for (auto &x : o)
		x.avl.key = &x.id;
	EXPECT_EQ(avl_insert(&t, &o[0].avl), 0);
	EXPECT_EQ(avl_insert(&t, &o[1].avl), 0);
	EXPECT_EQ(avl_insert(&t, &o[2].avl), 0);
	EXPECT_EQ(avl_insert(&t, &o[3].avl), -1);	// no duplicates
	EXPECT_EQ(t.count, 3u);

	std::string seen;
	struct obj *p, *tmp;
	avl_for_each_element(&t, p, avl)
		seen += p->name;
	EXPECT_EQ(seen, "abc");

	uint32_t key = 20;
	EXPECT_EQ(avl_find_element(&t, &key, p, avl), &o[2]);
	key = 15;
	EXPECT_EQ(avl_find_element(&t, &key, p, avl), nullptr);
	// 15 falls between the stored 10 and 20, so the search up lands on 20 and the search down on
	// 10.
	EXPECT_EQ(avl_find_greaterequal(&t, &key), &o[2].avl);
	EXPECT_EQ(avl_find_lessequal(&t, &key), &o[1].avl);
	key = 5;
	EXPECT_EQ(avl_find_lessequal(&t, &key), nullptr);
	EXPECT_EQ(avl_first_element(&t, p, avl), &o[1]);
	EXPECT_EQ(avl_last_element(&t, p, avl), &o[0]);

	avl_delete(&t, &o[2].avl);
	key = 20;
	EXPECT_EQ(avl_find(&t, &key), nullptr);
	EXPECT_EQ(t.count, 2u);

	avl_for_each_element_safe(&t, p, avl, tmp)
		avl_delete(&t, &p->avl);
	EXPECT_TRUE(avl_is_empty(&t));
	EXPECT_EQ(t.root, nullptr);
}

TEST(Avl, DuplicatesWhenAllowedAndStringKeys)
{
	struct avl_tree t;
	avl_init(&t, avl_strcmp, true, nullptr);
	obj o[3] = {{1, "x", {}}, {2, "x", {}}, {3, "a", {}}};
	for (auto &x : o) {
		x.avl.key = x.name;
		EXPECT_EQ(avl_insert(&t, &x.avl), 0);
	}
	std::string seen;
	struct obj *p;
	avl_for_each_element(&t, p, avl)
		seen += std::to_string(p->id);
	EXPECT_EQ(seen, "312");	// equal keys keep insertion order
	EXPECT_EQ(avl_find(&t, "x"), &o[0].avl);
	// With the first "x" gone, the lookup must move on to the next equal key.
	avl_delete(&t, &o[0].avl);
	EXPECT_EQ(avl_find(&t, "x"), &o[1].avl);
}

} // namespace
