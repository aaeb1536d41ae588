// The CSP hash of an inline script, as the build writes it into policies. Pure; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace build_tools {

// The hash source that admits the script: "'sha256-", the base64 of the SHA-256 of its exact text, and
// "'". nullopt when OpenSSL fails.
std::optional<std::string> csp_script_hash(std::string_view script);

}  // namespace build_tools
