// The updater component: reads an update feed (our JSON manifest, manifest.h) over HTTPS, offers a newer
// version than the running one, downloads it into memory, checks its minisign signature against the
// configured public key, and installs it in place of the app's install folder (install.h), through the
// bundle's helper and an elevation command when that folder's parent needs administrator rights
// (helper.h).
//
// An app registers a Component as a managed state at start-up; a command makes an UpdaterBuilder from it,
// may adjust the HTTP client, builds an Updater and checks. Every call below blocks (network, disk) and
// may run on any thread; failures carry a display text.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/ipc.h"
#include "framework/result.h"
#include "framework/updater/http.h"
#include "framework/updater/install.h"

namespace framework::updater {

// The events of a download are grouped into chunks of at least this many bytes (the first one, reported
// at the first bytes, and the last one excepted).
inline constexpr std::size_t CHUNK_BYTES = 256 * 1024;

struct Settings {
  nlohmann::json config;        // the app's updater settings: "endpoints" (URL texts) and "pubkey"
  std::string name;             // the app's bundle name, as bundle.json names it
  std::string current_version;  // the running version
  std::string executable;       // the running program's path, resolved at start-up
  std::string program;          // the program inside an install folder ("bin/<name>")
  std::string helper;           // the elevation helper inside an install folder ("libexec/<helper>")
  std::vector<std::string> elevation{"pkexec"};  // the command that runs the helper as administrator

  // Set by tests and tools only; never read from the environment.
  std::optional<std::string> extra_ca_file;   // trusted besides the system's store
  std::optional<std::string> install_folder;  // in place of the one found from `executable`
};

// Managed state: the settings the app registered. Thread-safe.
class Component {
 public:
  explicit Component(Settings settings) : settings_(std::move(settings)) {}
  Settings settings() const {
    std::lock_guard lock(mutex_);
    return settings_;
  }
  void change(const std::function<void(Settings&)>& edit) {
    std::lock_guard lock(mutex_);
    edit(settings_);
  }

 private:
  mutable std::mutex mutex_;
  Settings settings_;
};

class Update;

// Bytes whose signature has been checked; only Update::verify makes them.
class Verified {
 public:
  std::span<const std::uint8_t> bytes() const { return bytes_; }

 private:
  friend class Update;
  explicit Verified(Bytes bytes) : bytes_(std::move(bytes)) {}
  Bytes bytes_;
};

// What a check found: a newer version and how to fetch, check and install it. Copies share one state.
class Update {
 public:
  const std::string& version() const;
  const std::string& current_version() const;
  const std::optional<std::string>& notes() const;
  const std::string& download_url() const;
  std::uint64_t size() const;

  // Downloads the file, up to its announced size, from the address as our URL parser read it.
  // `on_chunk` gets each chunk's length and the Content-Length (none when absent), first as soon as the
  // first bytes arrive; `on_end` runs once when the whole file has arrived.
  Result<Bytes> download(const std::function<void(std::size_t, std::optional<std::uint64_t>)>& on_chunk,
                         const std::function<void()>& on_end) const;
  // Checks the file's signature with the configured key.
  Result<Verified> verify(Bytes bytes) const;
  // Puts the checked update in place of the install folder.
  Result<void> install(const Verified& update, const StepObserver& observe = {}) const;

  struct State;
  explicit Update(std::shared_ptr<const State> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<const State> state_;
};

class Updater {
 public:
  // Reads the feed. None when it offers nothing newer than the running version.
  Result<std::optional<Update>> check() const;

  struct State;
  explicit Updater(std::shared_ptr<const State> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<const State> state_;
};

class UpdaterBuilder {
 public:
  explicit UpdaterBuilder(Settings settings) : settings_(std::move(settings)) {}
  // Adjusts the HTTP client of the check and of the download of what it finds.
  UpdaterBuilder& configure_client(std::function<void(ClientSettings&)> adjust);
  // Fails when the settings name no https endpoint or no valid public key.
  Result<Updater> build() const;

 private:
  Settings settings_;
  std::vector<std::function<void(ClientSettings&)>> adjustments_;
};

// What installing a checked update needs.
struct InstallPlan {
  std::string folder;                  // the install folder, an absolute path
  Expected expected;                   // what the update must be
  std::string minisig;                 // its signature file's text, for the helper's own check
  std::string helper;                  // the helper's path inside the folder ("libexec/<helper>")
  std::vector<std::string> elevation;  // the command that runs the helper as administrator
};

// Installs in place, or through the helper when the folder's parent needs administrator rights.
Result<void> install_update(const InstallPlan& plan, std::span<const std::uint8_t> bytes,
                            const StepObserver& observe = {});

// The install folder of a program at `executable`, when it is `<folder>/<program>`; none otherwise.
std::optional<std::string> install_folder_of(const std::string& executable, const std::string& program);

}  // namespace framework::updater
