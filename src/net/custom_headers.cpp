#include "net/custom_headers.h"

#include <cstdint>
#include <cstring>
#include <string>

// libwebsockets 4.1 has no public way to visit every custom header: it keeps
// them as a chain of records in the request's header storage and its lookups
// stop at the first match. The chain is walked here the way the library's
// own lookup walks it, which means reading its private request record. That
// is done only for the one release whose layout was checked (4.1.6, the
// offsets below are those its lws_hdr_custom_length reads), every offset and
// length is bounded by the storage, and the walk must find the same first
// copy as the library's lookup, or the count is not trusted.

#if LWS_LIBRARY_VERSION_MAJOR == 4 && LWS_LIBRARY_VERSION_MINOR == 1 && LWS_LIBRARY_VERSION_PATCH == 6
#define KOBU_CUSTOM_HEADER_WALK 1
#endif

namespace {

#ifdef KOBU_CUSTOM_HEADER_WALK
// Where the library keeps what the walk needs (4.1.6, x86-64 and other LP64).
constexpr size_t wsi_header_table = 0x40;  // struct lws: the request's header table
constexpr size_t wsi_flags = 0x324;        // struct lws: a flag byte with...
constexpr unsigned char wsi_mux_substream = 0x02;  // ...an HTTP/2 stream (no custom headers)
constexpr size_t table_data = 0x10;        // header table: the storage
constexpr size_t table_data_length = 0x18; // header table: its size
constexpr size_t table_first_custom = 0x3b8;  // header table: offset of the first record

// A record: name length (2 bytes), value length (2), offset of the next
// record (4, 0 at the end), all big-endian, then the name and the value.
constexpr uint32_t record_head = 8;

template <typename T>
T read_field(const void *base, size_t offset) {
  T value;
  memcpy(&value, static_cast<const char *>(base) + offset, sizeof(value));
  return value;
}

uint32_t be16(const char *p) {
  auto *u = reinterpret_cast<const unsigned char *>(p);
  return static_cast<uint32_t>(u[0]) << 8 | u[1];
}

uint32_t be32(const char *p) {
  auto *u = reinterpret_cast<const unsigned char *>(p);
  return static_cast<uint32_t>(u[0]) << 24 | static_cast<uint32_t>(u[1]) << 16 |
         static_cast<uint32_t>(u[2]) << 8 | u[3];
}
#endif

}  // namespace

bool custom_headers_countable() {
#ifdef KOBU_CUSTOM_HEADER_WALK
  // The library loaded at run time must be the one this was built against.
  return strncmp(lws_get_library_version(), "4.1.6", 5) == 0 &&
         (lws_get_library_version()[5] == '\0' || lws_get_library_version()[5] == '-');
#else
  return false;
#endif
}

int custom_header_count(lws *wsi, const char *name, int nlen) {
  int first_len = lws_hdr_custom_length(wsi, name, nlen);
  if (first_len < 0) return 0;
#ifdef KOBU_CUSTOM_HEADER_WALK
  if (nlen <= 0 || !custom_headers_countable()) return -1;
  if ((read_field<unsigned char>(wsi, wsi_flags) & wsi_mux_substream) != 0) return -1;
  const void *table = read_field<const void *>(wsi, wsi_header_table);
  if (table == nullptr) return -1;
  const char *data = read_field<const char *>(table, table_data);
  const uint32_t size = read_field<uint32_t>(table, table_data_length);
  // The storage has the size the context was made with, or this is not the
  // record the walk expects.
  if (data == nullptr || size != header_data_bytes) return -1;

  std::string first(static_cast<size_t>(first_len) + 1, '\0');
  if (lws_hdr_custom_copy(wsi, first.data(), static_cast<int>(first.size()), name, nlen) != first_len) return -1;

  const auto want = static_cast<uint32_t>(nlen);
  int count = 0;
  uint32_t at = read_field<uint32_t>(table, table_first_custom);
  // Records are appended as headers arrive, so each next one lies further
  // on: a chain that goes back, or leaves the storage, is not trusted.
  uint32_t previous = 0;
  while (at != 0) {
    if (at <= previous && previous != 0) return -1;
    if (at > size || size - at < record_head) return -1;
    const uint32_t name_len = be16(data + at);
    const uint32_t value_len = be16(data + at + 2);
    if (size - at - record_head < name_len + value_len) return -1;
    const char *record_name = data + at + record_head;
    if (name_len == want && memcmp(record_name, name, want) == 0) {
      // The first copy the walk meets is the one the library returned.
      if (count == 0 &&
          (value_len != static_cast<uint32_t>(first_len) || memcmp(record_name + want, first.data(), value_len) != 0))
        return -1;
      count++;
    }
    previous = at;
    at = be32(data + at + 4);
  }
  return count > 0 ? count : -1;
#else
  (void)wsi;
  (void)name;
  return -1;
#endif
}
