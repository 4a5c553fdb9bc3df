#include "service/privileges.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/numbers.h"

namespace {

// A whole decimal number that fits an id; names that are all digits are
// taken as numbers, as the usual tools do. (uid_t)-1 means "no change" to
// the kernel, so it is never a target.
bool parse_id(const std::string &text, unsigned long *id) {
  long long n = 0;
  if (parse_number(text.c_str(), number_form::decimal, 0, static_cast<uid_t>(-1) - 1LL, &n) != number_result::ok)
    return false;
  *id = static_cast<unsigned long>(n);
  return true;
}

const passwd *find_user(const std::string &text) {
  unsigned long id;
  errno = 0;
  if (parse_id(text, &id)) return getpwuid(static_cast<uid_t>(id));
  return getpwnam(text.c_str());
}

const group *find_group(const std::string &text) {
  unsigned long id;
  errno = 0;
  if (parse_id(text, &id)) return getgrgid(static_cast<gid_t>(id));
  return getgrnam(text.c_str());
}

bool fail(const char *what, gid_t id) {
  fprintf(stderr, "kobu: cannot drop privileges: %s %u: %s\n", what, static_cast<unsigned>(id), strerror(errno));
  return false;
}

}  // namespace

bool resolve_privileges(const std::string &user, const std::string &group, privilege_target *target) {
  *target = privilege_target{};
  if (!user.empty()) {
    const passwd *pw = find_user(user);
    if (pw == nullptr) {
      fprintf(stderr, "kobu: unknown user: %s\n", user.c_str());
      return false;
    }
    target->change_user = true;
    target->uid = pw->pw_uid;
    target->gid = pw->pw_gid;
    target->change_group = true;
    target->user_name = pw->pw_name;
    target->home = pw->pw_dir != nullptr ? pw->pw_dir : "/";
    target->shell = pw->pw_shell != nullptr && pw->pw_shell[0] != '\0' ? pw->pw_shell : "/bin/sh";
  }
  if (!group.empty()) {
    const struct group *gr = find_group(group);
    if (gr == nullptr) {
      fprintf(stderr, "kobu: unknown group: %s\n", group.c_str());
      return false;
    }
    target->change_group = true;
    target->gid = gr->gr_gid;
  }
  return true;
}

bool drop_privileges(const privilege_target &t) {
  if (!t.change_user && !t.change_group) return true;
  // Already running as the target: nothing to give up (and an unprivileged
  // process could not set its groups anyway).
  bool user_done = !t.change_user || (getuid() == t.uid && geteuid() == t.uid);
  bool group_done = !t.change_group || (getgid() == t.gid && getegid() == t.gid);
  if (!(user_done && group_done)) {
    // Groups first: once the user has changed, nothing else may change.
    if (t.change_user) {
      if (initgroups(t.user_name.c_str(), t.gid) != 0) return fail("initgroups for group", t.gid);
    } else if (setgroups(1, &t.gid) != 0) {
      return fail("setgroups to group", t.gid);
    }
    if (setgid(t.gid) != 0) return fail("setgid", t.gid);
    if (t.change_user && setuid(t.uid) != 0) return fail("setuid", t.uid);
  }

  // Trust nothing: look at what the kernel says now.
  if (t.change_group && (getgid() != t.gid || getegid() != t.gid)) {
    fprintf(stderr, "kobu: cannot drop privileges: group is %u/%u, not %u\n", static_cast<unsigned>(getgid()),
            static_cast<unsigned>(getegid()), static_cast<unsigned>(t.gid));
    return false;
  }
  if (t.change_user && (getuid() != t.uid || geteuid() != t.uid)) {
    fprintf(stderr, "kobu: cannot drop privileges: user is %u/%u, not %u\n", static_cast<unsigned>(getuid()),
            static_cast<unsigned>(geteuid()), static_cast<unsigned>(t.uid));
    return false;
  }
  if (t.change_user && t.uid != 0 && setuid(0) == 0) {
    fprintf(stderr, "kobu: cannot drop privileges: root could be regained\n");
    return false;
  }

  if (t.change_user) {
    setenv("HOME", t.home.c_str(), 1);
    setenv("USER", t.user_name.c_str(), 1);
    setenv("LOGNAME", t.user_name.c_str(), 1);
    setenv("SHELL", t.shell.c_str(), 1);
  }
  return true;
}
