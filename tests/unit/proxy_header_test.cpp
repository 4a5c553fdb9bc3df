#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/proxy_header.h"

namespace {

using bytes = std::vector<unsigned char>;

const bytes signature = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};

// A header: the signature, version and command, family, and the block
// after the 16 bytes (its length is written from the block unless given).
bytes header(unsigned char ver_cmd, unsigned char family, bytes block, int length = -1) {
  bytes out = signature;
  size_t n = length < 0 ? block.size() : static_cast<size_t>(length);
  out.insert(out.end(), {ver_cmd, family, static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n & 0xff)});
  out.insert(out.end(), block.begin(), block.end());
  return out;
}

// Source 203.0.113.5, destination 10.0.0.2, ports 40000 and 7681.
const bytes v4_block = {203, 0, 113, 5, 10, 0, 0, 2, 0x9c, 0x40, 0x1e, 0x01};

bytes v6_block() {
  bytes b(36, 0);
  bytes src = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x07};
  std::copy(src.begin(), src.end(), b.begin());
  b[31] = 1;
  return b;
}

bytes with(bytes b, bytes more) {
  b.insert(b.end(), more.begin(), more.end());
  return b;
}

}  // namespace

TEST(ProxyHeader, WholeHeadersRead) {
  bytes tlv = {0x04, 0x00, 0x03, 'a', 'b', 'c'};  // an extension after the address: skipped
  struct {
    const char *what;
    bytes data;
    proxy_verdict verdict;
    size_t length;
    const char *address;
  } cases[] = {
      {"TCP over IPv4", header(0x21, 0x11, v4_block), proxy_verdict::complete, 28, "203.0.113.5"},
      {"UDP over IPv4", header(0x21, 0x12, v4_block), proxy_verdict::complete, 28, "203.0.113.5"},
      {"TCP over IPv6", header(0x21, 0x21, v6_block()), proxy_verdict::complete, 52, "2001:db8::7"},
      {"with an extension", header(0x21, 0x11, with(v4_block, tlv)), proxy_verdict::complete, 34, "203.0.113.5"},
      {"LOCAL (a health check)", header(0x20, 0x00, {}), proxy_verdict::complete, 16, ""},
      {"LOCAL with any block", header(0x20, 0x77, {1, 2, 3}), proxy_verdict::complete, 19, ""},
      {"unspecified family", header(0x21, 0x00, {}), proxy_verdict::complete, 16, ""},
      {"UNIX", header(0x21, 0x31, bytes(216, 'p')), proxy_verdict::complete, 232, ""},
      // What follows the header is never part of it.
      {"request after it", with(header(0x21, 0x11, v4_block), {'G', 'E', 'T'}), proxy_verdict::complete, 28,
       "203.0.113.5"},
  };
  for (auto &c : cases) {
    proxy_header h = proxy_header_parse(c.data.data(), c.data.size());
    EXPECT_EQ(h.verdict, c.verdict) << c.what;
    EXPECT_EQ(h.length, c.length) << c.what;
    EXPECT_EQ(h.address, c.address) << c.what;
  }
}

// A header cut anywhere asks for more, and says how much once it knows.
TEST(ProxyHeader, TruncatedHeadersAskForTheRest) {
  bytes whole = header(0x21, 0x21, v6_block());
  for (size_t n = 1; n < whole.size(); n++) {
    proxy_header h = proxy_header_parse(whole.data(), n);
    EXPECT_EQ(h.verdict, proxy_verdict::need_more) << n;
    EXPECT_EQ(h.length, n < 16 ? 16u : whole.size()) << n;
  }
}

TEST(ProxyHeader, MalformedHeadersRefused) {
  struct {
    const char *what;
    bytes data;
    const char *problem;
  } cases[] = {
      {"version 1 text", bytes{'P', 'R', 'O', 'X', 'Y', ' '}, "not a PROXY protocol version 2 header"},
      {"a request", bytes{'G', 'E', 'T', ' ', '/'}, "not a PROXY protocol version 2 header"},
      {"a bare line end first", bytes{'\r', '\n', 'G', 'E', 'T'}, "not a PROXY protocol version 2 header"},
      {"signature broken late", with(bytes(signature.begin(), signature.end() - 1), {'X', 0x21}),
       "not a PROXY protocol version 2 header"},
      {"version 1 byte", header(0x11, 0x11, v4_block), "not version 2 of the PROXY protocol"},
      {"version 3", header(0x31, 0x11, v4_block), "not version 2 of the PROXY protocol"},
      {"unknown command", header(0x22, 0x11, v4_block), "an unknown command"},
      {"unknown family", header(0x21, 0x13, v4_block), "an unknown address family"},
      {"IPv4 block short", header(0x21, 0x11, bytes(11, 0)), "an address block too short for its family"},
      {"IPv6 block short", header(0x21, 0x21, bytes(35, 0)), "an address block too short for its family"},
      {"UNIX block short", header(0x21, 0x31, bytes(215, 0)), "an address block too short for its family"},
      {"longer than the bound", header(0x21, 0x11, {}, 2033), "longer than 2048 bytes"},
      {"longest length", header(0x21, 0x11, {}, 65535), "longer than 2048 bytes"},
  };
  for (auto &c : cases) {
    proxy_header h = proxy_header_parse(c.data.data(), c.data.size());
    EXPECT_EQ(h.verdict, proxy_verdict::malformed) << c.what;
    EXPECT_STREQ(h.problem, c.problem) << c.what;
  }
  // The bound itself is taken.
  bytes longest = header(0x21, 0x11, with(v4_block, bytes(2048 - 16 - 12, 0)));
  EXPECT_EQ(proxy_header_parse(longest.data(), longest.size()).verdict, proxy_verdict::complete);
}
