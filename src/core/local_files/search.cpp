#include "core/local_files/search.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>

#include "core/local_files/casing.h"
#include "core/local_files/content.h"
#include "core/local_files/find.h"
#include "core/local_files/text.h"
#include "framework/utf8.h"
#include "framework/walk.h"

namespace wexo_desktop::core::local_files::ops {
namespace {

using framework::fail;

constexpr std::array<std::string_view, 37> kTextExtensions{
    "txt", "text", "md",  "markdown", "csv", "tsv", "json", "jsonl", "xml", "yaml", "yml", "toml", "ini",
    "log", "html", "htm", "css",      "js",  "ts",  "tsx",  "jsx",   "py",  "rb",   "go",  "rs",   "java",
    "c",   "h",    "cpp", "swift",    "sh",  "sql", "tex",  "rst",   "eml", "ics",  "vcf"};
constexpr std::size_t kSnippetBefore = 61;
constexpr std::size_t kSnippetAfter = 80;
constexpr std::string_view kEllipsis = "\xE2\x80\xA6";

// Trimmed and lower-cased; nullopt when absent or blank.
std::optional<std::string> prepare(const std::optional<std::string>& query) {
  if (!query) return std::nullopt;
  const auto text = to_text(*query);
  const auto trimmed = framework::utf8::trim_white_space(text);
  if (trimmed.empty()) return std::nullopt;
  return full_lower(trimmed);
}

namespace walk = framework::walk;

class Walk {
 public:
  Walk(std::optional<std::string> name, std::optional<std::string> content, std::size_t limit)
      : name_(std::move(name)),
        content_(std::move(content)),
        query_ascii_(content_ && is_ascii(*content_)),
        limit_(limit) {
    if (content_) matcher_.emplace(*content_);
  }

  // Each folder's entries in byte order of their names, then its subfolders, the last one first, each
  // whole before the next. Every folder on the way down stays open: none is opened again by name.
  void run(int folder, std::string display, SearchResult& result) {
    result_ = &result;
    walk::Walker walker(folder, {.open_folders = MAX_DEPTH + 1, .order = walk::Order::ByName});
    if (!walker.enter("")) return;
    displays_ = {std::move(display)};
    while (!stopped_) {
      auto step = walker.next();
      if (walker.listed() > MAX_EXAMINED) return stop();
      if (!step) continue;  // an entry whose kind cannot be read is passed over
      if (step->what == walk::Step::What::Done) return;
      if (step->what == walk::Step::What::Left) {
        displays_.resize(walker.depth());
        continue;
      }
      // The first item of a deferred folder, which the walker went down into.
      if (displays_.size() < walker.depth())
        displays_.push_back(displays_.back() + "/" + to_text(walker.name()));
      examine(walker, *step);
    }
  }

 private:
  void examine(walk::Walker& walker, const walk::Step& item) {
    const std::string_view name = item.name;
    if (name.front() == '.' || name == "Icon\r" || item.kind == walk::Kind::Link) return;
    std::string text = to_text(name);
    // Folders down to MAX_DEPTH below the top are read; the top is at depth 1.
    if (item.kind == walk::Kind::Folder && walker.depth() <= MAX_DEPTH && name != "node_modules")
      walker.defer(name);

    struct stat st {};
    bool known = false;  // st holds the entry's status
    bool hit = false;
    if (name_) {
      lowered_.clear();
      full_lower_into(text, lowered_);
      hit = lowered_.find(*name_) != std::string::npos;
    }
    std::optional<std::string> found;
    const bool candidate = !hit && content_ && item.kind == walk::Kind::File && text_extension(name);
    if (!hit && !candidate) return;
    const auto dir = walker.folder();
    if (!dir) return;
    if (candidate) {
      if (!content_test(*dir, name, st, known, found)) return;
      hit = found.has_value();
    }
    if (!hit) return;
    if (!known) {
      auto status = framework::sys::stat_at(*dir, name, AT_SYMLINK_NOFOLLOW);
      if (!status) return;
      st = *status;
    }
    if (S_ISLNK(st.st_mode)) return;
    Entry entry = entry_of(name, displays_.back() + "/" + text, st);
    result_->hits.push_back({std::move(entry), std::move(found)});
    if (result_->hits.size() >= limit_) stop();
  }

  // Reads a candidate text file from its folder's handle and looks for the content query. False when the
  // entry's status cannot be read (the entry is then skipped); `st` holds the status otherwise.
  bool content_test(int dir, std::string_view name, struct stat& st, bool& known,
                    std::optional<std::string>& found) {
    auto file = framework::sys::open_at(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0, 0);
    auto status =
        file ? framework::sys::status(file->get()) : framework::sys::stat_at(dir, name, AT_SYMLINK_NOFOLLOW);
    if (!status) return false;
    st = *status;
    known = true;
    if (!S_ISREG(st.st_mode)) return true;
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size > MAX_FILE_BYTES) return true;
    if (read_ + size > MAX_READ_BYTES) {
      result_->capped = true;
      return true;
    }
    read_ += size;
    if (file && read_up_to(file->get(), size)) found = find_content();
    return true;
  }

