// The options of session recording and replay. The option table's rows call
// these setters; each writes its refusal to standard error and returns false
// for a value it does not take.
#pragma once

#include "options.h"

bool set_record_dir_option(const char *text);
bool set_record_max_bytes_option(const char *text);
bool set_record_group_option(const char *text);
bool set_replay_option(const char *text);

void show_record_dir(const start_settings &settings);
void show_replay(const start_settings &settings);

// Starts recording when --record-dir was given, as the user kobu now runs
// as; false (after one line on standard error) when it cannot.
bool start_recording_from_options();
