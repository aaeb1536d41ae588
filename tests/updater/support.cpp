/*
 * Holds the tools the updater tests share. run starts a program with temporary files as its
 * standard input, output and error, waits for it, and returns its status and both outputs. archive
 * builds a zstd-compressed pax archive in memory through libarchive. bundle describes an install
 * tree, install_folder writes one to disk, and snapshot turns a tree into a map of paths to modes
 * and contents that tests compare. Key helpers call minisign to make keys and signatures, and
 * server reads the test server's settings from the environment.
 */
#include "support.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

extern char** environ;

namespace updater_test {

namespace {

// mkstemp makes a unique file and fills in the XXXXXX in the pattern. The descriptor is closed and
// the file rewritten through write_file with mode 0600. The function aborts if no file can be
// made, since run cannot go on without one.
fs::path temp_file(const std::string& content) {
  std::string pattern = (fs::temp_directory_path() / "wexo-run.XXXXXX").string();
  const int fd = ::mkstemp(pattern.data());
  if (fd < 0) std::abort();
  ::close(fd);
  write_file(pattern, content, 0600);
  return pattern;
}

// Writes each digest byte as two lowercase hex digits, high half first; for example 0xa7 becomes
// "a7".
std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

// The libarchive write callback appends each block to the string passed as client data. It returns
// the full size so libarchive counts every byte as written.
la_ssize_t append(struct archive*, void* out, const void* data, size_t size) {
  static_cast<std::string*>(out)->append(static_cast<const char*>(data), size);
  return static_cast<la_ssize_t>(size);
}

}  // namespace

// The child's standard input is a file holding `input`, and its output goes to files that are read
// only after it ends, so no pipe can fill up and stall either side. posix_spawnp searches PATH for
// argv[0]. If the spawn fails, nothing is waited for and status keeps its initial value.
Ran run(const std::vector<std::string>& argv, const std::string& input, const std::vector<std::string>& env) {
  const fs::path in = temp_file(input), out = temp_file(""), err = temp_file("");
  std::vector<std::string> args = argv;
  std::vector<char*> cargs;
  // A copy of the arguments is needed because spawn takes mutable char pointers, which data()
  // gives only for non-const strings.
  for (auto& a : args) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  // The given variables replace those of the same name.
  std::vector<std::string> vars = env;
  for (char** e = environ; *e; ++e) {
    const std::string_view var = *e;
    // The name keeps its '=', so a given "PATHX=..." does not replace PATH. A variable without '='
    // gets an empty name, which every given entry matches, so it is dropped whenever env is not
    // empty.
    const auto name = var.substr(0, var.find('=') + 1);
    if (std::none_of(env.begin(), env.end(), [&](const std::string& v) { return v.starts_with(name); }))
      vars.emplace_back(var);
  }
  std::vector<char*> cenv;
  for (auto& v : vars) cenv.push_back(v.data());
  cenv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY, 0);
  pid_t pid;
  Ran ran;
  if (posix_spawnp(&pid, cargs[0], &actions, nullptr, cargs.data(), cenv.data()) == 0) {
    int status = 0;
    // waitpid is retried as long as it fails, for example when a signal interrupts it.
    while (::waitpid(pid, &status, 0) < 0) {
    }
    // A normal exit gives its code, such as 1; a death by signal gives 128 plus the signal, such
    // as 137 for SIGKILL.
    ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  posix_spawn_file_actions_destroy(&actions);
  ran.out = read_file(out);
  ran.err = read_file(err);
  fs::remove(in);
  fs::remove(out);
  fs::remove(err);
  return ran;
}

// Base64 of the whole public key file. The buffer holds 4 characters per 3 input bytes, rounded
// up, plus the NUL that EVP_EncodeBlock writes; a 100-byte file needs 136 + 1. It is then cut to
// the returned length, which leaves out the NUL.
std::string Key::setting() const {
  const std::string text = read_file(pub);
  std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

Key build_key() {
  return Key{fs::path(UPDATER_TEST_KEY_DIR) / "test.pub", fs::path(UPDATER_TEST_KEY_DIR) / "test.key"};
}

Key new_key(const fs::path& dir) {
  Key key{dir / "other.pub", dir / "other.key"};
  // -G makes a key pair, -f allows overwriting existing files, and -W makes a secret key without a
  // password, so no prompt blocks the test.
  auto made = run({"minisign", "-G", "-f", "-W", "-p", key.pub.string(), "-s", key.sec.string()});
  EXPECT_EQ(made.status, 0) << made.err;
  return key;
}

std::string sign(const Key& key, const fs::path& file, SignKind kind, const std::string& trusted) {
  const fs::path sig = file.string() + ".minisig";
  std::vector<std::string> args = {"minisign", "-S",         "-s", key.sec.string(), "-m", file.string(),
                                   "-x",       sig.string(), "-t", trusted};
  if (kind == SignKind::Legacy) args.push_back("-l");
  auto signed_ = run(args);
  EXPECT_EQ(signed_.status, 0) << signed_.err;
  return read_file(sig);
}

std::string archive(const std::vector<Entry>& entries) {
  std::string out;
  struct archive* a = archive_write_new();
  archive_write_add_filter_zstd(a);
  archive_write_set_format_pax_restricted(a);
  archive_write_set_bytes_in_last_block(a, 1);  // no zero padding after the compressed stream
  // out is both the client data and the destination that append writes into.
  archive_write_open2(a, &out, nullptr, append, nullptr, nullptr);
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.path.c_str());
    archive_entry_set_perm(entry, e.mode);
    switch (e.kind) {
      case Entry::File:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
        break;
      case Entry::Folder:
        archive_entry_set_filetype(entry, AE_IFDIR);
        break;
      case Entry::Symlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.link.c_str());
        break;
      case Entry::Hardlink:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.link.c_str());
        // A hard link entry carries no data, so its size is 0 and no data is written for it below.
        archive_entry_set_size(entry, 0);
        break;
      case Entry::CharDevice:
        archive_entry_set_filetype(entry, AE_IFCHR);
        archive_entry_set_rdev(entry, makedev(1, 3));
        break;
      case Entry::Fifo:
        archive_entry_set_filetype(entry, AE_IFIFO);
        break;
    }
    archive_write_header(a, entry);
    if (e.kind == Entry::File && !e.content.empty())
      archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  // Closing flushes the compressor's last bytes into out, so out is complete only after this.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

