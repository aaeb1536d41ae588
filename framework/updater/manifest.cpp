/*
 * Turns the update feed's JSON text into a Manifest. The text first passes json_text::parse, then
 * a record reader takes version, optional notes and a files map keyed by target, and last the
 * version must parse as SemVer. Every failure is prefixed by invalid().
 */
#include "framework/updater/manifest.h"

#include <nlohmann/json.hpp>

#include "framework/json_text.h"
#include "framework/reader.h"

namespace framework::updater {
namespace {

namespace reader = framework::reader;

struct RawManifest {
  std::string version;
  std::optional<std::string> notes;
  std::map<std::string, FileEntry> files;
};

const reader::Record<FileEntry>& file_record() {
  // Built once on first use; unknown keys are ignored, so a feed may carry extra fields.
  static const reader::Record<FileEntry> record{
      "UpdateFile",
      {reader::required("url", &FileEntry::url), reader::required("size", &FileEntry::size),
       reader::required("minisig", &FileEntry::minisig)},
      reader::UnknownKeys::Ignore};
  return record;
}

std::optional<Error> read_files(RawManifest& m, const nlohmann::json& value) {
  if (!value.is_object()) return reader::invalid_type(value, "a map");
  // Each key of "files" names a target; the first bad entry ends the read and names that target.
  for (const auto& [target, entry] : value.items()) {
    auto file = file_record().read(entry);
    if (!file) return Error("file `" + target + "`: " + file.error().message);
    m.files.emplace(target, std::move(*file));
  }
  return std::nullopt;
}

const reader::Record<RawManifest>& manifest_record() {
  static const reader::Record<RawManifest> record{
      "UpdateManifest",
      {reader::required("version", &RawManifest::version), reader::optional("notes", &RawManifest::notes),
       reader::custom<RawManifest>("files", reader::Presence::Required, read_files)},
      reader::UnknownKeys::Ignore};
  return record;
}

Error invalid(const std::string& what) {
  return Error("the update feed is not valid: " + what);
}

}  // namespace

std::string_view current_target() {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#else
#error "no update target for this architecture"
#endif
}

Result<Manifest> Manifest::parse(std::string_view text) {
  auto json = json_text::parse(text);
  if (!json) {
    // Too deep a nesting gets its own message; every other refusal reads as "not JSON".
    if (json.error() == json_text::Refusal::TooDeep) return fail(invalid("nested too deep"));
    return fail(invalid("not JSON"));
  }
  auto raw = manifest_record().read(*json);
  if (!raw) return fail(invalid(raw.error().message));
  auto version = SemVer::parse(raw->version);
  if (!version) return fail(invalid(version.error().message));
  return Manifest{std::move(*version), std::move(raw->notes), std::move(raw->files)};
}

}  // namespace framework::updater
