#include "net/request_identity.h"

#include "net/client_certificate.h"
#include "service/settings.h"

std::string identity_of_request(lws *wsi, const char *user) {
  std::string identity;
  if (server->auth_header != nullptr) identity = std::string("user:") + (user != nullptr ? user : "");
  else if (server->credential != nullptr) identity = "basic";
  std::string subject = certificate_subject(wsi);
  if (!subject.empty()) identity += (identity.empty() ? "" : " ") + std::string("cert:") + subject;
  return identity;
}

// Without authentication everyone who reaches the page is the same
// anonymous user: a list would hand every shell to every visitor.
bool identity_may_list(const std::string &identity) {
  return !identity.empty() || server->list_anonymous_sessions;
}
