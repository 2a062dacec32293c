// Uses every bus header from C++: bare (which compiles; only linking needs
// the extern "C" block, as tests/checks holds), and (with BUS_WRAP_EXTERN_C)
// inside one extern "C" block as code written for the platform's unguarded
// headers does.
#ifdef BUS_WRAP_EXTERN_C
extern "C" {
#endif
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
#ifdef BUS_WRAP_EXTERN_C
}
#endif

constexpr uint32_t be_one = const_cpu_to_be32(1);
static_assert(be32_to_cpu(be_one) == 1);
static_assert(sizeof(blob_attr) == 4 && sizeof(blobmsg_hdr) == 2);

namespace {

struct item {
	avl_node avl;
	list_head list;
	int value;
};

const blobmsg_policy policy[] = {
	{ .name = "host", .type = BLOBMSG_TYPE_STRING },
	{ .name = "count", .type = BLOBMSG_TYPE_INT32 },
};

} // namespace

int walk(blob_attr *msg, avl_tree *tree, list_head *head);

int walk(blob_attr *msg, avl_tree *tree, list_head *head)
{
	blob_attr *tb[ARRAY_SIZE(policy)];
	blob_attr *cur;
	item *it, *tmp;
	size_t rem;
	int sum = 0;

	blobmsg_parse(policy, ARRAY_SIZE(policy), tb, blob_data(msg), blob_len(msg));
	blobmsg_for_each_attr(cur, msg, rem)
		sum += blobmsg_type(cur);
	blob_for_each_attr(cur, msg, rem)
		sum += blob_id(cur);
	avl_for_each_element(tree, it, avl)
		sum += it->value;
	avl_for_each_element_safe(tree, it, avl, tmp)
		sum += it->value;
	if (avl_find_element(tree, "x", it, avl))
		sum++;
	list_for_each_entry(it, head, list)
		sum += it->value;
	list_for_each_entry_safe(it, tmp, head, list)
		list_del(&it->list);
	uloop_fd fd = { .cb = nullptr, .fd = -1, .eof = false, .error = false, .registered = false, .flags = 0 };
	return sum + (tb[0] ? 1 : 0) + fd.fd + (uloop_cancelling() ? 1 : 0);
}
