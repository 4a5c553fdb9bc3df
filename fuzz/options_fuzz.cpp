// Arbitrary command lines through the option pass: the input is split at
// NUL bytes into argument elements, then the command start, the pass, the
// printout and the header normalisation run as start-up runs them.
#include <libwebsockets.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "config/options.h"
#include "service/settings.h"

namespace {

// More elements than any real command line needs; keeps each run short.
constexpr size_t MAX_ELEMENTS = 64;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  lws_set_log_level(0, nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::vector<std::string> storage{"kobu"};
  std::string current;
  for (size_t i = 0; i < size && storage.size() < MAX_ELEMENTS; i++) {
    if (data[i] == '\0') {
      storage.push_back(current);
      current.clear();
    } else {
      current += static_cast<char>(data[i]);
    }
  }
  if (!current.empty() && storage.size() < MAX_ELEMENTS) storage.push_back(current);
  std::vector<char *> argv;
  for (std::string &s : storage) argv.push_back(s.data());
  argv.push_back(nullptr);
  int argc = static_cast<int>(storage.size());

  // Fresh globals, as at the start of the process.
  endpoints = {"/ws", "/", "/token", ""};

  int start = calc_command_start(argc, argv.data());
  server = server_new(argc, argv.data(), start);
  start_settings settings;
  if (parse_options(argc, argv.data(), start, &settings) == OPTIONS_CONTINUE && server->command != nullptr) {
    print_config(settings);
    normalize_auth_header();
  }
  server_free(server);
  server = nullptr;
  return 0;
}
