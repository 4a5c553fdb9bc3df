// The first message of a session, which arrives before anything is
// authenticated: its JSON is read for the size and the token, and the token
// is compared with the credential.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "base/secure.h"
#include "net/message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const char credential[] = "YWxpY2U6c2VjcmV0";
  uint16_t columns = 0;
  uint16_t rows = 0;
  json_ptr obj = parse_window_size(reinterpret_cast<const char *>(data), size, &columns, &rows);
  bool present = false;
  const char *token = init_token(obj.get(), &present);
  if (token != nullptr) secure_equals(token, strlen(token), credential, sizeof(credential) - 1);
  return 0;
}
