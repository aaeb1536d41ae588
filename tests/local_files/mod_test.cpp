// The grant store: the file format, merging, names and roots, tokens, chat ids and the state's locks.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>

#include <functional>

#include "core/local_files/mod.h"
#include "core/local_files/paths.h"
#include "framework/sys.h"
#include "scratch.h"

namespace wexo_desktop::core::local_files {
namespace {

using paths::Access;
using wexo_test::read_text;
using wexo_test::Scratch;
using wexo_test::write_text;

// Builds a store entry with an empty bookmark. The access defaults to Suggest and the chat list to
// empty.
Stored grant(std::string id, std::string path, Access access = Access::Suggest,
             std::vector<std::string> chats = {}) {
  return {std::move(id), std::move(path), "", access, std::move(chats)};
}

// Scratch folders lie in the home folder, so `risky` lets them be shared.
Fence home_at(const Scratch& s) {
  return {s.root(), {}};
}

// save writes two-space indented JSON with no trailing newline. Fields come in the order id, path,
// bookmark, access, chats, and non-ASCII text stays as UTF-8 bytes. load reads the file back equal
// to the list.
TEST(Store, WritesThePrettyVersionTwoLayoutAndReadsItBack) {
  Scratch s;
  const auto path = s.at("app/local-folders.json");
  const std::vector<Stored> list = {grant("f1", "/a/Caf\xC3\xA9", Access::Read, {"c1", "c2"}),
                                    grant("f2", "/b", Access::Suggest, {})};
  ASSERT_TRUE(save(path, list));
  EXPECT_EQ(read_text(path),
            "{\n"
            "  \"version\": 2,\n"
            "  \"folders\": [\n"
            "    {\n"
            "      \"id\": \"f1\",\n"
            "      \"path\": \"/a/Caf\xC3\xA9\",\n"
            "      \"bookmark\": \"\",\n"
            "      \"access\": \"read\",\n"
            "      \"chats\": [\n"
            "        \"c1\",\n"
            "        \"c2\"\n"
            "      ]\n"
            "    },\n"
            "    {\n"
            "      \"id\": \"f2\",\n"
            "      \"path\": \"/b\",\n"
            "      \"bookmark\": \"\",\n"
            "      \"access\": \"suggest\",\n"
            "      \"chats\": []\n"
            "    }\n"
            "  ]\n"
            "}");
  EXPECT_EQ(load(path), list);

  // An empty list is written as an empty folders array, which loads as empty.
  ASSERT_TRUE(save(path, {}));
  EXPECT_EQ(read_text(path), "{\n  \"version\": 2,\n  \"folders\": []\n}");
  EXPECT_TRUE(load(path).empty());
}

// Loading yields the whole list or nothing: a fault anywhere in the file drops every grant rather
// than keeping the readable part.
TEST(Store, ReadsVersionsAndFormsAndRefusesDamagedFilesAsAWhole) {
  const std::vector<Stored> one = {grant("f1", "/a")};
  // Accepted forms are version 1 or 2, trailing white space, and missing bookmark, access or chats
  // (read as "", Suggest and none). Records may also be arrays in field order, the whole file may
  // be [version, folders], and access may be a one-key object. Other versions, unknown or
  // duplicate keys, wrong types, a fractional version, trailing text or NULs, a cut-off file,
  // invalid UTF-8 and a byte-order mark each empty the list.
  struct Case {
    const char* name;
    std::string text;
    std::vector<Stored> expected;
  } cases[] = {
      {"version 1", R"({"version":1,"folders":[{"id":"f1","path":"/a"}]})", one},
      {"version 2 with white space after",
       "{\"version\":2,\"folders\":[{\"id\":\"f1\",\"path\":\"/a\"}]} \t\r\n", one},
      {"defaults", R"({"version":2,"folders":[{"id":"f1","path":"/a"}]})", one},
      {"array records", R"({"version":2,"folders":[["f1","/a"]]})", one},
      {"whole file as an array",
       R"([2,[["f1","/a","b0","read",["c"]]]])",
       {{"f1", "/a", "b0", Access::Read, {"c"}}}},
      {"access as a one-key object",
       R"({"version":2,"folders":[{"id":"f1","path":"/a","access":{"read":null}}]})",
       {grant("f1", "/a", Access::Read)}},
      {"version 3", R"({"version":3,"folders":[{"id":"f1","path":"/a"}]})", {}},
      {"version 0", R"({"version":0,"folders":[]})", {}},
      {"no version", R"({"folders":[{"id":"f1","path":"/a"}]})", {}},
      {"no folders", R"({"version":2})", {}},
      {"unknown top key", R"({"version":2,"folders":[],"x":1})", {}},
      {"unknown entry key", R"({"version":2,"folders":[{"id":"f1","path":"/a","x":1}]})", {}},
      {"duplicate key", R"({"version":2,"folders":[{"id":"f1","id":"f2","path":"/a"}]})", {}},
      {"duplicate top key", R"({"version":2,"version":2,"folders":[]})", {}},
      {"entry without path", R"({"version":2,"folders":[{"id":"f1"}]})", {}},
      {"chats of the wrong type", R"({"version":2,"folders":[{"id":"f1","path":"/a","chats":"c"}]})", {}},
      {"null access", R"({"version":2,"folders":[{"id":"f1","path":"/a","access":null}]})", {}},
      {"unknown access", R"({"version":2,"folders":[{"id":"f1","path":"/a","access":"write"}]})", {}},
      {"version as a fraction", R"({"version":2.0,"folders":[]})", {}},
      {"trailing text", R"({"version":2,"folders":[{"id":"f1","path":"/a"}]} x)", {}},
      {"two values", R"({"version":2,"folders":[]}{})", {}},
      {"cut off", R"({"version":2,"folders":[{"id":"f1","pa)", {}},
      {"empty file", "", {}},
      {"invalid UTF-8", "{\"version\":2,\"folders\":[{\"id\":\"f\xFF\",\"path\":\"/a\"}]}", {}},
      {"NUL bytes after the value",
       std::string(R"({"version":2,"folders":[{"id":"f1","path":"/a"}]})") + std::string(4, '\0'),
       {}},
      {"NUL then text", std::string(R"({"version":2,"folders":[]})") + '\0' + "x", {}},
      {"byte-order mark",
       "\xEF\xBB\xBF"
       R"({"version":2,"folders":[{"id":"f1","path":"/a"}]})",
       {}},
  };
  Scratch s;
  for (const auto& c : cases) {
    const auto path = s.file("store.json", c.text);
    EXPECT_EQ(load(path), c.expected) << c.name;
  }
  // A missing file and a folder in the store's place both read as no grants.
  EXPECT_TRUE(load(s.at("missing.json")).empty());
  EXPECT_TRUE(load(s.dir("a-folder")).empty());
}

// Writes a version 2 store with entries f1, f2… at /p1, /p2…, each with the chats given for it.
// load keeps entries whose paths don't exist.
std::string store_text(const std::vector<std::vector<std::string>>& chats_per_entry) {
  nlohmann::json folders = nlohmann::json::array();
  for (std::size_t i = 0; i < chats_per_entry.size(); ++i)
    folders.push_back({{"id", "f" + std::to_string(i + 1)},
                       {"path", "/p" + std::to_string(i + 1)},
                       {"chats", chats_per_entry[i]}});
  return nlohmann::json{{"version", 2}, {"folders", folders}}.dump();
}

std::vector<std::string> ids(const std::vector<Stored>& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e.id);
  return out;
}

// With 25 entries, the first 20 are kept. With 21, the cut comes first and removes f21. Then f1,
// whose only chat is temporary, is dropped, which leaves 19 entries (f2 to f20) rather than 20.
TEST(Store, CutsToTwentyBeforeDroppingTemporaryChats) {
  Scratch s;
  std::vector<std::vector<std::string>> chats(25);
  auto loaded = load(s.file("a.json", store_text(chats)));
  ASSERT_EQ(loaded.size(), 20u);
  EXPECT_EQ(loaded.front().id, "f1");
  EXPECT_EQ(loaded.back().id, "f20");

  chats.assign(21, {});
  chats[0] = {"temp:x"};
  loaded = load(s.file("b.json", store_text(chats)));
  ASSERT_EQ(loaded.size(), 19u);
  EXPECT_EQ(loaded.front().id, "f2");
  EXPECT_EQ(loaded.back().id, "f20");
}

// Chats that start exactly with lowercase "temp:" are dropped, including "temp:" alone. An entry
// that loses all its chats this way is dropped: f2, f6 and f7. f3 had no chats to begin with and
// stays. "Temp:a" and "temp" are ordinary ids.
TEST(Store, DropsTemporaryChatsAndTheGrantsLeftWithout) {
  Scratch s;
  const std::vector<std::vector<std::string>> chats = {
      {"temp:a", "c1"},       {"temp:a"}, {}, {"Temp:a"}, {"temp"}, {"temp:"}, {"temp:a", "temp:b"},
      {"c2", "temp:zz", "c3"}};
  const auto loaded = load(s.file("a.json", store_text(chats)));
  EXPECT_EQ(ids(loaded), (std::vector<std::string>{"f1", "f3", "f4", "f5", "f8"}));
  EXPECT_EQ(loaded[0].chats, std::vector<std::string>{"c1"});
  EXPECT_TRUE(loaded[1].chats.empty());
  EXPECT_EQ(loaded[2].chats, std::vector<std::string>{"Temp:a"});
  EXPECT_EQ(loaded[3].chats, std::vector<std::string>{"temp"});
  EXPECT_EQ(loaded[4].chats, (std::vector<std::string>{"c2", "c3"}));
}

// save writes a temporary file beside the store, named with the process id. Each failure below
// leaves the old store text in place.
TEST(Store, FailedSavesLeaveTheOldFileAndNeverWriteThroughALink) {
  Scratch s;
  const auto path = s.at("app/local-folders.json");
  ASSERT_TRUE(save(path, std::vector<Stored>{grant("f1", "/a")}));
  const auto before = read_text(path);
  // The path of the temporary file that save uses for this process.
  const auto temporary = path + ".tmp-" + std::to_string(::getpid());

  // A folder in the temporary file's place makes the save fail with "is a directory".
  s.dir("app/local-folders.json.tmp-" + std::to_string(::getpid()));
  auto failed = save(path, std::vector<Stored>{grant("f2", "/b")});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, "os_error");
  EXPECT_EQ(failed.error().message, "is a directory");
  EXPECT_EQ(read_text(path), before);
  std::filesystem::remove(temporary);

