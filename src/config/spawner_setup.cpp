// Start-up of the session spawner.
#include "config/spawner_setup.h"

#include <grp.h>
#include <string.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "service/settings.h"
#include "session/cgroup.h"
#include "session/spawn_policy.h"
#include "session/spawner.h"

namespace {

constexpr const char *per_auth_name = "@auth";

// Runs in the spawner right after its fork: the credential is the server's
// to check, and a process that starts sessions has no use for it.
void forget_secrets() {
  if (server->credential != nullptr) {
    explicit_bzero(server->credential, strlen(server->credential));
    free(server->credential);
    server->credential = nullptr;
  }
}

int refuse_start(const char *text) {
  fprintf(stderr, "kobu: %s\n", text);
  return 1;
}

}  // namespace

int start_session_spawner(const start_settings &s, const privilege_target &server_user) {
  if (s.session_user.empty()) {
    if (!s.session_group.empty()) return refuse_start("--session-group needs --session-user @auth");
    if (s.session_hardened) return refuse_start("--session-hardened needs --session-user");
    return OPTIONS_CONTINUE;
  }
  bool per_auth = s.session_user == per_auth_name;
  if (geteuid() != 0) return refuse_start("--session-user needs kobu to start as root");
  if (!server_user.change_user || server_user.uid == 0)
    return refuse_start("--session-user needs -u with the unprivileged user the server runs as");
  spawn_policy policy;
  policy.per_auth = per_auth;
  policy.hardened = s.session_hardened;
  policy.server_uid = server_user.uid;
  if (per_auth) {
    if (s.session_group.empty()) return refuse_start("--session-user @auth needs --session-group");
    if (server->credential == nullptr && server->auth_header == nullptr)
      return refuse_start("--session-user @auth needs authentication: -c, --credential-file or -H");
    const group *gr = getgrnam(s.session_group.c_str());
    if (gr == nullptr) {
      fprintf(stderr, "kobu: unknown group: %s\n", s.session_group.c_str());
      return 1;
    }
    policy.group = gr->gr_gid;
    policy.group_name = gr->gr_name;
  } else {
    if (!s.session_group.empty()) return refuse_start("--session-group needs --session-user @auth");
    privilege_target target;
    if (!resolve_privileges(s.session_user, "", &target)) return 1;
    if (target.uid == server_user.uid) return refuse_start("--session-user must be another user than -u");
    policy.fixed = {target.uid, target.gid, target.user_name, target.home, target.shell};
  }
  for (int i = 0; i < server->argc; i++) policy.argv.emplace_back(server->argv[i]);
  policy.url_args = server->url_arg;
  if (server->cwd != nullptr) policy.cwd = server->cwd;
  policy.close_signal = server->sig_code;
  policy.term = server->terminal_type;
  // Every session gets a cgroup, limits or not, so that nothing it started
  // outlives it; a limit has set the tree up already.
  if (!cgroup_enabled() && !cgroup_setup({}, static_cast<uid_t>(-1), static_cast<gid_t>(-1))) return 1;
  if (!spawner_start(policy, forget_secrets)) {
    cgroup_kill_all();
    return 1;
  }
  server->session_per_account = per_auth;
  return OPTIONS_CONTINUE;
}
