// pack_bundle: packs a folder of web client files into the sources that embed it in the executable.
//
//   pack_bundle <bundle_dir> <output_dir> [--list <file>] [--function <namespace::name>]
//
// Every file becomes one zstd frame in <output_dir>/bundle.bin; bundle.S includes that blob with .incbin,
// bundle.cpp holds the sorted file table, the CSP hashes of the inline scripts of the HTML files and the
// function (default wexo_desktop::client_bundle) that returns them as a framework::Assets; bundle.json
// describes the same table for tools and tests. The files are those named in the list file (one path per
// line, relative to the bundle folder), else every file found under the folder.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <zstd.h>
#include <nlohmann/json.hpp>

#include "framework/result.h"
#include "framework/utf8.h"
#include "inline_scripts.h"
#include "tools/script_hash.h"

namespace {

namespace fs = std::filesystem;
using framework::Error;
using framework::fail;
using framework::Result;
using pack_bundle::inline_scripts;

constexpr int kLevel = 19;

struct Packed {
  std::string path;
  std::string mime;
  std::string frame;  // zstd frame of the content
  std::size_t size = 0;
  std::size_t offset = 0;
};

Error error(std::string message) {
  return Error{std::move(message)};
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A bundle path is relative, "/"-separated, without empty, "." or ".." parts, and UTF-8.
Result<void, Error> check_path(std::string_view path) {
  if (path.empty()) return fail(error("empty path"));
  if (path.front() == '/') return fail(error("absolute path refused: " + std::string(path)));
  if (!framework::utf8::is_valid(path)) return fail(error("file name is not UTF-8: " + std::string(path)));
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view part = path.substr(start, end - start);
    if (part.empty() || part == "." || part == "..")
      return fail(error("path with an empty, \".\" or \"..\" part refused: " + std::string(path)));
    start = end + 1;
  }
  return {};
}

std::string mime_for(std::string_view path) {
  const std::size_t dot = path.rfind('.');
  const std::size_t slash = path.rfind('/');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
    return "application/octet-stream";
  const std::string ext = lower(path.substr(dot + 1));
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"html", "text/html"},        {"htm", "text/html"},        {"js", "text/javascript"},
      {"mjs", "text/javascript"},   {"css", "text/css"},         {"json", "application/json"},
      {"wasm", "application/wasm"}, {"svg", "image/svg+xml"},    {"png", "image/png"},
      {"jpg", "image/jpeg"},        {"jpeg", "image/jpeg"},      {"gif", "image/gif"},
      {"webp", "image/webp"},       {"ico", "image/x-icon"},     {"woff", "font/woff"},
      {"woff2", "font/woff2"},      {"ttf", "font/ttf"},         {"otf", "font/otf"},
      {"txt", "text/plain"},        {"map", "application/json"}, {"xml", "application/xml"},
  };
  for (const auto& [e, type] : kTypes)
    if (ext == e) return std::string(type);
  return "application/octet-stream";
}

// ---- Reading and compressing ----

Result<std::string, Error> read_file(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return fail(error("not a file: " + path.string()));
  const std::uintmax_t size = fs::file_size(path, ec);
  std::ifstream in(path, std::ios::binary);
  if (ec || !in) return fail(error("cannot open " + path.string()));
  std::string content(static_cast<std::size_t>(size), '\0');
  in.read(content.data(), static_cast<std::streamsize>(content.size()));
  if (static_cast<std::uintmax_t>(in.gcount()) != size || in.peek() != std::ifstream::traits_type::eof())
    return fail(error("cannot read " + path.string() + " (changed while read?)"));
  return content;
}

Result<void, Error> write_file(const fs::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  out.close();
  if (!out) return fail(error("cannot write " + path.string()));
  return {};
}

// A frame with its content size and a checksum, so that a damaged frame is noticed when read.
Result<std::string, Error> compress(std::string_view content) {
  ZSTD_CCtx* ctx = ZSTD_createCCtx();
  if (ctx == nullptr) return fail(error("out of memory"));
  std::string frame(ZSTD_compressBound(content.size()), '\0');
  std::size_t size = ZSTD_CCtx_setParameter(ctx, ZSTD_c_compressionLevel, kLevel);
  if (!ZSTD_isError(size)) size = ZSTD_CCtx_setParameter(ctx, ZSTD_c_checksumFlag, 1);
  if (!ZSTD_isError(size))
    size = ZSTD_compress2(ctx, frame.data(), frame.size(), content.data(), content.size());
  ZSTD_freeCCtx(ctx);
  if (ZSTD_isError(size)) return fail(error(std::string("zstd: ") + ZSTD_getErrorName(size)));
  frame.resize(size);
  return frame;
}

