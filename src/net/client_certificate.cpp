#include "net/client_certificate.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace {

// The verified peer certificate (one reference, for X509_free), or null.
X509 *peer_certificate(lws *wsi) {
  if (!lws_is_ssl(wsi)) return nullptr;
  SSL *ssl = lws_get_ssl(lws_get_network_wsi(wsi));
  if (ssl == nullptr) return nullptr;
  return SSL_get1_peer_certificate(ssl);
}

}  // namespace

std::string certificate_subject(lws *wsi) {
  X509 *cert = peer_certificate(wsi);
  if (cert == nullptr) return "";
  std::string subject;
  char *text = X509_NAME_oneline(X509_get_subject_name(cert), nullptr, 0);
  if (text != nullptr) subject = text;
  OPENSSL_free(text);
  X509_free(cert);
  return subject;
}

std::string certificate_common_name(lws *wsi) {
  X509 *cert = peer_certificate(wsi);
  if (cert == nullptr) return "";
  char name[256] = "";
  int n = X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, name, sizeof(name));
  X509_free(cert);
  return n > 0 ? std::string(name, static_cast<size_t>(n)) : "";
}
