// The command line: where the child command begins, the option pass that
// fills `server` and the start-up settings, help text and configuration
// printout. Every option is described once, as a row of the table in
// options.cpp (the row's shape is in option_row.h).
#pragma once

#include "config/start_settings.h"

// Position in argv at which the child command begins; argc when there is none.
// Leaves the option scanner reset for a fresh scan.
int calc_command_start(int argc, char **argv);

// Sets every default the option table has, then runs the option pass over
// argv[1..start) in command-line order, filling `server`, `endpoints` and
// `settings`, and finally server->prefs_json. Returns OPTIONS_CONTINUE, or
// the exit status when an option ends the process (help, version, a refused
// value, an unknown, ambiguous or incomplete option); its message has been
// written to standard error or standard output by then. The text of a credential given on the
// command line is overwritten in argv once it has been read.
int parse_options(int argc, char **argv, int start, start_settings *settings);

// Takes the credential from KOBU_CREDENTIAL when no option gave one, and
// removes the variable from the environment either way, so that no child
// inherits it. Returns OPTIONS_CONTINUE or the exit status of a refusal.
int credential_from_env();

// Refuses options that contradict each other once the pass and the
// environment are done; OPTIONS_CONTINUE or status 1 after one line.
int check_option_combinations();

void print_help();
void print_config(const start_settings &settings);

// Appends ":" to the auth header name and lower-cases it, the form in which
// libwebsockets looks custom headers up.
void normalize_auth_header();
