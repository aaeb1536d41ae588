/*
 * Implements header lookup, compact JSON text, the move and wipe rules of Reply, and the once-only
 * answer of Responder. A secret Reply wipes its buffers when destroyed and wipes the moved-from
 * side after a move, so neither object keeps the secret. Copies of a Responder share one State:
 * finish sets its atomic flag and moves the sink out, so only the first resolve or reject reaches
 * the sink.
 */
#include "framework/ipc.h"

#include "framework/wipe.h"

namespace framework {

// Scans in order and returns the first match; the pointer lives only as long as `headers` is
// unchanged.
const std::string* find_header(const Headers& headers, std::string_view name) {
  for (const auto& h : headers)
    if (h.name == name) return &h.value;
  return nullptr;
}

std::string to_json_text(const nlohmann::json& value) {
  // An indent of -1 gives compact text; the replace handler writes U+FFFD for invalid UTF-8
  // instead of throwing.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string to_json_text(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Reply::Reply(Reply&& other) noexcept
    : kind_(other.kind_),
      text_(std::move(other.text_)),
      bytes_(std::move(other.bytes_)),
      secret_(other.secret_) {
  other.wipe_if_secret();
}

Reply& Reply::operator=(Reply&& other) noexcept {
  if (this != &other) {
    // This reply's own secret contents are wiped before the other's overwrite them.
    wipe_if_secret();
    kind_ = other.kind_;
    text_ = std::move(other.text_);
    bytes_ = std::move(other.bytes_);
    secret_ = other.secret_;
    other.wipe_if_secret();
  }
  return *this;
}

Reply::~Reply() {
  wipe_if_secret();
}

void Reply::wipe_if_secret() {
  if (!secret_) return;
  wipe(text_);
  wipe(bytes_);
}

Reply Reply::json(const nlohmann::json& value) {
  return json_text(to_json_text(value));
}
Reply Reply::json(const nlohmann::ordered_json& value) {
  return json_text(to_json_text(value));
}

Responder::Responder(Sink sink) : state_(std::make_shared<State>()) {
  state_->sink = std::move(sink);
}

void Responder::finish(bool ok, Reply reply) const {
  // exchange returns the previous flag, so only the first caller continues; a Responder whose
  // state was moved away does nothing.
  if (!state_ || state_->done.exchange(true)) return;
  // Moving the sink out releases what it captures once the call is answered.
  auto sink = std::move(state_->sink);
  if (sink) sink(ok, std::move(reply));
}

void Responder::resolve(Reply reply) const {
  finish(true, std::move(reply));
}
void Responder::reject(const nlohmann::json& value) const {
  finish(false, Reply::json(value));
}
void Responder::reject(const nlohmann::ordered_json& value) const {
  finish(false, Reply::json(value));
}

}  // namespace framework
