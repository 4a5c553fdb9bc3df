// Raw request bytes, as any client can send them, through libwebsockets'
// own HTTP parser into kobu's admission and routing: the input is written
// into one end of a socket pair whose other end the library adopts as an
// HTTP connection, the way it takes an accepted one. The first input byte
// chooses the configuration (Basic credential, proxy header, Host guard,
// --metrics, --replay); the rest is the request.
//
// At every request the library hands over, admit and route_request
// run as the HTTP service runs them, and:
// - an admitted request passed what its configuration asks: the Basic
//   credential is in the bytes sent, the proxy's user is one header of at
//   most 255 printable characters that was sent once, and a guarded server
//   was named by an allowed Host;
// - the path routes to a page only when it is that page's endpoint exactly,
//   and to the page's parts exactly when it lies below <base>/chunks/.
#include <libwebsockets.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "net/admission.h"
#include "net/custom_headers.h"
#include "net/http_route.h"
#include "service/settings.h"

namespace {

constexpr char credential[] = "YWxpY2U6c2VjcmV0";
char auth_header[] = "x-user:";
// Service rounds per input: each reads what the socket holds or its end.
constexpr int max_rounds = 64;

lws_context *fuzz_context = nullptr;
lws_vhost *fuzz_vhost = nullptr;
std::string sent;   // the request bytes of this input
bool closed = false;

void check(bool ok, const char *what) {
  if (ok) return;
  fprintf(stderr, "request_fuzz: %s\n", what);
  abort();
}

// Whether text was sent, ignoring case and the carriage returns that the
// library's parser drops from header values.
bool sent_contains(const std::string &text) {
  std::string seen;
  for (char c : sent)
    if (c != '\r') seen += c;
  auto it = std::search(seen.begin(), seen.end(), text.begin(), text.end(),
                        [](char a, char b) { return tolower(static_cast<unsigned char>(a)) == tolower(static_cast<unsigned char>(b)); });
  return it != seen.end();
}

void check_request(lws *wsi, const char *path, size_t len) {
  char user[admission_user_size];
  user[0] = '\0';
  refusal verdict = admit(wsi, {.route = admission_route::request, .user = user});
  if (verdict == refusal::none) {
    if (admission_guards_hosts()) {
      char host[256] = "";
      if (lws_hdr_copy(wsi, host, sizeof(host), WSI_TOKEN_HOST) <= 0)
        lws_hdr_copy(wsi, host, sizeof(host), WSI_TOKEN_HTTP_COLON_AUTHORITY);
      check(host_is_allowed(host), "a guarded server admitted a Host it does not answer to");
    }
    if (server->auth_header != nullptr) {
      size_t n = strlen(user);
      check(n > 0 && proxy_user_is_valid(user, n), "a proxy user that is not a user name was admitted");
      check(sent_contains(user), "the admitted user was not sent");
      check(custom_header_count(wsi, auth_header, static_cast<int>(strlen(auth_header))) == 1,
            "a request with the proxy header repeated was admitted");
    } else if (server->credential != nullptr) {
      check(sent_contains(std::string("Basic ") + credential), "admitted without the credential");
    }
  }
  http_route route = route_request(path, len, server->metrics, server->replay != nullptr);
  std::string p(path, len);
  // Everything below <base>/chunks/ is the page's parts; a name it does not
  // know is answered there with a 404.
  std::string chunks = std::string(endpoints.base) + "/chunks/";
  check((route == http_route::chunk) == (p.compare(0, chunks.size(), chunks) == 0),
        "a path routes to the page's parts exactly when it lies below the chunks' directory");
  if (route != http_route::not_found && route != http_route::chunk) {
    check(p == std::string(endpoints.base) + "/healthz" || p == std::string(endpoints.base) + "/readyz" ||
              p == std::string(endpoints.base) + "/metrics" || p == std::string(endpoints.base) + "/replay" ||
              p == std::string(endpoints.base) + "/replay.cast" || p == std::string(endpoints.base) + "/licenses.txt" ||
              p.starts_with(std::string(endpoints.base) + "/chunks/") || p == endpoints.token || p == endpoints.base ||
              p == endpoints.index,
          "a path that is no endpoint routes to a page");
  }
}

int callback(lws *wsi, lws_callback_reasons reason, void *, void *in, size_t len) {
  switch (reason) {
    case LWS_CALLBACK_HTTP:
      check_request(wsi, static_cast<const char *>(in), in != nullptr ? len : 0);
      return -1;  // nothing is answered; the connection closes
    case LWS_CALLBACK_HTTP_CONFIRM_UPGRADE:
      return -1;
    case LWS_CALLBACK_WSI_DESTROY:
      closed = true;
      return 0;
    default:
      return 0;
  }
}

const lws_protocols protocols[] = {{"http-only", callback, 0, 0, 0, nullptr, 0}, {nullptr, nullptr, 0, 0, 0, nullptr, 0}};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  lws_set_log_level(0, nullptr);
  // The server's globals as start-up leaves them, with the fields the
  // configuration byte changes.
  // Never released: the record frees its texts, and these are literals.
  server = new server_state();
  snprintf(endpoints.ws, sizeof(endpoints.ws), "/kobu/ws");
  snprintf(endpoints.index, sizeof(endpoints.index), "/kobu/");
  snprintf(endpoints.token, sizeof(endpoints.token), "/kobu/token");
  snprintf(endpoints.base, sizeof(endpoints.base), "/kobu");
  admission_allow_host("kobu.example");

