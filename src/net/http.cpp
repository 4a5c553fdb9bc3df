#include "net/http.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "base/utils.h"
#include "net/accept_encoding.h"
#include "net/admission.h"
#include "net/client_address.h"
#include "net/connection_limits.h"
#include "net/html_store.h"
#include "net/http_route.h"
#include "net/if_none_match.h"
#include "net/own_sessions.h"
#include "net/request_identity.h"
#include "net/proxy_handshake.h"
#include "service/events.h"
#include "service/metrics.h"
#include "service/service.h"
#include "service/settings.h"

namespace {

constexpr size_t header_area = 4096;       // response headers, and body chunks
constexpr size_t empty_answer_area = 1024; // headers of an answer without body
constexpr size_t chunk_size = 4096;
constexpr size_t peer_name_size = 50;
constexpr int header_copy_size = 256;      // Accept-Encoding copy
constexpr int tag_copy_size = 1024;        // If-None-Match copy
constexpr size_t log_path_size = 512;      // an escaped path in the access log

constexpr char realm[] = "Basic realm=\"kobu\"";
constexpr char token_type[] = "application/json;charset=utf-8";
constexpr char page_type[] = "text/html";
constexpr char chunk_type[] = "text/javascript";
constexpr char licenses_type[] = "text/plain; charset=utf-8";

// The longest --frame-ancestors value: the page's headers must still fit
// their area with it.
constexpr size_t frame_sources_max = 1024;

std::string frame_ancestors = "'none'";

// True when an HTTP/1 request carries a body (a Content-Length other than 0,
// or any Transfer-Encoding). Bytes of such a body may still be unread when
// the answer is done, and they must never be parsed as the next request.
bool unread_body_possible(lws *wsi) {
  if (lws_get_network_wsi(wsi) != wsi) return false;  // an HTTP/2 stream frames its body
  if (lws_hdr_total_length(wsi, WSI_TOKEN_HTTP_TRANSFER_ENCODING) > 0) return true;
  char length[24];
  int n = lws_hdr_copy(wsi, length, sizeof(length), WSI_TOKEN_HTTP_CONTENT_LENGTH);
  if (n < 0) return true;  // a length too long to copy is not 0
  for (int i = 0; i < n; i++)
    if (length[i] != '0' && length[i] != ' ') return true;
  return false;
}

// Ends the request; libwebsockets says whether the connection may carry
// another one. A request with a body closes its connection instead, as its
// body may not have been read. The session record must not be touched
// afterwards: a kept connection gets a fresh one.
int finish_transaction(lws *wsi) {
  if (unread_body_possible(wsi)) return -1;
  return lws_http_transaction_completed(wsi) ? -1 : 0;
}

// A HEAD request gets the headers of its GET answer and no body.
bool is_head(lws *wsi) {
  if (lws_hdr_total_length(wsi, WSI_TOKEN_HEAD_URI) > 0) return true;
  char method[8];
  return lws_hdr_copy(wsi, method, sizeof(method), WSI_TOKEN_HTTP_COLON_METHOD) == 4 &&
         memcmp(method, "HEAD", 4) == 0;
}

// One line per request, refused ones included, with the address of the peer
// at the far end of the network connection (for HTTP/2 streams too).
// The path is the peer's own text, so it is escaped first.
void access_log(lws *wsi, const char *path, size_t len) {
  char name[peer_name_size] = "";
  client_address(wsi, name, sizeof(name));
  char shown[log_path_size];
  log_escape(shown, sizeof(shown), path, len);
  lwsl_notice("HTTP %s - %s\n", shown, name);
}

// Releases the body unless it is the store's page, which requests only borrow.
void pss_buffer_free(http_session *pss) {
  if (!html_store_owns(pss->buffer)) free(const_cast<unsigned char *>(pss->buffer));
  pss->buffer = nullptr;
  pss->ptr = nullptr;
  pss->len = 0;
}

// Writes an answer with a status, at most one further header and no body
// (whose header block alone also ends an HTTP/2 stream); false when it could
// not be written.
bool write_empty(lws *wsi, unsigned int code, lws_token_indexes header, const char *value) {
  unsigned char buffer[LWS_PRE + empty_answer_area];
  unsigned char *start = buffer + LWS_PRE;
  unsigned char *p = start;
  unsigned char *end = buffer + sizeof(buffer);
  if (lws_add_http_header_status(wsi, code, &p, end) ||
      (value != nullptr &&
       lws_add_http_header_by_token(wsi, header, reinterpret_cast<const unsigned char *>(value),
                                    static_cast<int>(strlen(value)), &p, end)) ||
      lws_add_http_header_content_length(wsi, 0, &p, end) || lws_finalize_http_header(wsi, &p, end))
    return false;
  return lws_write(wsi, start, static_cast<size_t>(p - start),
                   static_cast<lws_write_protocol>(LWS_WRITE_HTTP_HEADERS | LWS_WRITE_H2_STREAM_END)) >= 0;
}

// Answers with an empty answer and ends the request: the refusals, the
// redirects and the 404. Returns -1 when the connection must close, else 0.
int send_empty(lws *wsi, unsigned int code, lws_token_indexes header, const char *value) {
  if (!write_empty(wsi, code, header, value)) return -1;
  return finish_transaction(wsi);
}

// Refuses a request: the status, the realm in the given header, no body.
int send_unauthorized(lws *wsi, unsigned int code, lws_token_indexes header) {
  return send_empty(wsi, code, header, realm);
}

// The one answer a request without TLS gets on the TLS port, whatever it
// asks for: the library's own redirect, to the root of the same host over
// https. A host that cannot be put in a URL gets 400. Writes the answer only;
// the caller ends the request.
bool write_https_redirect(lws *wsi) {
  char host[300];
  int n = lws_hdr_copy(wsi, host, sizeof(host), WSI_TOKEN_HOST);
  if (n <= 0) n = lws_hdr_copy(wsi, host, sizeof(host), WSI_TOKEN_HTTP_COLON_AUTHORITY);
  std::string location = https_redirect_location(host, n);
  if (location.empty()) return write_empty(wsi, HTTP_STATUS_BAD_REQUEST, WSI_TOKEN_HTTP_CONTENT_TYPE, nullptr);
  return write_empty(wsi, HTTP_STATUS_MOVED_PERMANENTLY, WSI_TOKEN_HTTP_LOCATION, location.c_str());
}

// Announces a refusal of the one admission check with the peer's address.
void announce(lws *wsi, refusal reason, const char *detail) {
  char peer[peer_name_size] = "";
  client_address(wsi, peer, sizeof(peer));
  announce_refused(reason, peer, detail);
}

// Every upgrade is asked about here before the library answers it. Plain
// HTTP on the TLS port gets the redirect and nothing else; h2c gets 403; a
// WebSocket without the terminal subprotocol is hung up on. Each refusal
// closes the connection, so nothing the client sent after its headers is
// ever read as a request.
int confirm_upgrade(lws *wsi, const char *name) {
  refusal reason = admit(wsi, {.route = admission_route::upgrade, .upgrade = name});
  if (reason == refusal::none) return 0;
  if (reason == refusal::tls) {
    announce(wsi, reason, "upgrade without TLS");
    write_https_redirect(wsi);
  } else if (name != nullptr && strcasecmp(name, "h2c") == 0) {
    announce(wsi, reason, "h2c");
    write_empty(wsi, HTTP_STATUS_FORBIDDEN, WSI_TOKEN_HTTP_CONTENT_TYPE, nullptr);
  } else {
    announce(wsi, reason, "no terminal subprotocol");
  }
  return -1;
}

// Answers a refused request: the redirect to https (tls), 403 for a Host a
// loopback server does not answer to, 400 for a proxy header that cannot be
// a user name or is repeated, 401 for the Basic credential, 407 for the
// proxy's header. Every refusal is announced but a browser's first request,
// which carries no credential and only asks for the login prompt: that is
// not a failed attempt worth recording.
int refuse_request(lws *wsi, refusal reason) {
  bool challenge = reason == refusal::auth && lws_hdr_total_length(wsi, WSI_TOKEN_HTTP_AUTHORIZATION) <= 0;
  if (!challenge) announce(wsi, reason, "http");
  switch (reason) {
    case refusal::tls:
      if (!write_https_redirect(wsi)) return -1;
      return finish_transaction(wsi);
    case refusal::host: return send_empty(wsi, HTTP_STATUS_FORBIDDEN, WSI_TOKEN_HTTP_CONTENT_TYPE, nullptr);
    case refusal::header: return send_empty(wsi, HTTP_STATUS_BAD_REQUEST, WSI_TOKEN_HTTP_CONTENT_TYPE, nullptr);
    default:
      if (server->auth_header != nullptr)
        return send_unauthorized(wsi, HTTP_STATUS_PROXY_AUTH_REQUIRED, WSI_TOKEN_HTTP_PROXY_AUTHENTICATE);
      return send_unauthorized(wsi, HTTP_STATUS_UNAUTHORIZED, WSI_TOKEN_HTTP_WWW_AUTHENTICATE);
  }
}

// The coding this request takes the page in. A value too long to copy
// counts as absent: the page then goes out inflated, which every client reads.
content_coding request_coding(lws *wsi) {
  char buf[header_copy_size];
  int n = lws_hdr_copy(wsi, buf, sizeof(buf), WSI_TOKEN_HTTP_ACCEPT_ENCODING);
  if (n <= 0) return content_coding::identity;
  return choose_coding(std::string_view(buf, static_cast<size_t>(n)));
}

bool is_get(lws *wsi) {
  if (lws_hdr_total_length(wsi, WSI_TOKEN_GET_URI) > 0) return true;
  char method[8];
  return lws_hdr_copy(wsi, method, sizeof(method), WSI_TOKEN_HTTP_COLON_METHOD) == 3 &&
         memcmp(method, "GET", 3) == 0;
}

// True when a GET or HEAD says that the client holds the form tagged etag.
// Other methods get the page as before: a 304 answers only a read. A list
// too long to copy matches nothing, and the client gets the whole page.
bool client_copy_current(lws *wsi, const char *etag) {
  if (!is_get(wsi) && !is_head(wsi)) return false;
  char buf[tag_copy_size];
  int n = lws_hdr_copy(wsi, buf, sizeof(buf), WSI_TOKEN_HTTP_IF_NONE_MATCH);
  return n > 0 && if_none_match_hits(std::string_view(buf, static_cast<size_t>(n)), etag);
}

// What a body answer says besides its type. Every body: browsers take the
// type as given. The page: no other site may frame it, so a terminal cannot
// be overlaid with a decoy that steers the user's clicks and keys. The token:
// it carries the credential, so no cache may keep it. Probes and metrics:
// they change from one moment to the next, so no cache keeps them either.
enum class body_kind { page, token, status };

bool add_header(lws *wsi, const char *name, const char *value, unsigned char **p, unsigned char *end) {
  return lws_add_http_header_by_name(wsi, reinterpret_cast<const unsigned char *>(name),
                                     reinterpret_cast<const unsigned char *>(value),
                                     static_cast<int>(strlen(value)), p, end) == 0;
}

// Browsers that know frame-ancestors ignore X-Frame-Options beside it; the
// older header is kept for the others where it can say the same thing, and
// left out where it cannot (a list of sites), so that it does not forbid
// what the operator allowed.
const char *frame_options_for(const std::string &sources) {
  if (sources == "'none'") return "DENY";
  if (sources == "'self'") return "SAMEORIGIN";
  return nullptr;
}

bool add_policy_headers(lws *wsi, body_kind kind, unsigned char **p, unsigned char *end) {
  if (!add_header(wsi, "x-content-type-options:", "nosniff", p, end)) return false;
  if (kind != body_kind::page) return add_header(wsi, "cache-control:", "no-store", p, end);
  std::string policy = "frame-ancestors " + frame_ancestors;
  const char *frame_options = frame_options_for(frame_ancestors);
  return add_header(wsi, "content-security-policy:", policy.c_str(), p, end) &&
         (frame_options == nullptr || add_header(wsi, "x-frame-options:", frame_options, p, end));
}

// How an embedded page goes out: its coding's name (null for none) and the
// tag of that form.
struct page_form {
  const char *encoding;
  const char *etag;
};

// The embedded page is the same bytes until the binary changes, so a browser
// may keep it but must ask each time (no-cache) whether its copy is still
// the current one, and a revisit costs a 304 instead of the page. The form
// depends on Accept-Encoding, so a shared cache keys on it too.
bool add_revalidation_headers(lws *wsi, const char *etag, unsigned char **p, unsigned char *end) {
  return add_header(wsi, "etag:", etag, p, end) && add_header(wsi, "cache-control:", "no-cache", p, end) &&
         add_header(wsi, "vary:", "accept-encoding", p, end);
}

// The answer to a revalidation that found the client's copy current: the
// headers that a 200 would have updated, no body (the header block alone
// also ends an HTTP/2 stream). False when it could not be written.
bool write_not_modified(lws *wsi, const char *etag) {
  unsigned char buffer[LWS_PRE + empty_answer_area];
  unsigned char *start = buffer + LWS_PRE;
  unsigned char *p = start;
  unsigned char *end = buffer + sizeof(buffer);
  if (lws_add_http_header_status(wsi, HTTP_STATUS_NOT_MODIFIED, &p, end) ||
      !add_revalidation_headers(wsi, etag, &p, end) || lws_finalize_http_header(wsi, &p, end))
    return false;
  return lws_write(wsi, start, static_cast<size_t>(p - start),
                   static_cast<lws_write_protocol>(LWS_WRITE_HTTP_HEADERS | LWS_WRITE_H2_STREAM_END)) >= 0;
}

// Writes the header block of an answer whose body follows from the
// writable event; the body's type and length go in it, for an embedded
// page its coding and tag, and one further header when extra names one.
bool send_headers(lws *wsi, unsigned int status, body_kind kind, const char *type, size_t type_len,
                  const page_form *form, uint64_t length, const char *extra = nullptr, const char *extra_value = nullptr) {
  unsigned char buffer[LWS_PRE + header_area];
  unsigned char *start = buffer + LWS_PRE;
  unsigned char *p = start;
  unsigned char *end = buffer + sizeof(buffer);
  if (lws_add_http_header_status(wsi, status, &p, end) ||
      lws_add_http_header_by_token(wsi, WSI_TOKEN_HTTP_CONTENT_TYPE,
                                   reinterpret_cast<const unsigned char *>(type),
                                   static_cast<int>(type_len), &p, end) ||
      (form != nullptr && form->encoding != nullptr &&
       !add_header(wsi, "content-encoding:", form->encoding, &p, end)) ||
      (form != nullptr && !add_revalidation_headers(wsi, form->etag, &p, end)) ||
      !add_policy_headers(wsi, kind, &p, end) ||
      (extra != nullptr && !add_header(wsi, extra, extra_value, &p, end)) ||
      lws_add_http_header_content_length(wsi, length, &p, end) ||
      lws_finalize_http_header(wsi, &p, end))
    return false;
  // A HEAD answer ends with its headers, on HTTP/2 too.
  int mode = LWS_WRITE_HTTP_HEADERS | (is_head(wsi) ? LWS_WRITE_H2_STREAM_END : 0);
  return lws_write(wsi, start, static_cast<size_t>(p - start), static_cast<lws_write_protocol>(mode)) >= 0;
}

// Starts streaming body from the next writable event; the session takes the
// body over (pss_buffer_free tells borrowed from owned).
int start_body(lws *wsi, http_session *pss, const unsigned char *body, uint64_t length) {
  pss->buffer = body;
  pss->ptr = body;
  pss->len = length;
  if (is_head(wsi)) {
    pss_buffer_free(pss);
    return finish_transaction(wsi);
  }
  lws_callback_on_writable(wsi);
  return 0;
}

// The page fetches the credential here to open its session; the body is
// sized to the credential, whatever its length. When a session would be
// refused now, the body also says why ("refusal": draining, max_clients,
// once or origin), so that a page whose upgrade failed can tell the user:
// only a request that passed authentication gets this far. The header
// X-Kobu-Sessions: listed tells the page that its user may list its
// sessions (it is authenticated, or --list-anonymous-sessions is on).
int send_token(lws *wsi, http_session *pss, const char *user) {
  const char *credential = server->credential != nullptr ? server->credential : "";
  std::string text = std::string("{\"token\": \"") + credential + "\"";
  bool listed = identity_may_list(identity_of_request(wsi, user));
  refusal reason = admit(wsi, {.route = admission_route::preview});
  if (reason != refusal::none) text += std::string(", \"refusal\": \"") + refusal_name(reason) + "\"";
  text += "}";
  auto *body = static_cast<unsigned char *>(xmalloc(text.size()));
  memcpy(body, text.data(), text.size());
  if (!send_headers(wsi, HTTP_STATUS_OK, body_kind::token, token_type, sizeof(token_type) - 1, nullptr, text.size(),
                    listed ? "x-kobu-sessions:" : nullptr, "listed")) {
    free(body);
    return 1;
  }
  return start_body(wsi, pss, body, text.size());
}

// The forms of one embedded page, where its inflated copy comes from, and
// its type.
struct embedded_page {
  const unsigned char *gz;
  uint32_t gz_len;
  const unsigned char *br;
  uint32_t br_len;
  const page_tags &tags;
  bool (*inflated)(const unsigned char **data, uint64_t *length);
  const char *type = page_type;
  uint32_t size = 0;  // the inflated size, for inflate_for_request
};

// Inflates a member for one request, which owns the copy and frees it like
// any other body: the forms other than the page's own are asked for
// inflated rarely (a client that takes neither Brotli nor gzip).
bool inflate_for_request(const unsigned char *gz, uint32_t gz_len, uint32_t size, const unsigned char **data,
                         uint64_t *length) {
  html_store store{gz, gz_len, size, nullptr, 0};
  return html_store_inflate(&store, data, length);
}

// Sends the form of an embedded page that the client takes: the compressed
// members as stored, which requests borrow, or the inflated page. A client
// whose copy of that form is current gets a 304 instead, before anything is
// inflated.
int send_embedded(lws *wsi, http_session *pss, const embedded_page &page) {
  page_form form{nullptr, page.tags.identity};
  const unsigned char *body = nullptr;
  uint64_t length = 0;
  switch (request_coding(wsi)) {
    case content_coding::br:
      form = {"br", page.tags.br};
      body = page.br;
      length = page.br_len;
      break;
    case content_coding::gzip:
      form = {"gzip", page.tags.gzip};
      body = page.gz;
      length = page.gz_len;
      break;
    case content_coding::identity: break;
  }
  if (client_copy_current(wsi, form.etag)) return write_not_modified(wsi, form.etag) ? finish_transaction(wsi) : -1;
  if (body == nullptr && !(page.inflated != nullptr ? page.inflated(&body, &length)
                                                   : inflate_for_request(page.gz, page.gz_len, page.size, &body, &length)))
    return 1;
  if (!send_headers(wsi, HTTP_STATUS_OK, body_kind::page, page.type, strlen(page.type), &form, length)) {
    if (!html_store_owns(body)) free(const_cast<unsigned char *>(body));
    return 1;
  }
  return start_body(wsi, pss, body, length);
}

// A custom page file goes out through the library's file serving; the
// embedded page as stored to clients that take Brotli or gzip, and from the
// inflate-once cache to the others.
int send_page(lws *wsi, http_session *pss) {
  if (server->index != nullptr) {
    unsigned char headers[header_area];
    unsigned char *p = headers;
    if (!add_policy_headers(wsi, body_kind::page, &p, headers + sizeof(headers))) return 1;
    int n = lws_serve_http_file(wsi, server->index, page_type, reinterpret_cast<const char *>(headers),
                                static_cast<int>(p - headers));
    if (n < 0) return 1;
    if (n == 0) return 0;
    return finish_transaction(wsi) ? 1 : 0;
  }
  return send_embedded(wsi, pss,
                       {index_html, index_html_len, index_html_br, index_html_br_len, index_html_tags,
                        uncompress_html, page_type, index_html_size});
}

// The recording player is asked for rarely, so the rare client that takes
// neither Brotli nor gzip gets a copy inflated for it alone.
int send_replay_page(lws *wsi, http_session *pss) {
  return send_embedded(wsi, pss,
                       {replay_html, replay_html_len, replay_html_br, replay_html_br_len, replay_html_tags, nullptr,
                        page_type, replay_html_size});
}

// A part of the page, by the name in its path; a name that is none of the
// chunks gets 404 like any other unknown path.
int send_chunk(lws *wsi, http_session *pss, const char *path, size_t len) {
  const page_chunk *chunk = find_chunk(chunk_name(path, len));
  if (chunk == nullptr) return send_empty(wsi, HTTP_STATUS_NOT_FOUND, WSI_TOKEN_HTTP_LOCATION, nullptr);
  return send_embedded(wsi, pss,
                       {chunk->gz, chunk->gz_len, chunk->br, chunk->br_len, chunk->tags, nullptr, chunk_type,
                        chunk->size});
}

// The notices go with every copy of the page, so they are served beside it
// (with --index and --replay too), under the same admission; the rare client
// that takes neither Brotli nor gzip gets a copy inflated for it alone.
int send_licenses(lws *wsi, http_session *pss) {
  return send_embedded(wsi, pss,
                       {licenses_txt, licenses_txt_len, licenses_txt_br, licenses_txt_br_len, licenses_txt_tags,
                        nullptr, licenses_type, licenses_txt_size});
}

// The recording of --replay, as it is on disk, read by the page at
// <base>/replay.cast. It may be large, so the library streams the file.
int send_recording(lws *wsi) {
  unsigned char headers[empty_answer_area];
  unsigned char *p = headers;
  if (!add_policy_headers(wsi, body_kind::status, &p, headers + sizeof(headers))) return 1;
  int n = lws_serve_http_file(wsi, server->replay, "application/x-asciicast",
                              reinterpret_cast<const char *>(headers), static_cast<int>(p - headers));
  if (n < 0) return 1;
  if (n == 0) return 0;
  return finish_transaction(wsi) ? 1 : 0;
}

constexpr char probe_type[] = "application/json";

// Sends a small body that the session owns from here on.
int send_owned_body(lws *wsi, http_session *pss, unsigned int status, const char *type,
                    const std::string &text) {
  auto *body = static_cast<unsigned char *>(xmalloc(text.size() + 1));
  memcpy(body, text.data(), text.size());
  if (!send_headers(wsi, status, body_kind::status, type, strlen(type), nullptr, text.size())) {
    free(body);
    return 1;
  }
  return start_body(wsi, pss, body, text.size());
}

// The probes answer without authentication and say nothing but whether
// the server is up (healthz) and takes new sessions (readyz); a load
// balancer or an orchestrator asks them often, so they are cheap.
int send_probe(lws *wsi, http_session *pss, bool ready) {
  return send_owned_body(wsi, pss, ready ? HTTP_STATUS_OK : HTTP_STATUS_SERVICE_UNAVAILABLE, probe_type,
                         ready ? "{\"status\":\"ok\"}" : "{\"status\":\"unavailable\"}");
}

bool is_post(lws *wsi) {
  if (lws_hdr_total_length(wsi, WSI_TOKEN_POST_URI) > 0) return true;
  char method[8];
  return lws_hdr_copy(wsi, method, sizeof(method), WSI_TOKEN_HTTP_COLON_METHOD) == 4 &&
         memcmp(method, "POST", 4) == 0;
}

constexpr char own_type[] = "application/json;charset=utf-8";

// The identity's own sessions: the list, or the start of an end, whose
// body comes in pieces (LWS_CALLBACK_HTTP_BODY) before it is acted on. An
// end must come from this site's page: its Origin, and a header and a type
// that a form of another site cannot send.
int send_own_sessions(lws *wsi, http_session *pss, http_route route) {
  bool end = route == http_route::sessions_end;
  char user[admission_user_size] = "";
  refusal reason = admit(wsi, {.route = admission_route::own_sessions, .user = user, .origin_required = end});
  if (reason != refusal::none) {
    own_sessions_refused(wsi, user, end, refusal_name(reason));
    // The credential's refusals ask for it; a foreign Origin or Host is 403.
    if (reason == refusal::origin) return send_owned_body(wsi, pss, HTTP_STATUS_FORBIDDEN, own_type,
                                                          "{\"error\":\"another site's page may not do this\"}");
    return refuse_request(wsi, reason);
  }
  if (!end) {
    if (!is_get(wsi) && !is_head(wsi)) return send_empty(wsi, HTTP_STATUS_METHOD_NOT_ALLOWED, WSI_TOKEN_HTTP_ALLOW, "GET, HEAD");
    own_answer answer = own_sessions_list(wsi, user);
    return send_owned_body(wsi, pss, answer.status, own_type, answer.body);
  }
  if (!is_post(wsi)) return send_empty(wsi, HTTP_STATUS_METHOD_NOT_ALLOWED, WSI_TOKEN_HTTP_ALLOW, "POST");
  if (const char *problem = own_sessions_end_problem(wsi)) {
    own_sessions_refused(wsi, user, true, problem);
    return send_owned_body(wsi, pss, HTTP_STATUS_BAD_REQUEST, own_type,
                           std::string("{\"error\":\"") + problem + "\"}");
  }
  if (!unread_body_possible(wsi) && lws_get_network_wsi(wsi) == wsi) {
    own_answer answer = own_sessions_end(wsi, user, "", 0);
    return send_owned_body(wsi, pss, answer.status, own_type, answer.body);
  }
  pss->end_pending = true;
  snprintf(pss->user, sizeof(pss->user), "%s", user);
  return 0;
}

// A piece of an end's body.
int take_body(http_session *pss, const void *in, size_t len) {
  if (pss == nullptr || !pss->end_pending) return 0;
  if (len > sizeof(pss->request) - pss->request_len) {
    pss->request_too_long = true;
    return 0;
  }
  memcpy(pss->request + pss->request_len, in, len);
  pss->request_len += len;
  return 0;
}

// The whole body of an end is in: the end, and its answer.
int finish_end(lws *wsi, http_session *pss) {
  if (pss == nullptr || !pss->end_pending) return 0;
  pss->end_pending = false;
  if (pss->request_too_long) return send_empty(wsi, HTTP_STATUS_REQ_ENTITY_TOO_LARGE, WSI_TOKEN_HTTP_CONTENT_TYPE, nullptr);
  own_answer answer = own_sessions_end(wsi, pss->user, pss->request, pss->request_len);
  return send_owned_body(wsi, pss, answer.status, own_type, answer.body);
}

// Logs, authenticates and routes one request by its path alone (neither the
// query nor the method matters). The full path is compared, so a long path
// that merely begins with an endpoint never matches it.
int handle_request(lws *wsi, http_session *pss, const char *in, size_t len) {
  if (in == nullptr) {
    in = "";
    len = 0;
  }
  access_log(wsi, in, len);
  snprintf(pss->path, sizeof(pss->path), "%s", in);

  // The library redirects plain HTTP on the TLS port before it gets here;
  // anything that reaches this point without TLS by another way (an upgraded
  // connection, a stream inside one) still gets nothing but the redirect.
  http_route route = route_request(in, len, server->metrics, server->replay != nullptr);
  if (route == http_route::sessions || route == http_route::sessions_end) return send_own_sessions(wsi, pss, route);
  bool probe = route == http_route::healthz || route == http_route::readyz;
  admission_route asked = probe                           ? admission_route::probe
                          : route == http_route::metrics ? admission_route::metrics
                                                          : admission_route::request;
  char user[admission_user_size] = "";
  refusal reason = admit(wsi, {.route = asked, .user = user});
  if (reason != refusal::none) return refuse_request(wsi, reason);

  if (route == http_route::healthz) return send_probe(wsi, pss, true);
  if (route == http_route::readyz)
    return send_probe(wsi, pss, admit(wsi, {.route = admission_route::readiness}) == refusal::none);

  switch (route) {
    case http_route::metrics:
      return send_owned_body(wsi, pss, HTTP_STATUS_OK, metrics_content_type, metrics_render());
    case http_route::replay_page: return send_replay_page(wsi, pss);
    case http_route::replay_cast: return send_recording(wsi);
    case http_route::replay_redirect: {
      std::string target = std::string(endpoints.base) + "/replay";
      return send_empty(wsi, HTTP_STATUS_FOUND, WSI_TOKEN_HTTP_LOCATION, target.c_str());
    }
    case http_route::chunk: return send_chunk(wsi, pss, in, len);
    case http_route::licenses: return send_licenses(wsi, pss);
    case http_route::token: return send_token(wsi, pss, user);
    // The base path without its slash sends the browser to the index path.
    case http_route::base_redirect:
      return send_empty(wsi, HTTP_STATUS_FOUND, WSI_TOKEN_HTTP_LOCATION, endpoints.index);
    case http_route::index: return send_page(wsi, pss);
    case http_route::healthz:
    case http_route::readyz:
    case http_route::sessions:
    case http_route::sessions_end:
    case http_route::not_found: break;
  }
  // Written here rather than by the library's status page, which spoils a
  // request pipelined behind it on the same connection.
  return send_empty(wsi, HTTP_STATUS_NOT_FOUND, WSI_TOKEN_HTTP_LOCATION, nullptr);
}

// Sends chunks of the pending body until the connection chokes or the body
// ends, never more than the peer's flow-control window allows; the next
// writable event carries on.
int stream_body(lws *wsi, http_session *pss) {
  // Writable events can come without a body pending; there is nothing to do.
  if (pss == nullptr || pss->buffer == nullptr || pss->len == 0) return 0;

  unsigned char buffer[LWS_PRE + chunk_size];
  const unsigned char *end = pss->buffer + pss->len;
  bool last = false;
  do {
    size_t n = chunk_size;
    lws_fileofs_t allowance = lws_get_peer_write_allowance(wsi);
    if (allowance == 0) {
      lws_callback_on_writable(wsi);
      return 0;
    }
    if (allowance > 0 && static_cast<uint64_t>(allowance) < n) n = static_cast<size_t>(allowance);
    size_t rest = static_cast<size_t>(end - pss->ptr);
    if (rest <= n) {
      n = rest;
      last = true;
    }
    memcpy(buffer + LWS_PRE, pss->ptr, n);
    pss->ptr += n;
    // The final chunk also ends the stream on HTTP/2.
    int written = lws_write(wsi, buffer + LWS_PRE, n, last ? LWS_WRITE_HTTP_FINAL : LWS_WRITE_HTTP);
    if (written < static_cast<int>(n)) {
      pss_buffer_free(pss);
      return -1;
    }
  } while (!last && !lws_send_pipe_choked(wsi));

  if (!last) {
    lws_callback_on_writable(wsi);
    return 0;
  }
  pss_buffer_free(pss);
  return finish_transaction(wsi);
}

// Accepts a client certificate only when OpenSSL verified it; otherwise logs
// why, and libwebsockets fails the handshake.
int verify_client_cert(X509_STORE_CTX *store, SSL *ssl, size_t preverify_ok) {
  if (preverify_ok != 0 && SSL_get_verify_result(ssl) == X509_V_OK) return 0;
  int err = X509_STORE_CTX_get_error(store);
  int depth = X509_STORE_CTX_get_error_depth(store);
  lwsl_err("client certificate verification error: %s (%d), depth: %d\n",
           X509_verify_cert_error_string(err), err, depth);
  return 1;
}

}  // namespace

