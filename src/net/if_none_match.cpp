#include "net/if_none_match.h"

namespace {

bool is_ows(char c) { return c == ' ' || c == '\t'; }

std::string_view without_weak(std::string_view tag) {
  return tag.substr(0, 2) == "W/" ? tag.substr(2) : tag;
}

}  // namespace

bool if_none_match_hits(std::string_view value, std::string_view etag) noexcept {
  etag = without_weak(etag);
  size_t i = 0;
  auto skip_separators = [&] {
    while (i < value.size() && (is_ows(value[i]) || value[i] == ',')) i++;
  };
  skip_separators();
  // "*" stands alone: any current form matches.
  size_t end = value.size();
  while (end > i && is_ows(value[end - 1])) end--;
  if (value.substr(i, end - i) == "*") return true;

  while (i < value.size()) {
    if (value.substr(i, 2) == "W/") i += 2;
    if (i >= value.size() || value[i] != '"') return false;
    size_t close = value.find('"', i + 1);
    if (close == std::string_view::npos) return false;
    if (value.substr(i, close + 1 - i) == etag) return true;
    i = close + 1;
    // Only blanks may stand between a tag and the next comma.
    while (i < value.size() && is_ows(value[i])) i++;
    if (i < value.size() && value[i] != ',') return false;
    skip_separators();
  }
  return false;
}
