/*
 * A keyed table the way OpenWrt daemons keep one: elements with an embedded
 * avl_node, looked up with `e = avl_find_element(&t, key, e, node);` and
 * walked with the element iterators. Built with -Werror as C and as C++ and
 * then run: it exits non-zero (naming the line) when a lookup, a bare call
 * or a walk does not do what such code relies on.
 */
#include <stdio.h>
#include <string.h>
#ifdef __cplusplus
extern "C" {
#endif
#include <libubox/avl.h>
#include <libubox/avl-cmp.h>
#ifdef __cplusplus
}
#endif

struct entry {
	struct avl_node node;
	char name[8];
};

static int failures;

#define EXPECT(cond)                                                             \
	do {                                                                     \
		if (!(cond)) {                                                   \
			fprintf(stderr, "avl_lookup.c:%d: %s\n", __LINE__, #cond); \
			failures++;                                              \
		}                                                                \
	} while (0)

/* The names visited, in order, as one string. */
static char walked[16];

static void visit(const struct entry *e)
{
	strncat(walked, e->name, sizeof(walked) - strlen(walked) - 1);
}

int main(void)
{
	static const char *const names[] = { "b", "d", "a", "c" };
	static struct entry items[4];
	struct avl_tree tree;
	struct entry *e, *tmp, *first, *last;
	struct entry sentinel;
	size_t i;

	avl_init(&tree, avl_strcmp, false, NULL);
	for (i = 0; i < sizeof(items) / sizeof(items[0]); i++) {
		strcpy(items[i].name, names[i]);
		items[i].node.key = items[i].name;
		EXPECT(avl_insert(&tree, &items[i].node) == 0);
	}

	e = NULL;
	e = avl_find_element(&tree, "c", e, node);
	EXPECT(e == &items[3]);
	e = avl_find_element(&tree, "x", e, node);
	EXPECT(e == NULL);
	e = avl_find_ge_element(&tree, "bb", e, node);
	EXPECT(e == &items[3]);
	e = avl_find_le_element(&tree, "bb", e, node);
	EXPECT(e == &items[0]);
	EXPECT(avl_find_ge_element(&tree, "e", e, node) == NULL);

	/* A bare call only yields a value: the variable naming the type keeps its own. */
	e = &sentinel;
	avl_find_element(&tree, "a", e, node);
	avl_find_ge_element(&tree, "a", e, node);
	avl_find_le_element(&tree, "z", e, node);
	EXPECT(e == &sentinel);

	first = avl_first_element(&tree, e, node);
	last = avl_last_element(&tree, e, node);
	EXPECT(first == &items[2] && last == &items[1]);
	EXPECT(avl_next_element(first, node) == &items[0] && avl_prev_element(last, node) == &items[3]);

	walked[0] = '\0';
	avl_for_each_element(&tree, e, node)
		visit(e);
	EXPECT(strcmp(walked, "abcd") == 0);
	walked[0] = '\0';
	avl_for_each_element_reverse(&tree, e, node)
		visit(e);
	EXPECT(strcmp(walked, "dcba") == 0);

	first = avl_find_element(&tree, "b", first, node);
	last = avl_find_element(&tree, "c", last, node);
	walked[0] = '\0';
	avl_for_element_range(first, last, e, node)
		visit(e);
	avl_for_element_range_reverse(first, last, e, node)
		visit(e);
	EXPECT(strcmp(walked, "bccb") == 0);
	walked[0] = '\0';
	avl_for_element_to_last(&tree, first, e, node)
		visit(e);
	avl_for_element_to_last_reverse(&tree, first, e, node)
		visit(e);
	EXPECT(strcmp(walked, "bcddcb") == 0);
	walked[0] = '\0';
	avl_for_first_to_element(&tree, last, e, node)
		visit(e);
	avl_for_first_to_element_reverse(&tree, last, e, node)
		visit(e);
	EXPECT(strcmp(walked, "abccba") == 0);

	/* Deleting the current element inside the safe walks. */
	walked[0] = '\0';
	avl_for_element_range_safe(first, last, e, node, tmp) {
		visit(e);
		if (e != last)
			avl_delete(&tree, &e->node);
	}
	EXPECT(strcmp(walked, "bc") == 0 && tree.count == 3);
	walked[0] = '\0';
	avl_for_each_element_reverse_safe(&tree, e, node, tmp) {
		visit(e);
		avl_delete(&tree, &e->node);
	}
	EXPECT(strcmp(walked, "dca") == 0 && avl_is_empty(&tree));
	avl_for_each_element_safe(&tree, e, node, tmp)
		failures++;

	return failures ? 1 : 0;
}
