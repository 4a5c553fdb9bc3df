#include "net/proxy_header.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace {

constexpr unsigned char signature[12] = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
constexpr size_t fixed_part = 16;

proxy_header bad(const char *problem) { return {proxy_verdict::malformed, 0, "", problem}; }

}  // namespace

proxy_header proxy_header_parse(const unsigned char *data, size_t len) {
  size_t seen = len < sizeof(signature) ? len : sizeof(signature);
  if (memcmp(data, signature, seen) != 0) return bad("not a PROXY protocol version 2 header");
  if (len < fixed_part) return {proxy_verdict::need_more, fixed_part, "", nullptr};
  if ((data[12] >> 4) != 2) return bad("not version 2 of the PROXY protocol");
  unsigned command = data[12] & 0x0F;
  if (command > 1) return bad("an unknown command");
  size_t total = fixed_part + ((static_cast<size_t>(data[14]) << 8) | data[15]);
  if (total > proxy_header_max) return bad("longer than 2048 bytes");
  // LOCAL: the proxy speaks for itself (a health check), and whatever
  // address block follows means nothing.
  if (command == 0)
    return len < total ? proxy_header{proxy_verdict::need_more, total, "", nullptr}
                       : proxy_header{proxy_verdict::complete, total, "", nullptr};
  // The family is checked before the rest arrives, so a header that is
  // wrong is refused at its first 16 bytes.
  size_t needed = 0;
  switch (data[13]) {
    case 0x00:  // unspecified
      break;
    case 0x11:  // TCP or UDP over IPv4: source, destination, two ports
    case 0x12:
      needed = 12;
      break;
    case 0x21:  // over IPv6
    case 0x22:
      needed = 36;
      break;
    case 0x31:  // UNIX stream or datagram: two paths of 108 bytes
    case 0x32:
      needed = 216;
      break;
    default:
      return bad("an unknown address family");
  }
  if (total - fixed_part < needed) return bad("an address block too short for its family");
  if (len < total) return {proxy_verdict::need_more, total, "", nullptr};
  char text[INET6_ADDRSTRLEN] = "";
  if (needed == 12) inet_ntop(AF_INET, data + fixed_part, text, sizeof(text));
  if (needed == 36) inet_ntop(AF_INET6, data + fixed_part, text, sizeof(text));
  return {proxy_verdict::complete, total, text, nullptr};
}
