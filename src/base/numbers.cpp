#include "base/numbers.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace {

// The power of two a size suffix stands for; 0 for anything else.
int size_shift(char suffix) {
  switch (suffix) {
    case 'K': return 10;
    case 'M': return 20;
    case 'G': return 30;
    case 'T': return 40;
    default: return 0;
  }
}

}  // namespace

number_result parse_number(const char *text, number_form form, long long min, long long max, long long *value) {
  if (text == nullptr || text[0] == '\0') return number_result::not_a_number;
  // strtoll alone would take blanks, a sign and a prefix, which the decimal
  // form does not allow.
  if (form != number_form::literal && (text[0] < '0' || text[0] > '9')) return number_result::not_a_number;
  errno = 0;
  char *end = nullptr;
  long long n = strtoll(text, &end, form == number_form::literal ? 0 : 10);
  if (errno != 0 || end == text) return number_result::not_a_number;
  if (form == number_form::size && *end != '\0' && end[1] == '\0') {
    int shift = size_shift(*end);
    if (shift == 0) return number_result::not_a_number;
    // A value that the suffix would carry past a long long is no number at all.
    if (n > (LLONG_MAX >> shift)) return number_result::not_a_number;
    n <<= shift;
    end++;
  }
  if (*end != '\0') return number_result::not_a_number;
  if (n < min || n > max) return number_result::out_of_range;
  *value = n;
  return number_result::ok;
}
