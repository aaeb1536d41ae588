/*
 * Reads a channel id that a page wrote as "__CHANNEL__:<id>" and binds it to the calling window.
 * Messages go back to that window wrapped in a JSON envelope. The window is held weakly, so every
 * send has to lock it first and returns false once the window is gone. Both send overloads
 * serialize their message and pass it on to send_text.
 */
#include "framework/channel.h"

#include <charconv>

#include "framework/ipc.h"
#include "framework/json_writer.h"

namespace framework {

namespace {
constexpr std::string_view kPrefix = "__CHANNEL__:";
}

Result<Channel> Channel::read(const nlohmann::json& value, const WindowPtr& window) {
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    if (text.starts_with(kPrefix)) {
      std::uint64_t id = 0;
      const char* first = text.data() + kPrefix.size();
      const char* last = text.data() + text.size();
      auto [ptr, ec] = std::from_chars(first, last, id);
      // All three checks are needed: parsing must succeed, the digits must run to the end, and at
      // least one digit must follow the prefix. So "__CHANNEL__:12" gives 12, while
      // "__CHANNEL__:12x" and "__CHANNEL__:" both fail.
      if (ec == std::errc() && ptr == last && first != last) return Channel(id, window);
    }
  }
  // The refusal quotes the offending value as JSON text.
  return fail(Error("invalid channel value `" + to_json_text(value) + "`, expected a string in the `" +
                    std::string(kPrefix) + "ID` format"));
}

bool Channel::send_text(const std::string& json_text) const {
  auto window = window_.lock();
  if (!window) return false;
  // The envelope is {"kind":"channel","id":<id>,"message":<json_text>}, with json_text inserted
  // unchanged, so it must already be valid JSON.
  std::string text;
  json_writer::Writer(text)
      .begin_object()
      .key("kind")
      .string("channel")
      .key("id")
      .number(id_)
      .key("message")
      .raw(json_text)
      .end_object();
  window->post_message(std::move(text));
  return true;
}

bool Channel::send(const nlohmann::json& message) const {
  return send_text(to_json_text(message));
}
bool Channel::send(const nlohmann::ordered_json& message) const {
  return send_text(to_json_text(message));
}

}  // namespace framework
