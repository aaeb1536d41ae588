/*
 * Carries out the shared-folder commands, each of which first checks the window with
 * main_window_page. The grant list is read and changed only inside LocalFolders::with_list, and
 * the one pending large-folder choice only inside with_pending. Adding opens the picked folder
 * once and takes its path, identity and file count from that handle; a folder with
 * LARGE_FOLDER_FILES files or more is parked under a random token until folders_confirm takes it
 * back within CONFIRM_WINDOW. Each command that changes the list saves it in the same with_list
 * call.
 */
#include "core/local_files/folders.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <memory>

#include "core/local_files/start.h"
#include "core/local_files/text.h"
#include "framework/utf8.h"
#include "framework/wait_for_dialog.h"
#include "framework/walk.h"

namespace wexo_desktop::core::local_files {
namespace {

namespace reader = framework::reader;
using framework::fail;
using Clock = std::chrono::steady_clock;

// One reply serves for a missing, stale or wrong token, so the caller cannot tell which happened.
const ErrorReply kExpired{"expired", "That choice expired. Choose the folder again."};

std::vector<FolderItem> items_of(FolderList& list) {
  // Only the folders part of the roots_and_folders result is used here.
  return roots_and_folders(list.entries(), std::nullopt, list.fence()).folders;
}

ReplyResult<std::vector<FolderItem>> list_items(LocalFolders& state) {
  return state.with_list(
      [](FolderList& list) -> ReplyResult<std::vector<FolderItem>> { return items_of(list); });
}

ReplyResult<AddResult> add_and_save(LocalFolders& state, const std::string& folder,
                                    const std::string& bookmark, const std::optional<std::string>& chat,
                                    bool writable) {
  // add_grant and save run inside one with_list call, and the reply is built from the list as
  // saved; a failure of either returns its error instead.
  return state.with_list([&](FolderList& list) -> ReplyResult<AddResult> {
    auto id = TRY(add_grant(list.entries(), list.fence(), folder, bookmark, chat, writable));
    TRY(list.save());
    return added(list, id, std::nullopt);
  });
}

ReplyResult<AddResult> reply_without_grant(LocalFolders& state, std::optional<LargeFolder> notice) {
  // With no id, "added" in the reply is null; the list is still sent, with the notice when there
  // is one.
  return state.with_list([&](FolderList& list) -> ReplyResult<AddResult> {
    return added(list, std::nullopt, std::move(notice));
  });
}

// Whether a grant leads to the folder now, by its path or its identity.
ReplyResult<bool> already_shared(LocalFolders& state, const std::string& folder, const FolderId& id) {
  return state.with_list([&](FolderList& list) -> ReplyResult<bool> {
    // Each entry is located against the list's fence; an entry whose path cannot be found still
    // counts when its bookmark decodes to the same folder identity.
    return std::any_of(list.entries().begin(), list.entries().end(), [&](const Stored& entry) {
      const auto located = locate(entry, list.fence());
      return (located.found && same_path(located.path, folder)) || from_bookmark(entry.bookmark) == id;
    });
  });
}

// The picked folder, opened once: what folders_add checks, counts and stores all comes from this handle,
// so a link or another folder swapped in at the picked path meanwhile changes nothing.
struct Picked {
  framework::sys::Fd handle;
  std::string path;  // canonical
  FolderId id;
};

ReplyResult<Picked> open_picked(const std::string& picked) {
  const ErrorReply cannot_open{"not_found", "that folder can't be opened"};
  // Links the person went through are followed once, here; the folder found is what counts.
  auto handle = framework::sys::open(picked, O_PATH | O_DIRECTORY);
  if (!handle) {
    struct stat st {};
    // The open failing with ENOTDIR while stat succeeds means something exists at the path but is
    // not a folder; every other failure reads as not found.
    if (handle.error().errno_value() == ENOTDIR && ::stat(picked.c_str(), &st) == 0)
      return fail(ErrorReply{"not_a_folder", "pick a folder"});
    return fail(cannot_open);
  }
  auto path = framework::sys::path_of(handle->get());
  auto id = folder_id(handle->get());
  // Both the canonical path and the identity are read from the open handle, not from the picked
  // text.
  if (!path || !id) return fail(cannot_open);
  // Grants keep their path as text: a path that is not UTF-8 would be stored changed and never found.
  if (!framework::utf8::is_valid(*path))
    return fail(ErrorReply{"invalid_request", "that folder's path isn't valid UTF-8, so it can't be shared"});
  return Picked{std::move(*handle), std::move(*path), *id};
}

// Shows the folder panel on the main thread and waits here for its answer: the picked path, or nullopt
// when the person cancelled.
ReplyResult<std::optional<std::string>> pick_folder(const framework::AppPtr& app,
                                                    const framework::WindowPtr& parent,
                                                    framework::FolderPick pick) {
  auto answer = framework::wait_for_dialog<std::optional<std::string>>(
      app, [] { return true; },
      [parent, pick = std::move(pick)](framework::Dialogs& dialogs, auto done) {
        dialogs.pick_folder(pick, parent, std::move(done));
      });
  // A cancel arrives as an answer holding nullopt and is passed on, not treated as an error.
  if (answer) return std::move(*answer);
  if (answer.error() == framework::DialogEnd::NotShown)
    return fail(ErrorReply{"window_unavailable", "the app window is gone"});
  return fail(ErrorReply{"window_unavailable", "the picker did not finish"});
}

}  // namespace

const reader::Record<AddRequest>& AddRequest::record() {
  // Each record is a function-local static, built once on first use even when several threads ask
  // at the same moment; every AddRequest field may be absent.
  static const reader::Record<AddRequest> record{
      "AddRequest",
      {reader::optional("start", &AddRequest::start), reader::optional("chat", &AddRequest::chat),
       reader::optional("access", &AddRequest::access)}};
  return record;
}
const reader::Record<ConfirmRequest>& ConfirmRequest::record() {
  static const reader::Record<ConfirmRequest> record{"ConfirmRequest",
                                                     {reader::required("token", &ConfirmRequest::token)}};
  return record;
}
const reader::Record<RemoveRequest>& RemoveRequest::record() {
  static const reader::Record<RemoveRequest> record{"RemoveRequest",
                                                    {reader::required("id", &RemoveRequest::id)}};
  return record;
}
const reader::Record<AccessRequest>& AccessRequest::record() {
  static const reader::Record<AccessRequest> record{
      "AccessRequest",
      {reader::required("id", &AccessRequest::id), reader::required("access", &AccessRequest::access)}};
  return record;
}
const reader::Record<ForgetRequest>& ForgetRequest::record() {
  static const reader::Record<ForgetRequest> record{"ForgetRequest",
                                                    {reader::required("chat", &ForgetRequest::chat)}};
  return record;
}

nlohmann::ordered_json to_json(const FolderItem& item) {
  // ordered_json keeps insertion order, so keys go out as id, name, path, missing, access, chats.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["id"] = item.id;
  j["name"] = item.name;
  j["path"] = item.path;
  j["missing"] = item.missing;
  j["access"] = paths::access_text(item.access);
  j["chats"] = item.chats;
  return j;
}

nlohmann::ordered_json to_json(const std::vector<FolderItem>& folders) {
  nlohmann::ordered_json j = nlohmann::ordered_json::array();
  for (const auto& item : folders) j.push_back(to_json(item));
  return j;
}

nlohmann::ordered_json to_json(const AddResult& result) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  // The key is always present, null when no grant is named.
  j["added"] = result.added ? to_json(*result.added) : nlohmann::ordered_json(nullptr);
  j["folders"] = to_json(result.folders);
  if (result.large) {
    nlohmann::ordered_json large = nlohmann::ordered_json::object();
    large["token"] = result.large->token;
    large["name"] = result.large->name;
    large["files"] = result.large->files;
    large["more"] = result.large->more;
    j["large"] = std::move(large);
  }
  return j;
}