std::string sparse_archive(const fs::path& from, const std::vector<std::string>& format_args) {
  // The tar file is made beside `from`, not inside it, so it is not packed into itself.
  const fs::path tar = from.string() + ".tar";
  std::vector<std::string> args = {"tar", "-C", from.string(), "--sparse", "--owner=0", "--group=0"};
  args.insert(args.end(), format_args.begin(), format_args.end());
  args.insert(args.end(), {"-cf", tar.string(), "."});
  auto made = run(args);
  EXPECT_EQ(made.status, 0) << made.err;
  // zstd --rm deletes the tar and leaves <tar>.zst, which is read and then removed.
  auto packed = run({"zstd", "-q", "-f", "--rm", tar.string()});
  EXPECT_EQ(packed.status, 0) << packed.err;
  const fs::path zst = tar.string() + ".zst";
  std::string bytes = read_file(zst);
  fs::remove(zst);
  return bytes;
}

// Each chunk is written at its offset, and ftruncate then sets the final size: space after the
// last chunk becomes a hole, and data past `size` is cut off.
void write_sparse_file(const fs::path& path, std::uint64_t size,
                       const std::vector<std::pair<std::uint64_t, std::string>>& data) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path;
  for (const auto& [offset, bytes] : data)
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)),
              static_cast<ssize_t>(bytes.size()));
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  ::close(fd);
}

std::vector<Entry> bundle(const std::string& version, const std::string& marker, const std::string& name,
                          const std::string& target) {
  // ordered_json keeps the keys in the order name, version, target, so bundle.json has the same
  // bytes on every call.
  const nlohmann::ordered_json info = {{"name", name}, {"version", version}, {"target", target}};
  return {
      {"./", Entry::Folder, "", 0755, ""},
      {"./bundle.json", Entry::File, info.dump(), 0644, ""},
      {"./bin/", Entry::Folder, "", 0755, ""},
      {"./bin/wexo-desktop", Entry::File, "#!/bin/sh\necho " + marker + "\n", 0755, ""},
      {"./libexec/", Entry::Folder, "", 0755, ""},
      {"./libexec/wexo-update-helper", Entry::File, "#!/bin/sh\nexit 1\n", 0755, ""},
      {"./share/notes.txt", Entry::File, "this is " + marker + "\n", 0644, ""},
  };
}

// Entries are handled in order, so a folder's entry must come before anything inside it. Only
// folders, files and symlinks are written; other kinds are skipped.
void install_folder(const fs::path& folder, const std::vector<Entry>& entries) {
  fs::create_directories(folder);
  for (const auto& e : entries) {
    const fs::path path = folder / e.path;
    if (e.kind == Entry::Folder) {
      fs::create_directories(path);
      fs::permissions(path, static_cast<fs::perms>(e.mode));
    } else if (e.kind == Entry::File) {
      write_file(path, e.content, e.mode);
    } else if (e.kind == Entry::Symlink) {
      fs::create_directories(path.parent_path());
      fs::create_symlink(e.link, path);
    }
  }
}

// Keys are paths relative to the folder, and the folder itself is left out. Values hold the mode
// in octal and then the kind, such as "755 folder", a link's target, or a file's content. Content
// over 64 bytes is replaced by its sha256. Symlinks are not followed.
std::map<std::string, std::string> snapshot(const fs::path& folder) {
  std::map<std::string, std::string> items;
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
    const auto status = it->symlink_status();
    std::ostringstream what;
    what << std::oct << static_cast<unsigned>(status.permissions()) << " ";
    if (fs::is_symlink(status)) {
      what << "link " << fs::read_symlink(it->path()).string();
    } else if (fs::is_directory(status)) {
      what << "folder";
    } else {
      const std::string content = read_file(it->path());
      what << "file " << (content.size() <= 64 ? content : "sha256:" + sha256_hex(content));
    }
    items[it->path().lexically_relative(folder).string()] = what.str();
  }
  return items;
}

// Sorted, so comparisons do not depend on the order the directory returns its names in.
std::vector<std::string> listing(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const fs::path& path, const std::string& bytes, unsigned mode) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  fs::permissions(path, static_cast<fs::perms>(mode));
}

fs::path Server::folder(const std::string& name) const {
  // The process id makes the folder unique to each test process. Whatever an earlier run left
  // there is removed first.
  const fs::path dir = root / (name + "-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

std::optional<Server> server() {
  const char* url = std::getenv("WEXO_UPDATE_SERVER");
  // Without WEXO_UPDATE_SERVER there is no server; the other variables each default to an empty
  // string when unset.
  if (url == nullptr) return std::nullopt;
  auto get = [](const char* name) {
    const char* v = std::getenv(name);
    return std::string(v ? v : "");
  };
  return Server{url,
                get("WEXO_UPDATE_SERVER_ROOT"),
                get("WEXO_UPDATE_CA"),
                get("WEXO_UPDATE_PROXY"),
                get("WEXO_UPDATE_PROXY_LOG"),
                get("WEXO_UPDATE_DECOY"),
                get("WEXO_UPDATE_DECOY_LOG")};
}

}  // namespace updater_test
