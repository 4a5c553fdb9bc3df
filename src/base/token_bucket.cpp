#include "base/token_bucket.h"

bool token_take(token_bucket *bucket, const rate_rule &rule, uint64_t now_ms) {
  if (bucket->spent > 0 && rule.every_ms > 0 && now_ms > bucket->refill_ms) {
    uint64_t back = (now_ms - bucket->refill_ms) / rule.every_ms;
    if (back >= bucket->spent) {
      bucket->spent = 0;
    } else {
      bucket->spent -= static_cast<uint32_t>(back);
      bucket->refill_ms += back * rule.every_ms;
    }
  }
  if (bucket->spent >= rule.burst) return false;
  if (bucket->spent == 0) bucket->refill_ms = now_ms;
  bucket->spent++;
  return true;
}
