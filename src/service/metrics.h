// Session-level numbers for monitoring, kept by an events sink and written in
// the Prometheus text exposition format.
#pragma once

#include <cstdint>
#include <string>

#include "service/events.h"

// Registers the metrics sink (once, at start-up). The counters start at 0.
bool metrics_init();
// Zeroes every counter (for tests).
void metrics_reset();
// Counts audit lines that never reached the log. Any thread.
void metrics_count_audit_lost(uint64_t lines);

// The exposition text: every family with HELP and TYPE lines, every label
// value of the fixed label sets (so a counter is present before it moves).
std::string metrics_render();

// Content type of the exposition text.
constexpr const char metrics_content_type[] = "text/plain; version=0.0.4; charset=utf-8";
