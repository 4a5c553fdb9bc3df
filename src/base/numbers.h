// The one reader of numbers given from outside (options, the service
// manager's variables, user and group ids): the whole text must be one
// number, and it must lie in the caller's range, so no value ever wraps.
#pragma once

// How the digits are written.
enum class number_form {
  literal,  // as a C literal: leading blanks and a sign allowed, 0x hexadecimal, a leading 0 octal
  decimal,  // decimal digits only: no blank, sign or prefix
  size,     // decimal digits and an optional K, M, G or T for KiB to TiB (as the kernel's memory files read them)
};

enum class number_result {
  ok,
  not_a_number,  // no digits, anything after them, or beyond what a long long holds
  out_of_range,  // a number, but outside [min, max]
};

// Reads text as one number in [min, max] into *value, which is left as it
// was unless the result is ok. A null text is not a number.
number_result parse_number(const char *text, number_form form, long long min, long long max, long long *value);
