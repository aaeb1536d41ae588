/*
 * Checks for and installs application updates through the framework's updater, and decides whether
 * the configured feed may be used at all. check clears the pending slot, answers "not-configured"
 * for an unusable configuration, asks the updater, and keeps the found update only when its
 * download shares the feed's origin. install takes that update out, then downloads, verifies and
 * installs it in that order, sending progress events meanwhile. PendingUpdate is the only state
 * passed between the two commands.
 */
#include "core/updates.h"

#include <chrono>

#include "framework/restart.h"
#include "framework/utf8.h"

namespace wexo_desktop::core::updates {
namespace {

using nlohmann::ordered_json;

ErrorReply check_failed(std::string message) {
  return ErrorReply{"check_failed", std::move(message)};
}

ErrorReply install_failed(std::string message) {
  return ErrorReply{"install_failed", std::move(message)};
}

ordered_json status(const char* value) {
  ordered_json reply = ordered_json::object();
  reply["status"] = value;
  return reply;
}

// Sends one "update:progress" payload to every page; a failed send is dropped.
void progress(framework::App& app, const ordered_json& payload) {
  // Any exception from emit is swallowed, so a progress event cannot stop a download.
  try {
    app.emit("update:progress", payload);
  } catch (...) {
  }
}

}  // namespace

bool insecure_transport_requested(const nlohmann::json& settings) {
  for (const char* key : {"dangerous-insecure-transport-protocol", "dangerousInsecureTransportProtocol"}) {
    auto it = settings.find(key);
    // Any value but the boolean false counts, including 0, null and the string "false".
    if (it != settings.end() && *it != nlohmann::json(false)) return true;
  }
  return false;
}

bool is_configured(const nlohmann::json& plugins) {
  auto entry = plugins.find("updater");
  // An empty object counts as no updater entry.
  if (entry == plugins.end() || !entry->is_object() || entry->empty()) return false;
  const auto& settings = *entry;
  auto endpoints = settings.find("endpoints");
  // Exactly one endpoint is accepted; two make the feed unusable, even when both are https.
  if (endpoints == settings.end() || !endpoints->is_array() || endpoints->size() != 1 ||
      !(*endpoints)[0].is_string())
    return false;
  auto url = framework::url::parse((*endpoints)[0].get<std::string>());
  if (!url || url->scheme() != "https" || !url->serialized_host() || url->serialized_host()->empty() ||
      url->includes_credentials())
    return false;
  if (insecure_transport_requested(settings)) return false;
  auto sign = settings.find("requireSignedVersion");
  // Only the JSON boolean true passes; the string "true" does not.
  if (sign == settings.end() || *sign != nlohmann::json(true)) return false;
  auto key = settings.find("pubkey");
  // A key of only white space counts as missing.
  return key != settings.end() && key->is_string() &&
         !framework::utf8::trim_white_space(key->get_ref<const std::string&>()).empty();
}

std::optional<framework::url::Url> feed_url(const nlohmann::json& plugins) {
  if (!is_configured(plugins)) return std::nullopt;
  return framework::url::parse(plugins["updater"]["endpoints"][0].get<std::string>());
}

bool same_origin(const framework::url::Url& download, const framework::url::Url& feed) {
  auto a = download.tuple_origin();
  auto b = feed.tuple_origin();
  return a && b && *a == *b && !download.includes_credentials();
}

void configure_client(framework::updater::ClientSettings& client) {
  // Redirects are not followed, so a download is fetched from the URL that check compared with the
  // feed's origin.
  client.follow_redirects = false;
  client.connect_timeout = std::chrono::seconds(30);
}

framework::updater::Settings updater_settings(const framework::Context& context) {
  framework::updater::Settings settings;
  settings.config = context.plugins.value("updater", nlohmann::json::object());
  settings.name = context.package_name;
  settings.current_version = context.version.text();
  settings.executable = framework::restart::executable();
  settings.program = "bin/" + context.package_name;
  settings.helper = std::string(UPDATE_HELPER);
  return settings;
}

ReplyResult<ordered_json> check(framework::App& app, PendingUpdate& pending) {
  // Cleared first, so a failed or up-to-date check leaves nothing for install to take.
  pending.set(std::nullopt);
  const auto& plugins = app.context().plugins;
  if (!is_configured(plugins)) return status("not-configured");
  auto feed = feed_url(plugins);
  if (!feed) return framework::fail(check_failed("no update feed is configured"));
  // Registered at start-up on the same test of the same configuration.
  auto component = app.state<framework::updater::Component>();
  if (!component) return framework::fail(check_failed("the updater component is not registered"));

  framework::updater::UpdaterBuilder builder(component->settings());
  builder.configure_client(configure_client);
  auto updater = builder.build();
  if (!updater) return framework::fail(check_failed(updater.error().message));
  auto found = updater->check();
  if (!found) return framework::fail(check_failed(found.error().message));
  // found fails on an error, holds nothing when the answer is up to date, and holds the update
  // otherwise.
  if (!*found) return status("up-to-date");

  auto& update = **found;
  auto download = framework::url::parse(update.download_url());
  // An unparsable download URL is refused the same way as one on another origin.
  if (!download || !same_origin(*download, *feed))
    return framework::fail(
        check_failed("the update feed names a download outside " + feed->tuple_origin()->serialize()));
  ordered_json reply = status("available");
  reply["version"] = update.version();
  reply["currentVersion"] = update.current_version();
  reply["notes"] = update.notes() ? ordered_json(*update.notes()) : ordered_json(nullptr);
  // Kept only after the origin test, so install never sees a download from elsewhere.
  pending.set(std::move(update));
  return reply;
}

ReplyResult<void> install(framework::App& app, PendingUpdate& pending) {
  auto update = pending.take();
  // take empties the slot, so a second install, or one after a failed install, needs a new check.
  if (!update) return framework::fail(ErrorReply{"no_update", "no update was found by a check"});

  bool started = false;
  // The first chunk sends "started" with the total, or null when the total is unknown. Every chunk
  // then sends its own length, not a running sum.
  auto on_chunk = [&](std::size_t length, std::optional<std::uint64_t> total) {
    if (!started) {
      started = true;
      ordered_json payload = {{"kind", "started"}};
      payload["total"] = total ? ordered_json(*total) : ordered_json(nullptr);
      progress(app, payload);
    }
    progress(app, ordered_json{{"kind", "progress"}, {"bytes", length}});
  };
  auto on_end = [&] { progress(app, ordered_json{{"kind", "finished"}}); };
  auto bytes = update->download(on_chunk, on_end);
  if (!bytes) return framework::fail(install_failed(bytes.error().message));
  auto verified = update->verify(std::move(*bytes));
  if (!verified) return framework::fail(install_failed(verified.error().message));
  auto installed = update->install(*verified);
  if (!installed) return framework::fail(install_failed(installed.error().message));
  return {};
}

}  // namespace wexo_desktop::core::updates