FileCount count_files(const std::string& folder, std::size_t limit, Clock::time_point deadline) {
  auto root = framework::sys::open(folder, O_PATH | O_DIRECTORY);
  // A folder that cannot be opened counts as zero files and not cut short, the same as an empty
  // one; a root that cannot be entered below does the same.
  if (!root) return {};
  return count_files(root->get(), limit, deadline);
}

FileCount count_files(int folder, std::size_t limit, Clock::time_point deadline) {
  namespace walk = framework::walk;
  FileCount count;
  // Folders are entered below the counted folder's handle without following links, each walked whole
  // after the one it is in; entries are read a batch at a time, so a huge folder is read only as far as
  // the limit.
  walk::Walker walker(folder, {.listing = walk::Listing::InBatches});
  if (!walker.enter("")) return count;
  while (true) {
    auto step = walker.next();
    if (step && step->what == walk::Step::What::Done) break;
    if (step && step->what == walk::Step::What::Left) continue;
    // The stop test comes before an entry is looked at, unreadable ones included, and counts every
    // entry listed, folders too. With limit 50000 the count stops at the first step taken once
    // more than 50000 entries are listed.
    if (walker.listed() > limit || Clock::now() >= deadline) {
      count.cut_short = true;
      return count;
    }
    if (!step || step->name.starts_with('.')) continue;  // an entry whose kind cannot be read, a hidden one
    // A hidden folder is never deferred, so nothing below it is walked; links and other kinds are
    // neither entered nor counted.
    if (step->kind == walk::Kind::Folder) {
      walker.defer(step->name);
    } else if (step->kind == walk::Kind::File) {
      ++count.files;
    }
  }
  return count;
}

