// Client messages as a browser or an attacker sends them: the input is a
// series of pieces, each a length byte (the top bit marks the last piece of
// a message) and then that many bytes. Pieces are put together as the
// session handler does, and every complete message is read as the handler
// reads it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "net/message.h"

namespace {

// What the session handler reads from a complete message.
void read_message(const char *buffer, size_t len) {
  uint16_t columns = 0;
  uint16_t rows = 0;
  switch (buffer[0]) {
    case '1':
      parse_window_size(buffer + 1, len - 1, &columns, &rows);
      break;
    case '{': {
      json_ptr obj = parse_window_size(buffer, len, &columns, &rows);
      bool present = false;
      init_token(obj.get(), &present);
      break;
    }
    default:
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  char *buffer = nullptr;
  size_t len = 0;
  size_t allocated = 0;
  size_t i = 0;
  while (i < size) {
    size_t n = data[i] & 0x7f;
    bool last = (data[i] & 0x80) != 0;
    i++;
    if (n > size - i) n = size - i;
    const char *piece = reinterpret_cast<const char *>(data + i);
    i += n;
    // An empty first piece has no type byte and is ignored.
    if (buffer == nullptr && n == 0) continue;
    if (message_append(&buffer, &len, &allocated, piece, n) != append_result::ok) break;
    if (!last) continue;
    read_message(buffer, len);
    free(buffer);
    buffer = nullptr;
    len = 0;
    allocated = 0;
  }
  free(buffer);
  return 0;
}
