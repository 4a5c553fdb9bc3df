#include <gtest/gtest.h>

#include <string>

#include "session/session_key.h"

// Tokens: the length base64url gives without padding, only its alphabet,
// and never the same twice.
TEST(SessionKey, RandomTokens) {
  struct {
    size_t bytes, token, hex;
  } cases[] = {{0, 0, 0}, {1, 2, 2}, {2, 3, 4}, {3, 4, 6}, {16, 22, 32}, {32, 43, 64}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.bytes);
    std::string token = random_token(c.bytes);
    std::string hex = random_hex(c.bytes);
    EXPECT_EQ(token.size(), c.token);
    EXPECT_EQ(hex.size(), c.hex);
    EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
  EXPECT_NE(random_token(16), random_token(16));
  EXPECT_NE(random_hex(16), random_hex(16));
  // Over many tokens every character of the alphabet shows up, the two
  // that differ from standard base64 among them.
  std::string all;
  for (int i = 0; i < 200; i++) all += random_token(48);
  for (char c : std::string("AZaz09-_")) EXPECT_NE(all.find(c), std::string::npos) << c;
}

// Only the very secret matches its hash; a secret that differs in its last
// byte, a prefix, a longer one or an empty one do not.
TEST(SessionKey, SecretMatches) {
  std::string secret = random_token(16);
  ASSERT_EQ(secret.size(), 22u);
  secret_hash hash = hash_secret(secret);
  EXPECT_TRUE(secret_matches(hash, secret));
  std::string last = secret;
  last.back() = last.back() == 'A' ? 'B' : 'A';
  EXPECT_FALSE(secret_matches(hash, last));
  EXPECT_FALSE(secret_matches(hash, secret.substr(0, 21)));
  EXPECT_FALSE(secret_matches(hash, secret + "A"));
  EXPECT_FALSE(secret_matches(hash, ""));
  EXPECT_FALSE(secret_matches(hash, random_token(16)));
  // The hash is SHA-256 of the text.
  secret_hash abc = hash_secret("abc");
  EXPECT_EQ(abc.bytes[0], 0xba);
  EXPECT_EQ(abc.bytes[31], 0xad);
  // A hash that failed (all zero) matches nothing.
  secret_hash zero{};
  EXPECT_FALSE(secret_matches(zero, secret));
}
