#include "net/accept_encoding.h"

#include <strings.h>

namespace {

constexpr int unlisted = -1;

bool is_ows(char c) { return c == ' ' || c == '\t'; }

// The token characters of HTTP.
bool is_tchar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  for (char t : std::string_view("!#$%&'*+-.^_`|~"))
    if (c == t) return true;
  return false;
}

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

void skip_ows(std::string_view s, size_t &i) {
  while (i < s.size() && is_ows(s[i])) i++;
}

// A weight in thousandths: "0", "0.5", "1.000"; unlisted for anything else.
int parse_weight(std::string_view s) {
  if (s.empty() || (s[0] != '0' && s[0] != '1')) return unlisted;
  int whole = s[0] - '0';
  if (s.size() == 1) return whole * 1000;
  if (s[1] != '.' || s.size() > 5) return unlisted;
  int thousandths = 0;
  int scale = 100;
  for (size_t i = 2; i < s.size(); i++, scale /= 10) {
    if (s[i] < '0' || s[i] > '9') return unlisted;
    thousandths += (s[i] - '0') * scale;
  }
  if (whole == 1 && thousandths != 0) return unlisted;
  return whole * 1000 + thousandths;
}

// One element: a coding and at most one parameter, the weight. Returns the
// weight (1000 without one) and sets name, or unlisted when malformed.
int parse_element(std::string_view element, std::string_view &name) {
  size_t i = 0;
  skip_ows(element, i);
  size_t start = i;
  while (i < element.size() && is_tchar(element[i])) i++;
  name = element.substr(start, i - start);
  if (name.empty()) return unlisted;
  skip_ows(element, i);
  if (i == element.size()) return 1000;
  if (element[i] != ';') return unlisted;
  i++;
  skip_ows(element, i);
  if (i + 2 > element.size() || (element[i] != 'q' && element[i] != 'Q') || element[i + 1] != '=') return unlisted;
  i += 2;
  size_t end = element.size();
  while (end > i && is_ows(element[end - 1])) end--;
  return parse_weight(element.substr(i, end - i));
}

}  // namespace

content_coding choose_coding(std::string_view value) noexcept {
  int br = unlisted;
  int gzip = unlisted;
  int any = unlisted;
  while (!value.empty()) {
    size_t comma = value.find(',');
    std::string_view element = value.substr(0, comma);
    value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    std::string_view name;
    int weight = parse_element(element, name);
    if (weight == unlisted) continue;
    // The first mention of a coding is the one that counts.
    if (same_name(name, "br")) {
      if (br == unlisted) br = weight;
    } else if (same_name(name, "gzip") || same_name(name, "x-gzip")) {
      if (gzip == unlisted) gzip = weight;
    } else if (name == "*") {
      if (any == unlisted) any = weight;
    }
  }
  if (br == unlisted) br = any;
  if (gzip == unlisted) gzip = any;
  if (br <= 0 && gzip <= 0) return content_coding::identity;
  return br >= gzip ? content_coding::br : content_coding::gzip;
}
