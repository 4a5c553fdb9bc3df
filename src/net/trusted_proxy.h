// The proxies whose word on a client's address kobu takes (--trusted-proxy),
// and the reading of that word from X-Forwarded-For. A connection from any
// other address keeps the address of its socket, whatever it sends.
#pragma once

#include <string>
#include <string_view>

// Adds a trusted range: an IPv4 or IPv6 address with an optional /prefix
// (a plain address is one host). False, with *problem set to a phrase, for
// anything else.
bool trusted_proxy_add(const char *cidr, std::string *problem);
// The ranges as given, separated by ", "; "" when none.
const char *trusted_proxies_text();
bool trusted_proxies_configured();
// Whether a numeric address (an IPv4-mapped IPv6 one counts as IPv4) lies in
// a trusted range.
bool proxy_is_trusted(std::string_view address);
// Empties the list, so that each test starts from nothing.
void trusted_proxies_reset_for_tests();

// The address written the usual way: an IPv4-mapped IPv6 address as IPv4,
// IPv6 in its short form; "" when the text is no numeric address.
std::string normal_address(std::string_view text);

// The client's address for a request from peer carrying X-Forwarded-For
// (every copy of the header, joined with ','): while the address in hand is
// a trusted proxy's, the entry it added (the rightmost one not yet used) is
// taken instead. An entry that is no address (a name, "unknown", garbage)
// stops the walk at the proxy that added it. An untrusted peer is never
// looked past. Entries may carry a port ("192.0.2.1:8080", "[2001:db8::1]:80").
std::string forwarded_client(std::string_view peer, std::string_view forwarded_for);
