// A limit on how often something may happen: a burst of `burst` at once,
// then one more every `every_ms`. Plain data that starts full when zeroed,
// so that it can live in records libwebsockets allocates.
#pragma once

#include <cstdint>

struct rate_rule {
  uint32_t burst;
  uint64_t every_ms;
};

struct token_bucket {
  uint32_t spent;      // of the burst, not yet given back
  uint64_t refill_ms;  // when the last one came back (or the first was spent)
};

// Spends one when there is one left at now_ms (true); false leaves the
// bucket as it was, so that what is refused costs nothing.
bool token_take(token_bucket *bucket, const rate_rule &rule, uint64_t now_ms);
