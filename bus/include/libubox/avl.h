/*
 * Ordered map of intrusive nodes (balanced binary search tree). Every node is
 * also threaded on the tree's list in key order, so walking is a list walk.
 */
#ifndef LIBUBOX_AVL_H
#define LIBUBOX_AVL_H

#include <stdbool.h>
#include "list.h"

/* Links caller-owned structs into a tree for lookup by key and, through the same embedded node,
   into a circular list for walking in order. A tree is set up by avl_init or the static
   initialiser, nodes enter and leave through avl_insert and avl_delete, and the macros get from a
   node back to its enclosing struct with container_of. Plain walks and the first and last tests
   touch just the list, whose sentinel is the tree's list_head, so they need neither the comparator
   nor the parent links. */
struct avl_node {
	struct list_head list;
	struct avl_node *parent;
	struct avl_node *left;
	struct avl_node *right;
	/* A pointer, not a copy, and avl_insert takes no key argument: the caller sets it before
	   inserting and keeps the memory behind it valid while the node is in the tree. */
	const void *key;
	signed char balance;
	bool leader;
};

typedef int (*avl_tree_comp)(const void *k1, const void *k2, void *ptr);

struct avl_tree {
	/* Sentinel of the ordered list: next leads to the first node and prev to the last, and both
	   point back here while the tree is empty. */
	struct list_head list_head;
	struct avl_node *root;
	unsigned int count;
	bool allow_dups;
	avl_tree_comp comp;
	void *cmp_ptr;
};

/* The sentinel has to point at itself, so _name must be the very variable being initialised. A
   tree cannot be duplicated by struct assignment either, as the copy's list would still refer to
   the original's sentinel. */
#define AVL_TREE_INIT(_name, _comp, _allow_dups, _cmp_ptr)                       \
	{ .list_head = LIST_HEAD_INIT(_name.list_head), .root = NULL, .count = 0, \
	  .allow_dups = _allow_dups, .comp = _comp, .cmp_ptr = _cmp_ptr }
#define AVL_TREE(_name, _comp, _allow_dups, _cmp_ptr)                            \
	struct avl_tree _name = AVL_TREE_INIT(_name, _comp, _allow_dups, _cmp_ptr)

void avl_init(struct avl_tree *tree, avl_tree_comp comp, bool allow_dups, void *ptr);
struct avl_node *avl_find(const struct avl_tree *tree, const void *key);
struct avl_node *avl_find_greaterequal(const struct avl_tree *tree, const void *key);
struct avl_node *avl_find_lessequal(const struct avl_tree *tree, const void *key);
/* 0 on success, -1 when the key exists and duplicates are not allowed. */
int avl_insert(struct avl_tree *tree, struct avl_node *node);
void avl_delete(struct avl_tree *tree, struct avl_node *node);

static inline bool avl_is_empty(const struct avl_tree *tree)
{
	return tree->count == 0;
}

/* Compares addresses without reading the node; on an empty tree next is the sentinel, so no node
   matches. */
static inline bool avl_is_first(const struct avl_tree *tree, const struct avl_node *node)
{
	return tree->list_head.next == &node->list;
}

static inline bool avl_is_last(const struct avl_tree *tree, const struct avl_node *node)
{
	return tree->list_head.prev == &node->list;
}

/* Check avl_is_empty first: on an empty tree this is not NULL but a pointer computed from the
   sentinel, with no real element behind it. */
#define avl_first_element(tree, element, node_member)                            \
	container_of((tree)->list_head.next, __typeof__(*(element)), node_member.list)
#define avl_last_element(tree, element, node_member)                             \
	container_of((tree)->list_head.prev, __typeof__(*(element)), node_member.list)
/* Stepping past the last element also gives a sentinel-based pointer instead of NULL, so test with
   avl_is_last before using the result. */
#define avl_next_element(element, node_member)                                   \
	container_of((&(element)->node_member.list)->next, __typeof__(*(element)), node_member.list)
#define avl_prev_element(element, node_member)                                   \
	container_of((&(element)->node_member.list)->prev, __typeof__(*(element)), node_member.list)

/*
 * The find macros are expressions of the element's pointer type: `element`
 * only names that type (it is never evaluated or assigned), so both
 * `e = avl_find_element(&t, key, e, node);` and a bare call are well defined.
 */
#define __avl_find_element(tree, key, element, node_member, finder)              \
	__extension__({                                                          \
		struct avl_node *_avl_n = finder(tree, key);                      \
		_avl_n ? container_of(_avl_n, __typeof__(*(element)), node_member) : NULL; \
	})
