#include "base/secure.h"

// Every byte of the presented text is looked at, whatever happened before, and
// the differences are folded with OR, so no early exit reveals the first
// mismatch; a secret shorter than the text is read cyclically, never past its
// end.
bool secure_equals(const char *a, size_t alen, const char *b, size_t blen) noexcept {
  if (blen == 0) return alen == 0;
  volatile unsigned char diff = alen == blen ? 0 : 1;
  size_t j = 0;
  for (size_t i = 0; i < alen; i++) {
    diff = diff | static_cast<unsigned char>(a[i] ^ b[j]);
    j = j + 1 == blen ? 0 : j + 1;
  }
  return diff == 0;
}
