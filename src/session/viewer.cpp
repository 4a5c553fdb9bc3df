#include "session/viewer.h"

namespace {

viewer_calls calls{};

}  // namespace

void viewer_calls_set(const viewer_calls &set) { calls = set; }

void viewer_wake(session_viewer *viewer, size_t ready) {
  if (calls.wake != nullptr) calls.wake(viewer, ready);
}

void viewer_close(session_viewer *viewer, int status, const char *reason) {
  if (calls.close != nullptr) calls.close(viewer, status, reason);
}

void viewer_send_output(session_viewer *viewer, char *data, size_t len) {
  if (calls.send_output != nullptr) calls.send_output(viewer, data, len);
  viewer->output_sent += len;
}
