// Placeholder until terminal sessions land: every upgrade is refused.
#include "protocol.h"

int callback_tty(lws *, lws_callback_reasons reason, void *, void *, size_t) noexcept {
  return reason == LWS_CALLBACK_FILTER_PROTOCOL_CONNECTION ? -1 : 0;
}
