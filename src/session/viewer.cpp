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
