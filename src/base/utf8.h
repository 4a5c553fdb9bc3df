// Bytes from outside (a terminal's output, a URL argument, a configured
// command) made into valid UTF-8 text, for the JSON that the recordings and
// the audit log write.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Length of the UTF-8 sequence that lead begins and the range of its second
// byte; 0 for a byte that cannot begin one.
int utf8_sequence_length(unsigned char lead, unsigned char *low, unsigned char *high);

// Appends the bytes of data to out as UTF-8 text. An incomplete sequence at
// the end is kept in carry for the next call (or, with final, replaced);
// each maximal invalid subpart becomes one U+FFFD, and its bytes are added to
// *invalid.
void append_utf8(const char *data, size_t len, std::string *carry, bool final, std::string *out,
                 uint64_t *invalid);
