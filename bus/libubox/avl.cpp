// Ordered map of intrusive nodes: a height-balanced binary search tree for
// finding, and the threaded list in key order for walking. A broker holds
// thousands of objects and finds one per message, so every find, insert and
// delete is O(log n); walking from a node to its neighbour is O(1).
//
// Each node's `balance` holds the height of its subtree (1 for a leaf): the
// rebalancing below reads heights, and one signed char is plenty, since a
// tree of height 127 would need more nodes than memory holds.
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

int height(const avl_node *n)
{
	return n ? n->balance : 0;
}

void update_height(avl_node *n)
{
	int l = height(n->left);
	int r = height(n->right);
	n->balance = static_cast<signed char>(1 + (l > r ? l : r));
}

// The link that points at n: its parent's child pointer, or the root.
avl_node **link_of(avl_tree *tree, const avl_node *n)
{
	if (!n->parent)
		return &tree->root;
	return n->parent->left == n ? &n->parent->left : &n->parent->right;
}

// x's right child takes its place; returns it.
avl_node *rotate_left(avl_tree *tree, avl_node *x)
{
	avl_node *y = x->right;
	*link_of(tree, x) = y;
	y->parent = x->parent;
	x->right = y->left;
	if (x->right)
		x->right->parent = x;
	y->left = x;
	x->parent = y;
	update_height(x);
	update_height(y);
	return y;
}

avl_node *rotate_right(avl_tree *tree, avl_node *x)
{
	avl_node *y = x->left;
	*link_of(tree, x) = y;
	y->parent = x->parent;
	x->left = y->right;
	if (x->left)
		x->left->parent = x;
	y->right = x;
	x->parent = y;
	update_height(x);
	update_height(y);
	return y;
}

// From n up to the root: heights brought up to date, and every subtree whose
// sides differ by two rotated back into balance.
void rebalance_up(avl_tree *tree, avl_node *n)
{
	while (n) {
		update_height(n);
		int diff = height(n->left) - height(n->right);
		if (diff > 1) {
			if (height(n->left->left) < height(n->left->right))
				rotate_left(tree, n->left);
			n = rotate_right(tree, n);
		} else if (diff < -1) {
			if (height(n->right->right) < height(n->right->left))
				rotate_right(tree, n->right);
			n = rotate_left(tree, n);
		}
		n = n->parent;
	}
}

avl_node *node_of(list_head *l)
{
	return container_of(l, avl_node, list);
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

// The first node in key order whose key is not below key.
avl_node *avl_find_greaterequal(const avl_tree *tree, const void *key)
{
	avl_node *found = nullptr;
	for (avl_node *n = tree->root; n;) {
		if (compare(tree, n->key, key) >= 0) {
			found = n;
			n = n->left;
		} else {
			n = n->right;
		}
	}
	return found;
}

// The first of the nodes with this key (equal keys stay in insertion order).
avl_node *avl_find(const avl_tree *tree, const void *key)
{
	avl_node *node = avl_find_greaterequal(tree, key);
	return node && compare(tree, node->key, key) == 0 ? node : nullptr;
}

// The last node in key order whose key is not above key.
avl_node *avl_find_lessequal(const avl_tree *tree, const void *key)
{
	avl_node *found = nullptr;
	for (avl_node *n = tree->root; n;) {
		if (compare(tree, n->key, key) <= 0) {
			found = n;
			n = n->right;
		} else {
			n = n->left;
		}
	}
	return found;
}

int avl_insert(avl_tree *tree, avl_node *node)
{
	avl_node *parent = nullptr;
	avl_node *before = nullptr; // the node that comes right before it in key order
	avl_node **link = &tree->root;
	while (*link) {
		parent = *link;
		int c = compare(tree, node->key, parent->key);
		if (c == 0 && !tree->allow_dups)
			return -1;
		// Equal keys go after the ones already there.
		if (c < 0) {
			link = &parent->left;
		} else {
			before = parent;
			link = &parent->right;
		}
	}
	node->parent = parent;
	node->left = node->right = nullptr;
	node->balance = 1;
	node->leader = !before || compare(tree, before->key, node->key) != 0;
	*link = node;
	list_add(&node->list, before ? &before->list : &tree->list_head);
	tree->count++;
	rebalance_up(tree, parent);
	return 0;
}

void avl_delete(avl_tree *tree, avl_node *node)
{
	avl_node *lowest_changed;
	if (!node->left || !node->right) {
		avl_node *child = node->left ? node->left : node->right;
		*link_of(tree, node) = child;
		if (child)
			child->parent = node->parent;
		lowest_changed = node->parent;
	} else {
		// Its successor (the leftmost node of its right subtree) takes its place.
		avl_node *next = node->right;
		while (next->left)
			next = next->left;
		if (next->parent != node) {
			lowest_changed = next->parent;
			next->parent->left = next->right;
			if (next->right)
				next->right->parent = next->parent;
			next->right = node->right;
			next->right->parent = next;
		} else {
			lowest_changed = next;
		}
		next->left = node->left;
		next->left->parent = next;
		*link_of(tree, node) = next;
		next->parent = node->parent;
		next->balance = node->balance;
	}
	rebalance_up(tree, lowest_changed);

	// The next of equal keys leads them now.
	if (node->leader && node->list.next != &tree->list_head) {
		avl_node *after = node_of(node->list.next);
		if (compare(tree, after->key, node->key) == 0)
			after->leader = true;
	}
	list_del(&node->list);
	node->parent = node->left = node->right = nullptr;
	tree->count--;
}

int avl_strcmp(const void *k1, const void *k2, void *)
{
	return std::strcmp(static_cast<const char *>(k1), static_cast<const char *>(k2));
}

} // extern "C"
