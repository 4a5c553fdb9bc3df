#include "service_options.h"

#include <libwebsockets.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "server.h"

namespace {

// Ten years: any longer is a typing mistake, and the milliseconds of the
// largest value still fit the timers' 64 bits many times over.
constexpr unsigned long max_seconds = 10UL * 366 * 24 * 3600;

}  // namespace

bool set_seconds_option(const char *name, const char *text, unsigned *value) {
  errno = 0;
  char *end = nullptr;
  unsigned long n = strtoul(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || text[0] == '-' || text[0] == '+' || n > max_seconds) {
    fprintf(stderr, "kobu: invalid value for %s: %s (whole seconds, 0 to disable)\n", name, text);
    return false;
  }
  *value = static_cast<unsigned>(n);
  return true;
}

bool set_audit_log_option(const char *text) {
  if (text[0] == '\0') {
    fprintf(stderr, "kobu: invalid value for audit-log: an empty path\n");
    return false;
  }
  free(server->audit_log);
  server->audit_log = strdup(text);
  return true;
}

void show_metrics(const start_settings &) {
  if (server->metrics) lwsl_notice("  metrics: %s/metrics\n", endpoints.base);
}

void show_audit_log(const start_settings &) {
  if (server->audit_log != nullptr) lwsl_notice("  audit log: %s\n", server->audit_log);
}

void show_drain_timeout(const start_settings &) {
  if (server->drain_timeout > 0) lwsl_notice("  drain timeout: %u s\n", server->drain_timeout);
}

void show_idle_timeout(const start_settings &) {
  if (server->idle_timeout > 0) lwsl_notice("  idle timeout: %u s\n", server->idle_timeout);
}

void show_max_session(const start_settings &) {
  if (server->max_session > 0) lwsl_notice("  max session: %u s\n", server->max_session);
}