Result<std::vector<std::string>, Error> list_files(const fs::path& root, const fs::path& list_file) {
  std::vector<std::string> paths;
  if (!list_file.empty()) {
    const std::string text = TRY(read_file(list_file));
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
      if (!line.empty()) paths.push_back(line);
    return paths;
  }
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_directory(ec)) continue;
    paths.push_back(it->path().lexically_relative(root).generic_string());
  }
  if (ec) return fail(error("cannot list " + root.string() + ": " + ec.message()));
  return paths;
}

Result<std::vector<Packed>, Error> pack(const fs::path& root, std::vector<std::string> paths) {
  std::sort(paths.begin(), paths.end());
  if (const auto dup = std::adjacent_find(paths.begin(), paths.end()); dup != paths.end())
    return fail(error("file listed twice: " + *dup));
  std::vector<Packed> files(paths.size());
  for (std::size_t n = 0; n < paths.size(); ++n) {
    TRY(check_path(paths[n]));
    files[n].path = paths[n];
    files[n].mime = mime_for(paths[n]);
  }

  // Level 19 is slow; files are compressed side by side. The output does not depend on the timing.
  std::vector<Result<void, Error>> results(files.size());
  std::atomic<std::size_t> next = 0;
  auto work = [&] {
    for (std::size_t n = next++; n < files.size(); n = next++) {
      auto content = read_file(root / files[n].path);
      if (!content) {
        results[n] = fail(content.error());
        continue;
      }
      auto frame = compress(*content);
      if (!frame) {
        results[n] = fail(frame.error());
        continue;
      }
      files[n].size = content->size();
      files[n].frame = std::move(*frame);
    }
  };
  try {
    std::vector<std::jthread> threads;
    const unsigned count = std::clamp(std::thread::hardware_concurrency(), 1u, 16u);
    for (unsigned t = 1; t < count; ++t) threads.emplace_back(work);
    work();
  } catch (const std::system_error& e) {
    return fail(error(std::string("cannot start a thread: ") + e.what()));
  }
  for (auto& result : results) TRY(std::move(result));

  std::size_t offset = 0;
  for (Packed& file : files) {
    file.offset = offset;
    offset += file.frame.size();
  }
  return files;
}

Result<std::vector<std::string>, Error> script_hashes(const fs::path& root,
                                                      const std::vector<Packed>& files) {
  std::vector<std::string> hashes;
  std::set<std::string> seen;
  for (const Packed& file : files) {
    if (file.mime != "text/html") continue;
    const std::string html = TRY(read_file(root / file.path));
    for (const std::string& script : inline_scripts(html)) {
      auto hash = build_tools::csp_script_hash(script);
      if (!hash) return fail(error("SHA-256 failed"));
      if (seen.insert(*hash).second) hashes.push_back(std::move(*hash));
    }
  }
  return hashes;
}

// ---- Output ----

