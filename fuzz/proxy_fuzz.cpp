// What a trusted proxy sends, as hostile bytes: the PROXY protocol header
// parser and the walk along X-Forwarded-For.
//
// The input: one byte choosing what follows. Even: the bytes are the start
// of a connection (the header signature is put in front of every other
// input, so the fuzzer spends its time past it). Odd: the peer's address up
// to the first newline, then an X-Forwarded-For value. Checked:
// - the parser reads only the bytes it is given (exact copies, so a read
//   past them is caught); a header it calls complete has the length it
//   says, which is at most the bound and at least 16; every shorter prefix
//   of a complete header asks for more, never for fewer bytes than it has,
//   and the same length once it knows it; an address, when there is one, is
//   a numeric address;
// - the walk returns the peer itself when the peer is not trusted, else the
//   peer or an address written the usual way; once it has reached an
//   untrusted address, entries further left change nothing.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "net/proxy_header.h"
#include "net/trusted_proxy.h"

namespace {

void check(bool ok, const char *what) {
  if (ok) return;
  fprintf(stderr, "proxy_fuzz: %s\n", what);
  abort();
}

proxy_header parse_exact(const std::vector<unsigned char> &bytes, size_t n) {
  auto *exact = static_cast<unsigned char *>(malloc(n > 0 ? n : 1));
  memcpy(exact, bytes.data(), n);
  proxy_header h = proxy_header_parse(exact, n);
  free(exact);
  return h;
}

void check_header(const uint8_t *data, size_t size) {
  static const unsigned char signature[12] = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
  std::vector<unsigned char> bytes(signature, signature + sizeof(signature));
  bytes.insert(bytes.end(), data, data + size);
  if (bytes.size() > proxy_header_max + 64) bytes.resize(proxy_header_max + 64);
  proxy_header whole = parse_exact(bytes, bytes.size());
  if (whole.verdict == proxy_verdict::malformed) {
    check(whole.problem != nullptr, "a refusal without a reason");
    return;
  }
  if (whole.verdict == proxy_verdict::need_more) {
    check(whole.length > bytes.size() && whole.length <= proxy_header_max, "asks for a length it has or past the bound");
    return;
  }
  check(whole.length >= 16 && whole.length <= bytes.size() && whole.length <= proxy_header_max,
        "a complete header of an impossible length");
  check(whole.address.empty() || normal_address(whole.address) == whole.address, "an address that is none");
  for (size_t n = 1; n < whole.length; n++) {
    proxy_header part = parse_exact(bytes, n);
    check(part.verdict == proxy_verdict::need_more, "a prefix of a complete header is not asked to go on");
    check(part.length > n, "a prefix asks for no more bytes");
    if (n >= 16) check(part.length == whole.length, "a prefix asks for another length");
  }
  proxy_header exact = parse_exact(bytes, whole.length);
  check(exact.verdict == proxy_verdict::complete && exact.address == whole.address,
        "the header alone reads otherwise than with what follows");
}

void check_walk(const uint8_t *data, size_t size) {
  static bool configured = false;
  if (!configured) {
    std::string problem;
    for (const char *r : {"10.0.0.0/8", "fd00::/8", "127.0.0.1"}) trusted_proxy_add(r, &problem);
    configured = true;
  }
  const char *text = reinterpret_cast<const char *>(data);
  const void *newline = memchr(text, '\n', size);
  size_t peer_len = newline != nullptr ? static_cast<size_t>(static_cast<const char *>(newline) - text) : size;
  std::string peer(text, peer_len);
  std::string xff = newline != nullptr ? std::string(text + peer_len + 1, size - peer_len - 1) : "";
  std::string client = forwarded_client(peer, xff);
  if (!proxy_is_trusted(peer)) {
    check(client == peer, "an untrusted peer was looked past");
    return;
  }
  if (client == peer) return;
  check(normal_address(client) == client, "a client that is no address written the usual way");
  // The walk stops at the first untrusted address: what stands to the left
  // of it in the header is never read.
  if (!proxy_is_trusted(client))
    check(forwarded_client(peer, "203.0.113.250, " + xff) == client, "an entry left of the client changed it");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  if ((data[0] & 1) == 0)
    check_header(data + 1, size - 1);
  else
    check_walk(data + 1, size - 1);
  return 0;
}
