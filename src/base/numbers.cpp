#include "base/numbers.h"

#include <cerrno>
#include <cstdlib>

number_result parse_number(const char *text, number_form form, long long min, long long max, long long *value) {
  if (text == nullptr || text[0] == '\0') return number_result::not_a_number;
  // strtoll alone would take blanks, a sign and a prefix, which the decimal
  // form does not allow.
  if (form == number_form::decimal && (text[0] < '0' || text[0] > '9')) return number_result::not_a_number;
  errno = 0;
  char *end = nullptr;
  long long n = strtoll(text, &end, form == number_form::decimal ? 10 : 0);
  if (errno != 0 || end == text || *end != '\0') return number_result::not_a_number;
  if (n < min || n > max) return number_result::out_of_range;
  *value = n;
  return number_result::ok;
}
