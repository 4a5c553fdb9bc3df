#include "net/client_address.h"

#include <cstdio>
#include <cstring>
#include <unordered_map>

#include "net/trusted_proxy.h"

namespace {

// Addresses from proxy headers, by network connection.
std::unordered_map<const lws *, std::string> noted_by_wsi;

// X-Forwarded-For as sent, every copy in order joined with ',' (the
// library keeps each copy as a fragment of its own).
std::string forwarded_for(lws *wsi) {
  std::string joined;
  std::string piece;
  for (int i = 0;; i++) {
    int size = lws_hdr_fragment_length(wsi, WSI_TOKEN_X_FORWARDED_FOR, i);
    piece.resize(static_cast<size_t>(size > 0 ? size : 0) + 1);
    int n = lws_hdr_copy_fragment(wsi, piece.data(), static_cast<int>(piece.size()), WSI_TOKEN_X_FORWARDED_FOR, i);
    if (n < 0) break;  // no further copy
    if (i > 0) joined += ',';
    joined.append(piece.data(), static_cast<size_t>(n));
  }
  return joined;
}

}  // namespace

void client_address_note(lws *wsi, const std::string &address) { noted_by_wsi[wsi] = address; }

void client_address_event(lws *wsi, lws_callback_reasons reason) {
  if (reason == LWS_CALLBACK_WSI_DESTROY) noted_by_wsi.erase(wsi);
}

void client_address(lws *wsi, char *buf, size_t size) {
  buf[0] = '\0';
  lws *network = lws_get_network_wsi(wsi);
  auto it = noted_by_wsi.find(network);
  if (it == noted_by_wsi.end()) lws_get_peer_simple(network, buf, size);
  if (!trusted_proxies_configured()) return;
  // Out of memory, the address is what the connection itself shows.
  try {
    std::string peer = it != noted_by_wsi.end() ? it->second : std::string(buf);
    std::string client = forwarded_client(peer, forwarded_for(wsi));
    snprintf(buf, size, "%s", client.c_str());
  } catch (...) {
    if (it != noted_by_wsi.end()) snprintf(buf, size, "%s", it->second.c_str());
  }
}