// Sources are separated by blanks; ";" would start another directive, ","
// another policy, and a control byte could end the header line.
const char *frame_sources_problem(const char *sources) {
  size_t len = strlen(sources);
  if (strspn(sources, " ") == len) return "no source";
  if (len > frame_sources_max) return "longer than 1024 bytes";
  for (size_t i = 0; i < len; i++) {
    auto c = static_cast<unsigned char>(sources[i]);
    if (c == ';' || c == ',') return "a ';' or ',' would add to the policy";
    if (c < 0x20 || c > 0x7e) return "only printable ASCII may stand in a header";
  }
  return nullptr;
}

void http_set_frame_ancestors(const char *sources) {
  if (frame_sources_problem(sources) == nullptr) frame_ancestors = sources;
}

const char *http_frame_ancestors() { return frame_ancestors.c_str(); }

int callback_http(lws *wsi, lws_callback_reasons reason, void *user, void *in, size_t len) noexcept {
  auto *pss = static_cast<http_session *>(user);
  switch (reason) {
    case LWS_CALLBACK_HTTP:
      return handle_request(wsi, pss, static_cast<const char *>(in), len);
    case LWS_CALLBACK_HTTP_CONFIRM_UPGRADE:
      return confirm_upgrade(wsi, static_cast<const char *>(in));
    case LWS_CALLBACK_HTTP_FILE_COMPLETION:
      return finish_transaction(wsi);
    case LWS_CALLBACK_HTTP_WRITEABLE:
      return stream_body(wsi, pss);
    case LWS_CALLBACK_HTTP_BODY:
      return take_body(pss, in, len);
    case LWS_CALLBACK_HTTP_BODY_COMPLETION:
      return finish_end(wsi, pss);
    case LWS_CALLBACK_HTTP_DROP_PROTOCOL:
    case LWS_CALLBACK_CLOSED_HTTP:
      // A body still pending when the record goes away (the peer left
      // mid-stream) is released here.
      if (pss != nullptr) pss_buffer_free(pss);
      return 0;
    case LWS_CALLBACK_FILTER_NETWORK_CONNECTION:
      if (connection_limits_event(wsi, reason, in)) return 1;
      // A trusted proxy's connection is read aside for its header first.
      return proxy_handshake_take(server->loop, lws_get_vhost(wsi), static_cast<int>(reinterpret_cast<intptr_t>(in)))
                 ? 1
                 : 0;
    case LWS_CALLBACK_WSI_CREATE:
    case LWS_CALLBACK_WSI_DESTROY:
      client_address_event(wsi, reason);
      return connection_limits_event(wsi, reason, in) ? 1 : 0;
    case LWS_CALLBACK_FILTER_PROTOCOL_CONNECTION:
      // An upgrade that asks for this protocol before the terminal's lands
      // here; only the terminal protocol serves WebSockets.
      announce(wsi, admit(wsi, {.route = admission_route::other_socket}), "no terminal subprotocol");
      return 1;
    case LWS_CALLBACK_OPENSSL_PERFORM_CLIENT_CERT_VERIFICATION:
      return verify_client_cert(static_cast<X509_STORE_CTX *>(user), static_cast<SSL *>(in), len);
    default:
      return 0;
  }
}
