// Shared pieces of the updater suites: minisign keys and signatures made with the minisign tool, .tar.zst
// bundles built entry by entry (hostile ones included), folder snapshots, child processes, and the local
// update server that scripts/test starts.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace updater_test {

namespace fs = std::filesystem;

// What a child process did: its exit status (128 + the signal when one ended it) and its outputs.
struct Ran {
  int status = -1;
  std::string out, err;
};
// Runs argv[0] (looked up in PATH) with `input` on its standard input; `env` sets NAME=value entries.
Ran run(const std::vector<std::string>& argv, const std::string& input = "",
        const std::vector<std::string>& env = {});

struct Key {
  fs::path pub, sec;
  // The "pubkey" setting: base64 of the public-key file.
  std::string setting() const;
};
// The key that the build made for the suites (the test helper has it built in).
Key build_key();
// A new key pair in `dir`.
Key new_key(const fs::path& dir);

enum class SignKind { Prehashed, Legacy };
// Signs `file` with minisign; gives the signature file's text.
std::string sign(const Key& key, const fs::path& file, SignKind kind = SignKind::Prehashed,
                 const std::string& trusted = "timestamp:0\tfile:update");

struct Entry {
  enum Kind { File, Folder, Symlink, Hardlink, CharDevice, Fifo };
  std::string path;
  Kind kind = File;
  std::string content;  // a file's bytes
  unsigned mode = 0644;
  std::string link;  // a link's target
};
// A .tar.zst (pax) of the entries, in order.
std::string archive(const std::vector<Entry>& entries);
// A .tar.zst of the folder `from` made by GNU tar with --sparse and `format_args` (such as
// "--format=gnu"), so files with holes are stored as sparse entries.
std::string sparse_archive(const fs::path& from, const std::vector<std::string>& format_args);
// A file of `size` bytes at `path` holding `data` at each given offset and holes elsewhere.
void write_sparse_file(const fs::path& path, std::uint64_t size,
                       const std::vector<std::pair<std::uint64_t, std::string>>& data);
// The entries of an install folder: bundle.json of `version` (and of `name`, `target`), bin/wexo-desktop
// printing `marker`, and libexec/wexo-update-helper.
std::vector<Entry> bundle(const std::string& version, const std::string& marker = "new",
                          const std::string& name = "wexo-desktop",
                          const std::string& target = "linux-x86_64");
// Writes entries as an installed folder at `folder` (made first).
void install_folder(const fs::path& folder, const std::vector<Entry>& entries);

// Every item below `folder`: its relative path to its kind, permissions and content (its SHA-256 past 64
// bytes) or link target.
std::map<std::string, std::string> snapshot(const fs::path& folder);
// The names in `folder`, sorted.
std::vector<std::string> listing(const fs::path& folder);

std::string read_file(const fs::path& path);
void write_file(const fs::path& path, const std::string& bytes, unsigned mode = 0644);

// The local update server of scripts/test-services.d/update_server.sh.
struct Server {
  std::string url;  // https://127.0.0.1:<port>; empty when it did not start
  fs::path root;
  std::string ca;
  std::string proxy;
  fs::path proxy_log;
  std::string decoy;  // https://localhost:<port> of the server that must never be reached
  fs::path decoy_log;
  // A fresh folder below the served root for one test, and its URL below /files/.
  fs::path folder(const std::string& name) const;
};
// None outside scripts/test.
std::optional<Server> server();

}  // namespace updater_test

// Declares `name`, the update server; skips outside scripts/test and fails when the server did not start.
#define UPDATE_SERVER(name)                                                                               \
  auto name##_found = ::updater_test::server();                                                           \
  if (!name##_found) GTEST_SKIP() << "no update server: run through scripts/test";                        \
  ASSERT_FALSE(name##_found->url.empty()) << "scripts/test-services.d/update_server.sh did not start it"; \
  const ::updater_test::Server& name = *name##_found