  // A link in the temporary file's place is not written through. The save fails with a loop error,
  // and the link's target keeps its text.
  const auto target = s.file("elsewhere.txt", "keep");
  s.link("app/local-folders.json.tmp-" + std::to_string(::getpid()), target);
  failed = save(path, std::vector<Stored>{grant("f2", "/b")});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "filesystem loop or indirection limit (e.g. symlink loop)");
  EXPECT_EQ(read_text(target), "keep");
  EXPECT_EQ(read_text(path), before);

  // A file where a parent folder should be makes the save fail with "not a directory".
  s.file("blocked", "a file where the folder should be");
  failed = save(s.at("blocked/app/local-folders.json"), {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, "os_error");
  EXPECT_EQ(failed.error().message, "not a directory");

  // Without an app data folder there is no store path. With one, the store is local-folders.json
  // inside it.
  EXPECT_EQ(store_path(Places{}).error().message, "no app data folder");
  EXPECT_EQ(*store_path(Places{s.root(), {}}), s.at("local-folders.json"));
}

// Four forked processes each save their own 20-entry list 300 times while this process keeps
// loading. Every load must equal one whole list, never a mix or a partial file.
TEST(Store, ConcurrentWritersNeverLeaveATornFile) {
  Scratch s;
  const auto path = s.at("local-folders.json");
  constexpr int kWriters = 4;
  std::vector<std::vector<Stored>> lists;
  for (int w = 0; w < kWriters; ++w) {
    std::vector<Stored> list;
    for (int i = 0; i < 20; ++i)
      list.push_back(grant("f" + std::to_string(w) + "x" + std::to_string(i),
                           "/w" + std::string(500, static_cast<char>('a' + w)), Access::Read,
                           {"chat-" + std::to_string(w)}));
    lists.push_back(list);
  }
  ASSERT_TRUE(save(path, lists[0]));

  std::vector<pid_t> children;
  for (int w = 0; w < kWriters; ++w) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child ends with _exit, which skips exit handlers and static destructors. Its status is 1
    // as soon as a save fails.
    if (pid == 0) {
      for (int n = 0; n < 300; ++n)
        if (!save(path, lists[static_cast<std::size_t>(w)])) ::_exit(1);
      ::_exit(0);
    }
    children.push_back(pid);
  }
  int reads = 0, bad = 0;
  bool running = true;
  // Loads until every child has exited. waitpid with WNOHANG returns 0 while a child still runs.
  while (running) {
    auto loaded = load(path);
    ++reads;
    if (std::find(lists.begin(), lists.end(), loaded) == lists.end()) ++bad;
    running = false;
    for (pid_t pid : children)
      if (::waitpid(pid, nullptr, WNOHANG) == 0) running = true;
  }
  for (pid_t pid : children) ::waitpid(pid, nullptr, 0);
  EXPECT_EQ(bad, 0) << "of " << reads << " reads";
  // Once all writers stop, the file holds one of the four lists.
  EXPECT_NE(std::find(lists.begin(), lists.end(), load(path)), lists.end());
}

