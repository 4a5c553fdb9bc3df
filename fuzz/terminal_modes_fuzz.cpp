// A session's output as any program (or an attacker inside the shell) may
// write it, fed to the mode tracker in two pieces cut where the first byte
// says. Whatever it saw, its restore text must bring a fresh tracker to the
// very same state and leave it at a clean place.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "session/terminal_modes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  size_t cut = data[0] % size;
  const char *text = reinterpret_cast<const char *>(data + 1);
  size_t len = size - 1;
  if (cut > len) cut = len;
  terminal_modes *modes = modes_new();
  modes_feed(modes, text, cut);
  modes_feed(modes, text + cut, len - cut);
  std::string restore;
  modes_restore(modes, &restore);
  modes_free(modes);

  terminal_modes *again = modes_new();
  bool clean = modes_feed(again, restore.data(), restore.size());
  std::string second;
  modes_restore(again, &second);
  modes_free(again);
  if (!clean || second != restore) abort();
  return 0;
}
