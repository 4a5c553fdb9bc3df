#include "session/history.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

namespace {

// The ring starts this small on the first output and doubles from there.
constexpr size_t first_ring = 4096;
// Marks are kept at least this far apart, so a ring of n bytes needs no more
// than n / mark_spacing + 2 of them.
constexpr uint64_t mark_spacing = 4096;

size_t marks_for(size_t ring) { return ring / mark_spacing + 2; }

// Writes len bytes (len <= size) at offset's place in a ring of size bytes.
void ring_write(char *ring, size_t size, uint64_t offset, const char *data, size_t len) {
  size_t at = static_cast<size_t>(offset % size);
  size_t first = std::min(len, size - at);
  memcpy(ring + at, data, first);
  if (first < len) memcpy(ring, data + first, len - first);
}

// Reads len bytes (len <= size) from offset's place in a ring of size bytes.
void ring_read(const char *ring, size_t size, uint64_t offset, char *out, size_t len) {
  size_t at = static_cast<size_t>(offset % size);
  size_t first = std::min(len, size - at);
  memcpy(out, ring + at, first);
  if (first < len) memcpy(out + first, ring, len - first);
}

}  // namespace

struct output_history {
  size_t capacity = 0;
  std::unique_ptr<char[]> ring;  // byte at offset o sits at o % size
  size_t size = 0;
  uint64_t start = 0;
  uint64_t end = 0;
  // Clean-cut offsets in increasing order, a ring of its own: the oldest at
  // marks[mark_head], mark_count of them.
  std::unique_ptr<uint64_t[]> marks;
  size_t mark_slots = 0;
  size_t mark_head = 0;
  size_t mark_count = 0;
};

namespace {

uint64_t mark_at(const output_history *h, size_t i) { return h->marks[(h->mark_head + i) % h->mark_slots]; }

// Moves the held bytes and marks into a ring of wanted bytes (more than now);
// false when the memory is not there, and then nothing changes.
bool grow(output_history *h, size_t wanted) {
  std::unique_ptr<char[]> ring(new (std::nothrow) char[wanted]);
  size_t slots = marks_for(wanted);
  std::unique_ptr<uint64_t[]> marks(new (std::nothrow) uint64_t[slots]);
  if (!ring || !marks) return false;
  // Until the ring is full no byte has gone, so the held bytes fit whole.
  size_t held = static_cast<size_t>(h->end - h->start);
  if (held > 0) {
    size_t at = static_cast<size_t>(h->start % h->size);
    size_t first = std::min(held, h->size - at);
    ring_write(ring.get(), wanted, h->start, h->ring.get() + at, first);
    if (first < held) ring_write(ring.get(), wanted, h->start + first, h->ring.get(), held - first);
  }
  for (size_t i = 0; i < h->mark_count; i++) marks[i] = mark_at(h, i);
  h->ring = std::move(ring);
  h->size = wanted;
  h->marks = std::move(marks);
  h->mark_slots = slots;
  h->mark_head = 0;
  return true;
}

// The ring size an append of len bytes grows to: the size it has when the
// bytes fit, else doubled (from 4 KiB) until they do, up to the capacity.
size_t ring_wanted(const output_history *h, size_t len) {
  // Of a chunk larger than the whole history only its tail stays, alone.
  size_t held = len > h->capacity ? 0 : static_cast<size_t>(h->end - h->start);
  len = std::min(len, h->capacity);
  if (held + len <= h->size || h->size >= h->capacity) return h->size;
  size_t wanted = std::max(h->size, first_ring);
  while (wanted < held + len && wanted < h->capacity) wanted *= 2;
  return std::min(wanted, h->capacity);
}

// Forgets the marks that fell out of the held range.
void drop_old_marks(output_history *h) {
  while (h->mark_count > 0 && h->marks[h->mark_head] < h->start) {
    h->mark_head = (h->mark_head + 1) % h->mark_slots;
    h->mark_count--;
  }
}

}  // namespace

output_history *history_new(size_t capacity) {
  auto *h = new output_history;
  h->capacity = capacity;
  return h;
}

void history_free(output_history *history) { delete history; }

