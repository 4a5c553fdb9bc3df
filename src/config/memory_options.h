// The memory budget of every session's output history: --history-memory-max,
// or, without it, a share of what kobu may use.
#pragma once

#include "config/option_row.h"

// At start-up, before the configuration is printed: sets the budget from
// the option, or from the rule: a quarter of the memory kobu may use (its
// cgroup's limit, else physical memory), at least 16 MiB.
void choose_history_budget(const start_settings &settings);

// Its line of the configuration printout, with where a derived one came from.
void show_history_budget(const start_settings &settings);
