// Whether an address is this machine's loopback: 127.0.0.0/8, ::1, or an
// IPv4-mapped address in 127.0.0.0/8. Start-up asks it of the address it
// listens on, admission of a Host header, the connection limits of a peer.
#pragma once

#include <netinet/in.h>

bool is_loopback(const in_addr &address);
bool is_loopback(const in6_addr &address);
