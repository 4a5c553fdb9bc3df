#include "net/message.h"

#include <cstdlib>
#include <cstring>

namespace {

// The smallest reassembly buffer: one allocation for every short message.
constexpr size_t min_buffer_size = 256;

// One member of a window size, never wrapped round into 16 bits.
uint16_t window_member(json_object *value) {
  int n = json_object_get_int(value);
  if (n < 1) return 0;
  return static_cast<uint16_t>(n < max_terminal_size ? n : max_terminal_size);
}

}  // namespace

// A large message arrives in many small pieces, so the buffer grows by
// doubling, which keeps reassembly linear in the message size.
append_result message_append(char **buffer, size_t *len, size_t *size, const char *in, size_t n) {
  size_t have = *buffer == nullptr ? 0 : *len;
  if (n > max_message_size - have) return append_result::too_large;
  if (have + n > *size) {
    size_t grown = *size * 2;
    if (grown < have + n) grown = have + n;
    if (grown < min_buffer_size) grown = min_buffer_size;
    if (grown > max_message_size) grown = max_message_size;
    void *p = realloc(*buffer, grown);
    if (p == nullptr) return append_result::no_memory;
    *buffer = static_cast<char *>(p);
    *size = grown;
  }
  if (n > 0) memcpy(*buffer + have, in, n);
  *len = have + n;
  return append_result::ok;
}

json_ptr parse_window_size(const char *json, size_t length, uint16_t *columns, uint16_t *rows) {
  // The tokener takes an int length; a longer text is not a window size.
  if (length > static_cast<size_t>(INT32_MAX)) return nullptr;
  json_tokener *tok = json_tokener_new();
  if (tok == nullptr) return nullptr;
  json_object *obj = json_tokener_parse_ex(tok, json, static_cast<int>(length));
  json_tokener_free(tok);
  json_object *value = nullptr;
  if (json_object_object_get_ex(obj, "columns", &value)) *columns = window_member(value);
  if (json_object_object_get_ex(obj, "rows", &value)) *rows = window_member(value);
  return json_ptr(obj);
}

const char *init_token(json_object *obj, bool *present) {
  json_object *token = nullptr;
  *present = json_object_object_get_ex(obj, "AuthToken", &token);
  return *present ? json_object_get_string(token) : nullptr;
}
