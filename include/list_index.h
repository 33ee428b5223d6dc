/* An intrusive hash index beside a list: every record carries its hash and
 * a chain link (members `hash` and `hnext`). The table grows with the
 * count; a failed growth keeps the old table, so indexing never fails: the
 * chains only get longer. Among equal keys a chain keeps the order it was
 * given (index_insert: before the others, index_append: after them; a
 * growth keeps it), so a list that puts records where its index does
 * finds the first from its head without ranking them. */
#ifndef DF_LIST_INDEX_H
#define DF_LIST_INDEX_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ubox.h"

template <typename T>
struct list_index {
	T **big;         /* null: the built-in table below */
	size_t big_size; /* a power of two */
	size_t count;
	T *small[16];

	size_t size() const { return big ? big_size : sizeof(small) / sizeof(small[0]); }
	T *&bucket(uint32_t hash) { return (big ? big : small)[hash & (size() - 1)]; }
};

/* FNV-1a, then a final mix: the table takes the low bits */
inline uint32_t index_hash(std::string_view s)
{
	uint32_t h = 2166136261u;
	for (unsigned char c : s)
		h = (h ^ c) * 16777619u;
	h ^= h >> 16;
	h *= 0x85ebca6bu;
	h ^= h >> 13;
	h *= 0xc2b2ae35u;
	h ^= h >> 16;
	return h;
}

/* Moves every record to a table of `size` buckets (a power of two). */
template <typename T>
void index_resize(list_index<T> &idx, size_t size)
{
	size_t old_size = idx.size();
	T **table = (T **)calloc(size, sizeof(T *));
	if (!table)
		return; /* keep the old table */
	T **old = idx.big ? idx.big : idx.small;
	for (size_t i = 0; i < old_size; i++) {
		while (T *rec = old[i]) {
			old[i] = rec->hnext;
			T *&head = table[rec->hash & (size - 1)];
			rec->hnext = head;
			head = rec;
		}
	}
	/* each old chain went in reversed: turn every new one round, which
	 * puts equal keys (one old chain's) back in their order */
	for (size_t i = 0; i < size; i++) {
		T *rev = nullptr;
		while (T *rec = table[i]) {
			table[i] = rec->hnext;
			rec->hnext = rev;
			rev = rec;
		}
		table[i] = rev;
	}
	free(idx.big);
	idx.big = table;
	idx.big_size = size;
}

template <typename T>
void index_grow(list_index<T> &idx)
{
	index_resize(idx, idx.size() * 2);
}

/* Room for `more` records without growing on the way (a full list loaded
 * at start-up would otherwise move every record a few times). */
template <typename T>
void index_reserve(list_index<T> &idx, size_t more)
{
	size_t size = idx.size();
	while (size < idx.count + more)
		size *= 2;
	if (size > idx.size())
		index_resize(idx, size);
}

template <typename T>
void index_insert(list_index<T> &idx, T *rec)
{
	if (idx.count >= idx.size())
		index_grow(idx);
	T *&head = idx.bucket(rec->hash);
	rec->hnext = head;
	head = rec;
	idx.count++;
}

/* After the records of equal key (a list's tail append). */
template <typename T>
void index_append(list_index<T> &idx, T *rec)
{
	if (idx.count >= idx.size())
		index_grow(idx);
	T **pp = &idx.bucket(rec->hash);
	while (*pp)
		pp = &(*pp)->hnext;
	rec->hnext = nullptr;
	*pp = rec;
	idx.count++;
}

template <typename T>
void index_remove(list_index<T> &idx, T *rec)
{
	for (T **pp = &idx.bucket(rec->hash); *pp; pp = &(*pp)->hnext) {
		if (*pp == rec) {
			*pp = rec->hnext;
			rec->hnext = nullptr;
			idx.count--;
			return;
		}
	}
}

/* Forgets every record (they are freed by their list). */
template <typename T>
void index_clear(list_index<T> &idx)
{
	free(idx.big);
	idx = list_index<T>{};
}

/* Unlinks and frees every record of the list (each begins with its links),
 * front to back, and forgets them in the index. */
template <typename T>
void index_free_all(struct list_head *head, list_index<T> &idx)
{
	while (!list_empty(head)) {
		auto *rec = list_first_entry(head, T, list);
		list_del(&rec->list);
		free(rec);
	}
	index_clear(idx);
}

#endif
