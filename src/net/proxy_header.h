// Reading the binary header (version 2 of the PROXY protocol) that a proxy
// such as HAProxy's `send-proxy-v2` puts in front of a connection to say
// whom it carries. Pure: bytes in, a verdict out.
#pragma once

#include <cstddef>
#include <string>

// The first byte of every such header; a connection that starts otherwise
// carries none.
constexpr unsigned char proxy_header_first_byte = '\r';
// The longest header kobu takes: the fixed 16 bytes, an IPv6 or UNIX
// address block, and room for the extensions a proxy may add (TLS details,
// a unique id). A longer one is refused rather than read without end.
constexpr size_t proxy_header_max = 2048;

enum class proxy_verdict {
  need_more,  // a header so far: `length` says how many bytes it needs in all
  complete,   // the header is `length` bytes; `address` is the client's, or "" to keep the socket's
  malformed,  // not a header kobu takes; `problem` says why
};

struct proxy_header {
  proxy_verdict verdict;
  size_t length;
  std::string address;
  const char *problem;
};

// Reads the first len bytes of a connection that starts with
// proxy_header_first_byte. A LOCAL header (the proxy's own health check)
// and one for an unspecified or UNIX address name no client: the address
// is then "". Extensions after the address are skipped unread.
proxy_header proxy_header_parse(const unsigned char *data, size_t len);