AddResult added(FolderList& list, const std::optional<std::string>& id, std::optional<LargeFolder> notice) {
  AddResult result;
  result.folders = items_of(list);
  if (id) {
    auto it = std::find_if(result.folders.begin(), result.folders.end(),
                           [&](const FolderItem& item) { return item.id == *id; });
    if (it != result.folders.end()) result.added = *it;
  }
  result.large = std::move(notice);
  return result;
}

ReplyResult<std::vector<FolderItem>> folders_list(const framework::Window& window, LocalFolders& state) {
  TRY(main_window_page(window));
  return list_items(state);
}

ReplyResult<std::vector<FolderItem>> folders_remove(const framework::Window& window, LocalFolders& state,
                                                    const RemoveRequest& request) {
  TRY(main_window_page(window));
  return state.with_list([&](FolderList& list) -> ReplyResult<std::vector<FolderItem>> {
    // An unknown id is not an error: nothing is saved and the unchanged list is returned.
    if (std::erase_if(list.entries(), [&](const Stored& entry) { return entry.id == request.id; }) > 0)
      TRY(list.save());
    return items_of(list);
  });
}

ReplyResult<std::vector<FolderItem>> folders_set_access(const framework::Window& window, LocalFolders& state,
                                                        const AccessRequest& request) {
  TRY(main_window_page(window));
  return state.with_list([&](FolderList& list) -> ReplyResult<std::vector<FolderItem>> {
    auto& entries = list.entries();
    auto it = std::find_if(entries.begin(), entries.end(),
                           [&](const Stored& entry) { return entry.id == request.id; });
    if (it == entries.end()) return fail(ErrorReply{"not_found", "that folder isn't shared"});
    // Setting the access a grant already has skips the save.
    if (it->access != request.access) {
      it->access = request.access;
      TRY(list.save());
    }
    return items_of(list);
  });
}

ReplyResult<std::vector<FolderItem>> folders_forget_chat(const framework::Window& window, LocalFolders& state,
                                                         const ForgetRequest& request) {
  TRY(main_window_page(window));
  TRY(check_chat(request.chat));
  return state.with_list([&](FolderList& list) -> ReplyResult<std::vector<FolderItem>> {
    bool changed = false;
    // Entries are moved into a new vector, dropping those whose only chat was the forgotten one.
    // Forgetting chat "a" turns chats {a, b} into {b}, which stays, while {a} is removed.
    std::vector<Stored> kept;
    for (auto& entry : list.entries()) {
      // Grants for every chat (an empty list) are left alone; a grant whose last chat goes, goes too.
      if (!entry.chats.empty() && std::erase(entry.chats, request.chat) > 0) {
        changed = true;
        if (entry.chats.empty()) continue;
      }
      kept.push_back(std::move(entry));
    }
    list.entries() = std::move(kept);
    if (changed) TRY(list.save());
    return items_of(list);
  });
}

