/* Uses every bus header from C; the test passes when this builds warning-free. */
#include <libubox/utils.h>
#include <libubox/list.h>
#include <libubox/avl.h>
#include <libubox/blob.h>
#include <libubox/blobmsg.h>
#include <libubox/blobmsg_json.h>
#include <libubox/uloop.h>
#if __has_include(<libubus.h>)
#include <libubus.h>
#endif

/* A file-scope initializer in C must be a constant expression, so this line builds only if
   const_cpu_to_be32 is one. */
static const uint32_t be_one = const_cpu_to_be32(1);

struct item {
	struct avl_node avl;
	struct list_head list;
	int value;
};

static const struct blobmsg_policy policy[] = {
	{ .name = "host", .type = BLOBMSG_TYPE_STRING },
	{ .name = "count", .type = BLOBMSG_TYPE_INT32 },
};

/* The separate prototype keeps compilers that warn about missing prototypes quiet. */
int walk(struct blob_attr *msg, struct avl_tree *tree, struct list_head *head);

/* Every loop macro feeds sum, so none of the loop variables is left set but unused, which could
   itself draw a warning. */
int walk(struct blob_attr *msg, struct avl_tree *tree, struct list_head *head)
{
	struct blob_attr *tb[ARRAY_SIZE(policy)];
	struct blob_attr *cur;
	struct item *it, *tmp;
	size_t rem;
	/* Converts the constant back to host order, so sum starts at 1 on either endianness. */
	int sum = (int)be32_to_cpu(be_one);

	blobmsg_parse(policy, ARRAY_SIZE(policy), tb, blob_data(msg), (unsigned int)blob_len(msg));
	blobmsg_for_each_attr(cur, msg, rem)
		sum += blobmsg_type(cur);
	blob_for_each_attr(cur, msg, rem)
		sum += (int)blob_id(cur);
	avl_for_each_element(tree, it, avl)
		sum += it->value;
	avl_for_each_element_safe(tree, it, avl, tmp)
		sum += it->value;
	if (avl_find_element(tree, "x", it, avl))
		sum++;
	list_for_each_entry(it, head, list)
		sum += it->value;
	/* Needs the safe form: list_del takes out the current item, so the next one has to be held in
	   tmp beforehand. */
	list_for_each_entry_safe(it, tmp, head, list)
		list_del(&it->list);
	return sum + (tb[0] ? 1 : 0) + (uloop_cancelling() ? 1 : 0);
}
