#include "service/descriptor_limit.h"

#include <libwebsockets.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstring>

namespace {

// The limit kobu was started with, for its children.
rlimit inherited_limit{};
bool inherited_known = false;

}  // namespace

void descriptor_limit_raise() {
  rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  inherited_limit = limit;
  inherited_known = true;
  const rlim_t target = limit.rlim_max == RLIM_INFINITY || limit.rlim_max > descriptor_limit_target
                            ? static_cast<rlim_t>(descriptor_limit_target)
                            : limit.rlim_max;
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < target) {
    rlimit raised{target, limit.rlim_max};
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0)
      limit = raised;
    else
      lwsl_warn("cannot raise the descriptor limit from %llu to %llu: %s\n",
                static_cast<unsigned long long>(limit.rlim_cur), static_cast<unsigned long long>(target),
                strerror(errno));
  }
  lwsl_info("descriptor limit: %llu (hard limit %llu)\n", static_cast<unsigned long long>(limit.rlim_cur),
            static_cast<unsigned long long>(limit.rlim_max));
}

void descriptor_limit_restore() {
  if (inherited_known) setrlimit(RLIMIT_NOFILE, &inherited_limit);
}
