// The update feed's manifest:
//   {"version": "1.2.3", "notes": "…" (optional, may be null),
//    "files": {"linux-x86_64": {"url": "https://…", "size": 12345, "minisig": "<signature file text>"}}}
// Unknown keys are ignored so that a feed can grow. Pure; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "framework/result.h"
#include "framework/updater/version.h"

namespace framework::updater {

// The most a manifest may hold.
inline constexpr std::uint64_t MANIFEST_LIMIT = 1u << 20;

struct FileEntry {
  std::string url;
  std::uint64_t size = 0;
  std::string minisig;  // the signature file's text
};

struct Manifest {
  SemVer version;
  std::optional<std::string> notes;
  std::map<std::string, FileEntry> files;  // by target

  // Reads a manifest's text, which is one JSON document with only white space after it (a NUL byte
  // anywhere refuses it); fails with "the update feed is not valid: <what>".
  static Result<Manifest> parse(std::string_view text);
};

// This build's target name in the manifest ("linux-x86_64").
std::string_view current_target();

}  // namespace framework::updater
