// The operation request of local_files: a JSON object whose "op" names the operation, with its fields
// beside it, or an array of the "op" text and the fields in order. Read strictly: names exactly, unknown
// keys refused, null only for the optional search fields, strict types.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "framework/result.h"

namespace wexo_desktop::core::local_files {

struct Op {
  struct List {
    std::string path;
    bool hidden = false;
  };
  struct Stat {
    std::string path;
  };
  struct Search {
    std::string path;
    std::optional<std::string> name;
    std::optional<std::string> content;
    std::optional<std::uint32_t> limit;
  };
  struct CreateFolder {
    std::string path;
  };
  struct Move {
    std::string from;
    std::string to;
    bool create_folders = false;
  };
  struct Write {
    std::string path;
    std::string content;
    bool replace = false;
  };
  struct Trash {
    std::string path;
    bool if_empty = false;
  };
  struct Restore {
    std::string trashed;
    std::string to;
  };

  std::variant<List, Stat, Search, CreateFolder, Move, Write, Trash, Restore> value;

  // Reads a request. Faults are reported in this order: one of "op" (missing, not a string, unknown), then
  // the first key in byte order that is unknown or of the wrong type, then the first missing field; the
  // error's message is the reader's text ("missing field `path`", "unknown variant `copy`, expected one of
  // …"). Any thread.
  static framework::Result<Op> read(nlohmann::json request);
};

}  // namespace wexo_desktop::core::local_files
