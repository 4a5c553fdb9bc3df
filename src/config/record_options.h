// The options of session recording and replay that need code of their own:
// the option table's rows call these setters, each of which writes its
// refusal to standard error and returns the exit status.
#pragma once

#include "config/option_row.h"

int set_record_dir(option_context &ctx, const option_row &row, char *arg);
int set_record_group(option_context &ctx, const option_row &row, char *arg);
int set_replay(option_context &ctx, const option_row &row, char *arg);

// The recording directory, and with it the input and size settings.
void show_record_dir(const start_settings &settings);

// Starts recording when --record-dir was given, as the user kobu now runs
// as; false (after one line on standard error) when it cannot.
bool start_recording_from_options(const start_settings &settings);
