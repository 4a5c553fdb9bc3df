// The secrets that let a page take its session back: random tokens from the
// system's source, kept by the server only as a hash and compared in
// constant time.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>
struct secret_hash { unsigned char bytes[32]; };  // SHA-256
// n random bytes from getrandom, base64url without padding; "" when the source fails.
std::string random_token(size_t n);
// n random bytes as lowercase hex; "" when the source fails.
std::string random_hex(size_t n);
// All zero when the digest cannot be computed; such a hash matches nothing.
secret_hash hash_secret(std::string_view secret);
// Constant time in the length of the hash. An empty secret matches nothing.
bool secret_matches(const secret_hash &hash, std::string_view secret);
