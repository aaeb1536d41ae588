// The error object with which own commands reject: {"code", "message"} in that order.
#pragma once

#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "framework/result.h"

namespace wexo_desktop {

struct ErrorReply {
  std::string code;
  std::string message;

  nlohmann::ordered_json to_json() const {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["code"] = code;
    j["message"] = message;
    return j;
  }
};

template <class T>
using ReplyResult = framework::Result<T, ErrorReply>;

}  // namespace wexo_desktop
