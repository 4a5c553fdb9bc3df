// One background writer: a thread that does the slow writes (the audit log,
// the recordings) so that a slow, full or stuck target never holds up the
// loop. The loop queues jobs; the thread runs them in order.
//
// The queue is bounded in bytes: a job that does not fit is not queued but
// counted, and its owner hears how many when it next runs a job. Stopping
// runs what is queued, but only until a deadline: past it every write fails
// at once, so a reader that stopped reading cannot keep kobu from exiting.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

struct background_writer;

// Runs on the writer's thread, never on the loop; must not throw.
using background_job = std::function<void()>;

// Starts the thread, with room for max_bytes of queued jobs. Null when the
// thread (or its wake-up descriptor) cannot be made.
background_writer *background_writer_start(size_t max_bytes);

// Queues job, which takes size bytes of the queue until it runs. A job that
// would take the queue past its bound is dropped (counted, never run) and
// false is returned, unless always is set: small jobs that end something
// (closing a file, a final marker) always go in.
bool background_writer_queue(background_writer *w, background_job job, size_t size, bool always = false);

// The jobs dropped since the last call, and zero from now on. Any thread.
uint64_t background_writer_take_dropped(background_writer *w);

// Writes all of data to fd, for a job. Short writes and EINTR are retried;
// on a non-blocking descriptor (a FIFO) it waits for room, until the stop
// deadline. 0, or a negated errno (-ETIMEDOUT once the deadline has
// passed); *written is what reached fd either way.
int background_writer_write(background_writer *w, int fd, const char *data, size_t len, size_t *written);

// Runs the jobs still queued and ends the thread, giving them `seconds`:
// past that, their writes fail with -ETIMEDOUT (their owners count the
// loss). True when the thread ended and w is freed. False only when a job
// is stuck in a call that the deadline cannot interrupt (a blocking write to
// standard error): the thread is then left to the process's exit, and w with
// it, since freeing either would pull memory from under that job.
bool background_writer_stop(background_writer *w, double seconds);
