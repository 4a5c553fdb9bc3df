#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "session/history.h"

namespace {

struct history_deleter {
  void operator()(output_history *h) const { history_free(h); }
};
using history_ptr = std::unique_ptr<output_history, history_deleter>;

// The bytes from offset from to the end, read in pieces of at most piece.
std::string read_from(const output_history *h, uint64_t from, size_t piece = 1 << 20) {
  std::string all;
  std::string buffer(piece, '\0');
  while (size_t n = history_copy(h, from, buffer.data(), buffer.size())) {
    all.append(buffer, 0, n);
    from += n;
  }
  return all;
}

// Output numbered so that any byte tells where it came from.
std::string numbered(uint64_t from, size_t len) {
  std::string s;
  for (size_t i = 0; i < len; i++) s.push_back(static_cast<char>('a' + (from + i) % 23));
  return s;
}

}  // namespace

// Nothing is held before output; the ring then doubles from 4 KiB as it
// fills, never past the capacity, and the bytes stay readable across each
// move into a larger ring.
TEST(History, GrowsWithOutput) {
  const size_t capacity = 65536;
  history_ptr h(history_new(capacity));
  EXPECT_EQ(history_memory(h.get()), 0u);
  EXPECT_EQ(history_start(h.get()), 0u);
  EXPECT_EQ(history_end(h.get()), 0u);
  EXPECT_EQ(history_clean_start(h.get()), 0u);

  history_append(h.get(), "hi", 2);
  size_t small = history_memory(h.get());
  EXPECT_GE(small, 4096u);
  EXPECT_LT(small, 4096u + 512u);

  uint64_t end = 2;
  size_t last_memory = small;
  std::string expected = "hi";
  while (end < 3 * capacity) {
    std::string chunk = numbered(end, 1000);
    history_append(h.get(), chunk.data(), chunk.size());
    expected += chunk;
    end += chunk.size();
    size_t memory = history_memory(h.get());
    EXPECT_GE(memory, last_memory);
    EXPECT_LE(memory, capacity + (capacity / 4096 + 2) * sizeof(uint64_t));
    last_memory = memory;
  }
  EXPECT_EQ(history_end(h.get()), end);
  EXPECT_EQ(history_start(h.get()), end - capacity);
  EXPECT_EQ(read_from(h.get(), history_start(h.get())), expected.substr(expected.size() - capacity));
  EXPECT_GE(last_memory, capacity);
}

// Reads across the point where the ring wraps, from every kind of place:
// the start, the middle, the last byte, the end and outside.
TEST(History, CopyAcrossTheWrap) {
  const size_t capacity = 4096;
  history_ptr h(history_new(capacity));
  std::string all;
  for (int i = 0; i < 7; i++) {  // 7 * 1500 bytes: the ring has wrapped twice
    std::string chunk = numbered(all.size(), 1500);
    history_append(h.get(), chunk.data(), chunk.size());
    all += chunk;
  }
  uint64_t start = history_start(h.get());
  uint64_t end = history_end(h.get());
  ASSERT_EQ(end, all.size());
  ASSERT_EQ(start, end - capacity);
  for (uint64_t from : {start, start + 1, start + 2000, end - 1}) {
    for (size_t piece : {size_t{1}, size_t{700}, size_t{4096}, size_t{10000}}) {
      SCOPED_TRACE(testing::Message() << "from " << from << " piece " << piece);
      EXPECT_EQ(read_from(h.get(), from, piece), all.substr(from));
    }
  }
  char c;
  EXPECT_EQ(history_copy(h.get(), end, &c, 1), 0u);
  EXPECT_EQ(history_copy(h.get(), end + 5, &c, 1), 0u);
  EXPECT_EQ(history_copy(h.get(), start - 1, &c, 1), 0u);
  EXPECT_EQ(history_copy(h.get(), start, &c, 0), 0u);
}

// A chunk larger than the whole history leaves its tail, whether it comes
// first or after other output; offsets count every byte.
TEST(History, OversizedAppendKeepsTheTail) {
  const size_t capacity = 8192;
  for (size_t before : {size_t{0}, size_t{100}, size_t{8000}}) {
    SCOPED_TRACE(before);
    history_ptr h(history_new(capacity));
    std::string first = numbered(0, before);
    history_append(h.get(), first.data(), first.size());
    std::string big = numbered(before, 3 * capacity + 17);
    history_append(h.get(), big.data(), big.size());
    EXPECT_EQ(history_end(h.get()), before + big.size());
    EXPECT_EQ(history_start(h.get()), before + big.size() - capacity);
    EXPECT_EQ(read_from(h.get(), history_start(h.get())), big.substr(big.size() - capacity));
    EXPECT_LE(history_memory(h.get()), capacity + (capacity / 4096 + 2) * sizeof(uint64_t));
  }
}

