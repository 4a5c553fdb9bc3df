// The embedded page and the inflate-once cache for clients without gzip.
#pragma once

#include <cstdint>

// The page, made at build time from the page's single HTML file: one gzip
// member, its length, and its inflated size (equal to the gzip trailer's).
extern const unsigned char index_html[];
extern const uint32_t index_html_len;
extern const uint32_t index_html_size;
// The recording player that --replay serves, made the same way.
extern const unsigned char replay_html[];
extern const uint32_t replay_html_len;
extern const uint32_t replay_html_size;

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

// True when p is the embedded page or its inflated copy: memory that the
// store owns and a request only borrows.
bool html_store_owns(const unsigned char *p) noexcept;