// A C++ string literal; octal escapes are at most three digits, so no following character joins them.
std::string cpp_literal(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\' || c == '?' || b < 0x20 || b > 0x7E) {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\%03o", b);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

struct Function {
  std::string qualified;  // "wexo_desktop::client_bundle"
  std::string space;      // "wexo_desktop"
  std::string name;       // "client_bundle"
  std::string symbol;     // "wexo_desktop_client_bundle_blob"
};

Result<Function, Error> parse_function(std::string_view qualified) {
  Function f{std::string(qualified), "", "", ""};
  const std::size_t cut = qualified.rfind("::");
  f.space = cut == std::string_view::npos ? "" : std::string(qualified.substr(0, cut));
  f.name = std::string(cut == std::string_view::npos ? qualified : qualified.substr(cut + 2));
  const std::string parts = f.space.empty() ? f.name : f.space + "::" + f.name;
  std::size_t start = 0;
  while (start <= parts.size()) {
    const std::size_t end = std::min(parts.find("::", start), parts.size());
    const std::string_view part = std::string_view(parts).substr(start, end - start);
    const bool ok = !part.empty() && !std::isdigit(static_cast<unsigned char>(part[0])) &&
                    std::all_of(part.begin(), part.end(), [](char c) {
                      return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
                    });
    if (!ok) return fail(error("not a function name: " + f.qualified));
    f.symbol += std::string(part) + "_";
    start = end + 2;
  }
  f.symbol += "blob";
  return f;
}

std::string assembler(const Function& f, const fs::path& blob) {
  std::string path;
  for (const char c : blob.string()) {
    if (c == '"' || c == '\\') path += '\\';
    path += c;
  }
  std::ostringstream s;
  s << "/* Generated by pack_bundle. Do not edit. */\n"
    << "  .section .rodata." << f.symbol << ",\"a\",@progbits\n"
    << "  .globl " << f.symbol << "\n"
    << "  .hidden " << f.symbol << "\n"
    << "  .type " << f.symbol << ", @object\n"
    << "  .balign 16\n"
    << f.symbol << ":\n"
    << "  .incbin \"" << path << "\"\n"
    << "  .size " << f.symbol << ", . - " << f.symbol << "\n"
    << "  .section .note.GNU-stack,\"\",@progbits\n";
  return s.str();
}

std::string table(const Function& f, const fs::path& root, const std::vector<Packed>& files,
                  const std::vector<std::string>& hashes, std::size_t blob_size) {
  std::ostringstream s;
  s << "// Generated by pack_bundle from " << root.generic_string() << ". Do not edit.\n"
    << "#include <array>\n#include <cstddef>\n#include <cstdint>\n#include <memory>\n"
    << "#include <span>\n#include <string_view>\n\n#include \"framework/assets.h\"\n\n"
    << "extern \"C\" __attribute__((visibility(\"hidden\"))) const std::uint8_t " << f.symbol << "[];\n\n"
    << "namespace {\n\n"
    << "constexpr std::size_t kBlobSize = " << blob_size << ";\n\n"
    << "constexpr std::array<framework::EmbeddedFile, " << files.size() << "> kFiles{{\n";
  for (const Packed& file : files)
    s << "    {" << cpp_literal(file.path) << ", " << cpp_literal(file.mime) << ", " << file.offset << ", "
      << file.frame.size() << ", " << file.size << "},\n";
  s << "}};\n\n"
    << "constexpr std::array<std::string_view, " << hashes.size() << "> kScriptHashes{{\n";
  for (const std::string& hash : hashes) s << "    " << cpp_literal(hash) << ",\n";
  s << "}};\n\n}  // namespace\n\n";
  if (!f.space.empty()) s << "namespace " << f.space << " {\n\n";
  s << "std::shared_ptr<const framework::Assets> " << f.name << "();\n\n"
    << "std::shared_ptr<const framework::Assets> " << f.name << "() {\n"
    << "  static const auto assets = std::make_shared<const framework::Assets>(\n"
    << "      kFiles, std::span<const std::uint8_t>(" << f.symbol << ", kBlobSize), kScriptHashes);\n"
    << "  return assets;\n}\n";
  if (!f.space.empty()) s << "\n}  // namespace " << f.space << "\n";
  return s.str();
}

std::string index_json(const std::vector<Packed>& files, const std::vector<std::string>& hashes) {
  nlohmann::ordered_json index = {{"blob", "bundle.bin"}, {"files", nlohmann::ordered_json::array()}};
  for (const Packed& file : files)
    index["files"].push_back({{"path", file.path},
                              {"mime", file.mime},
                              {"offset", file.offset},
                              {"packedSize", file.frame.size()},
                              {"size", file.size}});
  index["scriptHashes"] = hashes;
  return index.dump(2) + "\n";
}

struct Options {
  fs::path root, out, list;
  std::string function = "wexo_desktop::client_bundle";
};

Result<Options, Error> parse_options(int argc, char** argv) {
  Options o;
  std::vector<std::string_view> positional;
  for (int n = 1; n < argc; ++n) {
    const std::string_view arg = argv[n];
    if (arg == "--list" && n + 1 < argc) {
      o.list = argv[++n];
    } else if (arg == "--function" && n + 1 < argc) {
      o.function = argv[++n];
    } else if (arg.starts_with("--")) {
      return fail(error("unknown option " + std::string(arg)));
    } else {
      positional.push_back(arg);
    }
  }
  if (positional.size() != 2)
    return fail(error("usage: pack_bundle <bundle_dir> <output_dir> [--list <file>] [--function <name>]"));
  o.root = positional[0];
  o.out = positional[1];
  return o;
}

Result<void, Error> run(int argc, char** argv) {
  const Options o = TRY(parse_options(argc, argv));
  const Function f = TRY(parse_function(o.function));
  std::error_code ec;
  const fs::path root = fs::absolute(o.root, ec);
  if (ec || !fs::is_directory(root, ec)) return fail(error("not a folder: " + o.root.string()));
  const fs::path out = fs::absolute(o.out, ec);
  if (!ec) fs::create_directories(out, ec);
  if (ec) return fail(error("cannot make " + o.out.string() + ": " + ec.message()));

  std::vector<std::string> paths = TRY(list_files(root, o.list));
  const std::vector<Packed> files = TRY(pack(root, std::move(paths)));
  const std::vector<std::string> hashes = TRY(script_hashes(root, files));
  std::string blob;
  for (const Packed& file : files) blob += file.frame;

  TRY(write_file(out / "bundle.bin", blob));
  TRY(write_file(out / "bundle.S", assembler(f, out / "bundle.bin")));
  TRY(write_file(out / "bundle.cpp", table(f, root, files, hashes, blob.size())));
  TRY(write_file(out / "bundle.json", index_json(files, hashes)));
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  try {
    auto result = run(argc, argv);
    if (!result) {
      std::fprintf(stderr, "pack_bundle: %s\n", result.error().message.c_str());
      return 1;
    }
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "pack_bundle: %s\n", e.what());
    return 1;
  }
}
