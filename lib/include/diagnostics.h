/*
 * libdiagnostics: network diagnostics for routers and gateways.
 *
 * Traceroute engine, IPv4 and IPv6 echo probes, a DNS lookup diagnostic with
 * TR-181 result words, and the logging facility that all of them report
 * through. Plain C records and functions; the header compiles as C and C++.
 *
 * None of the routines is re-entrant: each uses process-wide state (the
 * resolver, the option scanner, the buffer G), so call them from one thread.
 *
 * On 32-bit glibc the library is built with 64-bit off_t and time_t
 * (_FILE_OFFSET_BITS=64, _TIME_BITS=64), so its timestamps go past 2038. No
 * declaration here carries either type: a caller may be built with either.
 */
#ifndef DIAGNOSTICS_H
#define DIAGNOSTICS_H

#include <stdint.h>
#include <syslog.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define DIAG_EXPORT __attribute__((visibility("default")))
#define DIAG_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define DIAG_EXPORT
#define DIAG_PRINTF(fmt, args)
#endif

/* ---- Logging ------------------------------------------------------------ */

/* Highest syslog priority still written (7 = everything, 0 or 1 = nothing). */
DIAG_EXPORT extern uint16_t unlibdiagnosticsLogLevel;
/* Sinks: bit 0 = syslog, bit 1 = standard output (coloured console entry). */
DIAG_EXPORT extern uint16_t unlibdiagnosticsLogType;

/*
 * Writes one message to the sinks selected by unlibdiagnosticsLogType when
 * unlibdiagnosticsLogLevel lets its priority through. The format begins with
 * "libdiagnostics{%s, %d}:" and function and line fill those two fields.
 * (No printf attribute: its first two fields are not among the variable
 * arguments, so the compiler's check would reject every correct call.)
 */
DIAG_EXPORT void(diag_log)(int priority, const char *function, int line, const char *format, ...);

/* One console entry on standard output: colour, "<time> [LEVEL] ", message, reset. */
DIAG_EXPORT void diag_console_log(const char *colour, const char *level, const char *format, ...)
    DIAG_PRINTF(3, 4);

/*
 * Never called. The format's first two fields are fed by diag_log's function
 * and line parameters, which a format attribute on diag_log cannot see; this
 * lets the compiler check every message against all of its arguments.
 */
static inline void diag_log_format_check(const char *format, ...) DIAG_PRINTF(1, 2);
static inline void diag_log_format_check(const char *format, ...)
{
    (void)format;
}

/*
 * Call sites write diag_log(priority, format, ...): the gate is tested before
 * any argument is evaluated, and the enclosing function's name and the source
 * line are supplied here. diag_log_as names the function explicitly, for
 * helpers that report on behalf of an exported routine.
 */
