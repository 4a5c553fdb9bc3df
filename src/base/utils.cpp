#include "base/utils.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

void *xmalloc(size_t size) {
  if (size == 0) return nullptr;
  void *p = malloc(size);
  if (p == nullptr) abort();
  return p;
}

void *xrealloc(void *p, size_t size) {
  if (p == nullptr && size == 0) return nullptr;
  void *q = realloc(p, size);
  // realloc(p, 0) may legitimately free p and return null.
  if (q == nullptr && size != 0) abort();
  return q;
}

char *uppercase(char *s) {
  for (; *s != '\0'; s++) *s = static_cast<char>(toupper(static_cast<unsigned char>(*s)));
  return s;
}

char *lowercase(char *s) {
  for (; *s != '\0'; s++) *s = static_cast<char>(tolower(static_cast<unsigned char>(*s)));
  return s;
}

bool endswith(const char *str, const char *suffix) {
  size_t n = strlen(str);
  size_t m = strlen(suffix);
  return n > m && strcmp(str + n - m, suffix) == 0;
}

namespace {

// Signal names without "SIG", indexed by number 0..64; null where unnamed.
// Entry 0 is lower case and 7 is "UNUSED": both are part of the table as
// operators know it from the command line.
const char *const sys_signame[65] = {
    "zero",  "HUP",  "INT",   "QUIT", "ILL",    "TRAP", "ABRT",  "UNUSED", "FPE",  "KILL", "USR1",
    "SEGV",  "USR2", "PIPE",  "ALRM", "TERM",   "STKFLT", "CHLD", "CONT",  "STOP", "TSTP", "TTIN",
    "TTOU",  "URG",  "XCPU",  "XFSZ", "VTALRM", "PROF", "WINCH", "IO",     "PWR",  "SYS",
};

}  // namespace

int get_sig_name(int sig, char *buf, size_t len) {
  const char *name = "unknown";
  if (sig >= 0 && sig <= 64 && sys_signame[sig] != nullptr) name = sys_signame[sig];
  int n = snprintf(buf, len, "SIG%s", name);
  uppercase(buf);
  return n;
}

int get_sig(const char *str) {
  size_t len = strlen(str);
  for (int n = 1; n <= 64; n++) {
    const char *name = sys_signame[n];
    if (name == nullptr) continue;
    // Any three leading characters are dropped, so "SIGKILL" and "sigkill"
    // name KILL like "kill" does.
    if (strcasecmp(name, str) == 0 || (len >= 3 && strcasecmp(name, str + 3) == 0)) return n;
  }
  return atoi(str);
}

int open_uri(const char *url) {
  if (system("xset -q > /dev/null 2>&1") != 0) return 1;
  char command[256];
  snprintf(command, sizeof(command), "xdg-open %s > /dev/null 2>&1", url);
  return system(command);
}

char *log_escape(char *dst, size_t size, const char *text, size_t len) {
  if (size == 0) return dst;
  static const char hex[] = "0123456789abcdef";
  size_t o = 0;
  for (size_t i = 0; i < len; i++) {
    auto c = static_cast<unsigned char>(text[i]);
    char piece[4];
    size_t n = 0;
    if (c == '\\') {
      piece[n++] = '\\';
      piece[n++] = '\\';
    } else if (c >= 0x20 && c < 0x7f) {
      piece[n++] = static_cast<char>(c);
    } else {
      piece[n++] = '\\';
      piece[n++] = 'x';
      piece[n++] = hex[c >> 4];
      piece[n++] = hex[c & 15];
    }
    if (o + n >= size) break;
    memcpy(dst + o, piece, n);
    o += n;
  }
  dst[o] = '\0';
  return dst;
}
