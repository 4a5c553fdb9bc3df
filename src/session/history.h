// A session's output history: the last bytes of its output in a ring, each
// byte known by its offset (a 64-bit count from the session's start), so a
// page that comes back can ask for exactly what it missed. An idle session
// costs nothing for the bytes: the ring grows with the output it holds.
#pragma once
#include <cstddef>
#include <cstdint>
struct output_history;
// capacity: bytes kept at most. Nothing is allocated for the bytes until the first append;
// the ring then grows (doubling, from 4 KiB) as output arrives, up to capacity.
output_history *history_new(size_t capacity);
void history_free(output_history *history);
// Copies len bytes in at offset history_end(); once full, the oldest bytes go.
// Without may_grow the ring keeps the size it has, so the oldest bytes go
// sooner (the memory budget said no).
void history_append(output_history *history, const char *data, size_t len, bool may_grow = true);
// What history_memory() would be after appending len bytes with may_grow.
size_t history_memory_after(const output_history *history, size_t len);
// What history_memory() is for a ring of ring bytes.
size_t history_ring_memory(size_t ring);
// Keeps only the newest bytes that fit a ring of keep bytes (a power of two
// from 4 KiB), and the marks among them; a smaller ring does nothing.
// Returns the bytes of memory given back.
size_t history_trim(output_history *history, size_t keep);
uint64_t history_start(const output_history *history);  // oldest offset still held
uint64_t history_end(const output_history *history);    // offset of the next byte = bytes appended so far
// Copies up to size bytes from offset from (history_start <= from <= history_end) into out;
// returns the bytes copied (0 when from is outside the held range).
size_t history_copy(const output_history *history, uint64_t from, char *out, size_t size);
// Says the terminal's parser was in its ground state (no escape sequence and no UTF-8
// character open) right before offset; the history keeps a bounded set of such marks.
void history_mark_clean(output_history *history, uint64_t offset);
// The first marked offset >= history_start(); history_end() when there is none.
uint64_t history_clean_start(const output_history *history);
// The first marked offset >= from (and >= history_start()); history_end()
// when there is none.
uint64_t history_clean_from(const output_history *history, uint64_t from);
// Bytes allocated for the ring and the marks.
size_t history_memory(const output_history *history);
