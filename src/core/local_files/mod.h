// Shared local folders: the grant store, the managed state that caches it, and the small rules every
// command of the area applies (caller check, chat ids, random tokens, folders that may not be shared).
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/local_files/bookmark.h"
#include "core/local_files/root.h"
#include "error_reply.h"
#include "framework/hex.h"
#include "framework/result.h"
#include "framework/window.h"

namespace wexo_desktop::core::local_files {

inline constexpr std::size_t MAX_GRANTS = 20;
inline constexpr std::size_t MAX_CHAT_BYTES = 200;
inline constexpr std::string_view STORE_FILE = "local-folders.json";
// A store file larger than this is not read (it is kept aside as unreadable).
inline constexpr std::size_t MAX_STORE_BYTES = 1u << 20;

// One grant, as stored.
struct Stored {
  std::string id;
  std::string path;      // canonical folder when shared, as UTF-8 text
  std::string bookmark;  // the folder's identity (bookmark.h); empty in stores of earlier versions
  paths::Access access = paths::Access::Suggest;
  std::vector<std::string> chats;  // empty: every chat

  bool operator==(const Stored&) const = default;
};

struct StoreFile {
  std::uint32_t version = 0;
  std::vector<Stored> folders;
};

// The one large-folder choice waiting for the person's confirmation.
struct Pending {
  std::string token;
  std::string path;
  std::string bookmark;
  std::optional<std::string> chat;
  bool writable = true;
  std::chrono::steady_clock::time_point created;
};

// One folder as the page shows it.
struct FolderItem {
  std::string id;
  std::string name;
  std::string path;
  bool missing = false;
  paths::Access access = paths::Access::Suggest;
  std::vector<std::string> chats;
};

// Where the app keeps data of its own. The data folder holds the store.
struct Places {
  std::optional<std::string> data;
  std::vector<std::string> own;  // data, config, local data, cache and log folders, as given
  // The user's folders: g_get_user_{data,config,cache,state}_dir() joined with the app identifier.
  static Places of_user();
};

// What `risky` needs to judge where a grant leads now: the home folder and the app's own folders.
struct Fence {
  std::optional<std::string> home;
  std::vector<std::string> app_folders;
  // HOME (canonical) and the folders of `places`, as they are now.
  static Fence of(const Places& places);
};

// A lock that is broken for good when its holder leaves by an exception.
template <class T>
class Slot {
 public:
  // Runs fn(T&) under the lock; os_error "busy" once broken. fn returns a ReplyResult<...>.
  template <class F>
  auto use(F&& fn) -> std::invoke_result_t<F, T&> {
    std::lock_guard lock(mutex_);
    if (broken_) return framework::fail(ErrorReply{"os_error", "busy"});
    Breaker breaker{broken_, std::uncaught_exceptions()};
    return std::forward<F>(fn)(value_);
  }

 private:
  struct Breaker {
    bool& broken;
    int exceptions;
    ~Breaker() {
      if (std::uncaught_exceptions() > exceptions) broken = true;
    }
  };
  std::mutex mutex_;
  bool broken_ = false;
  T value_{};
};

// The cached folder list and what the file on disk holds of it.
struct ListCache {
  std::vector<Stored> entries;
  // Why the file was not read whole ("it is damaged", …); it is kept aside before anything is written
  // over it.
  std::optional<std::string> unread;
  bool unsaved = false;  // a change that no write has saved yet
  bool learned = false;  // identities taken on first use that no write has saved yet
};

// The stored list and why the file, when there is one, was not read whole. Never fails.
ListCache load_cache(const std::string& store_path);

// The folder list as a command holds it, under the folder-list lock.
class FolderList {
 public:
  FolderList(ListCache& cache, const std::string& store_path, const Fence& fence)
      : cache_(cache), store_path_(store_path), fence_(fence) {}

  std::vector<Stored>& entries() { return cache_.entries; }
  const std::string& store_path() const { return store_path_; }
  const Fence& fence() const { return fence_; }
  // Writes the list (`save`), keeping an unread store file aside first. On failure the list stays marked
  // unsaved, and every later use of the list writes it first and answers that failure until a write
  // succeeds.
  ReplyResult<void> save();
  // Gives grants stored without an identity the identity of the folder at their path now, when one is
  // found there (stores of earlier versions).
  void learn_identities();
  // Writes identities learned on first use; a failure is left for the next write.
  void save_learned();

 private:
  ReplyResult<void> write();
  ListCache& cache_;
  const std::string& store_path_;
  const Fence& fence_;
};

// Managed state: two separately locked slots, the folder list (loaded on first use) and the pending
// confirmation. No caller holds both locks at once. Any thread.
class LocalFolders {
 public:
  LocalFolders() : LocalFolders(Places::of_user()) {}
  explicit LocalFolders(Places places) : places_(std::move(places)) {}

  const Places& places() const { return places_; }

