// The home folder, the app's own folders, and the folders that may not be shared.
#include <glib.h>

#include <climits>
#include <cstdlib>

#include "core/local_files/mod.h"
#include "core/local_files/text.h"
#include "native/src/constants.h"

namespace wexo_desktop::core::local_files {
namespace {

using framework::fail;

std::string app_dir(const gchar* base) {
  if (!base || !*base) return {};
  return join(base, wexo_desktop_native::IDENTIFIER);
}

// Removable media: /media/<user>/<disk>, /run/media/<user>/<disk> and /mnt/<disk>. The components below
// the mount base, or nullopt when the folder is not on such a disk.
std::optional<std::vector<std::string_view>> on_removable_media(std::string_view folder) {
  struct Base {
    std::string_view path;
    std::size_t least;  // components needed below it
  };
  for (const Base& base : {Base{"/media", 2}, Base{"/run/media", 2}, Base{"/mnt", 1}}) {
    if (!is_within(folder, base.path)) continue;
    auto below = components_below(folder, base.path);
    if (below.size() >= base.least) return below;
  }
  return std::nullopt;
}

}  // namespace

Places Places::of_user() {
  Places places;
  const auto data = app_dir(g_get_user_data_dir());
  if (!data.empty()) places.data = data;
  for (const auto& folder : {data, app_dir(g_get_user_config_dir()), data, app_dir(g_get_user_cache_dir()),
                             app_dir(g_get_user_state_dir())})
    if (!folder.empty()) places.own.push_back(folder);
  return places;
}

std::optional<std::string> home_dir() {
  const char* home = std::getenv("HOME");
  if (!home) return std::nullopt;
  return canonical(home);
}

Fence Fence::of(const Places& places) {
  return {home_dir(), local_files::app_folders(places)};
}

std::vector<std::string> app_folders(const Places& places) {
  std::vector<std::string> out;
  for (const auto& folder : places.own) out.push_back(canonical(folder).value_or(folder));
  return out;
}

ReplyResult<void> risky(const std::string& folder, const std::optional<std::string>& home,
                        std::span<const std::string> app) {
  if (components(folder).empty())
    return fail(ErrorReply{
        "too_broad",
        "That's the whole disk. Pick the folder with the files for this, like a client's folder."});
  std::vector<std::string_view> below;
  if (home && same_path(folder, *home))
    return fail(ErrorReply{
        "too_broad",
        "That's your whole home folder. Pick the folder with the files for this, like a client's folder."});
  if (home && is_within(folder, *home)) {
    below = components_below(folder, *home);
  } else if (auto media = on_removable_media(folder)) {
    below = std::move(*media);
  } else {
    return fail(ErrorReply{
        "system_folder", "That's a system folder. Pick a folder of your own files, like one in Documents."});
  }
  for (const auto& own : app)
    if (is_within(folder, own) || is_within(own, folder))
      return fail(ErrorReply{"wexo_data", "That folder holds Wexo's own data. Pick another folder."});
  for (auto part : below)
    if (part.starts_with('.'))
      return fail(ErrorReply{"hidden_folder", "That's a hidden folder. Pick a folder of your own files."});
  return {};
}

}  // namespace wexo_desktop::core::local_files