ReplyResult<AddResult> folders_confirm(const framework::Window& window, LocalFolders& state,
                                       const ConfirmRequest& request) {
  TRY(main_window_page(window));
  auto pending = TRY(state.with_pending([&](std::optional<Pending>& slot) -> ReplyResult<Pending> {
    const auto now = Clock::now();
    if (!slot) return fail(kExpired);
    // An expired choice is cleared here; the || below stops before slot is read after that reset.
    const bool too_old = now - slot->created > CONFIRM_WINDOW;
    if (too_old) slot.reset();
    // A wrong token leaves the pending choice in place for the right one.
    if (too_old || request.token != slot->token) return fail(kExpired);
    Pending taken = std::move(*slot);
    // Clearing the slot makes each token good for one confirmation only.
    slot.reset();
    return taken;
  }));
  // The grant is added in a separate with_list call, after with_pending has returned.
  return add_and_save(state, pending.path, pending.bookmark, pending.chat, pending.writable);
}

ReplyResult<AddResult> folders_add(const framework::AppPtr& app, const framework::WindowPtr& window,
                                   LocalFolders& state, const AddRequest& request) {
  TRY(main_window_page(*window));
  if (request.start && request.start->size() > MAX_START_BYTES)
    return fail(ErrorReply{"invalid_request", "the folder's name is too long"});
  if (request.chat) TRY(check_chat(*request.chat));
  // Only an absent access or Suggest makes the grant writable; any other value stores writable as
  // false.
  const bool writable = request.access.value_or(paths::Access::Suggest) == paths::Access::Suggest;
  const auto home = home_dir();
  const auto app_own = app_folders(state.places());

  framework::FolderPick pick{"Choose the folder to share with Wexo", home};
  // The panel opens at the named start folder only when there is a home folder and resolve_start
  // finds one; otherwise it opens at home with the default title.
  if (request.start && home) {
    if (auto folder = resolve_start(*request.start, *home, app_own, NamedFolders::of_user(*home))) {
      pick.title = "Click Open to share \xE2\x80\x9C" + start_folder(*folder, *home).name +
                   "\xE2\x80\x9D with Wexo, or go to a different folder.";
      pick.start_folder = *folder;
    }
  }
  auto picked = TRY(pick_folder(app, window, std::move(pick)));
  // Cancelling is not an error: the reply has no grant and no notice.
  if (!picked) return reply_without_grant(state, std::nullopt);

  auto folder = TRY(open_picked(*picked));
  TRY(risky(folder.path, home, app_own));
  const bool shared = TRY(already_shared(state, folder.path, folder.id));
  const auto bookmark = bookmark_text(folder.id);
  // A folder already shared is passed to add_and_save without counting its files.
  if (shared) return add_and_save(state, folder.path, bookmark, request.chat, writable);

  FileCount count;
  try {
    // The handle is moved into the blocking task, so the count walks the very folder that was
    // checked; get() blocks this worker until it ends, and an exception from it becomes os_error.
    count = app->runtime()
                .spawn_blocking([handle = std::move(folder.handle)] {
                  return count_files(handle.get(), COUNT_LIMIT, Clock::now() + COUNT_BUDGET);
                })
                .get();
  } catch (const std::exception&) {
    return fail(ErrorReply{"os_error", "the count did not finish"});
  }
  // A count cut short below LARGE_FOLDER_FILES still adds at once: if 3000 files were found before
  // the two-second budget ran out, the folder is shared without a confirmation.
  if (count.files < LARGE_FOLDER_FILES)
    return add_and_save(state, folder.path, bookmark, request.chat, writable);

  auto token = TRY(random_token());
  std::string name = to_text(last_name(folder.path));
  if (name.empty()) name = "That folder";
  Pending pending{token, folder.path, bookmark, request.chat, writable, Clock::now()};
  TRY(state.with_pending([&](std::optional<Pending>& slot) -> ReplyResult<void> {
    // Only one choice is ever pending: a new large folder replaces any earlier one along with its
    // token.
    slot = std::move(pending);
    return {};
  }));
  // No grant is stored yet; the caller must send the token back through folders_confirm within
  // CONFIRM_WINDOW.
  return reply_without_grant(state,
                             LargeFolder{std::move(token), std::move(name), count.files, count.cut_short});
}

}  // namespace wexo_desktop::core::local_files
