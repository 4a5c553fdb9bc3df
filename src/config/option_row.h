// The shape of one row of the option table: its type, the field its value
// goes to, its range, default and help. Options whose value is a flag, a
// text, a list or a number are handled by the generic setter and printout
// here; only options that need code of their own name a function.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include "config/start_settings.h"
#include "service/settings.h"

struct json_object;

// What a setter may change besides the globals.
struct option_context {
  start_settings *settings;
  json_object *client_opts;
};

enum class option_kind {
  flag,     // no argument; sets a bool
  text,     // copies the argument
  list,     // repeatable; appends the argument
  integer,  // a number written as a C literal (0x.., 0..), refused with status 1 ("invalid value for")
  seconds,  // whole decimal seconds, refused with status 255 and the unit in the message
  bytes,    // whole decimal bytes, or with a K, M, G or T suffix (KiB to TiB); refused likewise
  custom,   // an argument, acted on by the row's own setter
  action,   // no argument, acted on by the row's own setter
};

// How the field behind a row holds its value.
enum class field_type { none, boolean, int32, uint32, uint64, owned_text, fixed_text, string, string_list };

struct option_field {
  field_type type = field_type::none;
  size_t size = 0;          // bytes of a fixed text field, terminator included
  long long lowest = 0;     // what a number field can hold
  long long highest = 0;
  void *(*locate)(option_context &ctx) = nullptr;
};

// A number's bounds, both included. range_word, when set, makes a number
// outside them "kobu: invalid <range_word>: <text>" with status 255.
struct option_range {
  long long min = 0;
  long long max = 0;
  const char *range_word = nullptr;
};

struct option_row;

// Acts on one option; returns OPTIONS_CONTINUE, or the exit status after
// writing its message. arg is null for options without an argument, and
// writable: the setter may overwrite a secret in the caller's argv.
using option_setter = int (*)(option_context &ctx, const option_row &row, char *arg);
// Writes the option's lines of the configuration printout, if it has any.
using option_shower = void (*)(const start_settings &settings);

struct option_row {
  const char *name;              // long name, without "--"
  char letter = '\0';            // short form, or '\0' for a long name only
  option_kind kind = option_kind::flag;
  option_field where{};          // the field the generic setter fills (or a custom one, to show it)
  option_range range{};          // number rows, and custom rows that read a number
  const char *fallback = nullptr;  // the default, as the argument that would give it
  const char *shown = nullptr;   // label of the value in the printout (generic rows)
  option_setter set = nullptr;   // custom and action rows
  option_shower show = nullptr;  // a printout that a label cannot say
  const char *help = "";         // its line in --help
};

constexpr bool takes_argument(const option_row &row) {
  return row.kind != option_kind::flag && row.kind != option_kind::action;
}

namespace option_detail {

template <class M>
struct member;
template <class C, class T>
struct member<T C::*> {
  using owner = C;
  using type = T;
};

template <class>
constexpr bool unsupported = false;

template <auto M>
void *locate(option_context &ctx) {
  using owner = typename member<decltype(M)>::owner;
  if constexpr (std::is_same_v<owner, server_state>) {
    return &(server->*M);
  } else {
    static_assert(std::is_same_v<owner, start_settings>, "options fill server or the start settings");
    return &(ctx.settings->*M);
  }
}

template <class T>
constexpr field_type type_of() {
  if constexpr (std::is_same_v<T, bool>) return field_type::boolean;
  else if constexpr (std::is_same_v<T, int>) return field_type::int32;
  else if constexpr (std::is_same_v<T, unsigned>) return field_type::uint32;
  else if constexpr (std::is_same_v<T, uint64_t>) return field_type::uint64;
  else if constexpr (std::is_same_v<T, char *>) return field_type::owned_text;
  else if constexpr (std::is_array_v<T> && std::is_same_v<std::remove_extent_t<T>, char>) return field_type::fixed_text;
  else if constexpr (std::is_same_v<T, std::string>) return field_type::string;
  else if constexpr (std::is_same_v<T, std::vector<std::string>>) return field_type::string_list;
  else static_assert(unsupported<T>, "no option type stores this field");
}

}  // namespace option_detail

// The field a row fills, named by its member: field<&server_state::once>().
template <auto M>
constexpr option_field field() {
  using T = typename option_detail::member<decltype(M)>::type;
  option_field f{option_detail::type_of<T>(), sizeof(T), 0, 0, option_detail::locate<M>};
  if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
    f.lowest = static_cast<long long>(std::numeric_limits<T>::min());
    // A uint64_t field holds more than the reader gives; the reader's limit counts.
    f.highest = std::numeric_limits<T>::max() > static_cast<unsigned long long>(std::numeric_limits<long long>::max())
                    ? std::numeric_limits<long long>::max()
                    : static_cast<long long>(std::numeric_limits<T>::max());
  }
  return f;
}

// The generic setter and printout of flag, text, list and number rows.
int set_from_row(option_context &ctx, const option_row &row, char *arg);
void show_from_row(const option_row &row, const start_settings &settings);

// Reads a number option's argument within the row's range; OPTIONS_CONTINUE,
// or the status after the refusal on standard error. For custom rows whose
// value is a number.
int read_option_number(const option_row &row, const char *text, long long *value);

// True when the row's kind, field and range fit one another: a range the
// field cannot hold, or a generic row without a field of its type, is a
// build error.
constexpr bool row_is_sound(const option_row &row) {
  const option_field &f = row.where;
  switch (row.kind) {
    case option_kind::flag:
      return f.type == field_type::boolean;
    case option_kind::text:
      return (f.type == field_type::owned_text || f.type == field_type::fixed_text || f.type == field_type::string);
    case option_kind::list:
      return f.type == field_type::string_list;
    case option_kind::integer:
    case option_kind::seconds:
    case option_kind::bytes:
      return (f.type == field_type::int32 || f.type == field_type::uint32 || f.type == field_type::uint64) &&
             row.range.min <= row.range.max && row.range.min >= f.lowest &&
             row.range.max <= f.highest && (row.kind == option_kind::integer || row.range.min >= 0);
    case option_kind::custom:
    case option_kind::action:
      // The field, if named, is the one the setter fills, for the printout.
      // (Whether the setter is there cannot be asked at compile time of a
      // function defined elsewhere; every row runs in the unit tests.)
      return row.shown == nullptr || f.type != field_type::none;
  }
  return false;
}
