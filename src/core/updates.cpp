#include "core/updates.h"

#include <algorithm>

#include "framework/url/url.h"

namespace wexo_desktop::core::updates {
namespace {

// Whether a text holds anything but Unicode white space.
bool has_non_space(const std::string& text) {
  static const char32_t spaces[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,   0x1680,
                                    0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
                                    0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    char32_t cp = b;
    std::size_t len = 1;
    if (b >= 0xF0) {
      len = 4, cp = b & 0x07u;
    } else if (b >= 0xE0) {
      len = 3, cp = b & 0x0Fu;
    } else if (b >= 0xC0) {
      len = 2, cp = b & 0x1Fu;
    }
    for (std::size_t k = 1; k < len && i + k < text.size(); ++k)
      cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3Fu);
    i += len;
    if (std::find(std::begin(spaces), std::end(spaces), cp) == std::end(spaces)) return true;
  }
  return false;
}

}  // namespace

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
  return key != settings.end() && key->is_string() && has_non_space(key->get<std::string>());
}

}  // namespace wexo_desktop::core::updates
