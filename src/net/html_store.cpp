#include "net/html_store.h"

#include <zlib.h>

#include <cstdlib>
#include <memory>

#include "base/utils.h"

namespace {

// The embedded page's store, made on first use so that it never depends on
// the order in which globals are initialised.
html_store &page_store() noexcept {
  static html_store store{index_html, index_html_len, index_html_size, nullptr, 0};
  return store;
}

struct inflate_end {
  void operator()(z_stream *strm) const noexcept { inflateEnd(strm); }
};

}  // namespace

// The inflated size is known in advance, so one buffer of exactly that size
// and one inflate call over the whole member suffice; a member that ends
// early or does not end inside that buffer is refused rather than cached.
bool html_store_inflate(html_store *store, const unsigned char **data, uint64_t *length) noexcept {
  if (store->html_cache != nullptr && store->html_cache_len != 0) {
    *data = store->html_cache;
    *length = store->html_cache_len;
    return true;
  }

  z_stream stream{};
  if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) return false;
  std::unique_ptr<z_stream, inflate_end> strm(&stream);

  store->html_cache_len = store->size;
  store->html_cache = static_cast<unsigned char *>(xmalloc(store->size));
  strm->next_in = const_cast<unsigned char *>(store->gz);
  strm->avail_in = store->gz_len;
  strm->next_out = store->html_cache;
  strm->avail_out = store->size;
  int ret = inflate(strm.get(), Z_SYNC_FLUSH);

  if (ret != Z_STREAM_END || strm->total_out != store->size || store->html_cache == nullptr) {
    html_store_free(store);
    return false;
  }
  *data = store->html_cache;
  *length = store->html_cache_len;
  return true;
}

void html_store_free(html_store *store) noexcept {
  free(store->html_cache);
  store->html_cache = nullptr;
  store->html_cache_len = 0;
}

bool uncompress_html(const unsigned char **data, uint64_t *length) noexcept {
  return html_store_inflate(&page_store(), data, length);
}

const page_chunk *find_chunk(std::string_view name) noexcept {
  for (size_t i = 0; i < page_chunk_count; i++)
    if (name == page_chunks[i].name) return &page_chunks[i];
  return nullptr;
}

bool html_store_owns(const unsigned char *p) noexcept {
  if (p == nullptr) return false;
  if (p == index_html || p == index_html_br || p == replay_html || p == replay_html_br || p == licenses_txt ||
      p == licenses_txt_br || p == page_store().html_cache)
    return true;
  for (size_t i = 0; i < page_chunk_count; i++)
    if (p == page_chunks[i].gz || p == page_chunks[i].br) return true;
  return false;
}
