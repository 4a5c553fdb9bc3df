#include "session/session_key.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <vector>

namespace {

// Fills out from the kernel's source (blocking only until it is seeded,
// once after boot); false when it fails.
bool random_bytes(unsigned char *out, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = getrandom(out + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    got += static_cast<size_t>(r);
  }
  return true;
}

bool digest(std::string_view data, unsigned char out[32]) {
  unsigned int len = 0;
  return EVP_Digest(data.data(), data.size(), out, &len, EVP_sha256(), nullptr) == 1 && len == 32;
}

}  // namespace

std::string random_token(size_t n) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::vector<unsigned char> bytes(n);
  if (!random_bytes(bytes.data(), n)) return "";
  std::string out;
  out.reserve((n * 4 + 2) / 3);
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    out.push_back(alphabet[v & 63]);
  }
  if (n - i == 1) {
    uint32_t v = bytes[i] << 16;
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
  } else if (n - i == 2) {
    uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8);
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
  }
  OPENSSL_cleanse(bytes.data(), n);
  return out;
}

std::string random_hex(size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::vector<unsigned char> bytes(n);
  if (!random_bytes(bytes.data(), n)) return "";
  std::string out;
  out.reserve(n * 2);
  for (unsigned char b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

secret_hash hash_secret(std::string_view secret) {
  secret_hash hash{};
  if (!digest(secret, hash.bytes)) hash = secret_hash{};
  return hash;
}

bool secret_matches(const secret_hash &hash, std::string_view secret) {
  if (secret.empty()) return false;
  secret_hash given{};
  if (!digest(secret, given.bytes)) return false;
  // A failed hash (all zero) must not match another failed one.
  unsigned char any = 0;
  for (unsigned char b : hash.bytes) any |= b;
  if (any == 0) return false;
  return CRYPTO_memcmp(hash.bytes, given.bytes, sizeof hash.bytes) == 0;
}
