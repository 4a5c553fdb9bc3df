#include <fcntl.h>
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#include <uv.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "service/events.h"
#include "session/recording.h"

namespace {

std::string temp_dir() {
  char dir[] = "/tmp/kobu-recording-XXXXXX";
  EXPECT_NE(mkdtemp(dir), nullptr);
  return dir;
}

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

// Every control character is escaped, and json-c reads back the same text.
TEST(Recording, JsonStringsRoundTrip) {
  std::string text;
  for (int c = 1; c < 0x80; c++) text += static_cast<char>(c);
  text += "\xC3\xA9\xE2\x82\xAC";
  std::string json;
  recording_json_string(text, &json);
  for (char c : json) EXPECT_GE(static_cast<unsigned char>(c), 0x20u);
  json_object *parsed = json_tokener_parse(json.c_str());
  ASSERT_NE(parsed, nullptr);
  EXPECT_EQ(std::string(json_object_get_string(parsed), static_cast<size_t>(json_object_get_string_len(parsed))),
            text);
  json_object_put(parsed);
}

TEST(Recording, FileNamesAreSafe) {
  // 2026-01-02T03:04:05Z
  double t = 1767323045.5;
  EXPECT_EQ(recording_file_name(t, 42, nullptr), "20260102T030405Z-42.cast");
  EXPECT_EQ(recording_file_name(t, 42, ""), "20260102T030405Z-42.cast");
  EXPECT_EQ(recording_file_name(t, 42, "ann.b-c_d"), "20260102T030405Z-42-ann.b-c_d.cast");
  EXPECT_EQ(recording_file_name(t, 7, "../../etc/x y"), "20260102T030405Z-7-.._.._etc_x_y.cast");
  EXPECT_EQ(recording_file_name(t, 7, std::string(300, 'u').c_str()).size(),
            std::string("20260102T030405Z-7-.cast").size() + 64);
}

// The name is predictable, so whatever already stands there (a symbolic
// link to a file someone wants overwritten, or a plain file) is left alone.
TEST(Recording, CreateNeverFollowsOrReplaces) {
  std::string dir = temp_dir();
  int dirfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dirfd, 0);
  std::string target = dir + "/target";
  { std::ofstream(target) << "precious"; }
  ASSERT_EQ(symlink(target.c_str(), (dir + "/link.cast").c_str()), 0);
  ASSERT_EQ(symlink((dir + "/nowhere").c_str(), (dir + "/dangling.cast").c_str()), 0);
  EXPECT_LT(recording_create(dirfd, "link.cast", 0600), 0);
  EXPECT_LT(recording_create(dirfd, "dangling.cast", 0600), 0);
  EXPECT_EQ(recording_create(dirfd, "target", 0600), -EEXIST);
  EXPECT_EQ(read_file(target), "precious");
  EXPECT_NE(access((dir + "/nowhere").c_str(), F_OK), 0);

  mode_t old = umask(0);
  int fd = recording_create(dirfd, "new.cast", 0600);
  umask(old);
  ASSERT_GE(fd, 0);
  struct stat st;
  ASSERT_EQ(fstat(fd, &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  close(fd);
  close(dirfd);
}

TEST(Recording, DirectoryCheck) {
  std::string dir = temp_dir();
  std::string file = dir + "/file";
  { std::ofstream(file) << "x"; }
  EXPECT_EQ(recording_check_dir(dir.c_str()), 0);
  EXPECT_EQ(recording_check_dir((dir + "/missing").c_str()), -ENOENT);
  EXPECT_EQ(recording_check_dir(file.c_str()), -ENOTDIR);
}

namespace {

struct seen_stop {
  uint64_t session;
  std::string detail;
};

void collect_stops(const kobu_event &e, void *data) noexcept {
  if (e.kind != event_kind::recording_stopped) return;
  static_cast<std::vector<seen_stop> *>(data)->push_back({e.session, e.detail});
}

}  // namespace

// A line the writer's queue cannot take ends that recording with a marker,
// the audit sink hears why, the session's later events are not recorded,
// and closing leaves the file complete and the loop clean.
TEST(Recording, QueueOverflowEndsTheRecordingWithAMarker) {
  std::string dir = temp_dir();
  uv_loop_t loop;
  ASSERT_EQ(uv_loop_init(&loop), 0);
  std::vector<seen_stop> stops;
  ASSERT_TRUE(events_add_sink(collect_stops, &stops));
  recording_settings settings{};
  settings.dir = dir.c_str();
  settings.term = "xterm-256color";
  ASSERT_EQ(recording_open(&loop, settings), 0);

  announce_session_start(7, 4242, "127.0.0.1", nullptr, "sh", nullptr, 0, 80, 24);
  announce_bytes_out(7, "before\r\n", 8);
  std::string flood(5 * 1024 * 1024, 'x');
  announce_bytes_out(7, flood.data(), flood.size());
  announce_bytes_out(7, "after\r\n", 7);
  announce_session_end(7, "127.0.0.1", nullptr, 4242, session_end_how::exited, 0, 0, 1.0, 0, 0);
  uv_run(&loop, UV_RUN_NOWAIT);
  recording_close();
  uv_run(&loop, UV_RUN_NOWAIT);
  events_remove_sink(collect_stops, &stops);
  EXPECT_EQ(uv_loop_close(&loop), 0);

  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(stops[0].session, 7u);
  EXPECT_EQ(stops[0].detail, "writer queue full");

  std::vector<std::string> names;
  for (const auto &entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().string());
  ASSERT_EQ(names.size(), 1u);
  EXPECT_NE(names[0].find("-4242.cast"), std::string::npos);
  std::string text = read_file(names[0]);
  std::vector<std::string> lines;
  for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  ASSERT_EQ(lines.size(), 3u) << text.substr(0, 500);
  EXPECT_EQ(lines[0].rfind("{\"version\":2,", 0), 0u);
  EXPECT_NE(lines[1].find("\"o\", \"before\\r\\n\"]"), std::string::npos);
  EXPECT_NE(lines[2].find("\"m\", \"recording stopped: writer queue full\"]"), std::string::npos);
  EXPECT_EQ(text.back(), '\n');
}

// Typed input is left out only at a password prompt: canonical mode with
// echo off. The mode is set on the terminal's program side and asked on the
// server's side, as in a session.
TEST(Recording, KeepsInputButAtPasswordPrompts) {
  struct {
    const char *name;
    tcflag_t on, off;
    bool kept;
  } cases[] = {
      {"a line read with echo (cat, read)", ICANON | ECHO, 0, true},
      {"a password prompt (read -s, sudo, ssh, passwd)", ICANON, ECHO, false},
      {"readline or a full-screen program", 0, ICANON | ECHO, true},
      {"raw mode that echoes", ECHO, ICANON, true},
  };
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  for (const auto &c : cases) {
    termios t{};
    ASSERT_EQ(tcgetattr(slave, &t), 0);
    t.c_lflag = (t.c_lflag | c.on) & ~c.off;
    ASSERT_EQ(tcsetattr(slave, TCSANOW, &t), 0);
    EXPECT_EQ(recording_keeps_input(master), c.kept) << c.name;
  }
  close(slave);
  close(master);
  // A terminal that cannot be asked keeps nothing.
  EXPECT_FALSE(recording_keeps_input(-1));
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  EXPECT_FALSE(recording_keeps_input(pipe_fds[0]));
  close(pipe_fds[0]);
  close(pipe_fds[1]);
}
