/*
 * Formats the version as "major.minor.patch" and joins the CSP map into one header. For example,
 * {default-src: 'self', script-src: 'self'} with one bundle hash h gives "default-src 'self';
 * script-src 'self' h".
 */
#include "framework/config.h"

namespace framework {

std::string Version::text() const {
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

std::string Context::csp_header() const {
  std::string out;
  for (const auto& [directive, sources] : csp) {
    if (!out.empty()) out += "; ";
    out += directive;
    if (!sources.empty()) out += " " + sources;
    // Hashes are added only when the policy has a script-src directive and assets are set.
    if (directive == "script-src" && assets) {
      for (auto hash : assets->script_hashes()) {
        out += " ";
        out += hash;
      }
    }
  }
  return out;
}

}  // namespace framework
