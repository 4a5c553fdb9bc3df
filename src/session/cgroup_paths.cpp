// Finding kobu's cgroups: the path /proc/self/cgroup gives, under the mount
// of the hierarchy it belongs to.
#include "session/cgroup_paths.h"

#include <fcntl.h>

#include <cstring>
#include <vector>

#include "session/cgroup_files.h"

namespace {

// mountinfo writes blanks and backslashes in paths as \ooo.
std::string unescape(const std::string &field) {
  std::string out;
  for (size_t i = 0; i < field.size(); i++) {
    if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '3') {
      out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

bool has_item(const std::string &list, const char *item) {
  for (const std::string &w : cgroup_split(list, ','))
    if (w == item) return true;
  return false;
}

// The path kobu's cgroup has in the hierarchy that /proc/self/cgroup lists
// under controller (null: the unified one, "0::"); "" when none.
std::string own_path(const std::string &text, const char *controller) {
  for (const std::string &line : cgroup_split(text, '\n')) {
    size_t first = line.find(':');
    size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    std::string names = line.substr(first + 1, second - first - 1);
    bool match = controller == nullptr ? line.compare(0, first, "0") == 0 && names.empty()
                                       : has_item(names, controller);
    if (match) return line.substr(second + 1);
  }
  return "";
}

// The directory of path under a mount of the hierarchy: of type fs_type,
// and for v1 one that carries controller among its options.
bool find_mount(const std::string &path, const char *fs_type, const char *controller, std::string *dir) {
  std::string text;
  if (cgroup_read(AT_FDCWD, "/proc/self/mountinfo", &text) != 0) return false;
  for (const std::string &line : cgroup_split(text, '\n')) {
    std::vector<std::string> f = cgroup_split(line, ' ');
    size_t dash = 0;
    while (dash < f.size() && f[dash] != "-") dash++;
    if (dash < 5 || dash + 1 >= f.size() || f[dash + 1] != fs_type) continue;
    if (controller != nullptr && (dash + 3 >= f.size() || !has_item(f[dash + 3], controller))) continue;
    // A mount of a part of the tree shows only what lies under its root.
    std::string root = unescape(f[3]);
    if (root != "/" && path != root && path.rfind(root + "/", 0) != 0) continue;
    std::string rest = root == "/" ? path : path.substr(root.size());
    *dir = unescape(f[4]) + (rest == "/" ? "" : rest);
    return true;
  }
  return false;
}

bool find_own(const char *controller, std::string *dir, std::string *where, std::string *why) {
  std::string text;
  *where = "/proc/self/cgroup";
  if (int err = cgroup_read(AT_FDCWD, where->c_str(), &text); err != 0) {
    *why = strerror(err);
    return false;
  }
  std::string path = own_path(text, controller);
  if (path.empty() || path[0] != '/') {
    *why = controller == nullptr ? "kobu is in no cgroup of version 2"
                                 : std::string("the ") + controller + " controller has no cgroup v1 hierarchy";
    return false;
  }
  *where = "/proc/self/mountinfo";
  if (find_mount(path, controller == nullptr ? "cgroup2" : "cgroup", controller, dir)) return true;
  *why = controller == nullptr ? "no cgroup2 file system is mounted where kobu's cgroup is"
                               : std::string("no cgroup v1 hierarchy of the ") + controller +
                                     " controller is mounted where kobu's cgroup is";
  return false;
}

}  // namespace

bool cgroup_own_v2(std::string *dir, std::string *where, std::string *why) {
  return find_own(nullptr, dir, where, why);
}

bool cgroup_own_v1(const char *controller, std::string *dir, std::string *where, std::string *why) {
  return find_own(controller, dir, where, why);
}
