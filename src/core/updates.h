// Update check and install: whether the compiled-in feed is usable, the pending update found by a check,
// and the two commands' steps over the framework's updater component.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "error_reply.h"
#include "framework/app.h"
#include "framework/updater/updater.h"
#include "framework/url/url.h"

namespace wexo_desktop::core::updates {

// The elevation helper's place inside an install folder.
inline constexpr std::string_view UPDATE_HELPER = "libexec/wexo-update-helper";

// Managed state: a lock around the update found by update_check until update_install takes it. The lock is
// held only while a value is swapped. Any thread.
class PendingUpdate {
 public:
  // Drops the old value and keeps `update` (or nothing).
  void set(std::optional<framework::updater::Update> update) {
    std::lock_guard lock(mutex_);
    update_ = std::move(update);
  }
  // Takes the value out; the slot is left empty.
  std::optional<framework::updater::Update> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(update_, std::nullopt);
  }

 private:
  std::mutex mutex_;
  std::optional<framework::updater::Update> update_;
};

// Whether the plugin settings of the context hold a usable update feed (an "updater" entry with one https
// endpoint without credentials, signed versions required, a public key, and no insecure transport).
bool is_configured(const nlohmann::json& plugins);
// Whether an updater settings object asks for insecure transport (either key present, other than false).
bool insecure_transport_requested(const nlohmann::json& settings);
// The feed's URL when is_configured holds; none otherwise.
std::optional<framework::url::Url> feed_url(const nlohmann::json& plugins);
// Whether a download URL has the feed's origin and no user name or password. Opaque origins match nothing.
bool same_origin(const framework::url::Url& download, const framework::url::Url& feed);
// The HTTP client of checks and downloads: no redirect followed, 30 seconds to connect.
void configure_client(framework::updater::ClientSettings& client);

// The updater component's settings for the context, registered at start-up.
framework::updater::Settings updater_settings(const framework::Context& context);

// update_check: the UpdateStatus reply, or check_failed. Blocking (network); any thread but the main one.
ReplyResult<nlohmann::ordered_json> check(framework::App& app, PendingUpdate& pending);
// update_install: null, or no_update / install_failed. Sends "update:progress" events to every page.
// Blocking (network, disk); any thread but the main one.
ReplyResult<void> install(framework::App& app, PendingUpdate& pending);

}  // namespace wexo_desktop::core::updates
