// The spawner's policy checks.
#include "session/spawn_policy.h"

#include <cstring>

namespace {

constexpr size_t account_name_max = 32;

bool name_char(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_') return true;
  return !first && ((c >= '0' && c <= '9') || c == '.' || c == '-');
}

bool printable_ascii(const std::string &text) {
  for (char c : text)
    if (c < 0x20 || c > 0x7e) return false;
  return true;
}

}  // namespace

const char *account_verdict_text(account_verdict verdict) {
  switch (verdict) {
    case account_verdict::ok:
      return "allowed";
    case account_verdict::bad_name:
      return "not a portable user name";
    case account_verdict::unknown:
      return "no such local account";
    case account_verdict::root:
      return "root may not run a session";
    case account_verdict::server_account:
      return "the server's own account may not run a session";
    case account_verdict::outside_group:
      return "not a member of the session group";
  }
  return "refused";
}

bool account_name_portable(const std::string &name) {
  if (name.empty() || name.size() > account_name_max) return false;
  for (size_t i = 0; i < name.size(); i++)
    if (!name_char(name[i], i == 0)) return false;
  return true;
}

account_verdict judge_account(const std::string &name, const passwd *pw, const group *gr, gid_t group_gid,
                              uid_t server_uid) {
  if (!account_name_portable(name)) return account_verdict::bad_name;
  // The database may answer a name it folds or aliases; only the exact
  // name counts.
  if (pw == nullptr || pw->pw_name == nullptr || name != pw->pw_name) return account_verdict::unknown;
  if (pw->pw_uid == 0) return account_verdict::root;
  if (pw->pw_uid == server_uid) return account_verdict::server_account;
  if (pw->pw_gid == group_gid) return account_verdict::ok;
  if (gr == nullptr || gr->gr_gid != group_gid) return account_verdict::outside_group;
  for (char **member = gr->gr_mem; member != nullptr && *member != nullptr; member++)
    if (strcmp(*member, pw->pw_name) == 0) return account_verdict::ok;
  return account_verdict::outside_group;
}

account_verdict find_session_account(const spawn_policy &policy, const std::string &name, spawn_account *out) {
  if (!account_name_portable(name)) return account_verdict::bad_name;
  const passwd *pw = getpwnam(name.c_str());
  if (pw == nullptr) return account_verdict::unknown;
  // Copied before the group lookup, which may reuse the library's buffers.
  spawn_account found;
  found.uid = pw->pw_uid;
  found.gid = pw->pw_gid;
  found.name = pw->pw_name;
  found.home = pw->pw_dir != nullptr && pw->pw_dir[0] != '\0' ? pw->pw_dir : "/";
  found.shell = pw->pw_shell != nullptr && pw->pw_shell[0] != '\0' ? pw->pw_shell : "/bin/sh";
  passwd copy = *pw;
  copy.pw_name = found.name.data();
  const group *gr = getgrgid(policy.group);
  account_verdict verdict = judge_account(name, &copy, gr, policy.group, policy.server_uid);
  if (verdict == account_verdict::ok) *out = std::move(found);
  return verdict;
}

const char *spawn_request_refusal(const spawn_policy &policy, const spawn_request &request) {
  if (request.op != spawn_op::spawn) return nullptr;
  if (!request.args.empty() && !policy.url_args) return "URL arguments are not allowed";
  if (!printable_ascii(request.kobu_user)) return "KOBU_USER is not printable";
  if (policy.per_auth && request.account.empty()) return "no authenticated user";
  if (!policy.per_auth && !request.account.empty()) return "an account was named, but sessions run as one user";
  if (request.columns == 0 || request.rows == 0) return "a terminal size of 0";
  return nullptr;
}

bool spawn_signal_allowed(const spawn_policy &policy, int sig) {
  return sig == 0 || sig == SIGCONT || sig == SIGKILL || sig == policy.close_signal;
}
