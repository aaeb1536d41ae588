// Update check and install: the pending update found by a check.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace wexo_desktop::core::updates {

// Managed state: a lock around the update found by update_check until update_install uses it.
class PendingUpdate {
 public:
  std::mutex mutex;
  std::optional<nlohmann::json> update;
};

// Whether the plugin settings of the context hold a usable update feed (an "updater" entry with one https
// endpoint, signed versions required, a public key, and no insecure transport).
bool is_configured(const nlohmann::json& plugins);
// Whether an updater settings object asks for insecure transport.
bool insecure_transport_requested(const nlohmann::json& settings);

}  // namespace wexo_desktop::core::updates
