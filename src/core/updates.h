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

// Whether the updater settings of the context count as configured.
bool is_configured(const nlohmann::json& updater_settings);

}  // namespace wexo_desktop::core::updates
