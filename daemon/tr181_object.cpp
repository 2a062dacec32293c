/*
 * Describes the bus object to libubus: a table ties each method name to its handler and argument
 * policy, and the type and the object below both point to that table. libubus finds the handler by
 * name and passes it the message unparsed, so each handler reads its own arguments. Cancel and
 * X_DIAGNOSTICSD_Result share one policy.
 */
#include "tr181_object.h"
#include "tr181_nslookup.h"
#include "tr181_path_monitor.h"
#include "tr181_results.h"
#include "tr181_udp_echo.h"
#include "tr181_udp_echo_config.h"

// Method and argument names are the model's, so an agent maps them 1:1.
const struct ubus_method tr181_methods[] = {
    {.name = "IPPing", .handler = tr181_ipping, .mask = 0, .tags = 0, .policy = tr181_ping_policy,
     .n_policy = __TR181_PING_MAX},
    {.name = "TraceRoute", .handler = tr181_traceroute, .mask = 0, .tags = 0, .policy = tr181_trace_policy,
     .n_policy = __TR181_TRACE_MAX},
    {.name = "NSLookupDiagnostics", .handler = tr181_nslookup, .mask = 0, .tags = 0,
     .policy = tr181_nslookup_policy, .n_policy = __TR181_NSLOOKUP_MAX},
    {.name = "Capabilities", .handler = tr181_capabilities, .mask = 0, .tags = 0, .policy = nullptr,
     .n_policy = 0},
    {.name = "Cancel", .handler = tr181_cancel, .mask = 0, .tags = 0, .policy = tr181_cancel_policy,
     .n_policy = __TR181_CANCEL_MAX},
    {.name = "X_DIAGNOSTICSD_Result", .handler = tr181_result, .mask = 0, .tags = 0,
     .policy = tr181_cancel_policy, .n_policy = __TR181_CANCEL_MAX},
    {.name = "UDPEchoConfig", .handler = tr181_udp_echo_config, .mask = 0, .tags = 0,
     .policy = tr181_udp_echo_config_policy, .n_policy = __TR181_UDP_ECHO_MAX},
    {.name = "UDPEchoDiagnostics", .handler = tr181_udp_echo, .mask = 0, .tags = 0,
     .policy = tr181_udp_echo_client_policy, .n_policy = __TR181_UDP_CLIENT_MAX},
    {.name = "ServerSelectionDiagnostics", .handler = tr181_server_selection, .mask = 0, .tags = 0,
     .policy = tr181_server_selection_policy, .n_policy = __TR181_SELECTION_MAX},
    {.name = DIAG_TR181_PATH_MONITOR_METHOD, .handler = tr181_path_monitor, .mask = 0, .tags = 0,
     .policy = tr181_path_policy, .n_policy = __TR181_PATH_MAX},
};

// With id 0 libubus sends the method signatures when the object is added, then stores the id the
// broker assigns; hence not const.
struct ubus_object_type tr181_object_type = {
    .name = DIAG_TR181_OBJECT,
    .id = 0,
    .methods = tr181_methods,
    .n_methods = ARRAY_SIZE(tr181_methods),
};

// The methods are repeated here because calls are dispatched from the object's own list, while the
// type's list supplies the signatures. Notifications go out through this object too, such as the
// path monitor's cycles.
struct ubus_object tr181_object = {
    .avl = {},
    .name = DIAG_TR181_OBJECT,
    .id = 0,
    .path = nullptr,
    .type = &tr181_object_type,
    .subscribe_cb = nullptr,
    .has_subscribers = false,
    .methods = tr181_methods,
    .n_methods = ARRAY_SIZE(tr181_methods),
};
