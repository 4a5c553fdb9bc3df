// Placeholder until the HTTP service lands: every request gets 404.
#include "http.h"

int callback_http(lws *wsi, lws_callback_reasons reason, void *, void *, size_t) noexcept {
  if (reason != LWS_CALLBACK_HTTP) return 0;
  lws_return_http_status(wsi, HTTP_STATUS_NOT_FOUND, nullptr);
  return lws_http_transaction_completed(wsi) ? -1 : 0;
}
