// The grant store: the file format, merging, names and roots, tokens, chat ids and the state's locks.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/local_files/mod.h"
#include "scratch.h"

namespace wexo_desktop::core::local_files {
namespace {

using paths::Access;
using wexo_test::read_text;
using wexo_test::Scratch;
using wexo_test::write_text;

Stored grant(std::string id, std::string path, Access access = Access::Suggest,
             std::vector<std::string> chats = {}) {
  return {std::move(id), std::move(path), "", access, std::move(chats)};
}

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

  ASSERT_TRUE(save(path, {}));
  EXPECT_EQ(read_text(path), "{\n  \"version\": 2,\n  \"folders\": []\n}");
  EXPECT_TRUE(load(path).empty());
}

TEST(Store, ReadsVersionsAndFormsAndRefusesDamagedFilesAsAWhole) {
  const std::vector<Stored> one = {grant("f1", "/a")};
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
  EXPECT_TRUE(load(s.at("missing.json")).empty());
  EXPECT_TRUE(load(s.dir("a-folder")).empty());
}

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

TEST(Store, FailedSavesLeaveTheOldFileAndNeverWriteThroughALink) {
  Scratch s;
  const auto path = s.at("app/local-folders.json");
  ASSERT_TRUE(save(path, std::vector<Stored>{grant("f1", "/a")}));
  const auto before = read_text(path);
  const auto temporary = path + ".tmp-" + std::to_string(::getpid());

  s.dir("app/local-folders.json.tmp-" + std::to_string(::getpid()));
  auto failed = save(path, std::vector<Stored>{grant("f2", "/b")});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, "os_error");
  EXPECT_EQ(failed.error().message, "is a directory");
  EXPECT_EQ(read_text(path), before);
  std::filesystem::remove(temporary);

  const auto target = s.file("elsewhere.txt", "keep");
  s.link("app/local-folders.json.tmp-" + std::to_string(::getpid()), target);
  failed = save(path, std::vector<Stored>{grant("f2", "/b")});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "filesystem loop or indirection limit (e.g. symlink loop)");
  EXPECT_EQ(read_text(target), "keep");
  EXPECT_EQ(read_text(path), before);

  s.file("blocked", "a file where the folder should be");
  failed = save(s.at("blocked/app/local-folders.json"), {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, "os_error");
  EXPECT_EQ(failed.error().message, "not a directory");

  EXPECT_EQ(store_path(Places{}).error().message, "no app data folder");
  EXPECT_EQ(*store_path(Places{s.root(), {}}), s.at("local-folders.json"));
}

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
    if (pid == 0) {
      for (int n = 0; n < 300; ++n)
        if (!save(path, lists[static_cast<std::size_t>(w)])) ::_exit(1);
      ::_exit(0);
    }
    children.push_back(pid);
  }
  int reads = 0, bad = 0;
  bool running = true;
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
  EXPECT_NE(std::find(lists.begin(), lists.end(), load(path)), lists.end());
}

TEST(Grants, MergeChatsAndRaiseAccessButNeverLower) {
  Scratch s;
  const auto folder = s.dir("Work");
  std::vector<Stored> list;
  auto id = add_grant(list, folder, "", "a", false);
  ASSERT_TRUE(id);
  EXPECT_EQ(*add_grant(list, folder + "/", "", "b", false), *id);
  EXPECT_EQ(*add_grant(list, folder, "", "a", false), *id);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].chats, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(list[0].access, Access::Read);

  EXPECT_TRUE(add_grant(list, folder, "", std::nullopt, true));
  EXPECT_TRUE(list[0].chats.empty());
  EXPECT_EQ(list[0].access, Access::Suggest);
  EXPECT_TRUE(add_grant(list, folder, "", "c", false));
  EXPECT_TRUE(list[0].chats.empty());
  EXPECT_EQ(list[0].access, Access::Suggest);
  EXPECT_EQ(list[0].path, folder);
}