// Adding the same folder again returns the same id, even with a trailing slash, and merges its
// chat. Adds with a chat and false give Read. An add with no chat and true gives Suggest and
// clears the chat list. A later add with chat "c" and false neither lowers access nor brings chats
// back.
TEST(Grants, MergeChatsAndRaiseAccessButNeverLower) {
  Scratch s;
  const auto fence = home_at(s);
  const auto folder = s.dir("Work");
  std::vector<Stored> list;
  auto id = add_grant(list, fence, folder, "", "a", false);
  ASSERT_TRUE(id);
  EXPECT_EQ(*add_grant(list, fence, folder + "/", "", "b", false), *id);
  EXPECT_EQ(*add_grant(list, fence, folder, "", "a", false), *id);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].chats, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(list[0].access, Access::Read);

  EXPECT_TRUE(add_grant(list, fence, folder, "", std::nullopt, true));
  EXPECT_TRUE(list[0].chats.empty());
  EXPECT_EQ(list[0].access, Access::Suggest);
  EXPECT_TRUE(add_grant(list, fence, folder, "", "c", false));
  EXPECT_TRUE(list[0].chats.empty());
  EXPECT_EQ(list[0].access, Access::Suggest);
  // The stored path stays as first given, without the slash.
  EXPECT_EQ(list[0].path, folder);
}