// Clean marks: at most one per 4 KiB, the first one not before the start,
// gone with the bytes before it, and none at all means the end.
TEST(History, CleanMarksFollowTheStart) {
  const size_t capacity = 16384;
  history_ptr h(history_new(capacity));
  std::string chunk = numbered(0, 1000);
  uint64_t end = 0;
  // A clean place after every chunk: a mark is kept only every 4 KiB or more.
  for (int i = 0; i < 100; i++) {
    history_append(h.get(), chunk.data(), chunk.size());
    end += chunk.size();
    history_mark_clean(h.get(), end);
    uint64_t start = history_start(h.get());
    uint64_t clean = history_clean_start(h.get());
    SCOPED_TRACE(end);
    EXPECT_GE(clean, start);
    EXPECT_LE(clean, end);
    // Marks are never more than 4 KiB and a chunk apart, so one is near the start.
    EXPECT_LE(clean - start, 4096u + 1000u);
    EXPECT_LE(history_memory(h.get()), capacity + (capacity / 4096 + 2) * sizeof(uint64_t));
  }
  // The spacing: a mark 1 byte after the last kept one is not kept.
  history_ptr spaced(history_new(capacity));
  std::string text = numbered(0, 10000);
  history_append(spaced.get(), text.data(), text.size());
  history_mark_clean(spaced.get(), 10);
  history_mark_clean(spaced.get(), 11);
  EXPECT_EQ(history_clean_start(spaced.get()), 10u);
  history_mark_clean(spaced.get(), 20000);  // past the end: ignored
  // Once the output passes the only mark, nothing clean is known: the end.
  std::string more = numbered(10000, capacity);
  history_append(spaced.get(), more.data(), more.size());
  EXPECT_EQ(history_clean_start(spaced.get()), history_end(spaced.get()));
  history_mark_clean(spaced.get(), 5);  // before the start: ignored
  EXPECT_EQ(history_clean_start(spaced.get()), history_end(spaced.get()));
  history_mark_clean(spaced.get(), history_end(spaced.get()) - 3);
  EXPECT_EQ(history_clean_start(spaced.get()), history_end(spaced.get()) - 3);
}

// A history that never had output ignores marks and holds nothing.
TEST(History, IdleCostsNothing) {
  history_ptr h(history_new(1 << 20));
  history_mark_clean(h.get(), 0);
  history_append(h.get(), "", 0);
  EXPECT_EQ(history_memory(h.get()), 0u);
  EXPECT_EQ(history_clean_start(h.get()), 0u);
}

TEST(History, CleanFromFindsTheFirstMarkAtOrAfter) {
  output_history *h = history_new(64 * 1024);
  std::string block(5000, 'x');
  for (int i = 0; i < 4; i++) {
    history_append(h, block.data(), block.size());
    history_mark_clean(h, history_end(h));
  }
  // Marks at 5000, 10000, 15000 and 20000 (at least 4096 apart).
  struct {
    uint64_t from, expected;
  } cases[] = {{0, 5000}, {5000, 5000}, {5001, 10000}, {14999, 15000}, {20000, 20000}, {20001, 20000}};
  for (auto &c : cases) EXPECT_EQ(history_clean_from(h, c.from), c.expected) << "from " << c.from;
  history_free(h);
}

// A cut keeps the newest bytes that fit the smaller ring and the marks among
// them, gives the rest of the memory back, and the ring grows again after.
TEST(History, TrimKeepsTheNewestBytesAndMarks) {
  const size_t capacity = 1 << 20;
  history_ptr h(history_new(capacity));
  std::string text = numbered(0, 300000);
  for (size_t at = 0; at < text.size(); at += 5000) {
    history_append(h.get(), text.data() + at, std::min<size_t>(5000, text.size() - at));
    history_mark_clean(h.get(), history_end(h.get()));
  }
  size_t before = history_memory(h.get());
  EXPECT_EQ(history_trim(h.get(), before), 0u);  // not smaller: nothing to do
  size_t given = history_trim(h.get(), 65536);
  EXPECT_EQ(given, before - history_memory(h.get()));
  EXPECT_EQ(history_memory(h.get()), history_ring_memory(65536));
  EXPECT_EQ(history_start(h.get()), 300000u - 65536);
  EXPECT_EQ(read_from(h.get(), history_start(h.get())), text.substr(300000 - 65536));
  // The first mark kept is the first one past the new start.
  EXPECT_EQ(history_clean_start(h.get()), 235000u);
  EXPECT_EQ(history_clean_from(h.get(), 290001), 295000u);

  std::string more = numbered(300000, 200000);
  history_append(h.get(), more.data(), more.size());
  // 264 KiB held now: the ring doubled to 512 KiB, and nothing has gone since the cut.
  EXPECT_EQ(history_memory(h.get()), history_ring_memory(524288));
  EXPECT_EQ(history_start(h.get()), 300000u - 65536);
  EXPECT_EQ(read_from(h.get(), 300000), more);

  // Without may_grow the ring keeps its size and the oldest bytes go.
  history_ptr fixed(history_new(capacity));
  history_append(fixed.get(), text.data(), 4096);
  history_append(fixed.get(), text.data() + 4096, 10000, false);
  EXPECT_EQ(history_memory(fixed.get()), history_ring_memory(4096));
  EXPECT_EQ(read_from(fixed.get(), history_start(fixed.get())), text.substr(14096 - 4096, 4096));
  EXPECT_EQ(history_memory_after(fixed.get(), 10000), history_ring_memory(16384));
}
