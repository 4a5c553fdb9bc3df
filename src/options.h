// The command line: where the child command begins, the option pass that
// fills `server` and the start-up settings, help text and configuration
// printout. Every option is described once, in the table in options.cpp.
#pragma once

#include <string>

// Settings that start-up turns into the libwebsockets creation information.
struct start_settings {
  int port = 7681;
  char iface[128] = "";
  char socket_owner[128] = "";
  std::string user;   // -u as given (a name or a number); empty keeps the user
  std::string group;  // -g as given; empty keeps the group (or the user's own)
  bool ipv6 = false;
  bool ssl = false;
  char ssl_cert[1024] = "";
  char ssl_key[1024] = "";
  char ssl_ca[1024] = "";
  bool browser = false;
  int log_level = 7;
};

// What the option pass decided: go on, or end the process with a status.
constexpr int OPTIONS_CONTINUE = -1;

// Runs the option pass over argv[1..start) in command-line order, filling
// `server`, `endpoints`, `retry` and `settings`, and finally
// server->prefs_json. Returns OPTIONS_CONTINUE, or the exit status when an
// option ends the process (help, version, a refused value, an unknown,
// ambiguous or incomplete option); its message has been written to standard
// error or standard output by then. The text of a credential given on the
// command line is overwritten in argv once it has been read.
int parse_options(int argc, char **argv, int start, start_settings *settings);

// Takes the credential from KOBU_CREDENTIAL when no option gave one, and
// removes the variable from the environment either way, so that no child
// inherits it. Returns OPTIONS_CONTINUE or the exit status of a refusal.
int credential_from_env();

// Converts text like strtol in base 0; false (with "kobu: invalid value for
// ..." on standard error) when it is not a number or does not fit a long.
bool parse_int(const char *name, const char *text, int *value);

void print_help();
void print_config(const start_settings &settings);

// Appends ":" to the auth header name and lower-cases it, the form in which
// libwebsockets looks custom headers up.
void normalize_auth_header();
