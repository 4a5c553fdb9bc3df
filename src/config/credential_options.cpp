#include "config/credential_options.h"

#include <fcntl.h>
#include <libwebsockets.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/utils.h"

namespace {

// Shown in place of the credential, which is never printed.
constexpr const char *CREDENTIAL_MASK = "******";
// A credential file larger than this is not a credential file.
constexpr size_t CREDENTIAL_FILE_MAX = 64 * 1024;

// Overwrites a secret in memory that stays around (argv, environ), so that
// /proc/PID/cmdline and environ no longer show it.
void scrub(char *text) {
  if (text != nullptr) memset(text, 'x', strlen(text));
}

// The credential is stored (in *to) as the base64 text that follows "Basic "
// in an Authorization header; the area is sized to the input so any length
// works. source names where it came from in the refusal.
bool store_credential(const char *text, size_t len, const char *source, char **to) {
  if (memchr(text, ':', len) == nullptr) {
    fprintf(stderr, "kobu: invalid credential%s, format: username:password\n", source);
    return false;
  }
  // The encoder wants a little room beyond the text and its terminator.
  size_t size = (len + 2) / 3 * 4 + 8;
  if (len > INT_MAX / 2) {
    fprintf(stderr, "kobu: invalid credential%s: too long\n", source);
    return false;
  }
  auto *encoded = static_cast<char *>(xmalloc(size));
  if (lws_b64_encode_string(text, static_cast<int>(len), encoded, static_cast<int>(size)) < 0) {
    free(encoded);
    fprintf(stderr, "kobu: invalid credential%s: too long\n", source);
    return false;
  }
  free(*to);
  *to = encoded;
  return true;
}

// Reads a credential file into *to: a regular file that only its owner may
// access, holding user:password; one trailing line end is not part of it.
bool read_credential_file(const char *path, char **to) {
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd == -1) {
    fprintf(stderr, "kobu: cannot read credential file %s: %s\n", path, strerror(errno));
    return false;
  }
  struct stat st;
  bool ok = fstat(fd, &st) == 0;
  if (ok && !S_ISREG(st.st_mode)) {
    fprintf(stderr, "kobu: credential file %s is not a regular file\n", path);
    ok = false;
  } else if (ok && (st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    fprintf(stderr, "kobu: credential file %s is accessible by group or others (mode %04o); chmod 600 it\n",
            path, static_cast<unsigned>(st.st_mode & 07777));
    ok = false;
  } else if (ok && static_cast<size_t>(st.st_size) > CREDENTIAL_FILE_MAX) {
    fprintf(stderr, "kobu: credential file %s is larger than %zu bytes\n", path, CREDENTIAL_FILE_MAX);
    ok = false;
  }
  std::string text;
  if (ok) {
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) > 0 && text.size() <= CREDENTIAL_FILE_MAX)
      text.append(buf, static_cast<size_t>(n));
    if (n < 0) {
      fprintf(stderr, "kobu: cannot read credential file %s: %s\n", path, strerror(errno));
      ok = false;
    }
  }
  close(fd);
  if (ok) {
    if (!text.empty() && text.back() == '\n') text.pop_back();
    if (!text.empty() && text.back() == '\r') text.pop_back();
    ok = store_credential(text.data(), text.size(), " in credential file", to);
  }
  // The secret does not linger in freed memory.
  if (!text.empty()) memset(text.data(), 0, text.size());
  return ok;
}

}  // namespace

int set_credential(option_context &, const option_row &, char *arg) {
  bool ok = store_credential(arg, strlen(arg), "", &server->credential);
  scrub(arg);
  return ok ? OPTIONS_CONTINUE : 255;
}

int set_credential_file(option_context &, const option_row &, char *arg) {
  return read_credential_file(arg, &server->credential) ? OPTIONS_CONTINUE : 255;
}

// The metrics' own credential also turns the metrics on: it has no other use.
int set_metrics_credential_file(option_context &, const option_row &, char *arg) {
  if (!read_credential_file(arg, &server->metrics_credential)) return 255;
  server->metrics = true;
  return OPTIONS_CONTINUE;
}

void show_credential(const start_settings &) {
  if (server->credential != nullptr) lwsl_notice("  credential: %s\n", CREDENTIAL_MASK);
  if (server->metrics_credential != nullptr) lwsl_notice("  metrics credential: %s\n", CREDENTIAL_MASK);
}

int credential_from_env() {
  char *value = getenv("KOBU_CREDENTIAL");
  if (value == nullptr) return OPTIONS_CONTINUE;
  bool ok = true;
  // The command line and the file are more deliberate than an inherited
  // variable, so they win; an empty variable counts as unset.
  if (server->credential == nullptr && value[0] != '\0')
    ok = store_credential(value, strlen(value), " in KOBU_CREDENTIAL", &server->credential);
  scrub(value);
  unsetenv("KOBU_CREDENTIAL");
  return ok ? OPTIONS_CONTINUE : 255;
}
