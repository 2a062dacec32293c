// The lookup policy's pieces (diag/resolver.h tells the policy): which texts
// are addresses already, which family c-ares is asked for, which answer is
// taken and what c-ares's status means.
#pragma once

#include "diag/resolver.h"

#include <ares.h>
#include <sys/socket.h>

namespace diag {

enum class literal_kind {
    none,    // not an address: a name to look up
    address, // a dotted IPv4 address, or an IPv6 address with a zone that exists
    bad,     // an IPv6 address whose zone names no interface
};

// Takes the text apart without asking anyone: an IPv4 address in any of
// inet_aton's forms, an IPv6 address, "%zone" after it either an interface
// name or a number. address is written for literal_kind::address only.
literal_kind parse_host_literal(const char *host, sockaddr_storage &address);

// DIAG_LOOKUP_FOUND when rule takes a literal of this family, else NOT_FOUND.
int literal_status(const sockaddr_storage &literal, family_rule rule);

// The family asked of c-ares: AF_UNSPEC (both queries at once) for any.
int rule_family(family_rule rule);

// The answer the rule takes from c-ares's list (the first IPv4, else the
// first IPv6, for any): FOUND with address filled (port 0), else NOT_FOUND.
int pick_address(const ares_addrinfo_node *nodes, family_rule rule, sockaddr_storage &address);

// c-ares's status as a lookup status: no such name or record is NOT_FOUND,
// a cancelled or destroyed channel CANCELED, every other failure FAILED.
int lookup_status(int ares_status);

} // namespace diag