#define diag_log_as(priority, function, format, ...)                                     \
    do {                                                                                 \
        if (0)                                                                           \
            diag_log_format_check((format), (const char *)(function), __LINE__,          \
                                  ##__VA_ARGS__);                                        \
        if ((unsigned)unlibdiagnosticsLogLevel >= (unsigned)(priority))                  \
            (diag_log)((priority), (function), __LINE__, (format), ##__VA_ARGS__);       \
    } while (0)
#define diag_log(priority, ...) diag_log_as((priority), __func__, __VA_ARGS__)

/* ---- Traceroute --------------------------------------------------------- */

typedef struct route_hop {
    char hophost[257];          /* name of the node that answered, or its dotted address */
    char hophost_address[16];   /* dotted IPv4 address of the node that answered */
    int32_t hophost_err_code;   /* ICMP type of the answer (11, 3, ...) */
    char hophost_rtt_time[64];  /* per-probe list: "5,5,23" (waits in s, answer in ms) */
} route_hop;

typedef struct traceroute_result {
    char state[65];             /* "Complete", "Error_MaxHopCountExceeded", ... */
    int32_t response_time;      /* milliseconds */
    int32_t numOfHops;
    route_hop *pxRouteHops;     /* malloc'd hop array; the caller frees it */
} traceroute_result;

/*
 * Traces the IPv4 route described by an option text such as "-m 15 -w 5 host"
 * (options -i IFACE, -m HOPS, -w SECONDS, -q PROBES, then the host).
 * Returns 0 when the destination answered, -999 when the hop limit ran out,
 * else a negative error code. result->pxRouteHops belongs to the caller.
 */
DIAG_EXPORT int kolm_traceroute(const char *options, int packet_length, traceroute_result *result);

/* ---- Traceroute over IPv6 ------------------------------------------------ */

/* INET6_ADDRSTRLEN: the longest IPv6 text with its terminator. */
#define DIAG_IPV6_TEXT_SIZE 46

typedef struct route_hop6 {
    char hophost[257];          /* name of the node that answered, or its IPv6 text */
    char hophost_address[DIAG_IPV6_TEXT_SIZE]; /* IPv6 text of the node that answered */
    int32_t hophost_err_code;   /* ICMPv6 type of the answer (3 time exceeded, 1 unreachable) */
    char hophost_rtt_time[64];  /* per-probe list: "5,5,23" (waits in s, answer in ms) */
} route_hop6;

typedef struct traceroute6_result {
    char state[65];             /* the state words of kolm_traceroute */
    int32_t response_time;      /* milliseconds */
    int32_t numOfHops;
    route_hop6 *pxRouteHops;    /* malloc'd hop array; the caller frees it */
} traceroute6_result;

/*
 * kolm_traceroute for an IPv6 path: the same option text, limits, results and
 * return codes, with UDP probes of a growing hop limit answered by ICMPv6
 * time exceeded (type 3) and the destination's port unreachable (type 1).
 * The host is an IPv6 address (a zone may follow: "fe80::1%eth0") or a name
 * with an IPv6 address; anything else ends as "Error_CannotResolveHostName"
 * with -EHOSTUNREACH. result->pxRouteHops belongs to the caller.
 */
DIAG_EXPORT int kolm_traceroute6(const char *options, int packet_length, traceroute6_result *result);

/* ---- Echo probes --------------------------------------------------------- */

/* Internet checksum (RFC 1071) of length bytes; 0xffff for length <= 0. */
DIAG_EXPORT int icmp_checksum(const void *data, int length);

/*
 * Sends count ICMP echo requests of size payload bytes to host, pausing
 * interval_us microseconds after each. Returns 0 for an echo reply (or no
 * probe), the ICMP type of another answer, -1 on failure or silence.
 */
DIAG_EXPORT int kolm_ping(const char *host, int interval_us, int count, int size);

/* The last ICMPv6 message kolm_ping6 took as an answer (cut at 192 bytes). */
DIAG_EXPORT extern unsigned char G[192];

/*
 * ICMPv6 counterpart of kolm_ping for a numeric IPv6 address. Returns 0 for
 * an echo reply, 1 when nothing carrying our identifier came back or a
 * socket call failed, the ICMPv6 type of another answer, -1 on failure.
 */
DIAG_EXPORT int kolm_ping6(const char *address, int interval_us, int count, int size);

/* ---- DNS lookup ------------------------------------------------------------ */

typedef struct nslookup_request {
    char unused_head[322];      /* not read or written by the lookup */
    char host_name[257];
    char dns_server[257];       /* dotted IPv4 address or host name */
    int32_t repetitions;
    int32_t unused_1;
    int32_t unused_2;
    int32_t success_count;
} nslookup_request;

typedef struct nslookup_entry {
    char status[64];            /* "Success" or "Error_HostNameNotResolved" */
    char answer_type[64];       /* "NonAuthoritative" or "None" */
    char host_name_returned[257];
    char ip_addresses[256];     /* comma-separated numeric addresses */
    char dns_server_ip[16];
    int32_t response_time;      /* milliseconds */
} nslookup_entry;

typedef struct nslookup_result {
    char state[65];             /* "Complete", "Error_DNSServerNotResolved", "Error_Other" */
    int32_t unused;
    int32_t entry_count;
    nslookup_entry *entries;
} nslookup_result;

/*
 * Resolves request->host_name through request->dns_server, repetitions
 * times, filling entries[0..repetitions-1] and result. Returns 0 or -1.
 */
DIAG_EXPORT int32_t kolm_nslookup(nslookup_request *request, nslookup_result *result,
                                  nslookup_entry *entries);

#ifdef __cplusplus
}
#endif

#endif /* DIAGNOSTICS_H */
