/*
 * The public records as programs built against an earlier libdiagnostics
 * laid them out. Compiled as C: a member moved, resized or retyped fails
 * the build. Pointer members depend on the platform's pointer size only.
 */
#include <stddef.h>

#include "diagnostics.h"

/* Checks member offsets and record sizes at compile time, so building it is the whole test and
   main has nothing to run. The rounding macros work out where a pointer member lands and where its
   record ends, since both follow the platform's pointer alignment; the other numbers are fixed. */
#define ROUND_UP(n, a) (((n) + (a) - 1) / (a) * (a))
/* PTR_AFTER(76) is 80 with 8-byte pointers and 76 with 4-byte ones, making the whole record 88 or
   80 bytes. */
#define PTR_AFTER(n) ROUND_UP((n), _Alignof(void *))
#define RECORD_END(n) ROUND_UP((n), (_Alignof(void *) > 4 ? _Alignof(void *) : 4))
#define AT(type, member, offset) \
    _Static_assert(offsetof(type, member) == (offset), #type "." #member " moved")
#define SIZE(type, size) _Static_assert(sizeof(type) == (size), "sizeof " #type " changed")

AT(route_hop, hophost, 0);
AT(route_hop, hophost_address, 257);
AT(route_hop, hophost_err_code, 276);
AT(route_hop, hophost_rtt_time, 280);
SIZE(route_hop, 344);
/* Offsets alone would miss small growth: 257 + 16 ends at 273, and the next member starts at 276.
   sizeof does not evaluate its operand, so the null pointer is never followed. */
_Static_assert(sizeof(((route_hop *)0)->hophost_address) == 16, "route_hop.hophost_address resized");

AT(traceroute_result, state, 0);
AT(traceroute_result, response_time, 68);
AT(traceroute_result, numOfHops, 72);
AT(traceroute_result, pxRouteHops, PTR_AFTER(76));
SIZE(traceroute_result, RECORD_END(PTR_AFTER(76) + sizeof(void *)));

AT(nslookup_request, unused_head, 0);
AT(nslookup_request, host_name, 322);
AT(nslookup_request, dns_server, 579);
AT(nslookup_request, repetitions, 836);
AT(nslookup_request, unused_1, 840);
AT(nslookup_request, unused_2, 844);
AT(nslookup_request, success_count, 848);
SIZE(nslookup_request, 852);

AT(nslookup_entry, status, 0);
AT(nslookup_entry, answer_type, 64);
AT(nslookup_entry, host_name_returned, 128);
AT(nslookup_entry, ip_addresses, 385);
AT(nslookup_entry, dns_server_ip, 641);
AT(nslookup_entry, response_time, 660);
SIZE(nslookup_entry, 664);

AT(nslookup_result, state, 0);
AT(nslookup_result, unused, 68);
AT(nslookup_result, entry_count, 72);
AT(nslookup_result, entries, PTR_AFTER(76));
SIZE(nslookup_result, RECORD_END(PTR_AFTER(76) + sizeof(void *)));

/* kolm_ping6 cuts the message it keeps in G at this size. */
_Static_assert(sizeof(G) == 192, "G resized");

int main(void)
{
    return 0;
}
