#include "config/memory_options.h"

#include <libwebsockets.h>

#include <algorithm>
#include <string>

#include "session/history_budget.h"
#include "session/memory_limit.h"

namespace {

// The histories may take this share of what kobu may use: a resume copies
// its session's history once more while it is sent, so kobu's own memory
// is at most about half of it, and the sessions' commands (in the same
// cgroup) keep the rest.
constexpr uint64_t share_divisor = 4;
// Below this the rule would leave a small machine's sessions hardly more
// than their last screenful each.
constexpr uint64_t smallest_budget = 16ULL << 20;

std::string rule;  // how a derived budget was found, for the printout

}  // namespace

void choose_history_budget(const start_settings &settings) {
  memory_limit room = memory_limit_of_kobu();
  if (settings.history_memory_max > 0) {
    history_budget_set(settings.history_memory_max);
    rule.clear();
    // The budget is kept, but a resume may need as much again.
    if (settings.history_memory_max > room.bytes / 2)
      lwsl_warn("--history-memory-max %llu is more than half of the %s (%llu bytes): under load the kernel may "
                "end kobu rather than a session's command\n",
                static_cast<unsigned long long>(settings.history_memory_max), room.source,
                static_cast<unsigned long long>(room.bytes));
    return;
  }
  history_budget_set(std::max(room.bytes / share_divisor, smallest_budget));
  rule = " (a quarter of the " + std::string(room.source) + ", " + std::to_string(room.bytes) +
         " bytes; at least 16 MiB)";
}

void show_history_budget(const start_settings &) {
  lwsl_notice("  history memory max: %llu bytes%s\n", static_cast<unsigned long long>(history_budget()), rule.c_str());
}
