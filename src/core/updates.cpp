#include "core/updates.h"

#include "framework/url/url.h"
#include "framework/utf8.h"

namespace wexo_desktop::core::updates {

bool insecure_transport_requested(const nlohmann::json& settings) {
  for (const char* key : {"dangerous-insecure-transport-protocol", "dangerousInsecureTransportProtocol"}) {
    auto it = settings.find(key);
    if (it != settings.end() && *it != nlohmann::json(false)) return true;
  }
  return false;
}

bool is_configured(const nlohmann::json& plugins) {
  auto entry = plugins.find("updater");
  if (entry == plugins.end() || !entry->is_object() || entry->empty()) return false;
  const auto& settings = *entry;
  auto endpoints = settings.find("endpoints");
  if (endpoints == settings.end() || !endpoints->is_array() || endpoints->size() != 1 ||
      !(*endpoints)[0].is_string())
    return false;
  auto url = framework::url::parse((*endpoints)[0].get<std::string>());
  if (!url || url->scheme() != "https" || !url->serialized_host() || url->serialized_host()->empty() ||
      url->includes_credentials())
    return false;
  if (insecure_transport_requested(settings)) return false;
  auto sign = settings.find("requireSignedVersion");
  if (sign == settings.end() || *sign != nlohmann::json(true)) return false;
  auto key = settings.find("pubkey");
  return key != settings.end() && key->is_string() &&
         !framework::utf8::trim_white_space(key->get_ref<const std::string&>()).empty();
}

}  // namespace wexo_desktop::core::updates