// With 20 grants, adding one that is already there still merges its chat. A 21st folder is refused
// with too_many, and the list keeps 20.
TEST(Grants, KeepTwentyAtMostWhileMergesStillWork) {
  Scratch s;
  const auto fence = home_at(s);
  std::vector<Stored> list;
  for (int i = 0; i < 20; ++i)
    ASSERT_TRUE(add_grant(list, fence, s.dir("d" + std::to_string(i)), "", std::nullopt, true));
  EXPECT_TRUE(add_grant(list, fence, s.at("d7"), "", "chat", false));
  auto refused = add_grant(list, fence, s.dir("d20"), "", std::nullopt, true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "too_many");
  EXPECT_EQ(refused.error().message, "Wexo can use up to 20 folders. Remove one first.");
  EXPECT_EQ(list.size(), 20u);
}

// An id is "f", then the time in hex, then the process id in hex, without padding. 1000000000 is
// 3b9aca00 and 255 is ff, which gives f3b9aca00ff; zeros give f00.
TEST(Grants, IdsAreTheTimeAndProcessInHex) {
  EXPECT_EQ(grant_id(1'000'000'000, 255), "f3b9aca00ff");
  EXPECT_EQ(grant_id(0, 0), "f00");
  const auto id = new_grant_id();
  EXPECT_THAT(id, ::testing::MatchesRegex("f[0-9a-f]+"));
  // grant_id(0, pid) is "f0" followed by the pid in hex. Dropping two characters leaves the pid
  // part, which a new id must end with.
  EXPECT_TRUE(id.ends_with(grant_id(0, static_cast<std::uint32_t>(::getpid())).substr(2)));
}

// Each name is the folder's last path part. A name already taken, ignoring ASCII case, gets the
// lowest free suffix from " 2" up: docs becomes "docs 2" and DOCS becomes "DOCS 3". "Docs 2"
// clashes with "docs 2" and becomes "Docs 2 2", and q/Docs finds 2 and 3 taken and gets "Docs 4".
// Ü and ü differ outside ASCII, so both keep their names.
TEST(Grants, NamesAreUniqueWithoutAsciiCaseAndMissingFoldersStayListed) {
  Scratch s;
  const std::vector<Stored> list = {grant("f1", s.dir("x/Docs")),
                                    grant("f2", s.dir("y/docs")),
                                    grant("f3", s.dir("z/DOCS")),
                                    grant("f4", s.dir("p/Docs 2")),
                                    grant("f5", s.dir("q/Docs")),
                                    grant("f6", "/"),
                                    grant("f7", s.at("gone/Archive")),
                                    grant("f8", s.dir("r/\xC3\x9C"
                                                      "ber")),
                                    grant("f9", s.dir("t/\xC3\xBC"
                                                      "ber"))};
  const auto all = roots_and_folders(list, std::nullopt, home_at(s));
  std::vector<std::string> names;
  for (const auto& item : all.folders) names.push_back(item.name);
  EXPECT_EQ(names,
            (std::vector<std::string>{"Docs", "docs 2", "DOCS 3", "Docs 2 2", "Docs 4", "Folder", "Archive",
                                      "\xC3\x9C"
                                      "ber",
                                      "\xC3\xBC"
                                      "ber"}));
  // The disk root "/" is named Folder and listed as missing. gone/Archive is missing but listed
  // with its stored path.
  EXPECT_TRUE(all.folders[5].missing) << "the whole disk is never a root";
  EXPECT_TRUE(all.folders[6].missing);
  EXPECT_EQ(all.folders[6].path, s.at("gone/Archive"));
  // Nine grants, two of them missing. The seven found have no chats, so each serves a call made
  // without a chat.
  EXPECT_EQ(all.roots.size(), 7u);  // every found folder serves every chat

  // Names follow list order: "Docs 2" comes first here and takes that name, so o/Docs skips to
  // "Docs 3".
  const std::vector<Stored> second = {grant("f1", s.dir("m/Docs 2")), grant("f2", s.dir("n/Docs")),
                                      grant("f3", s.dir("o/Docs"))};
  names.clear();
  for (const auto& item : roots_and_folders(second, std::nullopt, home_at(s)).folders)
    names.push_back(item.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Docs 2", "Docs", "Docs 3"}));
}

// A grant with chats serves only those chats. One with no chats serves every call, and is the only
// kind served when no chat is given. A link above the picked folder is followed, and the root then
// holds the real path and the real folder's name.
TEST(Grants, RootsServeTheirChatsAndFollowLinksAboveTheFolder) {
  Scratch s;
  const auto fence = home_at(s);
  const auto real = s.dir("real/Project");
  s.link("Linked", s.at("real"));
  const std::vector<Stored> list = {grant("f1", s.dir("A"), Access::Read, {"c1"}), grant("f2", s.dir("B")),
                                    grant("f3", s.at("Linked/Project"), Access::Suggest, {"c2"}),
                                    grant("f4", s.at("gone"), Access::Suggest, {})};
  auto roots = roots_and_folders(list, "c1", fence).roots;
  ASSERT_EQ(roots.size(), 2u);
  EXPECT_EQ(roots[0].id, "f1");
  EXPECT_FALSE(roots[0].writable);
  EXPECT_EQ(roots[1].id, "f2");
  EXPECT_TRUE(roots[1].writable);

  roots = roots_and_folders(list, "c2", fence).roots;
  ASSERT_EQ(roots.size(), 2u);
  EXPECT_EQ(roots[1].path, real);
  EXPECT_EQ(roots[1].name, "Project");

  roots = roots_and_folders(list, std::nullopt, fence).roots;
  ASSERT_EQ(roots.size(), 1u);
  EXPECT_EQ(roots[0].id, "f2");
  // locate reports a grant whose path doesn't exist as not found, and resolves a path through a
  // link to the real folder.
  EXPECT_EQ(locate(list[3], fence).found, false);
  EXPECT_EQ(locate(list[2], fence).path, real);
}

// Opens the folder with O_PATH only and reads its identity. The test fails if the folder can't be
// opened.
FolderId id_of(const std::string& folder) {
  auto handle = framework::sys::open(folder, O_PATH | O_DIRECTORY);
  EXPECT_TRUE(handle) << folder;
  return *folder_id(handle->get());
}

void move(const std::string& from, const std::string& to) {
  ASSERT_EQ(::rename(from.c_str(), to.c_str()), 0) << from << " -> " << to;
}

// A bookmark is hex text. Without a birth time it is "01" followed by the two fields as 16 digits
// each. Each identity survives the round trip. An empty string, "0", non-hex text, a different
// leading tag and extra bytes don't read as a bookmark.
TEST(Bookmarks, HoldTheFolderIdentityAndNothingElseReadsAsOne) {
  const FolderId with_birth{0x0803, 0x1234567890abcdef, FolderId::Birth{-5, 999999999}};
  const FolderId without{1, 2, std::nullopt};
  EXPECT_EQ(from_bookmark(bookmark_text(with_birth)), with_birth);
  EXPECT_EQ(from_bookmark(bookmark_text(without)), without);
  EXPECT_EQ(bookmark_text(without),
            "01"
            "0000000000000001"
            "0000000000000002");
  for (const std::string& other : {std::string(), std::string("0"), std::string("zz"),
                                   "02" + bookmark_text(without).substr(2), bookmark_text(without) + "00"})
    EXPECT_FALSE(from_bookmark(other)) << other;
}

// A grant on ~/w/proj, then a change on disk: the grant is found (and its one root leads to the folder that
// was picked) or it is missing and gives no root at all.
TEST(Grants, LeadOnlyToTheFolderThatWasPicked) {
  struct Case {
    const char* name;
    std::function<void(const Scratch&)> change;
    bool found;
    bool legacy = false;           // stored with an empty bookmark
    std::string stored_tail = "";  // appended to the stored path
  };
  // Moving the parent away and linking it back keeps the grant, unless the parent moved into a
  // hidden folder. Any link or other folder in the grant's own place makes it missing, and so does
  // a move, even without a stored bookmark.
  const Case cases[] = {
      {"untouched", [](const Scratch&) {}, true},
      {"replaced by a link to the disk's root",
       [](const Scratch& s) {
         move(s.at("home/w/proj"), s.at("home/w/proj.old"));
         s.link("home/w/proj", "/");
       },
       false},
      {"replaced by a link to the app's data folder",
       [](const Scratch& s) {
         move(s.at("home/w/proj"), s.at("home/w/proj.old"));
         s.link("home/w/proj", s.at("data"));
       },
       false},
      {"replaced by a link to a sibling",
       [](const Scratch& s) {
         move(s.at("home/w/proj"), s.at("home/w/proj.old"));
         s.link("home/w/proj", s.dir("home/w/sibling"));
       },
       false},
      {"replaced by a link to itself, moved",
       [](const Scratch& s) {
         move(s.at("home/w/proj"), s.at("home/w/proj.moved"));
         s.link("home/w/proj", s.at("home/w/proj.moved"));
       },
       false},
      {"replaced by another folder of the same name",
       [](const Scratch& s) {
         move(s.at("home/w/proj"), s.at("home/w/proj.old"));
         s.file("home/w/proj/notes.txt", "planted");
       },
       false},
      {"moved away", [](const Scratch& s) { move(s.at("home/w/proj"), s.at("home/w/proj.moved")); }, false},
      {"moved away and back",
       [](const Scratch& s) {
         move(s.at("home/w/proj"), s.at("home/w/proj.moved"));
         move(s.at("home/w/proj.moved"), s.at("home/w/proj"));
       },
       true},
      {"its parent moved and linked back",
       [](const Scratch& s) {
         move(s.at("home/w"), s.at("home/w2"));
         s.link("home/w", s.at("home/w2"));
       },
       true},
      {"its parent moved into a hidden folder and linked back",
       [](const Scratch& s) {
         s.dir("home/.hidden");
         move(s.at("home/w"), s.at("home/.hidden/w"));
         s.link("home/w", s.at("home/.hidden/w"));
       },
       false},
      {"stored path cut at a NUL", [](const Scratch&) {}, false, false, std::string(1, '\0') + "x"},
      {"stored without identity, untouched", [](const Scratch&) {}, true, true},
      {"stored without identity, a link in its place",
       [](const Scratch& s) {
         move(s.at("home/w/proj"), s.at("home/w/proj.old"));
         s.link("home/w/proj", "/");
       },
       false, true},
  };
  for (const auto& c : cases) {
    Scratch s;
    const auto home = s.dir("home");
    // HomeAs points the home folder at this case's scratch home.
    wexo_test::HomeAs home_as(home.c_str());
    const auto data = s.dir("data");
    const auto folder = s.dir("home/w/proj");
    s.file("home/w/proj/notes.txt", "mine");
    // The bookmark records the picked folder's identity, taken before the change.
    const std::string bookmark = c.legacy ? "" : bookmark_text(id_of(folder));
    // value() throws if the save fails.
    save(data + "/local-folders.json",
         std::vector<Stored>{{"f1", folder + c.stored_tail, bookmark, Access::Suggest, {}}})
        .value();
    c.change(s);

    // A fresh state reads the store in data for each case. roots_for gives the roots for calls
    // made without a chat.
    LocalFolders state(Places{data, {data}});
    auto roots = roots_for(state, std::nullopt);
    ASSERT_TRUE(roots) << c.name;
    // with_list runs the lambda on the loaded list and passes on its result.
    auto items = state.with_list([](FolderList& list) -> ReplyResult<std::vector<FolderItem>> {
      return roots_and_folders(list.entries(), std::nullopt, list.fence()).folders;
    });
    ASSERT_EQ(items->size(), 1u) << c.name;
    EXPECT_EQ((*items)[0].missing, !c.found) << c.name;
    // A missing grant gives no root, and a path through its name is refused as not_granted.
    if (!c.found) {
      EXPECT_TRUE(roots->empty()) << c.name;
      EXPECT_EQ(paths::resolve_existing(*roots, "proj/notes.txt").error().code, "not_granted") << c.name;
      continue;
    }
    ASSERT_EQ(roots->size(), 1u) << c.name;
    auto notes = paths::resolve_existing(*roots, "proj/notes.txt");
    ASSERT_TRUE(notes) << c.name;
    EXPECT_EQ(read_text(notes->path), "mine") << c.name;
    // The root holds the identity of the folder as it is now, which in found cases is the one that
    // was picked.
    EXPECT_EQ((*roots)[0].folder, id_of(folder)) << c.name;
    // An identity taken on first use is written to the store.
    EXPECT_EQ(from_bookmark(load(data + "/local-folders.json")[0].bookmark), id_of(folder)) << c.name;
  }
}

// A grant saved without a bookmark gets one the first time roots are worked out. After that,
// another folder put at the same path doesn't count.
TEST(Grants, AStoredGrantTakesItsIdentityOnFirstUseAndKeepsIt) {
  Scratch s;
  wexo_test::HomeAs home_as(s.dir("home").c_str());
  const auto data = s.dir("data");
  const auto folder = s.dir("home/proj");
  save(data + "/local-folders.json", std::vector<Stored>{grant("f1", folder)}).value();
  {
    LocalFolders state(Places{data, {data}});
    ASSERT_EQ(roots_for(state, std::nullopt)->size(), 1u);
  }
  EXPECT_EQ(from_bookmark(load(data + "/local-folders.json")[0].bookmark), id_of(folder));
  // The next run knows the folder: one put in its place is not it.
  move(folder, s.at("home/proj.old"));
  s.dir("home/proj");
  LocalFolders state(Places{data, {data}});
  EXPECT_TRUE(roots_for(state, std::nullopt)->empty());
}

// A folder renamed on disk is missing under its old path. Adding it again at the new path with its
// identity returns the old id, moves the entry's path and merges chat b.
TEST(Grants, AMovedFolderAddedAgainIsTheSameGrantAtItsNewPath) {
  Scratch s;
  const auto fence = home_at(s);
  const auto folder = s.dir("proj");
  std::vector<Stored> list;
  const auto id = add_grant(list, fence, folder, bookmark_text(id_of(folder)), "a", false);
  ASSERT_TRUE(id);
  move(folder, s.at("renamed"));
  EXPECT_FALSE(locate(list[0], fence).found);
  EXPECT_EQ(*add_grant(list, fence, s.at("renamed"), bookmark_text(id_of(s.at("renamed"))), "b", false), *id);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].path, s.at("renamed"));
  EXPECT_EQ(list[0].chats, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(locate(list[0], fence).found);
}

// A store that can't be read whole is copied aside as local-folders.json.unread-<UTC stamp> by the
// first save, and one line goes to stderr. The second save adds no further copy.
TEST(Store, AnUnreadStoreIsKeptAsideBeforeTheFirstWrite) {
  std::string valid = R"({"version":2,"folders":[{"id":"f1","path":"/a"}]})";
  std::vector<std::vector<std::string>> chats(25);
  struct Case {
    const char* name;
    std::string text;
    std::string why;
  } cases[] = {
      {"unknown version", R"({"version":3,"folders":[]})", "it is damaged"},
      {"unknown key", R"({"version":2,"folders":[],"x":1})", "it is damaged"},
      {"bad JSON", R"({"version":2,"folders":[)", "it is damaged"},
      {"NUL after the value", valid + std::string(2, '\0'), "it is damaged"},
      {"larger than 1 MiB", valid + std::string(MAX_STORE_BYTES, ' '), "it is larger than 1 MiB"},
      {"more than 20 folders", store_text(chats), "it holds more than 20 folders"},
  };
  for (const auto& c : cases) {
    Scratch s;
    const auto store = s.file("local-folders.json", c.text);
    LocalFolders state(Places{s.root(), {}});
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(state.with_list([](FolderList& list) { return list.save(); })) << c.name;
    ASSERT_TRUE(state.with_list([](FolderList& list) { return list.save(); })) << c.name;
    const auto said = ::testing::internal::GetCapturedStderr();

    std::vector<std::string> aside;
    for (const auto& entry : std::filesystem::directory_iterator(s.root()))
      if (entry.path().filename().string().starts_with("local-folders.json.unread-"))
        aside.push_back(entry.path().string());
    ASSERT_EQ(aside.size(), 1u) << c.name << ": kept once, by the first write";
    EXPECT_EQ(read_text(aside[0]), c.text) << c.name;
    EXPECT_THAT(aside[0], ::testing::MatchesRegex(".*/local-folders.json.unread-[0-9]{8}T[0-9]{6}Z"))
        << c.name;
    EXPECT_EQ(said,
              "local folders: " + store + " could not be read (" + c.why + "); kept it as " + aside[0] + "\n")
        << c.name;
    // The save writes the list as loaded: the 25-folder store was cut to 20, and every other store
    // read as empty.
    EXPECT_EQ(load(store).size(), c.text == store_text(chats) ? 20u : 0u) << c.name;
  }

  // A store read whole, or none at all, is written over without a copy.
  Scratch s;
  save(s.at("local-folders.json"), std::vector<Stored>{grant("f1", "/a")}).value();
  LocalFolders state(Places{s.root(), {}});
  ASSERT_TRUE(state.with_list([](FolderList& list) { return list.save(); }));
  // Only the store is left in the folder: no copy set aside and no temporary file.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(s.root()), {}), 1);
}

// Two tokens differ. hex writes each byte as two lowercase digits and keeps leading zeros.
TEST(Tokens, AreThirtyTwoLowercaseHexCharacters) {
  auto a = random_token();
  auto b = random_token();
  ASSERT_TRUE(a && b);
  EXPECT_THAT(*a, ::testing::MatchesRegex("[0-9a-f]{32}"));
  EXPECT_NE(*a, *b);
  const std::uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(hex(bytes), "000fa0ff");
}

// The accepted ids here run from 1 to 200 bytes of letters, digits and - . : _, and include temp:
// ids. Empty, 201 bytes, a space, a slash, non-ASCII and a NUL are refused with the same code and
// message.
TEST(ChatIds, FollowTheRule) {
  for (const std::string& ok :
       std::vector<std::string>{"a", "chat-1.x:y_z", std::string(200, 'q'), "temp:abc"})
    EXPECT_TRUE(check_chat(ok)) << ok;
  for (const std::string& bad : std::vector<std::string>{"", std::string(201, 'q'), "a b", "a/b",
                                                         "caf\xC3\xA9", std::string("a\0b", 3)}) {
    auto r = check_chat(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().code, "invalid_request");
    EXPECT_EQ(r.error().message, "not a chat id");
  }
}

// The list is loaded once per state and cached. A throw inside with_list leaves its lock unusable,
// so the next list call answers os_error "busy", while the pending slot still works.
TEST(State, LoadsOnceAndABrokenLockAnswersBusy) {
  Scratch s;
  wexo_test::HomeAs home(s.root().c_str());
  // The state is made before the store exists. Since the first call still finds A, the store is
  // read on first use, not at construction.
  LocalFolders state(Places{s.root(), {}});
  save(s.at("local-folders.json"), std::vector<Stored>{grant("f1", s.dir("A"))}).value();
  auto roots = roots_for(state, std::nullopt);
  ASSERT_TRUE(roots);
  EXPECT_EQ(roots->size(), 1u);
  // The cached list is used from now on: changes on disk are not seen.
  save(s.at("local-folders.json"), {}).value();
  EXPECT_EQ(roots_for(state, std::nullopt)->size(), 1u);

  EXPECT_THROW(
      state.with_list([](FolderList&) -> ReplyResult<int> { throw std::runtime_error("unexpected"); }),
      std::runtime_error);
  auto busy = roots_for(state, std::nullopt);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().code, "os_error");
  EXPECT_EQ(busy.error().message, "busy");
  // The other slot has its own lock.
  EXPECT_TRUE(state.with_pending([](std::optional<Pending>&) -> ReplyResult<void> { return {}; }));

  // A state with no data folder reports that on first use.
  LocalFolders nowhere(Places{});
  EXPECT_EQ(roots_for(nowhere, std::nullopt).error().message, "no app data folder");
}

}  // namespace
}  // namespace wexo_desktop::core::local_files
