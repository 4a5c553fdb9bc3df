// Whether a client's copy of a page is current, from its If-None-Match: the
// pure part, apart from libwebsockets so that it can be tested and fuzzed.
#pragma once

#include <string_view>

// True when value (the client's own bytes) is "*" or a list of entity tags
// one of which is etag (quotes included) by the weak comparison that a GET
// uses: "W/" is ignored on either side. A malformed list matches nothing
// from the fault on, so the client gets the whole page rather than a 304 it
// did not ask for.
bool if_none_match_hits(std::string_view value, std::string_view etag) noexcept;