  // Reads at most `size` bytes into the buffer; false when the read fails.
  bool read_up_to(int fd, std::uint64_t size) {
    buffer_.resize(size);
    auto done = framework::sys::read_into(fd, buffer_);
    if (!done) return false;
    buffer_.resize(*done);
    return true;
  }

  // The snippet of the first match of the content query in the buffer's lower-cased text. ASCII text is
  // searched as it is, its letters lower-cased on the fly, and lower-cased only when it matches; other
  // text by ContentQuery.
  std::optional<std::string> find_content() {
    const std::string& query = *content_;
    if (is_ascii(buffer_)) {
      if (!query_ascii_) return std::nullopt;
      const auto at = find_lowered(buffer_, query, FoldAscii::Yes);
      if (at == std::string_view::npos) return std::nullopt;
      lower_ascii(buffer_.data(), buffer_.size());
      return snippet(buffer_, at, at + query.size());
    }
    return matcher_->find(buffer_);
  }

  void stop() {
    result_->capped = true;
    stopped_ = true;
  }

  std::optional<std::string> name_;
  std::optional<std::string> content_;
  bool query_ascii_;
  std::optional<ContentQuery> matcher_;  // the content query, for text beyond ASCII
  std::size_t limit_;
  SearchResult* result_ = nullptr;
  std::vector<std::string> displays_;  // of the folders entered, the current one last
  std::uint64_t read_ = 0;
  bool stopped_ = false;
  std::string buffer_;
  std::string lowered_;  // the name being examined, lower-cased
};

bool continuation(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

}  // namespace

bool text_extension(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  const auto ext = ascii_lower(name.substr(dot + 1));
  return std::find(kTextExtensions.begin(), kTextExtensions.end(), ext) != kTextExtensions.end();
}

std::string snippet(std::string_view text, std::size_t at, std::size_t end, bool starts_text,
                    bool ends_text) {
  std::size_t start = at;
  for (std::size_t k = 0; k < kSnippetBefore && start > 0; ++k) {
    --start;
    while (start > 0 && continuation(text[start])) --start;
  }
  std::size_t stop = end;
  for (std::size_t k = 0; k < kSnippetAfter && stop < text.size(); ++k) {
    ++stop;
    while (stop < text.size() && continuation(text[stop])) ++stop;
  }
  std::string out;
  if (start > 0 || !starts_text) out += kEllipsis;
  out += collapse_white_space(text.substr(start, stop - start));
  if (stop < text.size() || !ends_text) out += kEllipsis;
  return out;
}

nlohmann::json to_json(const Hit& hit) {
  auto j = to_json(hit.entry);
  if (hit.snippet) j["snippet"] = *hit.snippet;
  return j;
}

nlohmann::json to_json(const SearchResult& result) {
  nlohmann::json hits = nlohmann::json::array();
  for (const auto& hit : result.hits) hits.push_back(to_json(hit));
  return {{"path", result.path}, {"hits", std::move(hits)}, {"capped", result.capped}};
}

ReplyResult<SearchResult> search(paths::Roots roots, std::string_view path,
                                 const std::optional<std::string>& name,
                                 const std::optional<std::string>& content, std::uint32_t limit) {
  auto name_query = prepare(name);
  auto content_query = prepare(content);
  if (!name_query && !content_query)
    return fail(ErrorReply{"invalid_request", "give a name or content to look for"});
  if ((name_query && name_query->size() > MAX_QUERY_BYTES) ||
      (content_query && content_query->size() > MAX_QUERY_BYTES))
    return fail(ErrorReply{"invalid_request", "what to look for is longer than 200 characters"});
  auto resolved = TRY(paths::resolve_existing(roots, path));
  const Root& root = roots[resolved.root];
  auto item = handles::open_in(root, resolved.path, O_PATH);
  auto st = item ? framework::sys::status(item->get()) : framework::Result<struct stat>(fail(item.error()));
  if (!st || !S_ISDIR(st->st_mode)) return fail(ErrorReply{"not_a_folder", "search looks in a folder"});
  const std::size_t hits = limit == 0 ? 1 : std::min<std::uint32_t>(limit, MAX_HITS);

  SearchResult result;
  result.path = paths::display_path(roots, resolved.root, resolved.path);
  Walk(std::move(name_query), std::move(content_query), hits).run(item->get(), result.path, result);
  return result;
}

}  // namespace wexo_desktop::core::local_files::ops
