// Counting the copies of a header that libwebsockets does not know by name.
// Its lookups return the first copy only, so a header sent twice would go
// unnoticed: behind a proxy that appends its own value, the client's copy
// would come first and win.
#pragma once

#include <libwebsockets.h>

// Bytes of header storage per request; the context is created with this
// much, and the count below relies on it.
constexpr unsigned int header_data_bytes = 65535;

// True when this build and the loaded library let custom_header_count see
// every copy; start-up refuses to rely on it otherwise.
bool custom_headers_countable();

// How many times the request carries the custom header name (lower case,
// with its trailing ':', as libwebsockets stores it; nlen bytes): 0 when
// absent, or -1 when the count cannot be trusted (the stored headers do not
// look the way this build expects).
int custom_header_count(lws *wsi, const char *name, int nlen);
