// A C++ program calling into the bus libraries. HEADER (after FIRST, when
// given) is included bare, or with WRAP inside one extern "C" block. The
// platform's libubox headers have no guard of their own: bare, such a
// program compiles but calls C++ names that no library defines, and it must
// fail to link against the bundled libraries just as against the platform's.
#include <cstddef>

#ifdef WRAP
extern "C" {
#endif
#ifdef FIRST
#include FIRST
#endif
#include HEADER
#ifdef WRAP
}
#endif

int main()
{
	int failed = 0;
#ifdef USE_ULOOP
	if (uloop_init() < 0)
		failed = 1;
	uloop_done();
#endif
#ifdef USE_BLOB
	{
		blob_buf buf{};
		if (blob_buf_init(&buf, 0) < 0)
			failed = 1;
		blob_buf_free(&buf);
	}
#endif
#ifdef USE_BLOBMSG
	{
		const blobmsg_policy policy[] = {{"host", BLOBMSG_TYPE_STRING}};
		blob_attr *tb[1];
		if (blobmsg_parse(policy, 1, tb, nullptr, 0) < 0)
			failed = 1;
	}
#endif
#ifdef USE_JSON
	{
		blob_buf buf{};
		blobmsg_buf_init(&buf);
		if (!blobmsg_add_json_from_string(&buf, "{}"))
			failed = 1;
		blob_buf_free(&buf);
	}
#endif
#ifdef USE_AVL
	{
		avl_tree tree;
		avl_init(&tree, nullptr, false, nullptr);
	}
#endif
#ifdef USE_AVL_CMP
	if (avl_strcmp("a", "b", nullptr) >= 0)
		failed = 1;
#endif
#ifdef USE_UBUS
	if (ubus_context *ctx = ubus_connect(nullptr))
		ubus_free(ctx);
#endif
	return failed;
}
