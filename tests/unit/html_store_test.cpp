#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "net/html_store.h"

namespace {

// One gzip member of text, as the build step makes it.
std::vector<unsigned char> gzip(const std::string &text) {
  z_stream s{};
  EXPECT_EQ(deflateInit2(&s, 9, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::vector<unsigned char> out(deflateBound(&s, text.size()) + 32);
  s.next_in = reinterpret_cast<unsigned char *>(const_cast<char *>(text.data()));
  s.avail_in = static_cast<uInt>(text.size());
  s.next_out = out.data();
  s.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&s, Z_FINISH), Z_STREAM_END);
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}

// A page big enough to need several inflate output windows, with some
// variety so that it does not compress to almost nothing.
std::string sample_page() {
  std::string page = "<!DOCTYPE html><html><body>";
  for (int i = 0; i < 20000; i++) page += "<p>line " + std::to_string(i * 7919 % 10007) + "</p>\n";
  return page + "</body></html>\n";
}

const unsigned char sentinel[] = "untouched";

}  // namespace

TEST(HtmlStore, InflatesOnceAndReusesTheCache) {
  const std::string page = sample_page();
  std::vector<unsigned char> gz = gzip(page);
  html_store store{gz.data(), static_cast<uint32_t>(gz.size()), static_cast<uint32_t>(page.size()),
                   nullptr, 0};

  const unsigned char *data = nullptr;
  uint64_t length = 0;
  ASSERT_TRUE(html_store_inflate(&store, &data, &length));
  ASSERT_EQ(length, page.size());
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(data), length), page);
  EXPECT_EQ(data, store.html_cache);
  EXPECT_EQ(store.html_cache_len, page.size());

  // Spoil the stored bytes: a second inflation would now fail, so getting the
  // same page back shows that the cache is reused, not rebuilt.
  std::fill(gz.begin(), gz.end(), 0);
  const unsigned char *again = nullptr;
  uint64_t again_length = 0;
  ASSERT_TRUE(html_store_inflate(&store, &again, &again_length));
  EXPECT_EQ(again, data);
  EXPECT_EQ(again_length, page.size());
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(again), again_length), page);

  html_store_free(&store);
  EXPECT_EQ(store.html_cache, nullptr);
  EXPECT_EQ(store.html_cache_len, 0u);
}

TEST(HtmlStore, FailureLeavesNoCacheAndAllowsARetry) {
  const std::string page = sample_page();
  const std::vector<unsigned char> gz = gzip(page);
  std::vector<unsigned char> raw_deflate;  // a zlib stream, not gzip
  {
    uLongf n = compressBound(page.size());
    raw_deflate.resize(n);
    ASSERT_EQ(compress(raw_deflate.data(), &n, reinterpret_cast<const Bytef *>(page.data()), page.size()), Z_OK);
    raw_deflate.resize(n);
  }
  const uint32_t size = static_cast<uint32_t>(page.size());
  struct {
    const char *what;
    const unsigned char *bytes;
    uint32_t len;
    uint32_t declared_size;
  } cases[] = {
      {"inflates past the declared size", gz.data(), static_cast<uint32_t>(gz.size()), size - 1},
      {"declared size far too small", gz.data(), static_cast<uint32_t>(gz.size()), 16},
      {"ends before the declared size", gz.data(), static_cast<uint32_t>(gz.size()), size + 1},
      {"member cut short", gz.data(), static_cast<uint32_t>(gz.size() / 2), size},
      {"member without its trailer", gz.data(), static_cast<uint32_t>(gz.size() - 8), size},
      {"zlib wrapper instead of gzip", raw_deflate.data(), static_cast<uint32_t>(raw_deflate.size()), size},
  };
  for (auto &c : cases) {
    html_store store{c.bytes, c.len, c.declared_size, nullptr, 0};
    const unsigned char *data = sentinel;
    uint64_t length = 12345;
    EXPECT_FALSE(html_store_inflate(&store, &data, &length)) << c.what;
    EXPECT_EQ(data, sentinel) << c.what;
    EXPECT_EQ(length, 12345u) << c.what;
    EXPECT_EQ(store.html_cache, nullptr) << c.what;
    EXPECT_EQ(store.html_cache_len, 0u) << c.what;

    // The next call starts again from the stored bytes: with sound inputs it
    // succeeds.
    store.gz = gz.data();
    store.gz_len = static_cast<uint32_t>(gz.size());
    store.size = size;
    ASSERT_TRUE(html_store_inflate(&store, &data, &length)) << c.what;
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(data), length), page) << c.what;
    html_store_free(&store);
  }
}

// The page that the build embedded is one gzip member whose trailer agrees
// with index_html_size, and the store serves it from one cache.
TEST(HtmlStore, EmbeddedPage) {
  ASSERT_GT(index_html_len, 18u);
  EXPECT_EQ(index_html[0], 0x1f);
  EXPECT_EQ(index_html[1], 0x8b);
  uint32_t trailer_size;
  memcpy(&trailer_size, index_html + index_html_len - 4, 4);  // little-endian host
  EXPECT_EQ(trailer_size, index_html_size);

  // Nothing follows the first member.
  z_stream s{};
  ASSERT_EQ(inflateInit2(&s, 31), Z_OK);
  std::vector<unsigned char> out(index_html_size + 1);
  s.next_in = const_cast<unsigned char *>(index_html);
  s.avail_in = index_html_len;
  s.next_out = out.data();
  s.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&s, Z_FINISH), Z_STREAM_END);
  EXPECT_EQ(s.avail_in, 0u);
  EXPECT_EQ(s.total_out, index_html_size);
  inflateEnd(&s);

  const unsigned char *data = nullptr;
  uint64_t length = 0;
  ASSERT_TRUE(uncompress_html(&data, &length));
  ASSERT_EQ(length, index_html_size);
  EXPECT_EQ(memcmp(data, out.data(), length), 0);
  const unsigned char *again = nullptr;
  ASSERT_TRUE(uncompress_html(&again, &length));
  EXPECT_EQ(again, data);

  // Requests borrow the embedded members and the cache, and free anything else.
  for (const unsigned char *p : {index_html, index_html_br, replay_html, replay_html_br, data})
    EXPECT_TRUE(html_store_owns(p));
  EXPECT_FALSE(html_store_owns(nullptr));
  auto *heap = static_cast<unsigned char *>(malloc(16));
  EXPECT_FALSE(html_store_owns(heap));
  free(heap);
}

// Each form of each embedded page has a quoted tag of its own.
TEST(HtmlStore, EmbeddedTags) {
  for (const page_tags *tags : {&index_html_tags, &replay_html_tags}) {
    std::vector<std::string> seen;
    for (const char *tag : {tags->gzip, tags->br, tags->identity}) {
      std::string t(tag);
      ASSERT_GE(t.size(), 3u);
      EXPECT_EQ(t.front(), '"');
      EXPECT_EQ(t.back(), '"');
      EXPECT_EQ(t.find('"', 1), t.size() - 1) << t;
      seen.push_back(t);
    }
    EXPECT_NE(seen[0], seen[1]);
    EXPECT_NE(seen[0], seen[2]);
    EXPECT_NE(seen[1], seen[2]);
  }
  EXPECT_STRNE(index_html_tags.identity, replay_html_tags.identity);
}
