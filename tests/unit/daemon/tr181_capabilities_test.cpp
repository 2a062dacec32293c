// "Capabilities" tells an agent what a call may ask for: the model's
// booleans, and limits that are exactly those the argument checks apply.
#include <gtest/gtest.h>

#include "built_table.h"
#include "tr181_arguments.h"
#include "tr181_capabilities.h"
#include "tr181_nslookup.h"
#include "tr181_object.h"
#include "tr181_udp_echo.h"
#include "tr181_path_monitor.h"
#include "tr181_udp_echo_config.h"

#include <string>
#include <sys/socket.h>

// The run handlers belong to the daemon's entry files; the table needs
// their addresses only.
extern "C" {
// The definitions are weak so that a strong one linked into the same binary replaces them instead
// of clashing with them. Otherwise they fill the handler slots of tr181_methods with non-null
// addresses, which the registration test below checks. The tests take these addresses without
// calling through them, so the returned codes do not affect a result.
__attribute__((weak)) int tr181_ipping(ubus_context *, ubus_object *, ubus_request_data *, const char *, blob_attr *)
{
    return UBUS_STATUS_NOT_SUPPORTED;
}
__attribute__((weak)) int tr181_traceroute(ubus_context *, ubus_object *, ubus_request_data *, const char *,
                                           blob_attr *)
{
    return UBUS_STATUS_NOT_SUPPORTED;
}
__attribute__((weak)) int tr181_result(ubus_context *, ubus_object *, ubus_request_data *, const char *, blob_attr *)
{
    return 0;
}
__attribute__((weak)) int tr181_cancel(ubus_context *, ubus_object *, ubus_request_data *, const char *, blob_attr *)
{
    return UBUS_STATUS_NOT_SUPPORTED;
}
}

