// The options that make kobu a service: metrics, audit log, drain and
// session lifetimes. The option table's rows call these; each setter writes
// its refusal to standard error and returns false for a value it does not
// take, and each show function writes its line of the printout, if any.
#pragma once

#include "options.h"

// A whole number of seconds from 0 up to ten years; name is the option's
// long name for the message.
bool set_seconds_option(const char *name, const char *text, unsigned *value);
// The audit log's path ("-" for standard error); opened at start-up.
bool set_audit_log_option(const char *text);

void show_metrics(const start_settings &settings);
void show_audit_log(const start_settings &settings);
void show_drain_timeout(const start_settings &settings);
void show_idle_timeout(const start_settings &settings);
void show_max_session(const start_settings &settings);
