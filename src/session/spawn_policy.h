// What the spawner may start, fixed at start-up before it forks: the
// command, whether URL arguments may extend it, and whose sessions it runs.
// A request is checked against it and refused with a reason otherwise; the
// judgements are pure functions of what the system's user database says.
#pragma once

#include <grp.h>
#include <pwd.h>
#include <sys/types.h>

#include <csignal>
#include <string>
#include <vector>

#include "session/spawn_message.h"

// The account a session runs as.
struct spawn_account {
  uid_t uid = 0;
  gid_t gid = 0;
  std::string name;
  std::string home;
  std::string shell;
};

struct spawn_policy {
  std::vector<std::string> argv;  // the command and its arguments
  bool url_args = false;          // requests may add arguments
  bool per_auth = false;          // each session runs as its authenticated account
  // Sessions can never gain privileges: no_new_privs, and a bounding set
  // cut to the spawner's own capabilities with SECBIT_NOROOT locked.
  bool hardened = false;
  spawn_account fixed;            // without per_auth: every session's account
  gid_t group = 0;                // with per_auth: accounts must be members
  std::string group_name;
  uid_t server_uid = 0;           // the server's own user never runs a session
  std::string cwd;                // -w; empty: the account's home
  int close_signal = SIGHUP;      // the one signal besides SIGCONT and SIGKILL
  std::string term;               // TERM for every child
};

// Why an account may not run a session.
enum class account_verdict { ok, bad_name, unknown, root, server_account, outside_group };
// The words for a verdict, as the audit log and the server's log say them.
const char *account_verdict_text(account_verdict verdict);

// A user name of the portable kind: a letter or '_', then letters, digits,
// '.', '_' or '-', at most 32 bytes. Anything else (a blank, a byte above
// 0x7e, a leading '-') is never looked up.
bool account_name_portable(const std::string &name);

// The verdict on name given its entries in the user database (pw: null
// when unknown; group: the allowed group's entry, null when it has gone).
// Root and the server's own user never run a session by name; a member is
// an account whose primary group is group_gid or whom the group lists.
account_verdict judge_account(const std::string &name, const passwd *pw, const group *gr, gid_t group_gid,
                              uid_t server_uid);

// Looks name up and judges it against the policy's group; fills *out when ok.
account_verdict find_session_account(const spawn_policy &policy, const std::string &name, spawn_account *out);

// Why a request other than the account is refused, or null: arguments
// without url_args, a KOBU_USER that is not printable ASCII, an account
// name without per_auth or none with it, a size of 0.
const char *spawn_request_refusal(const spawn_policy &policy, const spawn_request &request);

// The signals the server may ask for: the close signal, SIGCONT, SIGKILL,
// and 0 (a look whether the group is alive).
bool spawn_signal_allowed(const spawn_policy &policy, int sig);
