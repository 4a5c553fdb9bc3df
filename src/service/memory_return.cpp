#include "service/memory_return.h"

#include <algorithm>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace {

// Below this many sessions a fall to a quarter is no burst worth a trim;
// only the last one's end is.
constexpr int smallest_burst = 8;

int most = 0;  // the most sessions open at once since the last trim

}  // namespace

void memory_return_now() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

void memory_return_after_gone(int open) {
  most = std::max(most, open + 1);
  bool over = open == 0 || (most >= smallest_burst && open <= most / 4);
  if (!over) return;
  most = open;
#if defined(__GLIBC__)
  // Frees the top of every heap and the whole free pages inside them:
  // a few milliseconds for a heap of some hundreds of MiB, once per burst.
  malloc_trim(0);
#endif
}