namespace {

// The checks return plain ints, so the expected codes are held as ints too.
constexpr int kOk = UBUS_STATUS_OK;
constexpr int kRefused = UBUS_STATUS_INVALID_ARGUMENT;

TEST(Tr181Capabilities, TheModelsBooleansAsBooleans)
{
    built_table t;
    // An ASSERT ends the test here if the build fails, since the lookups below would have no table
    // to read.
    ASSERT_EQ(diag::tr181_capabilities_build(t.buf(), diag::tr181_capabilities_of_daemon()), 0);
    // This loop checks presence and type, not value, because whether IPv6 works depends on the
    // machine running the test. The IPv4 flags checked after it have a known value.
    for (const char *name :
         {"IPv4PingSupported", "IPv6PingSupported", "IPv4TraceRouteSupported", "IPv6TraceRouteSupported",
          "IPv4UDPEchoDiagnosticsSupported", "IPv6UDPEchoDiagnosticsSupported",
          "IPv4ServerSelectionDiagnosticsSupported", "IPv6ServerSelectionDiagnosticsSupported"}) {
        blob_attr *flag = t.find(name, BLOBMSG_TYPE_BOOL);
        // The name is streamed into the message because the loop would otherwise not tell which
        // flag was missing.
        ASSERT_NE(flag, nullptr) << name;
    }
    // Every machine these tests run on has IPv4.
    EXPECT_TRUE(blobmsg_get_bool(t.find("IPv4PingSupported", BLOBMSG_TYPE_BOOL)));
    EXPECT_TRUE(blobmsg_get_bool(t.find("IPv4TraceRouteSupported", BLOBMSG_TYPE_BOOL)));
    EXPECT_TRUE(blobmsg_get_bool(t.find("IPv4UDPEchoDiagnosticsSupported", BLOBMSG_TYPE_BOOL)));
    // The model's own name, without our prefix: its rows' bound.
    EXPECT_EQ(t.u32("UDPEchoDiagnosticsMaxResults"), diag::kTr181UdpEchoMaxResults);
    // The comparison above would also hold if both sides were zero. This one makes sure the bound
    // admits at least one row.
    EXPECT_GE(diag::kTr181UdpEchoMaxResults, 1u);
}

TEST(Tr181Capabilities, EachFamilyAsTheKernelHasIt)
{
    EXPECT_TRUE(diag::tr181_family_available(AF_INET));
    // A family no kernel has.
    EXPECT_FALSE(diag::tr181_family_available(AF_MAX + 1));
    const diag::tr181_capability_set c = diag::tr181_capabilities_of_daemon();
    // The flag is compared with a fresh probe rather than with true, so the test passes on hosts
    // with and without IPv6 alike.
    EXPECT_EQ(c.ipv6_ping, diag::tr181_family_available(AF_INET6));
    // Ping and traceroute share one answer for a family, so a change that gives them separate
    // sources has to keep them equal.
    EXPECT_EQ(c.ipv6_trace_route, c.ipv6_ping);
}

// A call made at an advertised limit, or one beyond it. The value goes
// first: of two values of one name the first counts, so the small counts
// after it only keep the run short when they are not the one tested.
int ping_with(const char *name, uint32_t value, const char *protocol = "Any")
{
    built_table msg;
    blobmsg_add_u32(msg.buf(), name, value);
    blobmsg_add_string(msg.buf(), "Host", "198.51.100.6");
    // The protocol decides which block size limit is applied, so the caller can ask for the IPv4
    // or the IPv6 one.
    blobmsg_add_string(msg.buf(), "ProtocolVersion", protocol);
    blobmsg_add_u32(msg.buf(), "NumberOfRepetitions", 1);
    diag::tr181_ping_request r{};
    // The parsed request is dropped and the status alone goes back, because these callers ask only
    // whether the value was accepted.
    return diag::tr181_ping_request_take(msg.buf()->head, &r);
}

// Works like ping_with, but a trace has two counts that multiply its length, so both are set to 1
// behind the tested value. Testing MaxHopCount, for example, sends the tested number first, then
// one try, then a hop count of 1 that no longer matters.
int trace_with(const char *name, uint32_t value)
{
    built_table msg;
    blobmsg_add_u32(msg.buf(), name, value);
    blobmsg_add_string(msg.buf(), "Host", "198.51.100.6");
    blobmsg_add_u32(msg.buf(), "NumberOfTries", 1);
    blobmsg_add_u32(msg.buf(), "MaxHopCount", 1);
    diag::tr181_trace_request r{};
    return diag::tr181_trace_request_take(msg.buf()->head, &r);
}

// The limits are read from the built table and fed back into the argument checks, not compared
// with constants. Table and checks therefore have to move together: if only one of them is
// changed, either the call at the limit or the call one beyond it gives the wrong status.
TEST(Tr181Capabilities, LimitsAreThoseTheChecksApply)
{
    built_table t;
    ASSERT_EQ(diag::tr181_capabilities_build(t.buf(), diag::tr181_capabilities_of_daemon()), 0);
    const uint32_t repetitions = t.u32("X_DIAGNOSTICSD_MaxNumberOfRepetitions");
    const uint32_t size4 = t.u32("X_DIAGNOSTICSD_MaxDataBlockSizeIPv4");
    const uint32_t size6 = t.u32("X_DIAGNOSTICSD_MaxDataBlockSizeIPv6");
    const uint32_t timeout = t.u32("X_DIAGNOSTICSD_MaxTimeout");
    const uint32_t tries = t.u32("X_DIAGNOSTICSD_MaxNumberOfTries");
    const uint32_t hops = t.u32("X_DIAGNOSTICSD_MaxHopCount");
    const uint32_t run_ms = t.u32("X_DIAGNOSTICSD_MaxRunTime");

    EXPECT_EQ(ping_with("NumberOfRepetitions", repetitions), kOk);
    EXPECT_EQ(ping_with("NumberOfRepetitions", repetitions + 1), kRefused);
    // With the protocol left at "Any" the IPv4 size is the one that applies: size4 passes and
    // size4 + 1 is refused.
    EXPECT_EQ(ping_with("DataBlockSize", size4), kOk);
    EXPECT_EQ(ping_with("DataBlockSize", size4 + 1), kRefused);
    EXPECT_EQ(ping_with("DataBlockSize", size4, "IPv4"), kOk);
    // The IPv6 limit is tested with the protocol fixed, since "Any" would measure the size against
    // the IPv4 limit.
    EXPECT_EQ(ping_with("DataBlockSize", size6, "IPv6"), kOk);
    EXPECT_EQ(ping_with("DataBlockSize", size6 + 1, "IPv6"), kRefused);
    EXPECT_EQ(ping_with("Timeout", timeout), kOk);
    EXPECT_EQ(ping_with("Timeout", timeout + 1), kRefused);
    EXPECT_EQ(trace_with("NumberOfTries", tries), kOk);
    EXPECT_EQ(trace_with("NumberOfTries", tries + 1), kRefused);
    EXPECT_EQ(trace_with("MaxHopCount", hops), kOk);
    EXPECT_EQ(trace_with("MaxHopCount", hops + 1), kRefused);
    EXPECT_EQ(trace_with("Timeout", timeout), kOk);
    // The product is taken in 64 bits so that large limits cannot wrap it to a small number and
    // let the comparison pass. At 1000 ms for a repetition, the advertised run time must cover the
    // largest count.
    EXPECT_GE(run_ms, uint64_t{repetitions} * 1000) << "the default Timeout at the most repetitions";
    EXPECT_GE(run_ms, uint64_t{hops} * tries * diag::kTr181TraceDefaultTimeoutMs) << "the model's defaults";

    // The braces make the compiler reject a constant that does not fit an unsigned 32-bit value,
    // where a cast would silently change it.
    EXPECT_EQ(t.u32("X_DIAGNOSTICSD_MaxConcurrentRuns"), uint32_t{DIAG_PING_MAX_RUNNING});
    EXPECT_GT(t.u32("X_DIAGNOSTICSD_MaxWaitingRuns"), 0u);
}

// The table the daemon registers: without its methods on the object as
// well as on the type, the broker would publish an object nobody can call.
TEST(Tr181Object, PublishesItsMethodsUnderItsName)
{
    EXPECT_STREQ(tr181_object.name, "diagnosticsd.tr181");
    EXPECT_STREQ(tr181_object_type.name, "diagnosticsd.tr181");
    // These are comparisons of addresses, not of contents: an equal copy of the type or of the
    // method array would fail.
    EXPECT_EQ(tr181_object.type, &tr181_object_type);
    EXPECT_EQ(tr181_object.methods, tr181_methods);
    ASSERT_GE(tr181_object.n_methods, 4);
    EXPECT_EQ(tr181_object_type.methods, tr181_methods);
    // The loops below run to the object's count, so both counts have to describe the same array.
    EXPECT_EQ(tr181_object_type.n_methods, tr181_object.n_methods);
    for (int i = 0; i < tr181_object.n_methods; ++i)
        EXPECT_NE(tr181_methods[i].handler, nullptr) << tr181_methods[i].name;

    // The order of these rows matters, as row i is compared with tr181_methods[i]. "Capabilities"
    // takes no arguments, hence its null policy with a count of 0.
    const struct {
        const char *name;
        const blobmsg_policy *policy;
        int n_policy;
    } expected[] = {{"IPPing", tr181_ping_policy, __TR181_PING_MAX},
                    {"TraceRoute", tr181_trace_policy, __TR181_TRACE_MAX},
                    {"NSLookupDiagnostics", tr181_nslookup_policy, __TR181_NSLOOKUP_MAX},
                    {"Capabilities", nullptr, 0},
                    {"Cancel", tr181_cancel_policy, __TR181_CANCEL_MAX}};
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(expected[i].name);
        EXPECT_STREQ(tr181_methods[i].name, expected[i].name);
        EXPECT_NE(tr181_methods[i].handler, nullptr);
        // A policy and its count belong together: the parser reads n_policy entries from the
        // array, so a count from another enum would read too few or too many.
        EXPECT_EQ(tr181_methods[i].policy, expected[i].policy);
        EXPECT_EQ(tr181_methods[i].n_policy, expected[i].n_policy);
    }
    EXPECT_EQ(tr181_methods[2].handler, &tr181_nslookup);
    EXPECT_EQ(tr181_methods[3].handler, &tr181_capabilities);

