#include "framework/ipc.h"

namespace framework {

const std::string* find_header(const Headers& headers, std::string_view name) {
  for (const auto& h : headers)
    if (h.name == name) return &h.value;
  return nullptr;
}

std::string to_json_text(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string to_json_text(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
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
  if (!state_ || state_->done.exchange(true)) return;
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
