/*
 * A bus service written the way OpenWrt code is: the standard calls come
 * through the bus headers, without their own includes. Builds warning-free
 * or the bundled headers offer less than the platform's.
 */
#include <libubox/blobmsg.h>
#include <libubox/uloop.h>
#include <libubus.h>

/* The values index both the policy table and the parsed tb array, so __ARG_MAX (2) sizes both and
   a new argument goes before it. */
enum { ARG_HOST, ARG_COUNT, __ARG_MAX };

static const struct blobmsg_policy probe_policy[__ARG_MAX] = {
	[ARG_HOST] = { .name = "host", .type = BLOBMSG_TYPE_STRING },
	[ARG_COUNT] = { .name = "count", .type = BLOBMSG_TYPE_INT32 },
};

/* Static storage starts it zeroed, which the first blob_buf_init needs; later calls reuse its
   memory. */
static struct blob_buf reply;

static int probe(struct ubus_context *ctx, struct ubus_object *obj, struct ubus_request_data *req,
		 const char *method, struct blob_attr *msg)
{
	struct blob_attr *tb[__ARG_MAX];
	char *copy;

	(void)obj;
	(void)method;
	/* Parsing leaves an absent or wrongly typed argument NULL in tb, so host is checked by hand;
	   count may be missing. */
	if (blobmsg_parse(probe_policy, __ARG_MAX, tb, blob_data(msg), blob_len(msg)) < 0 || !tb[ARG_HOST])
		return UBUS_STATUS_INVALID_ARGUMENT;
	copy = malloc(strlen(blobmsg_get_string(tb[ARG_HOST])) + 1);
	if (!copy)
		return UBUS_STATUS_NO_MEMORY;
	memcpy(copy, blobmsg_get_string(tb[ARG_HOST]), strlen(blobmsg_get_string(tb[ARG_HOST])) + 1);
	blob_buf_init(&reply, 0);
	blobmsg_add_string(&reply, "host", copy);
	blobmsg_printf(&reply, "pid", "%d", (int)getpid());
	/* The reply holds its own copy of the text by now, so this can go before sending. */
	free(copy);
	return ubus_send_reply(ctx, req, reply.head);
}

static int status(struct ubus_context *ctx, struct ubus_object *obj, struct ubus_request_data *req,
		  const char *method, struct blob_attr *msg)
{
	(void)ctx;
	(void)obj;
	(void)req;
	(void)method;
	(void)msg;
	return errno == ENOENT ? UBUS_STATUS_NOT_FOUND : UBUS_STATUS_OK;
}

/* Three entries share the probe handler. The mask 1 << ARG_HOST is 1, so probe_host announces only
   host, though the handler still parses with the full table. */
static const struct ubus_method service_methods[] = {
	UBUS_METHOD("probe", probe, probe_policy),
	UBUS_METHOD_TAG("probe_admin", probe, probe_policy, UBUS_TAG_ADMIN | UBUS_TAG_PRIVATE),
	UBUS_METHOD_MASK("probe_host", probe, probe_policy, 1 << ARG_HOST),
	UBUS_METHOD_NOARG("status", status),
	UBUS_METHOD_TAG_NOARG("status_tagged", status, UBUS_TAG_STATUS),
};

static struct ubus_object_type service_type = UBUS_OBJECT_TYPE("service", service_methods);

static struct ubus_object service_object = {
	.name = "service",
	.type = &service_type,
	.methods = service_methods,
	.n_methods = ARRAY_SIZE(service_methods),
};

static void log_line(const char *fmt, ...)
{
	va_list ap;

	va_start(ap, fmt);
	vfprintf(stderr, fmt, ap);
	va_end(ap);
}

int main(int argc, char **argv)
{
	struct ubus_context *ctx;
	struct stat st;
	/* Little-endian: both terms are 0x01000000 and be is 0. Big-endian: 1 ^ 0x01000000 gives
	   0x01000001. */
	uint32_t be = htobe32(1) ^ bswap_32(1);
	time_t now = time(NULL);

	uloop_init();
	ctx = ubus_connect(argc > 1 ? argv[1] : NULL);
	if (!ctx) {
		log_line("no bus at %ld (%u)\n", (long)now, (unsigned)be);
		exit(EXIT_FAILURE);
	}
	if (stat("/", &st) == 0 && S_ISDIR(st.st_mode))
		ubus_add_object(ctx, &service_object);
	/* Hooks the bus socket into the loop; without it uloop_run would never dispatch incoming
	   calls. */
	ubus_add_uloop(ctx);
	signal(SIGHUP, SIG_IGN);
	uloop_run();
	ubus_free(ctx);
	uloop_done();
	return 0;
}
