// Test helpers: a canonical temporary folder with small builders for files, folders and links, and the
// process-wide XDG folders that GLib reads once.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "temp_dir.h"

namespace wexo_test {

namespace fs = std::filesystem;

inline std::string canonical(const std::string& path) {
  char buffer[PATH_MAX];
  return ::realpath(path.c_str(), buffer) ? std::string(buffer) : path;
}

inline std::string make_temp_dir(const std::string& prefix,
                                 const fs::path& parent = fs::temp_directory_path()) {
  std::string pattern = (parent / (prefix + ".XXXXXX")).string();
  if (!::mkdtemp(pattern.data())) return {};
  return canonical(pattern);
}

// A canonical temporary folder, removed at the end.
class Scratch {
 public:
  Scratch() : root_(make_temp_dir("wexo-lf")) {}
  // A scratch folder inside `parent` (the test's home folder, where grants may be made).
  explicit Scratch(const std::string& parent) : root_(make_temp_dir("wexo-lf", parent)) {}
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  const std::string& root() const { return root_; }
  std::string at(const std::string& rel) const { return rel.empty() ? root_ : root_ + "/" + rel; }
  std::string dir(const std::string& rel) const {
    fs::create_directories(at(rel));
    return at(rel);
  }
  std::string file(const std::string& rel, const std::string& text = "x") const {
    write_text(at(rel), text);
    return at(rel);
  }
  std::string link(const std::string& rel, const std::string& target) const {
    fs::create_directories(fs::path(at(rel)).parent_path());
    if (::symlink(target.c_str(), at(rel).c_str()) != 0) ADD_FAILURE() << "symlink " << rel;
    return at(rel);
  }

 private:
  std::string root_;
};

// Sets HOME for one scope and puts the old value back.
class HomeAs {
 public:
  explicit HomeAs(const char* home) {
    if (const char* old = std::getenv("HOME")) old_ = old;
    had_ = std::getenv("HOME") != nullptr;
    if (home) {
      ::setenv("HOME", home, 1);
    } else {
      ::unsetenv("HOME");
    }
  }
  ~HomeAs() {
    if (had_) {
      ::setenv("HOME", old_.c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }
  HomeAs(const HomeAs&) = delete;
  HomeAs& operator=(const HomeAs&) = delete;

 private:
  std::string old_;
  bool had_ = false;
};

// The XDG folders of this test process (set before GLib first reads them).
// The process's own XDG folders and home folder, set before GLib reads them.
struct XdgFolders {
  std::string root, home, data, config, cache, state;
};
const XdgFolders& xdg();

}  // namespace wexo_test
