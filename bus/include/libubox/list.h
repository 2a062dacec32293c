/* Intrusive doubly linked lists with a sentinel head. */
#ifndef LIBUBOX_LIST_H
#define LIBUBOX_LIST_H

#include <stddef.h>
#include <stdbool.h>

/* The same definition as utils.h's, which this header does not include. */
#ifndef container_of
#define container_of(ptr, type, member)                                          \
	((type *)((char *)(__typeof__(((type *)0)->member) *)(ptr) - __builtin_offsetof(type, member)))
#endif

/* Circular doubly linked list whose links live inside the caller's structs; nothing here allocates
   or frees. A head must point at itself before use, through INIT_LIST_HEAD or the static
   initialisers. Insertions and walks then need no NULL checks, since the head serves as the
   neighbour at both ends. */
struct list_head {
	struct list_head *next;
	struct list_head *prev;
};

#define LIST_HEAD_INIT(name) { &(name), &(name) }
#undef LIST_HEAD
/* The undef above drops any earlier macro of this name, such as the one in the BSD sys/queue.h. */
#define LIST_HEAD(name) struct list_head name = LIST_HEAD_INIT(name)

static inline void INIT_LIST_HEAD(struct list_head *list)
{
	list->next = list->prev = list;
}

/* Also true for an entry after list_del, which leaves it linked to itself. */
static inline bool list_empty(const struct list_head *head)
{
	return head->next == head;
}

static inline bool list_is_first(const struct list_head *list, const struct list_head *head)
{
	return list->prev == head;
}

static inline bool list_is_last(const struct list_head *list, const struct list_head *head)
{
	return list->next == head;
}

/* prev and next must be adjacent. In an empty list both are the head, and the four stores leave
   head and item pointing at each other. */
static inline void _list_insert(struct list_head *item, struct list_head *prev, struct list_head *next)
{
	next->prev = item;
	item->next = next;
	item->prev = prev;
	prev->next = item;
}

/* Inserts at the front, so adding A and then B walks as B, A. */
static inline void list_add(struct list_head *item, struct list_head *head)
{
	_list_insert(item, head, head->next);
}

static inline void list_add_tail(struct list_head *item, struct list_head *head)
{
	_list_insert(item, head->prev, head);
}

/* Leaves the entry pointing at itself, so a second delete is harmless. */
static inline void list_del(struct list_head *entry)
{
	entry->next->prev = entry->prev;
	entry->prev->next = entry->next;
	entry->next = entry->prev = entry;
}

static inline void list_del_init(struct list_head *entry)
{
	list_del(entry);
}

/* Unlinking comes first so that the old neighbours are joined and head->next is read afterwards,
   which matters when the entry is already first. */
static inline void list_move(struct list_head *list, struct list_head *head)
{
	list_del(list);
	list_add(list, head);
}

static inline void list_move_tail(struct list_head *list, struct list_head *head)
{
	list_del(list);
	list_add_tail(list, head);
}

#define list_entry(ptr, type, field) container_of(ptr, type, field)
/* On an empty list this is computed from the head itself and is not a real entry. */
#define list_first_entry(ptr, type, field) list_entry((ptr)->next, type, field)
#define list_last_entry(ptr, type, field) list_entry((ptr)->prev, type, field)
#define list_next_entry(pos, field) list_entry((pos)->field.next, __typeof__(*(pos)), field)
#define list_prev_entry(pos, field) list_entry((pos)->field.prev, __typeof__(*(pos)), field)

#define list_for_each(p, head) for (p = (head)->next; p != (head); p = p->next)
/* n is saved ahead, so the body may unlink p but not n: a deleted n points at itself and the walk
   would never get back to head. */
#define list_for_each_safe(p, n, head) for (p = (head)->next, n = p->next; p != (head); p = n, n = p->next)

/* Do not list_del p in the body, as its next would then be p again and the loop would not end; use
   the safe form. */
#define list_for_each_entry(p, h, field)                                         \
	for (p = list_first_entry(h, __typeof__(*p), field); &p->field != (h);    \
	     p = list_entry(p->field.next, __typeof__(*p), field))

#define list_for_each_entry_safe(p, n, h, field)                                 \
	for (p = list_first_entry(h, __typeof__(*p), field),                      \
	    n = list_entry(p->field.next, __typeof__(*p), field);                 \
	     &p->field != (h); p = n, n = list_entry(n->field.next, __typeof__(*n), field))

#define list_for_each_entry_reverse(p, h, field)                                 \
	for (p = list_last_entry(h, __typeof__(*p), field); &p->field != (h);     \
	     p = list_entry(p->field.prev, __typeof__(*p), field))

#endif
