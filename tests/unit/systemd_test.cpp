#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "service/systemd.h"

namespace {

// A datagram socket bound to name (a path, or "@..." for an abstract name)
// that stands in for the service manager.
int listen_datagram(const std::string &name) {
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  memcpy(addr.sun_path, name.data(), name.size());
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
  if (name[0] == '@') {
    addr.sun_path[0] = '\0';
  } else {
    len++;
  }
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&addr), len), 0) << strerror(errno);
  return fd;
}

std::string receive(int fd) {
  char buf[256];
  ssize_t n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
  return n < 0 ? std::string("<nothing>") : std::string(buf, static_cast<size_t>(n));
}

}  // namespace

TEST(SdNotify, PathAndAbstractSockets) {
  char dir[] = "/tmp/kobu-notify-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string names[] = {std::string(dir) + "/notify", "@kobu-notify-test-" + std::to_string(getpid())};
  for (auto &name : names) {
    SCOPED_TRACE(name);
    int fd = listen_datagram(name);
    setenv("NOTIFY_SOCKET", name.c_str(), 1);
    EXPECT_EQ(sd_notify_send("READY=1"), 1);
    EXPECT_EQ(receive(fd), "READY=1");
    EXPECT_EQ(sd_notify_send("STOPPING=1"), 1);
    EXPECT_EQ(receive(fd), "STOPPING=1");
    close(fd);
  }
  unlink(names[0].c_str());
  rmdir(dir);

  struct {
    const char *value;
    int expected;
  } cases[] = {
      {nullptr, 0},              // not run by a service manager
      {"", 0},
      {"relative/path", -EINVAL},
      {"/nonexistent/notify", -ENOENT},
  };
  for (auto &c : cases) {
    if (c.value == nullptr)
      unsetenv("NOTIFY_SOCKET");
    else
      setenv("NOTIFY_SOCKET", c.value, 1);
    EXPECT_EQ(sd_notify_send("READY=1"), c.expected) << (c.value ? c.value : "(unset)");
  }
  unsetenv("NOTIFY_SOCKET");
}

// Sockets meant for another process (LISTEN_PID of someone else) are not
// taken, and the variables stay for their owner; with no variables there is
// nothing to take.
TEST(ListenFds, OnlyForThisProcess) {
  passed_listener out[4];
  unsetenv("LISTEN_PID");
  unsetenv("LISTEN_FDS");
  EXPECT_EQ(listen_fds_take(out, 4), 0);

  setenv("LISTEN_PID", std::to_string(getpid() + 1).c_str(), 1);
  setenv("LISTEN_FDS", "1", 1);
  EXPECT_EQ(listen_fds_take(out, 4), 0);
  EXPECT_NE(getenv("LISTEN_FDS"), nullptr);

  // For this process, but a count that is not a number: refused, and the
  // variables are gone so that no child sees them.
  setenv("LISTEN_PID", std::to_string(getpid()).c_str(), 1);
  setenv("LISTEN_FDS", "x", 1);
  EXPECT_EQ(listen_fds_take(out, 4), -EINVAL);
  EXPECT_EQ(getenv("LISTEN_PID"), nullptr);
  EXPECT_EQ(getenv("LISTEN_FDS"), nullptr);
}

// A passed descriptor must be a listening stream socket: a connected socket
// pair at descriptor 3 is refused as one connection.
TEST(ListenFds, RefusesWhatIsNotAListener) {
  int saved = fcntl(3, F_DUPFD_CLOEXEC, 10);  // -1 when 3 was not open
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  ASSERT_EQ(dup2(pair[0], 3), 3);
  setenv("LISTEN_PID", std::to_string(getpid()).c_str(), 1);
  setenv("LISTEN_FDS", "1", 1);
  passed_listener out[1];
  EXPECT_EQ(listen_fds_take(out, 1), -EISCONN);

  // The same descriptor listening is taken, with its family.
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  ASSERT_EQ(dup2(listener, 3), 3);
  setenv("LISTEN_PID", std::to_string(getpid()).c_str(), 1);
  setenv("LISTEN_FDS", "1", 1);
  ASSERT_EQ(listen_fds_take(out, 1), 1);
  EXPECT_EQ(out[0].fd, 3);
  EXPECT_EQ(out[0].family, AF_INET);
  EXPECT_TRUE(fcntl(3, F_GETFD) & FD_CLOEXEC);

  close(listener);
  close(pair[0]);
  close(pair[1]);
  if (saved >= 0) {
    dup2(saved, 3);
    close(saved);
  } else {
    close(3);
  }
}