  lws_context_creation_info info{};
  info.port = CONTEXT_PORT_NO_LISTEN_SERVER;
  info.protocols = protocols;
  info.gid = -1;
  info.uid = -1;
  info.max_http_header_pool = 4;
  info.max_http_header_data = header_data_bytes;
  info.options = LWS_SERVER_OPTION_VALIDATE_UTF8 | LWS_SERVER_OPTION_DISABLE_IPV6;
  fuzz_context = lws_create_context(&info);
  if (fuzz_context == nullptr) abort();
  fuzz_vhost = lws_get_vhost_by_name(fuzz_context, "default");
  if (fuzz_vhost == nullptr) abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0 || size > 16384) return 0;
  const uint8_t config = data[0];
  server->credential = (config & 1) != 0 ? const_cast<char *>(credential) : nullptr;
  server->auth_header = (config & 2) != 0 ? auth_header : nullptr;
  admission_guard_hosts((config & 4) != 0);
  server->metrics = (config & 8) != 0;
  server->replay = (config & 16) != 0 ? const_cast<char *>("/dev/null") : nullptr;
  sent.assign(reinterpret_cast<const char *>(data + 1), size - 1);

  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return 0;
  lws_sock_file_fd_type fd;
  fd.sockfd = pair[0];
  closed = false;
  lws *wsi = lws_adopt_descriptor_vhost(fuzz_vhost, static_cast<lws_adoption_type>(LWS_ADOPT_HTTP | LWS_ADOPT_SOCKET),
                                        fd, "http-only", nullptr);
  if (wsi == nullptr) {
    close(pair[0]);
    close(pair[1]);
    return 0;
  }
  // The request fits the socket's buffer (16 KiB at most); a short write
  // would only cut it, which is input too. Then the client is done sending.
  if (!sent.empty()) {
    ssize_t written = write(pair[1], sent.data(), sent.size());
    (void)written;
  }
  shutdown(pair[1], SHUT_WR);
  char answer[4096];
  for (int round = 0; round < max_rounds && !closed; round++) {
    lws_service(fuzz_context, 0);
    // Whatever the library answers is read and dropped, so it never waits
    // for room to write.
    while (recv(pair[1], answer, sizeof(answer), MSG_DONTWAIT) > 0) continue;
  }
  if (!closed) {
    // Left open (waiting for more than the client sent): closing our end
    // ends it on the next round.
    close(pair[1]);
    pair[1] = -1;
    for (int round = 0; round < max_rounds && !closed; round++) lws_service(fuzz_context, 0);
    check(closed, "a connection outlived its client");
  }
  if (pair[1] >= 0) close(pair[1]);
  return 0;
}
