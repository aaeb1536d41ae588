// The data of one command call from a page, and its reply.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/window.h"

namespace framework {

using Bytes = std::vector<std::uint8_t>;

struct Header {
  std::string name;  // lower case
  std::string value;
};
using Headers = std::vector<Header>;

// Looks a header up by its lower-case name.
const std::string* find_header(const Headers& headers, std::string_view name);

// A reply to a page's call: compact JSON text, or raw bytes handed over unchanged. A reply marked secret
// wipes its text and bytes when it is dropped, and so does every buffer the bridge copies it into.
class Reply {
 public:
  static Reply json(const nlohmann::json& value);
  static Reply json(const nlohmann::ordered_json& value);
  static Reply json_text(std::string text) { return Reply(Kind::Json, std::move(text), {}); }
  static Reply raw(Bytes bytes) { return Reply(Kind::Raw, {}, std::move(bytes)); }
  static Reply null() { return json_text("null"); }

  Reply(Reply&& other) noexcept;
  Reply& operator=(Reply&& other) noexcept;
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  ~Reply();

  // Marks the reply as carrying a secret.
  Reply&& secret() && {
    secret_ = true;
    return std::move(*this);
  }
  bool is_secret() const { return secret_; }
  bool is_raw() const { return kind_ == Kind::Raw; }
  const std::string& text() const { return text_; }
  const Bytes& bytes() const { return bytes_; }
  Bytes take_bytes() { return std::move(bytes_); }

 private:
  enum class Kind { Json, Raw };
  Reply(Kind kind, std::string text, Bytes bytes)
      : kind_(kind), text_(std::move(text)), bytes_(std::move(bytes)) {}
  void wipe_if_secret();
  Kind kind_;
  std::string text_;
  Bytes bytes_;
  bool secret_ = false;
};

// Writes a JSON value as compact text: UTF-8 kept, invalid UTF-8 replaced, NaN and infinities as null.
std::string to_json_text(const nlohmann::json& value);
std::string to_json_text(const nlohmann::ordered_json& value);

// Resolves or rejects one call exactly once; later calls do nothing. Copies share the call. Any thread.
class Responder {
 public:
  using Sink = std::function<void(bool ok, Reply reply)>;
  explicit Responder(Sink sink);

  void resolve(Reply reply) const;
  // Rejects with a JSON value (an error object, or a text as a JSON string).
  void reject(const nlohmann::json& value) const;
  void reject(const nlohmann::ordered_json& value) const;
  void reject_text(std::string_view text) const { reject(nlohmann::json(std::string(text))); }

 private:
  struct State {
    Sink sink;
    std::atomic<bool> done{false};
  };
  void finish(bool ok, Reply reply) const;
  std::shared_ptr<State> state_;
};

// What a command admits as its body, in bytes: bodies above these are never held whole. A JSON body above
// `json` is refused; a raw one above `raw` reaches the command as cut (Invoke::body_cut), which refuses it
// by its own rule. Commands that declare nothing else get the small bounds.
inline constexpr std::size_t kSmallBody = std::size_t{1} << 20;
struct BodyLimits {
  std::size_t json = kSmallBody;
  std::size_t raw = kSmallBody;
};

class App;

// One admitted call, as the framework hands it to the app's invoke handler.
struct Invoke {
  std::string command;
  // The JSON payload: an object of named arguments, or any other JSON value the page sent as its body (only
  // commands that take the body whole accept that); null when the body is raw.
  nlohmann::json payload;
  // The raw body when the call sent bytes rather than JSON.
  Bytes raw_body;
  bool is_raw = false;
  // The raw body was longer than the command's limit (BodyLimits::raw): raw_body is empty.
  bool body_cut = false;
  Headers headers;
  WindowPtr window;
  // The calling web view's page load when the call arrived (Window::page_load); 0 without a window.
  std::uint64_t page_load = 0;
  std::shared_ptr<App> app;
  Responder responder;
};

using InvokeHandler = std::function<bool(Invoke& call)>;

}  // namespace framework
