#include "base/utf8.h"

int utf8_sequence_length(unsigned char lead, unsigned char *low, unsigned char *high) {
  *low = 0x80;
  *high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead == 0xE0) *low = 0xA0;
  if (lead == 0xED) *high = 0x9F;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead == 0xF0) *low = 0x90;
  if (lead == 0xF4) *high = 0x8F;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

void append_utf8(const char *data, size_t len, std::string *carry, bool final, std::string *out,
                 uint64_t *invalid) {
  std::string joined;
  const auto *s = reinterpret_cast<const unsigned char *>(data);
  if (!carry->empty()) {
    joined = *carry + std::string(data, len);
    s = reinterpret_cast<const unsigned char *>(joined.data());
    len = joined.size();
  }
  carry->clear();
  static const char replacement[] = "\xEF\xBF\xBD";
  size_t i = 0;
  while (i < len) {
    unsigned char b = s[i];
    if (b < 0x80) {
      out->push_back(static_cast<char>(b));
      i++;
      continue;
    }
    unsigned char low, high;
    int n = utf8_sequence_length(b, &low, &high);
    int k = 1;
    // k counts the bytes of the sequence that are right so far.
    while (n > 0 && k < n && i + k < len) {
      unsigned char c = s[i + k];
      if (c < (k == 1 ? low : 0x80) || c > (k == 1 ? high : 0xBF)) break;
      k++;
    }
    if (n > 0 && k == n) {
      out->append(reinterpret_cast<const char *>(s + i), static_cast<size_t>(n));
      i += static_cast<size_t>(n);
      continue;
    }
    if (n > 0 && i + k == len && !final) {
      carry->assign(reinterpret_cast<const char *>(s + i), static_cast<size_t>(k));
      return;
    }
    out->append(replacement);
    *invalid += static_cast<uint64_t>(k);
    i += static_cast<size_t>(k);
  }
}
