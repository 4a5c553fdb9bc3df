// Small helpers shared by the whole server.
#pragma once

#include <cstddef>

// Allocation that never returns null for a non-zero size: failure aborts.
void *xmalloc(size_t size);
void *xrealloc(void *p, size_t size);

// In-place ASCII case conversion; both return a pointer to the terminating NUL.
char *uppercase(char *s);
char *lowercase(char *s);

// True when str is longer than suffix and ends with it.
bool endswith(const char *str, const char *suffix);

// Writes "SIG" + the upper-cased name of sig into buf; returns snprintf's count.
int get_sig_name(int sig, char *buf, size_t len);

// The signal number that str names (with or without "SIG", any case), else the
// number str begins with, else 0.
int get_sig(const char *str);

// Opens url in the desktop's browser: 1 when no X display answers, else the
// opener's status.
int open_uri(const char *url);

// Log-safe copy of the first len bytes of text: printable ASCII stays, a
// backslash becomes "\\" and every other byte "\xNN", so nothing a peer sends
// can move the operator's cursor or forge a log line. Writes at most size
// bytes including the NUL (a cut never splits an escape) and returns dst.
char *log_escape(char *dst, size_t size, const char *text, size_t len);
