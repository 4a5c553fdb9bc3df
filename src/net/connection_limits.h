// Limits on network connections, applied before a request is read: a bound
// per peer address, and a reserve of descriptors that keeps accept from ever
// meeting a full descriptor table.
#pragma once

#include <libwebsockets.h>

#include <cstddef>
#include <string>

// Most connections one peer may hold at once. An IPv6 peer is counted by
// its /64, since one host is usually given a whole /64 and could otherwise
// take a fresh address for every 64 connections; an IPv4-mapped IPv6
// address counts as its IPv4 address. A browser opens about
// six connections per host plus one per terminal tab; 64 leaves room for a
// few people behind one NAT address (or one /64) while a single stranger cannot hold more
// than a small part of the header slots. Loopback peers and UNIX-socket
// peers are not bounded: a reverse proxy's connections all come from one
// address, and it has its own limits. Nor is a trusted proxy
// (--trusted-proxy): a connection from it counts under the client its PROXY
// header names, and one without such a header is not counted.
constexpr int connections_per_peer = 64;

// Accepted connections are refused while fewer than this many descriptors
// are left under the process limit, so that sessions already open can still
// start their children, and the library never fails to accept for lack of a
// descriptor (it would retry the same pending connection at once, for ever).
constexpr int descriptor_reserve = 16;

// The three events of protocol 0 that track a network connection; every
// other reason returns false. For FILTER_NETWORK_CONNECTION (fd in `in`),
// true means refuse the connection.
bool connection_limits_event(lws *wsi, lws_callback_reasons reason, void *in);

// Counts one more connection (on fd, not yet adopted by the library) under
// address, for a connection whose client a trusted proxy named; false when
// that address holds too many already (the caller closes fd).
// connection_limits_adopted then ties the count to the connection the
// library made of fd (wsi), or drops it when the library failed (null).
bool connection_limits_admit(int fd, const char *address);
void connection_limits_adopted(int fd, lws *wsi);

// True when fewer than `spare` descriptors are free under the process limit
// (counting from the lowest free one, which is how they are handed out). A
// session checks it before it starts a child, which takes a few.
bool descriptors_running_out(int spare);

// The pure part, for the tests: whether an address is exempt from the
// per-peer bound (loopback, or not an IP address at all).
bool peer_is_exempt(const char *numeric_address);

// The key a numeric address is counted under: an IPv4 address as written,
// an IPv6 address as its /64 ("2001:db8:1:2::/64"), an IPv4-mapped one as
// its IPv4 address; "" for anything else.
std::string peer_bucket(const char *numeric_address);

// Admits or refuses one more connection from key (a peer_bucket); the
// count goes down with connection_peer_release. Exposed for the tests.
bool connection_peer_admit(const char *key);
void connection_peer_release(const char *key);
int connection_peer_count(const char *key);
