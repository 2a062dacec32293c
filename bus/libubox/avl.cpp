// Ordered map of intrusive nodes. The key order lives in the threaded list;
// buses hold tens of objects, so an ordered list walk is the whole index.
#include <cstring>

extern "C" {
#include <libubox/avl.h>
#include <libubox/avl-cmp.h>
}

namespace {

int compare(const avl_tree *tree, const void *node_key, const void *key)
{
	return tree->comp(node_key, key, tree->cmp_ptr);
}

avl_node *node_of(list_head *l)
{
	return container_of(l, avl_node, list);
}

void refresh_root(avl_tree *tree)
{
	tree->root = tree->count ? node_of(tree->list_head.next) : nullptr;
}

} // namespace

extern "C" {

void avl_init(avl_tree *tree, avl_tree_comp comp, bool allow_dups, void *ptr)
{
	INIT_LIST_HEAD(&tree->list_head);
	tree->root = nullptr;
	tree->count = 0;
	tree->allow_dups = allow_dups;
	tree->comp = comp;
	tree->cmp_ptr = ptr;
}

avl_node *avl_find_greaterequal(const avl_tree *tree, const void *key)
{
	for (list_head *l = tree->list_head.next; l != &tree->list_head; l = l->next)
		if (compare(tree, node_of(l)->key, key) >= 0)
			return node_of(l);
	return nullptr;
}

avl_node *avl_find(const avl_tree *tree, const void *key)
{
	avl_node *node = avl_find_greaterequal(tree, key);
	return node && compare(tree, node->key, key) == 0 ? node : nullptr;
}

avl_node *avl_find_lessequal(const avl_tree *tree, const void *key)
{
	for (list_head *l = tree->list_head.prev; l != &tree->list_head; l = l->prev)
		if (compare(tree, node_of(l)->key, key) <= 0)
			return node_of(l);
	return nullptr;
}

int avl_insert(avl_tree *tree, avl_node *node)
{
	list_head *l = tree->list_head.next;
	for (; l != &tree->list_head; l = l->next) {
		int c = compare(tree, node_of(l)->key, node->key);
		if (c == 0 && !tree->allow_dups)
			return -1;
		if (c > 0)
			break;
	}
	// Equal keys stay in insertion order: the new one goes after them.
	list_add_tail(&node->list, l);
	node->parent = node->left = node->right = nullptr;
	node->balance = 0;
	node->leader = true;
	tree->count++;
	refresh_root(tree);
	return 0;
}

void avl_delete(avl_tree *tree, avl_node *node)
{
	list_del(&node->list);
	tree->count--;
	refresh_root(tree);
}

int avl_strcmp(const void *k1, const void *k2, void *)
{
	return std::strcmp(static_cast<const char *>(k1), static_cast<const char *>(k2));
}

} // extern "C"
