// Encoding and decoding of the spawner's messages.
#include "session/spawn_message.h"

#include <cstring>
#include <type_traits>

namespace {

// Tags in front of every message, so that a message of one kind is never
// read as another.
constexpr uint32_t tag_request = 0x6b6f7231;  // "kor1"
constexpr uint32_t tag_reply = 0x6b6f7232;
constexpr uint32_t tag_exit = 0x6b6f7233;

class writer {
 public:
  explicit writer(std::vector<uint8_t> *out) : out_(out) {}
  template <typename T>
  void put(T value) {
    static_assert(std::is_trivially_copyable_v<T>);
    const auto *bytes = reinterpret_cast<const uint8_t *>(&value);
    out_->insert(out_->end(), bytes, bytes + sizeof(T));
  }
  void put(const std::string &text) {
    put(static_cast<uint32_t>(text.size()));
    out_->insert(out_->end(), text.begin(), text.end());
  }

 private:
  std::vector<uint8_t> *out_;
};

class reader {
 public:
  reader(const uint8_t *data, size_t len) : data_(data), left_(len) {}
  template <typename T>
  bool get(T *value) {
    if (left_ < sizeof(T)) return false;
    memcpy(value, data_, sizeof(T));
    data_ += sizeof(T);
    left_ -= sizeof(T);
    return true;
  }
  // A string of at most max bytes, none of them NUL (it becomes a C string).
  const char *get(std::string *text, size_t max) {
    uint32_t len = 0;
    if (!get(&len)) return "short message";
    if (len > max) return "string too long";
    if (len > left_) return "short message";
    if (memchr(data_, '\0', len) != nullptr) return "NUL in a string";
    text->assign(reinterpret_cast<const char *>(data_), len);
    data_ += len;
    left_ -= len;
    return nullptr;
  }
  bool done() const { return left_ == 0; }

 private:
  const uint8_t *data_;
  size_t left_;
};

bool valid_text(const std::string &text, size_t max) {
  return text.size() <= max && text.find('\0') == std::string::npos;
}

}  // namespace

bool spawn_encode(const spawn_request &r, std::vector<uint8_t> *out) {
  if (!valid_text(r.account, spawn_name_max) || !valid_text(r.kobu_user, spawn_name_max) ||
      r.args.size() > spawn_args_max)
    return false;
  for (const auto &arg : r.args)
    if (!valid_text(arg, spawn_arg_max)) return false;
  std::vector<uint8_t> bytes;
  writer w(&bytes);
  w.put(tag_request);
  w.put(static_cast<uint32_t>(r.op));
  w.put(r.session);
  w.put(r.pid);
  w.put(r.sig);
  w.put(r.columns);
  w.put(r.rows);
  w.put(r.account);
  w.put(r.kobu_user);
  w.put(static_cast<uint32_t>(r.args.size()));
  for (const auto &arg : r.args) w.put(arg);
  if (bytes.size() > spawn_message_max) return false;
  *out = std::move(bytes);
  return true;
}

const char *spawn_decode(const uint8_t *data, size_t len, spawn_request *out) {
  if (len > spawn_message_max) return "message too long";
  reader r(data, len);
  uint32_t tag = 0, op = 0, argc = 0;
  spawn_request q;
  if (!r.get(&tag)) return "short message";
  if (tag != tag_request) return "not a request";
  if (!r.get(&op) || !r.get(&q.session) || !r.get(&q.pid) || !r.get(&q.sig) || !r.get(&q.columns) ||
      !r.get(&q.rows))
    return "short message";
  if (op < static_cast<uint32_t>(spawn_op::spawn) || op > static_cast<uint32_t>(spawn_op::ping))
    return "unknown request";
  q.op = static_cast<spawn_op>(op);
  if (const char *why = r.get(&q.account, spawn_name_max)) return why;
  if (const char *why = r.get(&q.kobu_user, spawn_name_max)) return why;
  if (!r.get(&argc)) return "short message";
  if (argc > spawn_args_max) return "too many arguments";
  q.args.resize(argc);
  for (auto &arg : q.args)
    if (const char *why = r.get(&arg, spawn_arg_max)) return why;
  if (!r.done()) return "trailing bytes";
  *out = std::move(q);
  return nullptr;
}

bool spawn_encode(const spawn_reply &r, std::vector<uint8_t> *out) {
  if (!valid_text(r.reason, spawn_reason_max)) return false;
  std::vector<uint8_t> bytes;
  writer w(&bytes);
  w.put(tag_reply);
  w.put(r.error);
  w.put(r.pid);
  w.put(r.value);
  w.put(r.reason);
  *out = std::move(bytes);
  return true;
}

const char *spawn_decode(const uint8_t *data, size_t len, spawn_reply *out) {
  if (len > spawn_message_max) return "message too long";
  reader r(data, len);
  uint32_t tag = 0;
  spawn_reply q;
  if (!r.get(&tag)) return "short message";
  if (tag != tag_reply) return "not a reply";
  if (!r.get(&q.error) || !r.get(&q.pid) || !r.get(&q.value)) return "short message";
  if (const char *why = r.get(&q.reason, spawn_reason_max)) return why;
  if (!r.done()) return "trailing bytes";
  *out = std::move(q);
  return nullptr;
}

bool spawn_encode(const spawn_exit &e, std::vector<uint8_t> *out) {
  std::vector<uint8_t> bytes;
  writer w(&bytes);
  w.put(tag_exit);
  w.put(e.session);
  w.put(e.pid);
  w.put(e.wait_status);
  w.put(e.exec_error);
  *out = std::move(bytes);
  return true;
}

const char *spawn_decode(const uint8_t *data, size_t len, spawn_exit *out) {
  if (len > spawn_message_max) return "message too long";
  reader r(data, len);
  uint32_t tag = 0;
  spawn_exit e;
  if (!r.get(&tag)) return "short message";
  if (tag != tag_exit) return "not an exit report";
  if (!r.get(&e.session) || !r.get(&e.pid) || !r.get(&e.wait_status) || !r.get(&e.exec_error))
    return "short message";
  if (!r.done()) return "trailing bytes";
  *out = e;
  return nullptr;
}
