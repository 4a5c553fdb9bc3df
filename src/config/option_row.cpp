#include "config/option_row.h"

#include <libwebsockets.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/numbers.h"

namespace {

// The part of a refusal after the value, for the decimal kinds.
std::string number_hint(const option_row &row) {
  if (row.kind == option_kind::seconds) return " (whole seconds, 0 to disable)";
  if (row.kind == option_kind::bytes)
    return " (whole bytes, or with K, M, G or T for KiB to TiB; at least " + std::to_string(row.range.min) + ")";
  return "";
}

void store_text(const option_field &f, void *at, const char *text) {
  switch (f.type) {
    case field_type::owned_text: {
      auto *field = static_cast<char **>(at);
      free(*field);
      *field = strdup(text);
      break;
    }
    // Fixed fields keep what fits, as they always have.
    case field_type::fixed_text: snprintf(static_cast<char *>(at), f.size, "%s", text); break;
    case field_type::string: *static_cast<std::string *>(at) = text; break;
    default: break;
  }
}

// The row's range fits the field (checked when the table is built), so the
// conversions below never change the value.
void store_number(const option_field &f, void *at, long long n) {
  switch (f.type) {
    case field_type::int32: *static_cast<int *>(at) = static_cast<int>(n); break;
    case field_type::uint32: *static_cast<unsigned *>(at) = static_cast<unsigned>(n); break;
    case field_type::uint64: *static_cast<uint64_t *>(at) = static_cast<uint64_t>(n); break;
    default: break;
  }
}

}  // namespace

int read_option_number(const option_row &row, const char *text, long long *value) {
  bool decimal = row.kind == option_kind::seconds || row.kind == option_kind::bytes;
  number_form form = row.kind == option_kind::bytes     ? number_form::size
                     : row.kind == option_kind::seconds ? number_form::decimal
                                                        : number_form::literal;
  number_result r = parse_number(text, form, row.range.min, row.range.max, value);
  if (r == number_result::ok) return OPTIONS_CONTINUE;
  if (r == number_result::out_of_range && row.range.range_word != nullptr) {
    fprintf(stderr, "kobu: invalid %s: %s\n", row.range.range_word, text);
    return 255;
  }
  if (decimal) {
    fprintf(stderr, "kobu: invalid value for %s: %s%s\n", row.name, text, number_hint(row).c_str());
    return 255;
  }
  fprintf(stderr, "kobu: invalid value for %s: %s\n", row.name, text);
  return 1;
}

int set_from_row(option_context &ctx, const option_row &row, char *arg) {
  if (row.kind == option_kind::custom || row.kind == option_kind::action) return row.set(ctx, row, arg);
  void *at = row.where.locate(ctx);
  switch (row.kind) {
    case option_kind::flag: *static_cast<bool *>(at) = true; break;
    case option_kind::text: store_text(row.where, at, arg); break;
    case option_kind::list: static_cast<std::vector<std::string> *>(at)->emplace_back(arg); break;
    case option_kind::integer:
    case option_kind::seconds:
    case option_kind::bytes: {
      long long n = 0;
      int status = read_option_number(row, arg, &n);
      if (status != OPTIONS_CONTINUE) return status;
      store_number(row.where, at, n);
      break;
    }
    case option_kind::custom:
    case option_kind::action: break;
  }
  return OPTIONS_CONTINUE;
}

// A value shows when it is set: true, above zero, or not empty.
void show_from_row(const option_row &row, const start_settings &settings) {
  if (row.shown == nullptr) return;
  option_context ctx{const_cast<start_settings *>(&settings), nullptr};
  const void *at = row.where.locate(ctx);
  const char *unit = row.kind == option_kind::seconds ? " s" : "";
  switch (row.where.type) {
    case field_type::boolean:
      if (*static_cast<const bool *>(at)) lwsl_notice("  %s: true\n", row.shown);
      break;
    case field_type::int32:
      if (*static_cast<const int *>(at) > 0) lwsl_notice("  %s: %d%s\n", row.shown, *static_cast<const int *>(at), unit);
      break;
    case field_type::uint32:
      if (*static_cast<const unsigned *>(at) > 0)
        lwsl_notice("  %s: %u%s\n", row.shown, *static_cast<const unsigned *>(at), unit);
      break;
    case field_type::uint64:
      if (*static_cast<const uint64_t *>(at) > 0)
        lwsl_notice("  %s: %llu%s\n", row.shown, static_cast<unsigned long long>(*static_cast<const uint64_t *>(at)),
                    unit);
      break;
    case field_type::owned_text: {
      const char *text = *static_cast<char *const *>(at);
      if (text != nullptr) lwsl_notice("  %s: %s\n", row.shown, text);
      break;
    }
    case field_type::fixed_text:
      if (static_cast<const char *>(at)[0] != '\0') lwsl_notice("  %s: %s\n", row.shown, static_cast<const char *>(at));
      break;
    case field_type::string: {
      const auto &text = *static_cast<const std::string *>(at);
      if (!text.empty()) lwsl_notice("  %s: %s\n", row.shown, text.c_str());
      break;
    }
    case field_type::string_list: {
      std::string joined;
      for (const std::string &item : *static_cast<const std::vector<std::string> *>(at))
        joined += (joined.empty() ? "" : ", ") + item;
      if (!joined.empty()) lwsl_notice("  %s: %s\n", row.shown, joined.c_str());
      break;
    }
    case field_type::none: break;
  }
}
