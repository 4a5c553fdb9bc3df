// Reads /proc/<pid> files; every reader tolerates a process that vanishes.
#include "procstat.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string read_file(const std::string &path) {
  FILE *f = fopen(path.c_str(), "re");
  if (f == nullptr) return {};
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) text.append(buf, n);
  fclose(f);
  return text;
}

// A "Name:  value" line of /proc/<pid>/status as a number.
long status_field(pid_t pid, const char *name) {
  std::string text = read_file("/proc/" + std::to_string(pid) + "/status");
  size_t at = text.find(name);
  if (at == std::string::npos) return -1;
  return strtol(text.c_str() + at + strlen(name), nullptr, 10);
}

// The fields of /proc/<pid>/stat after the command name, which may itself
// contain blanks and parentheses.
std::string stat_rest(pid_t pid) {
  std::string text = read_file("/proc/" + std::to_string(pid) + "/stat");
  size_t close = text.rfind(')');
  if (close == std::string::npos || close + 2 > text.size()) return {};
  return text.substr(close + 2);
}

}  // namespace

long proc_rss_kib(pid_t pid) { return status_field(pid, "VmRSS:"); }

int proc_thread_count(pid_t pid) { return static_cast<int>(status_field(pid, "Threads:")); }

int proc_fd_count(pid_t pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/fd";
  DIR *dir = opendir(path.c_str());
  if (dir == nullptr) return -1;
  int count = 0;
  while (dirent *entry = readdir(dir))
    if (entry->d_name[0] != '.') count++;
  closedir(dir);
  return count;
}

double proc_cpu_seconds(pid_t pid) {
  std::string rest = stat_rest(pid);
  if (rest.empty()) return -1;
  // rest starts at field 3 (state); utime and stime are fields 14 and 15.
  unsigned long utime = 0, stime = 0;
  const char *p = rest.c_str();
  for (int field = 3; field < 14 && p != nullptr; field++) {
    p = strchr(p, ' ');
    if (p != nullptr) p++;
  }
  if (p == nullptr || sscanf(p, "%lu %lu", &utime, &stime) != 2) return -1;
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::vector<child_info> proc_children(pid_t parent) {
  std::vector<child_info> children;
  DIR *dir = opendir("/proc");
  if (dir == nullptr) return children;
  while (dirent *entry = readdir(dir)) {
    char *end;
    long pid = strtol(entry->d_name, &end, 10);
    if (*end != '\0' || pid <= 0) continue;
    std::string rest = stat_rest(static_cast<pid_t>(pid));
    char state;
    long ppid;
    if (rest.empty() || sscanf(rest.c_str(), "%c %ld", &state, &ppid) != 2) continue;
    if (ppid == parent) children.push_back({static_cast<pid_t>(pid), state});
  }
  closedir(dir);
  return children;
}