/* Gives NULL when the finder returns NULL. That case is tested before container_of, which would
   otherwise subtract the member offset and turn a miss into a non-NULL pointer. */
#define avl_find_element(tree, key, element, node_member)                        \
	__avl_find_element(tree, key, element, node_member, avl_find)
#define avl_find_ge_element(tree, key, element, node_member)                     \
	__avl_find_element(tree, key, element, node_member, avl_find_greaterequal)
#define avl_find_le_element(tree, key, element, node_member)                     \
	__avl_find_element(tree, key, element, node_member, avl_find_lessequal)

/* From first to last, both included (last must not come before first). */
#define avl_for_element_range(first, last, element, node_member)                 \
	for (element = (first); element->node_member.list.prev != &(last)->node_member.list; \
	     element = avl_next_element(element, node_member))

/* Arguments stay in first, last order although the walk starts at last. The test asks whether the
   element just left was first, so first is visited too. With keys 10, 20, 30 and first at 10,
   stepping back from 10 reaches the sentinel, whose next is 10, and the loop ends. */
#define avl_for_element_range_reverse(first, last, element, node_member)         \
	for (element = (last); element->node_member.list.next != &(first)->node_member.list; \
	     element = avl_prev_element(element, node_member))

/* The step reads the current element after the body, so the body must not delete or free it. When
   the loop runs to its end, element is based on the sentinel and must not be used. */
#define avl_for_each_element(tree, element, node_member)                         \
	for (element = avl_first_element(tree, element, node_member);            \
	     &(element)->node_member.list != &(tree)->list_head;                  \
	     element = avl_next_element(element, node_member))

#define avl_for_each_element_reverse(tree, element, node_member)                 \
	for (element = avl_last_element(tree, element, node_member);             \
	     &(element)->node_member.list != &(tree)->list_head;                  \
	     element = avl_prev_element(element, node_member))

/* The tail is looked up again at each test, so the end follows the tree's current last element. */
#define avl_for_element_to_last(tree, first, element, node_member)               \
	avl_for_element_range(first, avl_last_element(tree, element, node_member), element, node_member)

/* Runs from the tree's last element back to first, both included. */
#define avl_for_element_to_last_reverse(tree, first, element, node_member)       \
	avl_for_element_range_reverse(first, avl_last_element(tree, element, node_member), element, node_member)

#define avl_for_first_to_element(tree, last, element, node_member)               \
	avl_for_element_range(avl_first_element(tree, element, node_member), last, element, node_member)

#define avl_for_first_to_element_reverse(tree, last, element, node_member)       \
	avl_for_element_range_reverse(avl_first_element(tree, element, node_member), last, element, node_member)

/* The _safe forms allow deleting the current element inside the body. */
#define avl_for_element_range_safe(first_element, last_element, element, node_member, ptr) \
	for (element = (first_element), ptr = avl_next_element(element, node_member); \
	     element->node_member.list.prev != &(last_element)->node_member.list;  \
	     element = ptr, ptr = avl_next_element(ptr, node_member))

#define avl_for_element_range_reverse_safe(first_element, last_element, element, node_member, ptr) \
	for (element = (last_element), ptr = avl_prev_element(element, node_member); \
	     element->node_member.list.next != &(first_element)->node_member.list; \
	     element = ptr, ptr = avl_prev_element(ptr, node_member))

/* ptr is fetched before the body runs, so it is the one neighbour the body must leave in the tree. */
#define avl_for_each_element_safe(tree, element, node_member, ptr)               \
	for (element = avl_first_element(tree, element, node_member),            \
	    ptr = avl_next_element(element, node_member);                         \
	     &(element)->node_member.list != &(tree)->list_head;                  \
	     element = ptr, ptr = avl_next_element(ptr, node_member))

#define avl_for_each_element_reverse_safe(tree, element, node_member, ptr)       \
	for (element = avl_last_element(tree, element, node_member),             \
	    ptr = avl_prev_element(element, node_member);                         \
	     &(element)->node_member.list != &(tree)->list_head;                  \
	     element = ptr, ptr = avl_prev_element(ptr, node_member))

/* The delete sits in the loop condition, after the sentinel check and before the body, so the body
   receives an element already out of the tree and may free it. Leaving with break keeps the later
   elements in the tree, but the current one is already removed. */
#define avl_remove_all_elements(tree, element, node_member, ptr)                 \
	for (element = avl_first_element(tree, element, node_member),            \
	    ptr = avl_next_element(element, node_member);                         \
	     &(element)->node_member.list != &(tree)->list_head &&                \
	     (avl_delete(tree, &(element)->node_member), 1);                     \
	     element = ptr, ptr = avl_next_element(ptr, node_member))

#endif
