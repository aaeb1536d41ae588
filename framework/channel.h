// A channel that a page hands to a command, through which the command sends it messages later.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "framework/result.h"
#include "framework/window.h"

namespace framework {

class Channel {
 public:
  Channel(std::uint64_t id, std::weak_ptr<Window> window) : id_(id), window_(std::move(window)) {}

  // Reads the channel a page wrote into a payload (the text "__CHANNEL__:<id>").
  static Result<Channel> read(const nlohmann::json& value, const WindowPtr& window);

  std::uint64_t id() const { return id_; }
  // Sends one message; false when the page is gone. Messages arrive in the order sent. Any thread.
  bool send(const nlohmann::json& message) const;
  bool send(const nlohmann::ordered_json& message) const;
  bool send_text(const std::string& json_text) const;

 private:
  std::uint64_t id_;
  std::weak_ptr<Window> window_;
};

}  // namespace framework