TEST(Grants, KeepTwentyAtMostWhileMergesStillWork) {
  Scratch s;
  std::vector<Stored> list;
  for (int i = 0; i < 20; ++i)
    ASSERT_TRUE(add_grant(list, s.dir("d" + std::to_string(i)), "", std::nullopt, true));
  EXPECT_TRUE(add_grant(list, s.at("d7"), "", "chat", false));
  auto refused = add_grant(list, s.dir("d20"), "", std::nullopt, true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "too_many");
  EXPECT_EQ(refused.error().message, "Wexo can use up to 20 folders. Remove one first.");
  EXPECT_EQ(list.size(), 20u);
}

TEST(Grants, IdsAreTheTimeAndProcessInHex) {
  EXPECT_EQ(grant_id(1'000'000'000, 255), "f3b9aca00ff");
  EXPECT_EQ(grant_id(0, 0), "f00");
  const auto id = new_grant_id();
  EXPECT_THAT(id, ::testing::MatchesRegex("f[0-9a-f]+"));
  EXPECT_TRUE(id.ends_with(grant_id(0, static_cast<std::uint32_t>(::getpid())).substr(2)));
}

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
  const auto all = roots_and_folders(list, std::nullopt);
  std::vector<std::string> names;
  for (const auto& item : all.folders) names.push_back(item.name);
  EXPECT_EQ(names,
            (std::vector<std::string>{"Docs", "docs 2", "DOCS 3", "Docs 2 2", "Docs 4", "Folder", "Archive",
                                      "\xC3\x9C"
                                      "ber",
                                      "\xC3\xBC"
                                      "ber"}));
  EXPECT_TRUE(all.folders[6].missing);
  EXPECT_EQ(all.folders[6].path, s.at("gone/Archive"));
  EXPECT_EQ(all.roots.size(), 8u);  // every found folder serves every chat

  const std::vector<Stored> second = {grant("f1", s.dir("m/Docs 2")), grant("f2", s.dir("n/Docs")),
                                      grant("f3", s.dir("o/Docs"))};
  names.clear();
  for (const auto& item : roots_and_folders(second, std::nullopt).folders) names.push_back(item.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Docs 2", "Docs", "Docs 3"}));
}

TEST(Grants, RootsServeTheirChatsAndFollowTheFolderOnDisk) {
  Scratch s;
  const auto real = s.dir("real/Project");
  s.link("Linked", real);
  const std::vector<Stored> list = {grant("f1", s.dir("A"), Access::Read, {"c1"}), grant("f2", s.dir("B")),
                                    grant("f3", s.at("Linked"), Access::Suggest, {"c2"}),
                                    grant("f4", s.at("gone"), Access::Suggest, {})};
  auto roots = roots_and_folders(list, "c1").roots;
  ASSERT_EQ(roots.size(), 2u);
  EXPECT_EQ(roots[0].id, "f1");
  EXPECT_FALSE(roots[0].writable);
  EXPECT_EQ(roots[1].id, "f2");
  EXPECT_TRUE(roots[1].writable);

  roots = roots_and_folders(list, "c2").roots;
  ASSERT_EQ(roots.size(), 2u);
  EXPECT_EQ(roots[1].path, real);
  EXPECT_EQ(roots[1].name, "Project");

  roots = roots_and_folders(list, std::nullopt).roots;
  ASSERT_EQ(roots.size(), 1u);
  EXPECT_EQ(roots[0].id, "f2");
  EXPECT_EQ(locate(list[3]).found, false);
  EXPECT_EQ(locate(list[2]).path, real);
}

TEST(Tokens, AreThirtyTwoLowercaseHexCharacters) {
  auto a = random_token();
  auto b = random_token();
  ASSERT_TRUE(a && b);
  EXPECT_THAT(*a, ::testing::MatchesRegex("[0-9a-f]{32}"));
  EXPECT_NE(*a, *b);
  const std::uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(hex(bytes), "000fa0ff");
}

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

TEST(State, LoadsOnceAndABrokenLockAnswersBusy) {
  Scratch s;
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

  LocalFolders nowhere(Places{});
  EXPECT_EQ(roots_for(nowhere, std::nullopt).error().message, "no app data folder");
}

}  // namespace
}  // namespace wexo_desktop::core::local_files
