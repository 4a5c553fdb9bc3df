// The embedded page and the inflate-once cache for clients without gzip.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// A strong ETag, quotes included, for each form in which a page goes out.
struct page_tags {
  const char *gzip;
  const char *br;
  const char *identity;
};

// The page, made at build time from the page's single HTML file: one gzip
// member, its length, its inflated size (equal to the gzip trailer's), one
// Brotli member and its length, and the tags of the three forms.
extern const unsigned char index_html[];
extern const uint32_t index_html_len;
extern const uint32_t index_html_size;
extern const unsigned char index_html_br[];
extern const uint32_t index_html_br_len;
extern const page_tags index_html_tags;
// The recording player that --replay serves, made the same way.
extern const unsigned char replay_html[];
extern const uint32_t replay_html_len;
extern const uint32_t replay_html_size;
extern const unsigned char replay_html_br[];
extern const uint32_t replay_html_br_len;
extern const page_tags replay_html_tags;

// The notices of kobu and of the packages the page bundles, as plain text
// served at <base>/licenses.txt, made the same way.
extern const unsigned char licenses_txt[];
extern const uint32_t licenses_txt_len;
extern const uint32_t licenses_txt_size;
extern const unsigned char licenses_txt_br[];
extern const uint32_t licenses_txt_br_len;
extern const page_tags licenses_txt_tags;

// A part of the page that it loads after the first prompt: an ES module
// served at <base>/chunks/<name>.js, made at build time like the page.
struct page_chunk {
  const char *name;
  const unsigned char *gz;  // one gzip member
  uint32_t gz_len;
  const unsigned char *br;  // one Brotli member
  uint32_t br_len;
  uint32_t size;            // inflated
  page_tags tags;
};
extern const page_chunk page_chunks[];
extern const size_t page_chunk_count;

// The chunk of that name, or null.
const page_chunk *find_chunk(std::string_view name) noexcept;

// A gzip page and its inflated copy. The embedded page has one store for the
// whole run; tests make their own with other bytes. Plain data: a store that
// is zero apart from its three inputs has no cache yet.
struct html_store {
  const unsigned char *gz;   // one gzip member
  uint32_t gz_len;           // bytes in gz
  uint32_t size;             // inflated size, as the gzip trailer says
  unsigned char *html_cache; // the inflated page, or null
  uint64_t html_cache_len;   // its length; 0 without a cache
};

// Hands out the inflated page, inflating store->gz on the first call (one
// allocation, one inflate call) and reusing the cache afterwards. On failure
// returns false, leaves *data and *length untouched and keeps no cache, so a
// later call tries again.
bool html_store_inflate(html_store *store, const unsigned char **data, uint64_t *length) noexcept;

// Drops the cache of a store (the embedded page's lives until the end).
void html_store_free(html_store *store) noexcept;

// html_store_inflate for the embedded page.
bool uncompress_html(const unsigned char **data, uint64_t *length) noexcept;

// True when p is one of the embedded members (either page, a chunk or the
// notices, gzip or Brotli) or the page's inflated copy: memory that a request only borrows.
bool html_store_owns(const unsigned char *p) noexcept;