void history_append(output_history *h, const char *data, size_t len, bool may_grow) {
  if (len == 0) return;
  size_t wanted = may_grow ? ring_wanted(h, len) : h->size;
  // Of a chunk larger than the whole history only its tail can stay.
  if (len > h->capacity) {
    size_t skip = len - h->capacity;
    data += skip;
    len -= skip;
    h->end += skip;
    h->start = std::max(h->start, h->end);
  }
  // Without the memory to grow, the ring keeps the size it has.
  if (wanted > h->size) grow(h, wanted);
  if (h->size == 0) {
    h->end += len;
    h->start = h->end;
    return;
  }
  if (len > h->size) {
    data += len - h->size;
    h->end += len - h->size;
    len = h->size;
  }
  ring_write(h->ring.get(), h->size, h->end, data, len);
  h->end += len;
  if (h->end - h->start > h->size) h->start = h->end - h->size;
}

uint64_t history_start(const output_history *h) { return h->start; }

uint64_t history_end(const output_history *h) { return h->end; }

size_t history_copy(const output_history *h, uint64_t from, char *out, size_t size) {
  if (from < h->start || from >= h->end) return 0;
  size_t n = static_cast<size_t>(std::min<uint64_t>(size, h->end - from));
  ring_read(h->ring.get(), h->size, from, out, n);
  return n;
}

void history_mark_clean(output_history *h, uint64_t offset) {
  if (h->mark_slots == 0 || offset < h->start || offset > h->end) return;
  drop_old_marks(h);
  if (h->mark_count > 0) {
    uint64_t last = mark_at(h, h->mark_count - 1);
    if (offset < last + mark_spacing) return;
  }
  if (h->mark_count == h->mark_slots) {
    h->mark_head = (h->mark_head + 1) % h->mark_slots;
    h->mark_count--;
  }
  h->marks[(h->mark_head + h->mark_count) % h->mark_slots] = offset;
  h->mark_count++;
}

uint64_t history_clean_from(const output_history *h, uint64_t from) {
  for (size_t i = 0; i < h->mark_count; i++) {
    uint64_t mark = mark_at(h, i);
    if (mark >= h->start && mark >= from) return mark;
  }
  return h->end;
}

uint64_t history_clean_start(const output_history *h) {
  for (size_t i = 0; i < h->mark_count; i++) {
    uint64_t mark = mark_at(h, i);
    if (mark >= h->start) return mark;
  }
  return h->end;
}

size_t history_memory(const output_history *h) {
  return h->size + h->mark_slots * sizeof(uint64_t);
}

size_t history_memory_after(const output_history *h, size_t len) {
  size_t wanted = ring_wanted(h, len);
  return wanted > h->size ? history_ring_memory(wanted) : history_memory(h);
}

size_t history_ring_memory(size_t ring) { return ring == 0 ? 0 : ring + marks_for(ring) * sizeof(uint64_t); }

size_t history_trim(output_history *h, size_t keep) {
  if (h->size <= keep) return 0;
  size_t before = history_memory(h);
  uint64_t start = std::max(h->start, h->end - std::min<uint64_t>(h->end, keep));
  std::unique_ptr<char[]> ring(new (std::nothrow) char[keep]);
  size_t slots = marks_for(keep);
  std::unique_ptr<uint64_t[]> marks(new (std::nothrow) uint64_t[slots]);
  if (!ring || !marks) {
    // No memory for even the smaller ring: everything held goes.
    h->ring.reset();
    h->marks.reset();
    h->size = 0;
    h->mark_slots = h->mark_head = h->mark_count = 0;
    h->start = h->end;
    return before;
  }
  size_t held = static_cast<size_t>(h->end - start);
  if (held > 0) {
    size_t at = static_cast<size_t>(start % h->size);
    size_t first = std::min(held, h->size - at);
    ring_write(ring.get(), keep, start, h->ring.get() + at, first);
    if (first < held) ring_write(ring.get(), keep, start + first, h->ring.get(), held - first);
  }
  // The newest marks that still fall inside, oldest first.
  size_t count = 0;
  for (size_t i = 0; i < h->mark_count; i++) {
    uint64_t mark = mark_at(h, i);
    if (mark < start) continue;
    if (count == slots) {
      memmove(marks.get(), marks.get() + 1, (slots - 1) * sizeof(uint64_t));
      count--;
    }
    marks[count++] = mark;
  }
  h->ring = std::move(ring);
  h->size = keep;
  h->start = start;
  h->marks = std::move(marks);
  h->mark_slots = slots;
  h->mark_head = 0;
  h->mark_count = count;
  return before - history_memory(h);
}