  // Runs fn(FolderList&) under the folder-list lock, after loading the list on first use and writing a
  // list left unsaved by an earlier failure. Fails with store_path's error, that write's error, os_error
  // "out of memory" when the load could not finish (the next use loads again) or "busy".
  template <class F>
  auto with_list(F&& fn) -> std::invoke_result_t<F, FolderList&>;

  // Runs fn(std::optional<Pending>&) under the pending lock. Fails with "busy".
  template <class F>
  auto with_pending(F&& fn) -> std::invoke_result_t<F, std::optional<Pending>&> {
    return pending_.use(std::forward<F>(fn));
  }

 private:
  Places places_;
  Slot<std::optional<ListCache>> list_;
  Slot<std::optional<Pending>> pending_;
};

// The store's path in the app data folder; os_error "no app data folder" without one.
ReplyResult<std::string> store_path(const Places& places);
// The stored list; empty when the file is missing, damaged, larger than MAX_STORE_BYTES or of another
// version. Never fails.
std::vector<Stored> load(const std::string& store_path);
// The store's text for a list (version 2, pretty).
std::string encode(std::span<const Stored> list);
// Writes the list through a temporary file named after the process id and one rename.
ReplyResult<void> save(const std::string& store_path, std::span<const Stored> list);
// Removes temporary files of the store left by processes that have ended (killed while saving); those of
// live processes are kept. Start-up, any thread.
void remove_stale_saves(const Places& places);

// Merges a folder into the list (same folder: chats joined, access raised) or appends a new grant; the
// grant's id. too_many for a 21st folder. Changes the list in memory only. `folder` is canonical and
// `bookmark` its identity. A grant is the same folder when it is found at that path, or when it holds that
// identity: then it takes the folder's path, as the folder was moved since it was shared.
ReplyResult<std::string> add_grant(std::vector<Stored>& list, const Fence& fence, const std::string& folder,
                                   const std::string& bookmark, const std::optional<std::string>& chat,
                                   bool writable);

// "f", nanoseconds since the epoch and the process id, in lowercase hex.
std::string grant_id(std::uint64_t nanos, std::uint32_t pid);
std::string new_grant_id();

struct Located {
  std::string path;
  bool found = false;
  std::optional<FolderId> folder;  // when found
};
// The folder of a grant as found now (canonical) or, when it is not found, its stored path. Found means: an
// absolute path without NUL, no link in its place, a folder there whose identity is the grant's (any
// folder when the grant holds none yet), and a place that `risky` allows.
Located locate(const Stored& stored, const Fence& fence);

struct RootsAndFolders {
  std::vector<Root> roots;
  std::vector<FolderItem> folders;
};
// Display names, folder items for every grant, and the roots usable by `chat` (with no chat: the grants
// for every chat), in list order.
RootsAndFolders roots_and_folders(std::span<const Stored> list, const std::optional<std::string>& chat,
                                  const Fence& fence);
// The roots of a chat, loading the list on first use.
ReplyResult<std::vector<Root>> roots_for(LocalFolders& state, const std::optional<std::string>& chat);

// 32 lowercase hex characters from the system's random source; os_error "no random source".
ReplyResult<std::string> random_token();
using framework::hex;

// The caller check: window "main" showing a page of the app's own origin (origin_not_allowed).
ReplyResult<void> main_window_page(const framework::Window& window);
// 1 to 200 bytes of ASCII letters, digits, "-", ".", ":" and "_" (invalid_request "not a chat id").
ReplyResult<void> check_chat(std::string_view chat);

// realpath(3) of an existing path; nullopt when it cannot be resolved.
std::optional<std::string> canonical(const std::string& path);
// HOME made canonical; nullopt when unset or not found.
std::optional<std::string> home_dir();
// The app's own folders, each canonical where it exists.
std::vector<std::string> app_folders(const Places& places);
// Refuses folders that may not be shared: the disk root, the home folder, places outside the home folder
// other than removable media, the app's own folders and hidden folders. `folder` and `home` are canonical.
ReplyResult<void> risky(const std::string& folder, const std::optional<std::string>& home,
                        std::span<const std::string> app_folders);

template <class F>
auto LocalFolders::with_list(F&& fn) -> std::invoke_result_t<F, FolderList&> {
  auto path = store_path(places_);
  if (!path) return framework::fail(std::move(path).error());
  const Fence fence = Fence::of(places_);
  return list_.use([&](std::optional<ListCache>& slot) -> std::invoke_result_t<F, FolderList&> {
    if (!slot) {
      // A load that runs out of memory leaves the slot empty rather than the lock broken.
      try {
        slot = load_cache(*path);
      } catch (const std::exception&) {
        return framework::fail(ErrorReply{"os_error", "out of memory"});
      }
    }
    FolderList list(*slot, *path, fence);
    if (slot->unsaved) {
      auto saved = list.save();
      if (!saved) return framework::fail(std::move(saved).error());
    }
    list.learn_identities();
    auto result = std::forward<F>(fn)(list);
    list.save_learned();
    return result;
  });
}

}  // namespace wexo_desktop::core::local_files