    // From here on methods are looked up by name, so they may sit anywhere in the table.
    const ubus_method *udp_echo = nullptr;
    for (int i = 0; i < tr181_object.n_methods; ++i)
        if (std::string(tr181_methods[i].name) == "UDPEchoConfig")
            udp_echo = &tr181_methods[i];
    // Has to be an ASSERT, because the pointer is dereferenced right after it.
    ASSERT_NE(udp_echo, nullptr);
    EXPECT_EQ(udp_echo->handler, &tr181_udp_echo_config);
    EXPECT_EQ(udp_echo->policy, tr181_udp_echo_config_policy);
    EXPECT_EQ(udp_echo->n_policy, __TR181_UDP_ECHO_MAX);

    const struct {
        const char *name;
        ubus_handler_t handler;
        const blobmsg_policy *policy;
        int n_policy;
    } runs[] = {{"UDPEchoDiagnostics", tr181_udp_echo, tr181_udp_echo_client_policy, __TR181_UDP_CLIENT_MAX},
                {"ServerSelectionDiagnostics", tr181_server_selection, tr181_server_selection_policy,
                 __TR181_SELECTION_MAX}};
    for (const auto &run : runs) {
        SCOPED_TRACE(run.name);
        // Starts at null for each name, so a method found in the previous round cannot stand in
        // for a missing one.
        const ubus_method *found = nullptr;
        for (int i = 0; i < tr181_object.n_methods; ++i)
            if (std::string(tr181_methods[i].name) == run.name)
                found = &tr181_methods[i];
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(found->handler, run.handler);
        EXPECT_EQ(found->policy, run.policy);
        EXPECT_EQ(found->n_policy, run.n_policy);
    }
    const ubus_method *monitor = nullptr;
    for (int i = 0; i < tr181_object.n_methods; ++i)
        if (std::string(tr181_methods[i].name) == "X_DIAGNOSTICSD_PathMonitor")
            monitor = &tr181_methods[i];
    ASSERT_NE(monitor, nullptr);
    EXPECT_EQ(monitor->handler, &tr181_path_monitor);
    EXPECT_EQ(monitor->policy, tr181_path_policy);
    EXPECT_EQ(monitor->n_policy, __TR181_PATH_MAX);
}

} // namespace
