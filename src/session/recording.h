// Session recording: every session is kept as an asciicast v2 file, one JSON
// line per event, observed from the events seam like the audit log.
//
// The loop only turns events into lines and queues them; the background
// writer creates, writes and closes the files, so a slow or full disk never
// holds up a session. When a recording cannot go on (the disk is full, the
// queue is too long, the size bound is reached), that session goes on
// unrecorded: its file ends with an "m" marker line where the disk allows it
// (a file that could not even take its header is removed), and a
// recording_stopped event tells the audit log why.
#pragma once

#include <sys/types.h>
#include <uv.h>

#include <cstdint>
#include <string>

#include "service/events.h"

struct recording_settings {
  const char *dir;          // the directory the files go to
  uint64_t max_bytes;       // bound of each file; 0: none
  bool input;               // record typed bytes, while the terminal echoes
  bool group_readable;      // files 0640 with group gid instead of 0600
  gid_t gid;
  const char *title;        // the header's title, or null
  const char *term;         // TERM of the children
};

// The look at dir that can be taken before the privileges are dropped: it
// exists, is a directory and not a symbolic link, and is writable and
// searchable for the process as it runs now (a read-only mount counts as
// not writable, even for root). 0, or a negated errno (for
// owned_file_error).
int recording_check_dir(const char *dir);

// Opens the directory (which must also belong to the user kobu runs as by
// now), starts the writer and registers the sink. Returns 0, or a negated
// errno (for owned_file_error); nothing is registered then. loop carries the
// notices of the writer back to the events.
int recording_open(uv_loop_t *loop, const recording_settings &settings);
// Ends the recordings still open (each file complete and closed), waits for
// the writer (a few seconds at most), announces the last notices and closes
// the loop handle. Safe to call when recording never started.
void recording_close();

// What follows is the recorder's pure parts, used by it and by tests.

// Appends text (valid UTF-8) as a JSON string, quotes included.
void recording_json_string(const std::string &text, std::string *out);
// Whether input that arrives now for the terminal tty_fd (its master side)
// is recorded: always, but while the terminal is in canonical mode with echo
// off, as at a password prompt; never when the terminal cannot be asked.
bool recording_keeps_input(int tty_fd);
// DIR-relative file name: <UTC time>-<pid>[-<user>].cast, the user reduced
// to letters, digits, ".", "_" and "-".
std::string recording_file_name(double time, int pid, const char *user);
// Creates name in the directory dirfd for writing: never an existing file
// and never through a symbolic link. The descriptor, or a negated errno.
int recording_create(int dirfd, const char *name, mode_t mode);
