// Which form of the page a client takes, from its Accept-Encoding: the pure
// part, apart from libwebsockets so that it can be tested and fuzzed.
#pragma once

#include <string_view>

enum class content_coding { identity, gzip, br };

// The coding for a request whose Accept-Encoding is value (the client's own
// bytes). A coding counts when it is named, or matched by "*", with a weight
// above 0; of br and gzip the heavier wins, br on a tie, and identity when
// neither counts. Names are whole tokens in any case ("x-gzip" is gzip);
// a malformed element counts as absent, so the answer only ever falls back
// to a form every client reads.
content_coding choose_coding(std::string_view value) noexcept;
