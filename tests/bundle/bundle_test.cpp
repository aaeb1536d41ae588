// The bundle packer and framework::Assets: what goes in comes out byte for byte, with its type and the
// CSP hashes of the inline scripts.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <zstd.h>
#include <nlohmann/json.hpp>

#include "framework/assets.h"
#include "temp_dir.h"

// Passed to posix_spawn so the packer inherits the test's environment.
extern char** environ;

namespace bundle_test {
// Returns the client's assets; EmbeddedClient expects the same pointer on every call.
std::shared_ptr<const framework::Assets> client_bundle();
}

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Copies each char as a uint8_t so text can be compared with what Assets::read returns.
Bytes bytes(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

// Reads the whole file in one read of its stat size. A stat error records a failure and returns
// empty text, and a short read is flagged as well.
std::string read_text(const fs::path& path) {
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(path, ec);
  EXPECT_FALSE(ec) << path;
  if (ec) return {};
  std::string text(static_cast<std::size_t>(size), '\0');
  std::ifstream in(path, std::ios::binary);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  EXPECT_EQ(static_cast<std::size_t>(in.gcount()), text.size()) << path;
  return text;
}

// Creates parent folders so nested fixture paths can be written directly. The ASSERT only returns
// from this helper, and the calling test goes on.
void write_text(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  ASSERT_TRUE(out.good()) << path;
}

// mt19937 is deterministic, so a given seed always yields the same text. Keeping the low 8 bits of
// each draw means any byte, including zero, can appear.
std::string random_text(std::size_t size, unsigned seed) {
  std::mt19937 gen(seed);
  std::string text(size, '\0');
  for (char& c : text) c = static_cast<char>(gen() & 0xFF);
  return text;
}

// The CSP source expression, computed here without the packer's code.
std::string expected_hash(std::string_view script) {
  // SHA-256 produces 32 bytes, and EVP_Q_digest writes the actual length into size.
  unsigned char digest[32];
  std::size_t size = 0;
  EXPECT_EQ(EVP_Q_digest(nullptr, "SHA256", nullptr, script.data(), script.size(), digest, &size), 1);
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string b64;
  // Each group of 3 bytes becomes a 24-bit n split into four 6-bit indices. For 32 bytes that is
  // 11 groups; in the last one (i = 30) only byte 31 exists, so one '=' is added and the text is
  // 44 characters long.
  for (std::size_t i = 0; i < size; i += 3) {
    const std::uint32_t n = (std::uint32_t{digest[i]} << 16) |
                            (i + 1 < size ? std::uint32_t{digest[i + 1]} << 8 : 0u) |
                            (i + 2 < size ? std::uint32_t{digest[i + 2]} : 0u);
    b64 += kAlphabet[(n >> 18) & 63];
    b64 += kAlphabet[(n >> 12) & 63];
    // A missing second or third input byte turns its output character into '=' padding.
    b64 += i + 1 < size ? kAlphabet[(n >> 6) & 63] : '=';
    b64 += i + 2 < size ? kAlphabet[n & 63] : '=';
  }
  return "'sha256-" + b64 + "'";
}

using wexo_test::TempDir;

struct PackRun {
  // Also stays -1 when posix_spawn fails, because the status is set only after a successful spawn.
  int status = -1;  // exit status; -1 when it did not exit normally
  std::string errors;
};

// Runs the built packer; with a list, writes it to a list file first.
PackRun run_packer(const fs::path& root, const fs::path& out,
                   const std::vector<std::string>* list = nullptr) {
  std::vector<std::string> args = {PACK_BUNDLE, root.string(), out.string()};
  // The list file sits beside the output folder, named after it with ".list" added.
  const fs::path list_file = out.string() + ".list";
  if (list != nullptr) {
    std::string text;
    for (const auto& line : *list) text += line + "\n";
    write_text(list_file, text);
    args.insert(args.end(), {"--list", list_file.string()});
  }
  const fs::path errors = out.string() + ".stderr";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard output is discarded, while standard error goes to a file so failure messages can be
  // checked.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> argv;
  // argv points into the strings in args, which must stay alive until the spawn.
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  PackRun run;
  if (posix_spawn(&pid, PACK_BUNDLE, &actions, nullptr, argv.data(), environ) == 0) {
    int status = 0;
    waitpid(pid, &status, 0);
    // WEXITSTATUS is only meaningful after WIFEXITED, so a killed packer reports -1.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  run.errors = read_text(errors);
  return run;
}

// A packed bundle read back from the packer's index and blob, kept in place for the views it hands out.
struct Loaded {
  // A deque keeps earlier strings in place when more are added, so the string_views in files and
  // hashes stay valid.
  std::deque<std::string> strings;
  std::vector<framework::EmbeddedFile> files;
  std::vector<std::string_view> hashes;
  Bytes blob;

  // The Assets hold views into this object, so a Loaded must outlive them; load returns a
  // unique_ptr to keep its address fixed.
  framework::Assets assets() const { return framework::Assets(files, blob, hashes); }
};

std::unique_ptr<Loaded> load(const fs::path& out) {
  auto loaded = std::make_unique<Loaded>();
  const auto index = nlohmann::json::parse(read_text(out / "bundle.json"));
  const std::string blob = read_text(out / "bundle.bin");
  loaded->blob = bytes(blob);
  for (const auto& file : index.at("files")) {
    // emplace_back returns a reference to the stored string, and the view is taken of that copy,
    // not of a temporary.
    const std::string_view path = loaded->strings.emplace_back(file.at("path").get<std::string>());
    const std::string_view mime = loaded->strings.emplace_back(file.at("mime").get<std::string>());
    loaded->files.push_back({path, mime, file.at("offset").get<std::size_t>(),
                             file.at("packedSize").get<std::size_t>(), file.at("size").get<std::size_t>()});
  }
  for (const auto& hash : index.at("scriptHashes"))
    loaded->hashes.push_back(loaded->strings.emplace_back(hash.get<std::string>()));
  return loaded;
}

std::vector<std::string> hash_texts(std::span<const std::string_view> hashes) {
  return std::vector<std::string>(hashes.begin(), hashes.end());
}

struct Fixture {
  std::string path;
  std::string content;
  std::string mime;
};

// Covers each type mapping plus an uppercase extension, no extension, a dot only in a folder name,
// a UTF-8 name with a space and a quote, an empty file, and 2 MiB made of 1 MiB random bytes and 1
// MiB of 'z'.
std::vector<Fixture> fixture_files() {
  return {
      {"index.html", "<!doctype html><title>x</title>", "text/html"},
      {"UPPER.HTML", "<p>upper</p>", "text/html"},
      {"sub/dir/app.js", "console.log(1);\n", "text/javascript"},
      {"b.mjs", "export {};", "text/javascript"},
      {"style.css", "body{}", "text/css"},
      {"data.json", "{\"a\":1}", "application/json"},
      {"m.wasm", std::string("\0asm\1\0\0\0", 8), "application/wasm"},
      {"i.svg", "<svg/>", "image/svg+xml"},
      {"p.png", random_text(300, 1), "image/png"},
      {"j.jpg", random_text(200, 2), "image/jpeg"},
      {"g.gif", "GIF89a", "image/gif"},
      {"w.webp", "RIFF", "image/webp"},
      {"favicon.ico", random_text(64, 3), "image/x-icon"},
      {"fonts/f.woff", "wOFF", "font/woff"},
      {"fonts/f.woff2", "wOF2", "font/woff2"},
      {"fonts/f.ttf", "ttf", "font/ttf"},
      {"fonts/f.otf", "OTTO", "font/otf"},
      {"notes.txt", "notes", "text/plain"},
      {"app.js.map", "{}", "application/json"},
      {"feed.xml", "<x/>", "application/xml"},
      {"archive.tar.gz", "gz", "application/octet-stream"},
      {"noext", "none", "application/octet-stream"},
      {"dir.v2/file", "dot in the folder only", "application/octet-stream"},
      {"caf\xc3\xa9/\xc3\xbcn \"q\".txt", "utf-8 name with a space and a quote", "text/plain"},
      {"empty.txt", "", "text/plain"},
      {"big.bin", random_text(1 << 20, 4) + std::string(1 << 20, 'z'), "application/octet-stream"},
  };
}

TEST(PackBundle, EveryFileReadsBackByteExactWithItsType) {
  TempDir tmp{"bundle_test"};
  const auto fixtures = fixture_files();
  for (const auto& f : fixtures) write_text(tmp.path() / "root" / f.path, f.content);

  const PackRun run = run_packer(tmp.path() / "root", tmp.path() / "out");
  ASSERT_EQ(run.status, 0) << run.errors;
  const auto loaded = load(tmp.path() / "out");
  const framework::Assets assets = loaded->assets();

  ASSERT_EQ(assets.files().size(), fixtures.size());
  // Strictly increasing paths mean the table is sorted and holds no duplicates.
  for (std::size_t n = 1; n < assets.files().size(); ++n)
    EXPECT_LT(assets.files()[n - 1].path, assets.files()[n].path);
  for (const auto& f : fixtures) {
    SCOPED_TRACE(f.path);
    const framework::EmbeddedFile* entry = assets.find(f.path);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->path, f.path);
    EXPECT_EQ(entry->mime, f.mime);
    EXPECT_EQ(entry->size, f.content.size());
    const auto content = assets.read(f.path);
    ASSERT_TRUE(content.has_value());
    EXPECT_TRUE(*content == bytes(f.content));
  }
  // big.bin is 2,097,152 bytes raw, and its random half alone takes about 1 MiB. Staying under 1
  // MiB + 4096 is only possible if the 'z' run shrank to almost nothing.
  EXPECT_LT(assets.find("big.bin")->packed_size, std::size_t{(1 << 20) + 4096});  // really compressed

  // Lookups are exact and case-sensitive: an empty name, a folder, a leading slash, a different
  // case and a shorter name all find nothing.
  for (const char* missing :
       {"", "missing.txt", "sub", "sub/dir", "/index.html", "INDEX.html", "index.htm"}) {
    EXPECT_EQ(assets.find(missing), nullptr) << missing;
    EXPECT_FALSE(assets.read(missing).has_value()) << missing;
  }
}

TEST(PackBundle, ListFileNamesExactlyTheFilesPacked) {
  TempDir tmp{"bundle_test"};
  for (const auto& f : fixture_files()) write_text(tmp.path() / "root" / f.path, f.content);
  // Listed in the opposite order; the result below shows the packer sorts by path whatever the
  // list order.
  const std::vector<std::string> list = {"sub/dir/app.js", "index.html"};

  const PackRun run = run_packer(tmp.path() / "root", tmp.path() / "out", &list);
  ASSERT_EQ(run.status, 0) << run.errors;
  const auto loaded = load(tmp.path() / "out");
  const framework::Assets assets = loaded->assets();
  ASSERT_EQ(assets.files().size(), 2u);
  EXPECT_EQ(assets.files()[0].path, "index.html");
  EXPECT_EQ(assets.files()[1].path, "sub/dir/app.js");
  EXPECT_TRUE(assets.read("sub/dir/app.js") == bytes("console.log(1);\n"));
}

TEST(PackBundle, HashesEveryInlineScriptOfTheHtmlFilesOnce) {
  TempDir tmp{"bundle_test"};
  const fs::path root = tmp.path() / "root";
  // Scripts with any src attribute, even an empty one, are skipped, along with script text inside
  // comments, attribute values and style. data-src is not src, the uppercase tag with a spaced end
  // counts, <scripts> is not a script, and the empty script is hashed.
  write_text(root / "a.html",
             "<!doctype html><html><head>\n"
             "<script>console.log(\"one\")</script>\n"
             "<script src=\"x.js\">external()</script>\n"
             "<script defer src>emptySrc()</script>\n"
             "<SCRIPT type=\"module\">import \"./m.js\";</SCRIPT >\n"
             "<!-- a > b <script>commented()</script> -->\n"
             "<div title=\"a > <script>attribute()</script>\" data-x='>'></div>\n"
             "<script data-src=\"y.js\">two()</script>\n"
             "<style>.a::after{content:\"<script>css()</script>\"}</style>\n"
             "<script>\r\nthree()\r\n</script>\n"
             "<scripts>notAScript()</scripts>\n"
             "<script></script>\n"
             "</head></html>\n");
  // The "one" script here duplicates the one in a.html and is hashed once; four() is new.
  write_text(root / "b/page.html", "<script>console.log(\"one\")</script><script>four()</script>");
  // Script tags in non-HTML files are not hashed.
  write_text(root / "c.txt", "<script>notHtml()</script>");
  write_text(root / "d.js", "document.write('<script>inJs()</script>')");

  const PackRun run = run_packer(root, tmp.path() / "out");
  ASSERT_EQ(run.status, 0) << run.errors;
  const auto loaded = load(tmp.path() / "out");
  // Files in path order, scripts in document order; CR LF reaches the page as LF.
  const std::vector<std::string> expected = {
      expected_hash("console.log(\"one\")"),
      expected_hash("import \"./m.js\";"),
      expected_hash("two()"),
      expected_hash("\nthree()\n"),
      expected_hash(""),
      expected_hash("four()"),
  };
  EXPECT_EQ(hash_texts(loaded->assets().script_hashes()), expected);
  // Fixes the helper itself against a known value, so a helper fault cannot hide a matching packer
  // fault.
  EXPECT_EQ(expected_hash(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
}

TEST(PackBundle, RefusesPathsOutsideTheBundleAndNonUtf8Names) {
  TempDir tmp{"bundle_test"};
  const fs::path root = tmp.path() / "root";
  write_text(root / "a.txt", "a");
  write_text(root / "sub" / "a.txt", "sub a");
  write_text(tmp.path() / "outside.txt", "outside");
  write_text(root / "bad\xff.txt", "bad");
  write_text(root / "bad\xc0\xaf.txt", "overlong");
  write_text(root / "bad\xed\xa0\x80.txt", "surrogate");

  struct Case {
    std::vector<std::string> list;
    bool ok;
  };
  // The only accepted list is one made of plain relative paths. Dot segments, empty segments, a
  // trailing slash, an absolute path, invalid UTF-8, a duplicate, a missing file and a folder are
  // each refused.
  const std::vector<Case> cases = {
      {{"a.txt", "sub/a.txt"}, true},
      {{"../outside.txt"}, false},
      {{"sub/../a.txt"}, false},
      {{"sub/.."}, false},
      {{"./a.txt"}, false},
      {{"sub//a.txt"}, false},
      {{"sub/a.txt/"}, false},
      {{(root / "a.txt").string()}, false},
      {{"bad\xff.txt"}, false},
      {{"bad\xc0\xaf.txt"}, false},
      {{"bad\xed\xa0\x80.txt"}, false},
      {{"a.txt", "a.txt"}, false},
      {{"missing.txt"}, false},
      {{"sub"}, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list.front());
    // A fresh output folder per case, so no earlier case's bundle.cpp can affect the check below.
    const fs::path out = tmp.path() / ("out" + std::to_string(n++));
    const PackRun run = run_packer(root, out, &c.list);
    if (c.ok) {
      EXPECT_EQ(run.status, 0) << run.errors;
    } else {
      // A refusal exits with status 1, prints a "pack_bundle: "-prefixed message and writes no
      // bundle.cpp.
      EXPECT_EQ(run.status, 1);
      EXPECT_NE(run.errors.find("pack_bundle: "), std::string::npos) << run.errors;
      EXPECT_FALSE(fs::exists(out / "bundle.cpp"));
    }
  }

  // Walking the folder meets the non-UTF-8 names too.
  const PackRun walk = run_packer(root, tmp.path() / "walk");
  // Without a list, the folder walk reaches the invalid names and refuses them too.
  EXPECT_EQ(walk.status, 1);
  EXPECT_NE(walk.errors.find("not UTF-8"), std::string::npos) << walk.errors;
}

TEST(PackBundle, PackedFramesCarryAChecksum) {
  TempDir tmp{"bundle_test"};
  write_text(tmp.path() / "root" / "noise.bin", random_text(4096, 5));
  // 4096 random bytes give content that compression cannot shrink.
  ASSERT_EQ(run_packer(tmp.path() / "root", tmp.path() / "out").status, 0);
  auto loaded = load(tmp.path() / "out");
  ASSERT_TRUE(loaded->assets().read("noise.bin").has_value());
  // Random content is stored as is, so this flips a content byte the frame decoder itself cannot notice.
  loaded->blob[loaded->blob.size() / 2] ^= 0x01;
  // The read reports nothing rather than returning altered bytes.
  EXPECT_FALSE(loaded->assets().read("noise.bin").has_value());
}

TEST(Assets, DamagedFramesAndTablesReadAsNothing) {
  const std::string content = random_text(1000, 6);
  Bytes frame(ZSTD_compressBound(content.size()));
  // Compressed with the plain one-call API, which adds no content checksum to the frame.
  const std::size_t frame_size = ZSTD_compress(frame.data(), frame.size(), content.data(), content.size(), 3);
  ASSERT_FALSE(ZSTD_isError(frame_size));
  frame.resize(frame_size);
  const std::size_t packed = frame.size();
  Bytes blob = frame;
  blob.insert(blob.end(), frame.begin(), frame.end());
  blob[packed + packed / 2] ^= 0x40;  // second copy: content byte flipped, no checksum to catch it...

  // The entries cover a declared size one too big or too small, a frame cut short by a byte, an
  // offset past the blob, a frame running past the blob's end, and bytes starting inside the
  // frame.
  const std::vector<framework::EmbeddedFile> files = {
      {"a-good", "x", 0, packed, content.size()},
      {"b-size-too-big", "x", 0, packed, content.size() + 1},
      {"c-size-too-small", "x", 0, packed, content.size() - 1},
      {"d-truncated", "x", 0, packed - 1, content.size()},
      {"e-offset-past-blob", "x", blob.size() + 1, 0, 0},
      {"f-frame-past-blob", "x", packed + 1, packed, content.size()},
      {"g-not-a-frame", "x", 5, 20, content.size()},
  };
  const framework::Assets assets(files, blob, {});
  EXPECT_TRUE(assets.read("a-good") == bytes(content));
  // Every entry after a-good must read as nothing.
  for (std::size_t n = 1; n < files.size(); ++n)
    EXPECT_FALSE(assets.read(files[n].path).has_value()) << files[n].path;

  // ...which is why the packer adds one (above); here the table simply trusts the bytes.
  const std::vector<framework::EmbeddedFile> flipped = {{"f", "x", packed, packed, content.size()}};
  // The entry points at the damaged second copy: it still decodes, but to different bytes.
  const auto read = framework::Assets(flipped, blob, {}).read("f");
  ASSERT_TRUE(read.has_value());
  EXPECT_FALSE(*read == bytes(content));
}

TEST(Assets, EmptyBundleFindsNothing) {
  // Empty tables and blob: no lookup finds anything.
  const framework::Assets assets({}, {}, {});
  EXPECT_EQ(assets.find("index.html"), nullptr);
  EXPECT_FALSE(assets.read("index.html").has_value());
}

// The stand-in client as the build embeds it: generated table, .incbin blob.
TEST(EmbeddedClient, MatchesTheClientFolder) {
  const auto assets = bundle_test::client_bundle();
  ASSERT_NE(assets, nullptr);
  // Repeated calls return the same shared instance.
  EXPECT_EQ(assets, bundle_test::client_bundle());

  std::size_t count = 0;
  for (const auto& entry : fs::recursive_directory_iterator(CLIENT_DIR)) {
    if (!entry.is_regular_file()) continue;
    ++count;
    // The path is made relative with forward slashes, the form the bundle's table uses.
    const std::string path = entry.path().lexically_relative(CLIENT_DIR).generic_string();
    SCOPED_TRACE(path);
    const auto content = assets->read(path);
    ASSERT_TRUE(content.has_value());
    EXPECT_TRUE(*content == bytes(read_text(entry.path())));
  }
  // An equal count shows that the bundle holds nothing beyond the folder's files.
  EXPECT_EQ(assets->files().size(), count);
  ASSERT_NE(assets->find("index.html"), nullptr);
  EXPECT_EQ(assets->find("index.html")->mime, "text/html");
  EXPECT_EQ(assets->find("app.js")->mime, "text/javascript");
  EXPECT_EQ(assets->find("style.css")->mime, "text/css");
  // The stand-in keeps all script in app.js, so the policy needs no hash for it.
  EXPECT_TRUE(assets->script_hashes().empty());
}

}  // namespace
