/* Declares a bus object the way daemons do, from C; passes when it builds warning-free. */
#include <libubus.h>

/* Links a policy, a method table, a type and an object through static pointers. publish()
   connects, registers that object and disconnects again. The enum values index both ping_policy
   and the parsed tb, so __ARG_MAX must stay last. */
enum { ARG_HOST, ARG_COUNT, __ARG_MAX };

static const struct blobmsg_policy ping_policy[__ARG_MAX] = {
	[ARG_HOST] = { .name = "host", .type = BLOBMSG_TYPE_STRING },
	[ARG_COUNT] = { .name = "count", .type = BLOBMSG_TYPE_INT32 },
};

static int ping(struct ubus_context *ctx, struct ubus_object *obj, struct ubus_request_data *req,
		const char *method, struct blob_attr *msg)
{
	struct blob_attr *tb[__ARG_MAX];

	(void)obj;
	(void)method;
	/* Parsing clears tb first, so an argument that is absent or of the wrong type ends up as a
	   null entry. */
	blobmsg_parse(ping_policy, __ARG_MAX, tb, blob_data(msg), (unsigned int)blob_len(msg));
	if (!tb[ARG_HOST])
		return UBUS_STATUS_INVALID_ARGUMENT;
	/* Echoes the whole request back; count is optional, since only host is checked. */
	return ubus_send_reply(ctx, req, msg);
}

static int stop(struct ubus_context *ctx, struct ubus_object *obj, struct ubus_request_data *req,
		const char *method, struct blob_attr *msg)
{
	(void)ctx; (void)obj; (void)req; (void)method; (void)msg;
	return UBUS_STATUS_OK;
}

static const struct ubus_method methods[] = {
	UBUS_METHOD("ping", ping, ping_policy),
	UBUS_METHOD_NOARG("stop", stop),
};

static struct ubus_object_type object_type = UBUS_OBJECT_TYPE("sample", methods);

struct ubus_object sample_object = {
	.name = "sample",
	.type = &object_type,
	.methods = methods,
	.n_methods = ARRAY_SIZE(methods),
};

int publish(const char *path);

int publish(const char *path)
{
	struct ubus_context *ctx = ubus_connect(path);
	int ret;

	if (!ctx)
		return UBUS_STATUS_CONNECTION_FAILED;
	ubus_add_uloop(ctx);
	ret = ubus_add_object(ctx, &sample_object);
	if (ret)
		ubus_strerror(ret);
	/* Reached whether or not adding succeeded, as ret already holds the result. */
	ubus_free(ctx);
	return ret;
}
