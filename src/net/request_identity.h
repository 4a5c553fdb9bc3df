// Who a connection or a request authenticated as: the proxy's user, the
// one Basic credential, a client certificate's subject; "" for nobody in
// particular. A session belongs to the identity that started it: only the
// same may resume, list, open or end it.
#pragma once

#include <libwebsockets.h>

#include <string>

// user: the proxy's user as admission copied it ("" without --auth-header).
std::string identity_of_request(lws *wsi, const char *user);

// Whether identity may list and open its sessions by id: any authenticated
// one, and the anonymous one ("") only with --list-anonymous-sessions.
bool identity_may_list(const std::string &identity);
