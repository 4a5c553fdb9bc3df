#include "net/trusted_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <vector>

namespace {

// One range, IPv4 kept as IPv4-mapped IPv6 so that one comparison serves
// both families.
struct range {
  in6_addr base;
  unsigned prefix;  // of the 128 bits
};

std::vector<range> ranges;
std::string ranges_text;

// Parses a numeric address into its IPv4-mapped IPv6 form for IPv4; false
// for anything else. *v4 says which family the text was.
bool parse_address(std::string_view text, in6_addr *out, bool *v4) {
  char buf[INET6_ADDRSTRLEN];
  if (text.empty() || text.size() >= sizeof(buf)) return false;
  memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  in_addr a4;
  if (inet_pton(AF_INET, buf, &a4) == 1) {
    memset(out, 0, sizeof(*out));
    out->s6_addr[10] = 0xff;
    out->s6_addr[11] = 0xff;
    memcpy(&out->s6_addr[12], &a4, 4);
    *v4 = true;
    return true;
  }
  *v4 = false;
  return inet_pton(AF_INET6, buf, out) == 1;
}

bool in_range(const in6_addr &a, const range &r) {
  unsigned bits = r.prefix;
  for (int i = 0; i < 16 && bits > 0; i++) {
    unsigned take = bits >= 8 ? 8 : bits;
    uint8_t mask = static_cast<uint8_t>(0xff00u >> take);
    if ((a.s6_addr[i] & mask) != (r.base.s6_addr[i] & mask)) return false;
    bits -= take;
  }
  return true;
}

// The address of one X-Forwarded-For entry, without spaces, brackets or a
// port; "" when it is none.
std::string entry_address(std::string_view e) {
  while (!e.empty() && (e.front() == ' ' || e.front() == '\t')) e.remove_prefix(1);
  while (!e.empty() && (e.back() == ' ' || e.back() == '\t')) e.remove_suffix(1);
  if (!e.empty() && e.front() == '[') {
    size_t close = e.find(']');
    if (close == std::string_view::npos) return "";
    std::string_view rest = e.substr(close + 1);
    if (!rest.empty() && (rest[0] != ':' || rest.size() == 1 ||
                          rest.substr(1).find_first_not_of("0123456789") != std::string_view::npos))
      return "";
    e = e.substr(1, close - 1);
  } else if (e.find(':') == e.rfind(':') && e.find(':') != std::string_view::npos) {
    // One colon: IPv4 with a port (an IPv6 address has at least two).
    std::string_view port = e.substr(e.find(':') + 1);
    if (port.empty() || port.find_first_not_of("0123456789") != std::string_view::npos) return "";
    e = e.substr(0, e.find(':'));
  }
  return normal_address(e);
}

}  // namespace

bool trusted_proxy_add(const char *cidr, std::string *problem) {
  std::string_view text(cidr);
  size_t slash = text.find('/');
  std::string_view address = text.substr(0, slash);
  range r{};
  bool v4 = false;
  if (!parse_address(address, &r.base, &v4)) {
    *problem = "not an IPv4 or IPv6 address";
    return false;
  }
  unsigned width = v4 ? 32 : 128;
  unsigned prefix = width;
  if (slash != std::string_view::npos) {
    std::string_view digits = text.substr(slash + 1);
    if (digits.empty() || digits.size() > 3 || digits.find_first_not_of("0123456789") != std::string_view::npos) {
      *problem = "the prefix length is not a number";
      return false;
    }
    prefix = 0;
    for (char c : digits) prefix = prefix * 10 + static_cast<unsigned>(c - '0');
    if (prefix > width) {
      *problem = v4 ? "an IPv4 prefix is at most 32 bits" : "an IPv6 prefix is at most 128 bits";
      return false;
    }
  }
  r.prefix = v4 ? prefix + 96 : prefix;
  ranges.push_back(r);
  ranges_text += (ranges_text.empty() ? "" : ", ") + std::string(text);
  return true;
}

const char *trusted_proxies_text() { return ranges_text.c_str(); }

bool trusted_proxies_configured() { return !ranges.empty(); }

bool proxy_is_trusted(std::string_view address) {
  in6_addr a;
  bool v4 = false;
  if (ranges.empty() || !parse_address(address, &a, &v4)) return false;
  for (const range &r : ranges)
    if (in_range(a, r)) return true;
  return false;
}

void trusted_proxies_reset_for_tests() {
  ranges.clear();
  ranges_text.clear();
}

std::string normal_address(std::string_view text) {
  in6_addr a;
  bool v4 = false;
  if (!parse_address(text, &a, &v4)) return "";
  char out[INET6_ADDRSTRLEN] = "";
  if (v4 || IN6_IS_ADDR_V4MAPPED(&a))
    inet_ntop(AF_INET, &a.s6_addr[12], out, sizeof(out));
  else
    inet_ntop(AF_INET6, &a, out, sizeof(out));
  return out;
}

std::string forwarded_client(std::string_view peer, std::string_view forwarded_for) {
  std::string current(peer);
  while (proxy_is_trusted(current) && !forwarded_for.empty()) {
    size_t comma = forwarded_for.rfind(',');
    std::string_view entry = comma == std::string_view::npos ? forwarded_for : forwarded_for.substr(comma + 1);
    forwarded_for = comma == std::string_view::npos ? std::string_view() : forwarded_for.substr(0, comma);
    std::string next = entry_address(entry);
    if (next.empty()) break;
    current = next;
  }
  return current;
}
