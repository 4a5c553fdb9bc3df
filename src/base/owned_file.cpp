#include "base/owned_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// The checks that follow the open, on what was actually opened: a name
// swapped between a look and the open is caught here.
int check_opened(int fd, bool directory) {
  struct stat st;
  if (fstat(fd, &st) != 0) return -errno;
  if (directory && !S_ISDIR(st.st_mode)) return -ENOTDIR;
  if (!directory && !S_ISREG(st.st_mode) && !S_ISFIFO(st.st_mode)) return -ENODEV;
  if (st.st_uid != geteuid()) return -EPERM;
  // A second name may be anyone's file linked into this directory.
  if (S_ISREG(st.st_mode) && st.st_nlink > 1) return -EMLINK;
  return 0;
}

// The error of a failed open, as the negated errno. EPERM from the system
// (an immutable file) becomes EACCES, because EPERM here names a file of
// another owner; a symbolic link reads as ELOOP whatever the flags made of it.
int open_error(const char *path) {
  int err = errno;
  struct stat st;
  if (err == ENOTDIR && lstat(path, &st) == 0 && S_ISLNK(st.st_mode)) return -ELOOP;
  return err == EPERM ? -EACCES : -err;
}

}  // namespace

int owned_file_append(const char *path, mode_t mode) {
  // A device is never opened at all (opening one can act on it); the check
  // after the open catches what this look misses.
  struct stat st;
  if (lstat(path, &st) == 0) {
    if (S_ISLNK(st.st_mode)) return -ELOOP;
    if (!S_ISREG(st.st_mode) && !S_ISFIFO(st.st_mode)) return -ENODEV;
  }
  int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, mode);
  if (fd < 0) return open_error(path);
  int rc = check_opened(fd, false);
  if (rc == 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    // A regular file never blocks; a full disk must fail a write, not
    // turn into EAGAIN on an odd file system.
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) rc = -errno;
  }
  if (rc < 0) {
    close(fd);
    return rc;
  }
  return fd;
}

namespace {

int open_dir(const char *path, bool check_owner) {
  int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return open_error(path);
  int rc = check_owner ? check_opened(fd, true) : 0;
  if (rc == 0 && faccessat(fd, ".", W_OK | X_OK, AT_EACCESS) != 0) rc = -errno;
  if (rc < 0) {
    close(fd);
    return rc;
  }
  return fd;
}

}  // namespace

int owned_dir_open(const char *path) { return open_dir(path, true); }

int owned_dir_check(const char *path) {
  int fd = open_dir(path, false);
  if (fd < 0) return fd;
  close(fd);
  return 0;
}

const char *owned_file_error(int err) {
  switch (err) {
    case ELOOP: return "it is a symbolic link, which kobu never writes through";
    case EPERM: return "it is not owned by the user kobu runs as";
    case EMLINK: return "it has another name (a hard link), so it may be someone else's file";
    case ENODEV: return "it is neither a regular file nor a FIFO";
    case ENXIO: return "it is a FIFO that no process reads";
    default: return strerror(err);
  }
}
