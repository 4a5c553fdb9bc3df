// Who kobu runs as once it listens: -u/-g resolved at start-up, and the drop
// itself, which kobu does and verifies rather than trusting anyone else to.
#pragma once

#include <sys/types.h>

#include <string>

struct privilege_target {
  bool change_user = false;
  bool change_group = false;
  uid_t uid = 0;
  gid_t gid = 0;
  std::string user_name;  // for initgroups and the child's USER and LOGNAME
  std::string home;       // the child's HOME
  std::string shell;      // the child's SHELL
};

// Looks up user and group (each a name or a number; empty leaves it as it is).
// A user without a group runs with the user's own primary group. False, after
// one line on standard error, when either has no entry in the system's user
// or group database.
bool resolve_privileges(const std::string &user, const std::string &group, privilege_target *target);

// Drops to target: supplementary groups (the user's, or just the group),
// then the group, then the user; then checks that the real and effective ids
// are the target's and that root cannot be regained. With a user, HOME,
// USER, LOGNAME and SHELL become the user's, so children see them. False,
// after one line on standard error, when any step or check fails: the
// process must then end without serving.
bool drop_privileges(const privilege_target &target);
