#include "core/local_files/quick_look.h"

#include "core/local_files/linux/quick_look.h"
#include "core/local_files/paths.h"
#include "native/src/constants.h"

namespace wexo_desktop::core::local_files {

namespace reader = framework::reader;

const reader::Record<QuickLookRequest>& QuickLookRequest::record() {
  static const reader::Record<QuickLookRequest> record{"QuickLookRequest",
                                                       {reader::required("paths", &QuickLookRequest::paths)}};
  return record;
}

ReplyResult<void> local_quick_look(const framework::Window& window, LocalFolders& state,
                                   const QuickLookRequest& request, const std::optional<std::string>& chat) {
  TRY(main_window_page(window));
  if (chat) TRY(check_chat(*chat));
  const auto roots = TRY(roots_for(state, chat));
  if (request.paths.empty() || request.paths.size() > MAX_PREVIEWED)
    return framework::fail(
        ErrorReply{"invalid_request", std::string(wexo_desktop_native::PREVIEWER) + " takes 1 to 10 files"});
  std::vector<std::string> shown;
  shown.reserve(request.paths.size());
  for (const auto& path : request.paths) shown.push_back(TRY(paths::resolve_existing(roots, path)).path);
  return linux::quick_look(shown);
}

}  // namespace wexo_desktop::core::local_files
