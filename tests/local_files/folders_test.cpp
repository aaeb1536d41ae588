// The sharing commands, end to end through the in-process app with the folder panel faked, and counting.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <thread>

#include "context.h"
#include "core/local_files/folders.h"
#include "core/local_files/mod.h"
#include "framework/sys.h"
#include "framework/testing/app.h"
#include "scratch.h"
#include "shell_app.h"
#include "startup.h"

namespace wexo_desktop::core::local_files {
namespace {

using framework::testing::FakeWindow;
using framework::testing::TestApp;
using nlohmann::json;
using wexo_test::HomeAs;
using wexo_test::read_text;
using wexo_test::Scratch;

using Clock = std::chrono::steady_clock;

// Thirty files under top/a plus deep.txt give 31. The hidden file, the files under the hidden
// folders .git and .cache, and both links add nothing. The 50000 limit and five-second deadline
// are generous enough that the walk is not cut short.
TEST(CountFiles, CountsRegularFilesButNotHiddenOnesOrLinks) {
  Scratch s;
  for (int i = 0; i < 30; ++i) s.file("top/a/f" + std::to_string(i));
  s.file("top/b/c/deep.txt");
  s.file("top/.hidden-file");
  s.file("top/.git/objects/x");
  s.file("top/b/.cache/y");
  s.link("top/link-to-file", s.at("top/b/c/deep.txt"));
  s.link("top/link-to-folder", s.at("top/a"));
  auto count = count_files(s.at("top"), 50000, Clock::now() + std::chrono::seconds(5));
  EXPECT_EQ(count.files, 31u);
  EXPECT_FALSE(count.cut_short);

  // Entries seen, hidden ones included, count toward the limit.
  count = count_files(s.at("top"), 10, Clock::now() + std::chrono::seconds(5));
  // The early stop is reported through cut_short. The file count can be below 10 because part of
  // that budget went to entries that were seen but not counted.
  EXPECT_TRUE(count.cut_short);
  EXPECT_LE(count.files, 10u);
  // A deadline that has already passed stops the walk before any file is counted, and this is
  // reported as cut short too.
  count = count_files(s.at("top"), 50000, Clock::now());
  EXPECT_TRUE(count.cut_short);
  EXPECT_EQ(count.files, 0u);
  // A folder that does not exist counts zero, and this is not treated as a cut-short walk.
  count = count_files(s.at("nothing"), 50000, Clock::now() + std::chrono::seconds(5));
  EXPECT_EQ(count.files, 0u);
  EXPECT_FALSE(count.cut_short);
}

TEST(CallerCheck, NeedsTheMainWindowShowingTheAppsPage) {
  // Builds a fake window with the given label. A missing URL becomes an empty string here, and the
  // test clears it afterwards where it needs no URL at all.
  auto window = [](std::string label, std::optional<std::string> url) {
    return std::make_shared<FakeWindow>(std::move(label), url.value_or(""), framework::WebViewHooks{},
                                        nullptr);
  };
  EXPECT_TRUE(main_window_page(*window("main", "wexo://localhost/index.html")));
  struct Case {
    std::string label;
    std::optional<std::string> url;
    std::string message;
  } cases[] = {
      {"other", "wexo://localhost/index.html", "not the main window"},
      {"Main", "wexo://localhost/", "not the main window"},
      {"main", "https://evil.example/", "not the app's own page"},
      {"main", "wexo://localhost.evil/", "not the app's own page"},
  };
  // The label is compared case-sensitively, so "Main" fails even on the app's page. A host that
  // merely begins with localhost is not the app's origin.
  for (const auto& c : cases) {
    auto r = main_window_page(*window(c.label, c.url));
    ASSERT_FALSE(r) << c.label;
    EXPECT_EQ(r.error().code, "origin_not_allowed");
    EXPECT_EQ(r.error().message, c.message);
  }
  // A window whose URL cannot be read gets its own message rather than being handled as an empty
  // URL.
  auto unreadable = window("main", std::nullopt);
  unreadable->set_url(std::nullopt);
  EXPECT_EQ(main_window_page(*unreadable).error().message, "no frame URL");
}

// The real app with the real dispatcher; HOME and the store live in scratch folders.
class Sharing : public ::testing::Test {
 protected:
  // HOME points at a scratch folder for the whole test. Any store left in the data folder is
  // removed, so each test starts with no shared folders.
  void SetUp() override {
    home_ = s_.dir("home");
    home_as_ = std::make_unique<HomeAs>(home_.c_str());
    store_ = wexo_test::xdg().data + "/io.wexo.mac/local-folders.json";
    std::filesystem::remove_all(wexo_test::xdg().data + "/io.wexo.mac");
    auto made = wexo_test::shell_app();
    ASSERT_TRUE(made) << made.error().message;
    app_ = std::move(*made);
    // Stands in for the folder panel. Each request is recorded in picks_ and answered with
    // next_pick_; an empty next_pick_ acts as a cancelled panel.
    app_->dialogs().folder = [this](const framework::FolderPick& pick) {
      picks_.push_back(pick);
      return next_pick_;
    };
  }
  // Ends the app while HOME and the scratch folders still exist.
  void TearDown() override { app_.reset(); }

  // Returns the reply's value whether the command succeeded or not. When ok is given, it receives
  // the outcome so the caller can check it.
  json call(const std::string& command, const json& payload = json::object(), bool* ok = nullptr) {
    auto r = app_->call(command, payload);
    if (ok) *ok = r.ok;
    return r.value();
  }
  // Expects success and returns the reply value.
  json ok(const std::string& command, const json& payload = json::object()) {
    auto r = app_->call(command, payload);
    EXPECT_TRUE(r.ok) << command << ": " << r.text;
    return r.value();
  }
  // Expects failure and returns the reply value, which then holds the error answer.
  json error(const std::string& command, const json& payload = json::object()) {
    auto r = app_->call(command, payload);
    EXPECT_FALSE(r.ok) << command << ": " << r.text;
    return r.value();
  }
  // Sets the path the faked panel will answer with, then runs folders_add. The reply is returned
  // unchecked, so it holds either an added record or an error code and message.
  json add(const std::string& folder, json request = json::object()) {
    next_pick_ = folder;
    return app_->call("folders_add", {{"request", std::move(request)}}).value();
  }
  // Creates the files f0 to f(files-1) under home/rel. The folder itself is made even when files
  // is 0.
  std::string folder_with(const std::string& rel, int files) {
    for (int i = 0; i < files; ++i) s_.file("home/" + rel + "/f" + std::to_string(i));
    return s_.dir("home/" + rel);
  }
  std::shared_ptr<LocalFolders> state() { return app_->app()->state<LocalFolders>(); }
  // Moves the pending confirmation's creation time back by the given amount, or forward if it is
  // negative. Without a pending choice nothing changes, and the call must still succeed.
  void age_pending(std::chrono::seconds by) {
    ASSERT_TRUE(state()->with_pending([&](std::optional<Pending>& p) -> ReplyResult<void> {
      if (p) p->created -= by;
      return {};
    }));
  }

  Scratch s_;
  std::string home_, store_;
  std::unique_ptr<HomeAs> home_as_;
  std::unique_ptr<TestApp> app_;
  std::optional<std::string> next_pick_;
  std::vector<framework::FolderPick> picks_;
};

TEST_F(Sharing, AddListRemoveRoundTrip) {
  // A fresh store lists nothing.
  EXPECT_EQ(ok("folders_list"), json::array());
  const auto work = s_.dir("home/Work");
  auto added = add(work, {{"chat", "c1"}});
  ASSERT_TRUE(added.contains("added")) << added.dump();
  const auto& item = added["added"];
  EXPECT_EQ(item["name"], "Work");
  EXPECT_EQ(item["path"], work);
  EXPECT_EQ(item["missing"], false);
  // A new grant defaults to suggest access and records the chat that asked for it.
  EXPECT_EQ(item["access"], "suggest");
  EXPECT_EQ(item["chats"], json::array({"c1"}));
  EXPECT_FALSE(added.contains("large"));
  const auto id = item["id"].get<std::string>();
  EXPECT_THAT(id, ::testing::MatchesRegex("f[0-9a-f]+"));

  // Replies keep the field order of the records.
  auto text = app_->call("folders_list").text;
  // The exact text pins both the field order and the compact formatting of the list reply.
  EXPECT_EQ(text, "[{\"id\":\"" + id + "\",\"name\":\"Work\",\"path\":\"" + work +
                      "\",\"missing\":false,\"access\":\"suggest\",\"chats\":[\"c1\"]}]");
  EXPECT_TRUE(read_text(store_).find(id) != std::string::npos);

  // Removing the only folder answers the empty list and rewrites the store as an empty version 2
  // document.
  EXPECT_EQ(ok("folders_remove", {{"request", {{"id", id}}}}), json::array());
  EXPECT_EQ(read_text(store_), "{\n  \"version\": 2,\n  \"folders\": []\n}");
}

// Each refusal names the argument and the command: an unknown field, an unknown access variant, a
// wrong type, and an array with too many elements.
TEST_F(Sharing, TheRequestsAreReadStrictly) {
  auto refused = error("folders_remove", {{"request", {{"id", "x"}, {"extra", 1}}}});
  EXPECT_EQ(refused,
            "invalid args `request` for command `folders_remove`: unknown field `extra`, expected `id`");
  EXPECT_EQ(
      error("folders_set_access", {{"request", {{"id", "x"}, {"access", "write"}}}}),
      "invalid args `request` for command `folders_set_access`: unknown variant `write`, expected `read` or "
      "`suggest`");
  EXPECT_EQ(error("folders_confirm", {{"request", {{"token", nullptr}}}}),
            "invalid args `request` for command `folders_confirm`: invalid type: null, expected a string");
  EXPECT_EQ(
      error("folders_add", {{"request", json::array({nullptr, nullptr, nullptr, nullptr})}}),
      "invalid args `request` for command `folders_add`: invalid length 4, expected fewer elements in array");

  const auto work = s_.dir("home/Work");
  const auto id = add(work)["added"]["id"].get<std::string>();
  // The array form of a request works like the object.
  EXPECT_EQ(ok("folders_set_access", {{"request", json::array({id, {{"read", nullptr}}})}})[0]["access"],
            "read");
  // An array holding only the id is enough to remove the folder.
  EXPECT_EQ(ok("folders_remove", {{"request", json::array({id})}}), json::array());
}

// The start text "projects" leads to home/Documents/Projects despite the lower case, which names
// the folder in the title and starts the panel there. No start text, or one that matches nothing,
// gives the generic title and starts at HOME.
TEST_F(Sharing, PanelTextAndStartFolderComeFromTheStartText) {
  const auto projects = s_.dir("home/Documents/Projects");
  add(projects, {{"start", "projects"}});
  add(projects);
  add(projects, {{"start", "nothing like this"}});
  ASSERT_EQ(picks_.size(), 3u);
  EXPECT_EQ(picks_[0].title,
            "Click Open to share \xE2\x80\x9CProjects\xE2\x80\x9D with Wexo, or go to a different folder.");
  EXPECT_EQ(picks_[0].start_folder, projects);
  EXPECT_EQ(picks_[1].title, "Choose the folder to share with Wexo");
  EXPECT_EQ(picks_[1].start_folder, home_);
  EXPECT_EQ(picks_[2].start_folder, home_);

  // A start text of 1024 characters is still accepted and opens a panel. At 1025 the request is
  // refused before any panel opens, and the length error is answered ahead of the bad chat id in
  // the same request.
  std::string long_start(1024, 'x');
  add(projects, {{"start", long_start}});
  EXPECT_EQ(picks_.size(), 4u);
  auto too_long = add(projects, {{"start", long_start + "x"}, {"chat", "not a chat"}});
  EXPECT_EQ(too_long, json({{"code", "invalid_request"}, {"message", "the folder's name is too long"}}));
  // With a valid start text, the bad chat id is what gets refused.
  auto bad_chat = add(projects, {{"start", "Projects"}, {"chat", "not a chat"}});
  EXPECT_EQ(bad_chat, json({{"code", "invalid_request"}, {"message", "not a chat id"}}));
  EXPECT_EQ(picks_.size(), 4u) << "no panel opens for a refused request";
}

// An empty pick acts as a cancel. The call still succeeds, added is null and the current list
// comes back.
TEST_F(Sharing, CancelAnswersTheListWithoutAnAddition) {
  const auto id = add(s_.dir("home/Work"))["added"]["id"];
  next_pick_ = std::nullopt;
  auto r = app_->call("folders_add", {{"request", json::object()}});
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.value()["added"], nullptr);
  EXPECT_EQ(r.value()["folders"][0]["id"], id);
  // The raw text is checked so that even a null "large" field would be caught.
  EXPECT_EQ(r.text.find("large"), std::string::npos);
}

// The main thread drops the work of showing the picker (its loop has ended): the call ends, adding nothing.
TEST_F(Sharing, APickerTheMainThreadDropsEndsTheCall) {
  next_pick_ = folder_with("docs", 1);
  // Main-thread work is dropped only around this one call, so later commands in the test run
  // normally.
  app_->drop_main_work(true);
  auto r = app_->call("folders_add", {{"request", json::object()}});
  app_->drop_main_work(false);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value(), json({{"code", "window_unavailable"}, {"message", "the app window is gone"}}));
  EXPECT_TRUE(picks_.empty());
  EXPECT_EQ(ok("folders_list"), json::array());
}

// Adding a folder that is already shared merges into its grant. Asking for suggest (null is the
// default) raises read to suggest, but a later add asking for read keeps suggest.
TEST_F(Sharing, AccessIsRaisedByAddingButLoweredOnlyBySetAccess) {
  const auto work = s_.dir("home/Work");
  EXPECT_EQ(add(work, {{"access", "read"}})["added"]["access"], "read");
  EXPECT_EQ(add(work, {{"access", nullptr}})["added"]["access"], "suggest");
  EXPECT_EQ(add(work, {{"access", "read"}})["added"]["access"], "suggest");
  const auto id = add(work)["added"]["id"];
  // Only folders_set_access lowers the access, and that change is saved to the store.
  EXPECT_EQ(ok("folders_set_access", {{"request", {{"id", id}, {"access", "read"}}}})[0]["access"], "read");
  EXPECT_NE(read_text(store_).find("\"access\": \"read\""), std::string::npos);
  // An id that is not in the list is refused as not_found.
  EXPECT_EQ(error("folders_set_access", {{"request", {{"id", "f0"}, {"access", "read"}}}}),
            json({{"code", "not_found"}, {"message", "that folder isn't shared"}}));
}

TEST_F(Sharing, RefusesFoldersThatMayNotBeShared) {
  const auto file = s_.file("home/notes.txt");
  struct Case {
    std::string picked;
    std::string code;
  } cases[] = {
      {home_, "too_broad"},
      {"/", "too_broad"},
      {"/usr", "system_folder"},
      {s_.dir("home/.config"), "hidden_folder"},
      {s_.at("home/gone"), "not_found"},
      {file, "not_a_folder"},
  };
  // HOME itself and / are too broad, /usr is a system folder, a dotted folder is hidden, a missing
  // path is not found, and a file is not a folder.
  for (const auto& c : cases) EXPECT_EQ(add(c.picked)["code"], c.code) << c.picked;
  EXPECT_EQ(add(s_.at("home/gone"))["message"], "that folder can't be opened");
  EXPECT_EQ(add(file)["message"], "pick a folder");
  // A path that is not UTF-8 would be stored changed (U+FFFD) and never found again.
  EXPECT_EQ(add(s_.dir("home/caf\xE9")), json({{"code", "invalid_request"},
                                               {"message",
                                                "that folder's path isn't valid UTF-8, so it can't "
                                                "be shared"}}));
  // Nothing was added, so the store was never created.
  EXPECT_EQ(ok("folders_list"), json::array());
  EXPECT_FALSE(std::filesystem::exists(store_));
}

// The picked path is swapped, as fast as the system allows, between the folder and a link to a large hidden
// folder that may not be shared. Whatever each add meets, it grants the folder or refuses: it never grants
// or counts the hidden one.
TEST_F(Sharing, APickedFolderSwappedForALinkNeverGrantsOrCountsWhatItLeadsTo) {
  // With 10000 files the hidden folder would need confirmation, so counting it would show up as a
  // large reply.
  const auto hidden = folder_with(".hidden", 10000);
  const auto picked = folder_with("Pick", 3);
  const auto spare = s_.link("home/Spare", hidden);
  // The folder's identity is taken from a handle opened before any swap starts. Every grant made
  // in the loop must carry exactly this bookmark.
  const auto picked_id = bookmark_text([&] {
    auto handle = framework::sys::open(picked, O_PATH | O_DIRECTORY);
    return *folder_id(handle->get());
  }());
  std::atomic<bool> stop{false};
  // Exchanging the two names in one step means the picked path is always either the real folder or
  // the link to the hidden one, never absent.
  std::thread swapper([&] {
    while (!stop) ::renameat2(AT_FDCWD, picked.c_str(), AT_FDCWD, spare.c_str(), RENAME_EXCHANGE);
  });
  int added = 0, refused = 0;
  for (int round = 0; round < 300; ++round) {
    const auto answer = add(picked);
    // Any refusal must come from meeting the link's hidden target, not from some other failure.
    if (answer.contains("code")) {
      EXPECT_EQ(answer["code"], "hidden_folder") << answer;
      ++refused;
      continue;
    }
    ++added;
    ASSERT_FALSE(answer.contains("large")) << "the hidden folder was counted";
    ASSERT_TRUE(answer["added"].is_object()) << answer;
    // The grant is the folder wherever the swap has just put it, and only the folder.
    EXPECT_THAT(answer["added"]["path"].get<std::string>(), ::testing::AnyOf(picked, spare));
    // Reads the stored bookmarks directly from the state instead of from a reply.
    auto bookmarks = state()->with_list([](FolderList& list) -> ReplyResult<std::vector<std::string>> {
      std::vector<std::string> out;
      for (const auto& entry : list.entries()) out.push_back(entry.bookmark);
      return out;
    });
    // A single entry with the picked folder's identity shows that the grant followed the folder,
    // not the link.
    EXPECT_EQ(*bookmarks, std::vector<std::string>{picked_id});
    // Removed so the next round starts with an empty list instead of merging into this grant.
    ok("folders_remove", {{"request", {{"id", answer["added"]["id"]}}}});
  }
  stop = true;
  swapper.join();
  // Both outcomes must occur within the 300 rounds, which shows the swap really raced the adds.
  EXPECT_GT(added, 0);
  EXPECT_GT(refused, 0);
}

TEST_F(Sharing, LargeFoldersWaitForConfirmation) {
  // 9999 files is still added at once; 10000 is where confirmation begins.
  EXPECT_TRUE(add(folder_with("Small", 9999)).at("added").is_object());
  const auto big = folder_with("Big", 10000);
  // The chat and access asked for are held with the pending choice and applied on confirmation.
  auto large = add(big, {{"chat", "c7"}, {"access", "read"}});
  EXPECT_EQ(large["added"], nullptr);
  ASSERT_TRUE(large.contains("large")) << large.dump();
  EXPECT_THAT(large["large"]["token"].get<std::string>(), ::testing::MatchesRegex("[0-9a-f]{32}"));
  EXPECT_EQ(large["large"]["name"], "Big");
  EXPECT_EQ(large["large"]["files"], 10000);
  EXPECT_EQ(large["large"]["more"], false);
  // The list in the reply holds only Small, because Big has not been added yet.
  EXPECT_EQ(large["folders"].size(), 1u);
  const auto token = large["large"]["token"].get<std::string>();

  const json expired = {{"code", "expired"}, {"message", "That choice expired. Choose the folder again."}};
  // A token that does not match the pending one is answered as expired, exactly like an old one.
  EXPECT_EQ(error("folders_confirm", {{"request", {{"token", "0123"}}}}), expired);
  // At 599 seconds old the choice is still within its time, so confirming succeeds.
  age_pending(std::chrono::seconds(599));
  auto confirmed = ok("folders_confirm", {{"request", {{"token", token}}}});
  EXPECT_EQ(confirmed["added"]["path"], big);
  EXPECT_EQ(confirmed["added"]["access"], "read");
  EXPECT_EQ(confirmed["added"]["chats"], json::array({"c7"}));
  EXPECT_EQ(confirmed["folders"].size(), 2u);
  // A token works only once; after confirming, it is expired.
  EXPECT_EQ(error("folders_confirm", {{"request", {{"token", token}}}}), expired);

  // Already shared: merged without counting, whatever its size.
  auto merged = add(big, {{"chat", "c8"}});
  // The new chat is appended to the existing grant, and no count is made.
  EXPECT_EQ(merged["added"]["chats"], json::array({"c7", "c8"}));
  EXPECT_FALSE(merged.contains("large"));
}

TEST_F(Sharing, AnOldOrReplacedConfirmationIsExpired) {
  const json expired = {{"code", "expired"}, {"message", "That choice expired. Choose the folder again."}};
  const auto first = add(folder_with("One", 10000))["large"]["token"].get<std::string>();
  const auto second = add(folder_with("Two", 10000))["large"]["token"].get<std::string>();
  // The second large add replaced the first pending choice, so the first token is expired.
  EXPECT_EQ(error("folders_confirm", {{"request", {{"token", first}}}}), expired);
  // At 601 seconds old the remaining choice is past its time.
  age_pending(std::chrono::seconds(601));
  EXPECT_EQ(error("folders_confirm", {{"request", {{"token", second}}}}), expired);
  // Moving the time back does not revive it, because the failed confirmation already dropped the
  // choice.
  age_pending(std::chrono::seconds(-601));
  EXPECT_EQ(error("folders_confirm", {{"request", {{"token", second}}}}), expired)
      << "an old choice is dropped";
  // Neither large folder was ever added.
  EXPECT_EQ(ok("folders_list"), json::array());
}

TEST_F(Sharing, ForgettingAChatDropsItsGrantsButKeepsThoseForEveryChat) {
  const auto a = add(s_.dir("home/A"), {{"chat", "c"}})["added"]["id"];
  const auto b = add(s_.dir("home/B"), {{"chat", "c"}})["added"]["id"];
  // B now has the chats c and d.
  add(s_.at("home/B"), {{"chat", "d"}});
  // With no chat given, the grant's chat list stays empty.
  const auto all = add(s_.dir("home/All"))["added"]["id"];
  EXPECT_EQ(error("folders_forget_chat", {{"request", {{"chat", "bad chat"}}}})["message"], "not a chat id");
  // A loses its only chat and is dropped entirely. B keeps d, and All, whose chat list is empty,
  // is left untouched.
  auto left = ok("folders_forget_chat", {{"request", {{"chat", "c"}}}});
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0]["id"], b);
  EXPECT_EQ(left[0]["chats"], json::array({"d"}));
  EXPECT_EQ(left[1]["id"], all);
  EXPECT_EQ(left[1]["chats"], json::array());
  (void)a;
}

TEST_F(Sharing, RemovingAnUnknownIdWritesNothing) {
  add(s_.dir("home/A"));
  // The store is deleted so that any later write would recreate it and be seen.
  std::filesystem::remove(store_);
  // An unknown id still answers the current list of one, without writing the store.
  EXPECT_EQ(ok("folders_remove", {{"request", {{"id", "nope"}}}}).size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(store_));
  const auto id = ok("folders_list")[0]["id"];
  // Setting the access the folder already has changes nothing, so nothing is written either.
  EXPECT_EQ(ok("folders_set_access", {{"request", {{"id", id}, {"access", "suggest"}}}}).size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(store_)) << "an unchanged access is not written";
}

TEST_F(Sharing, TwentyFoldersAtMost) {
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(add(s_.dir("home/d" + std::to_string(i)))["added"].is_object());
  // The 21st distinct folder is refused.
  EXPECT_EQ(add(s_.dir("home/d20")),
            json({{"code", "too_many"}, {"message", "Wexo can use up to 20 folders. Remove one first."}}));
  // Even at the limit, adding a chat to an already shared folder works, because it merges rather
  // than adds.
  EXPECT_TRUE(add(s_.at("home/d3"), {{"chat", "x"}})["added"].is_object());
}

TEST_F(Sharing, AFailedSaveIsAnsweredByEveryCommandUntilAWriteSucceeds) {
  const auto data = wexo_test::xdg().data + "/io.wexo.mac";
  // A file where the app's data folder should be makes every store write fail.
  wexo_test::write_text(data, "a file where the folder goes");
  const auto failed = add(s_.dir("home/A"));
  EXPECT_EQ(failed["code"], "os_error");
  // The change is kept but unsaved: each later command writes it first, and answers the failure meanwhile.
  EXPECT_EQ(error("folders_list"), failed);
  EXPECT_EQ(error("folders_remove", {{"request", {{"id", "nope"}}}}), failed);
  // Once the obstacle is removed, the next command saves the kept change, and the store on disk
  // then holds the one folder.
  std::filesystem::remove(data);
  EXPECT_EQ(ok("folders_list").size(), 1u);
  EXPECT_EQ(load(store_).size(), 1u);
}

// Mounts a small tmpfs on a folder for one scope; needs root.
class SmallDisk {
 public:
  // Mounts a 64k tmpfs with mode 0700. If the mount is refused, the error text is kept in refusal_
  // so the test can skip with a reason.
  explicit SmallDisk(std::string folder) : folder_(std::move(folder)) {
    std::filesystem::create_directories(folder_);
    mounted_ = ::mount("tmpfs", folder_.c_str(), "tmpfs", 0, "size=64k,mode=0700") == 0;
    if (!mounted_) refusal_ = std::strerror(errno);
  }
  // A lazy detach lets the unmount go through even if something still has the mount open.
  ~SmallDisk() {
    if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
  }
  // Copying is forbidden, so only one object ever unmounts the folder.
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& refusal() const { return refusal_; }
  // Takes every free byte with one file.
  void fill() const {
    const auto filler = folder_ + "/filler";
    const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    // An ASSERT in a void function only returns from fill; the test itself keeps running.
    ASSERT_GE(fd, 0);
    const std::string chunk(4096, 'x');
    // Writes 4096-byte chunks until a write returns 0 or fails, which means the disk is full.
    while (::write(fd, chunk.data(), chunk.size()) > 0) {
    }
    ::close(fd);
  }
  void free_space() const { std::filesystem::remove(folder_ + "/filler"); }

 private:
  std::string folder_;
  bool mounted_ = false;
  std::string refusal_;
};

TEST_F(Sharing, OnAFullDiskEveryRetryFailsUntilSpaceReturnsAndTheChangeOutlivesARestart) {
  // The tmpfs sits over the app's data folder, so the store lives on the small disk.
  const SmallDisk disk(wexo_test::xdg().data + "/io.wexo.mac");
  if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs was refused (" << disk.refusal() << "); needs root";
  add(s_.dir("home/A"));
  add(s_.dir("home/B"));
  const auto folders = ok("folders_list");
  ASSERT_EQ(folders.size(), 2u);
  const auto a = folders[0]["id"];

  disk.fill();
  const json full = {{"code", "os_error"}, {"message", "no storage space"}};
  EXPECT_EQ(error("folders_remove", {{"request", {{"id", a}}}}), full);
  // The remove is kept but unsaved, so retrying it must report the same failure instead of
  // success.
  EXPECT_EQ(error("folders_remove", {{"request", {{"id", a}}}}), full) << "a retry must not answer done";
  EXPECT_EQ(error("folders_list"), full);
  EXPECT_EQ(error("folders_set_access", {{"request", {{"id", folders[1]["id"]}, {"access", "read"}}}}), full);

  // With space back, the next command saves the kept remove, and only B is left.
  disk.free_space();
  const auto left = ok("folders_list");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0]["id"], folders[1]["id"]);

  // A restart reads the change back.
  app_.reset();
  // A new app reads the store from disk, which shows the remove was really saved.
  auto again = wexo_test::shell_app();
  ASSERT_TRUE(again) << again.error().message;
  app_ = std::move(*again);
  EXPECT_EQ(ok("folders_list"), left);
}

TEST_F(Sharing, StartUpRemovesTemporaryFilesOfEndedProcessesOnly) {
  // This child exits at once and is reaped, so its pid no longer belongs to a running process.
  const pid_t ended = ::fork();
  ASSERT_GE(ended, 0);
  if (ended == 0) ::_exit(0);
  ::waitpid(ended, nullptr, 0);
  // This child waits in pause until the test kills it, so its pid stays alive throughout the
  // restart.
  const pid_t alive = ::fork();
  ASSERT_GE(alive, 0);
  if (alive == 0) {
    ::pause();
    ::_exit(0);
  }
  const auto data = wexo_test::xdg().data + "/io.wexo.mac/";
  const auto config = wexo_test::xdg().config + "/io.wexo.mac/";
  auto file = [](const std::string& path) {
    wexo_test::write_text(path, "partial");
    return path;
  };
  // These names follow the temporary-file patterns exactly and carry the ended pid.
  const auto gone = {file(data + "local-folders.json.tmp-" + std::to_string(ended)),
                     file(config + ".zoom." + std::to_string(ended) + ".wexo-saving")};
  // These are kept: one carries the live pid, and the others differ from the patterns by an extra
  // x, another file name, or a .old suffix.
  const auto kept = {file(data + "local-folders.json.tmp-" + std::to_string(alive)),
                     file(config + ".zoom." + std::to_string(alive) + ".wexo-saving"),
                     file(data + "local-folders.json.tmp-x" + std::to_string(ended)),
                     file(data + "other.tmp-" + std::to_string(ended)),
                     file(config + ".zoom." + std::to_string(ended) + ".wexo-saving.old")};

  // Restarting the app runs the startup cleanup.
  app_.reset();
  auto started = wexo_test::shell_app();
  ASSERT_TRUE(started) << started.error().message;
  app_ = std::move(*started);
  for (const auto& path : gone) EXPECT_FALSE(std::filesystem::exists(path)) << path;
  for (const auto& path : kept) EXPECT_TRUE(std::filesystem::exists(path)) << path;
  ::kill(alive, SIGKILL);
  ::waitpid(alive, nullptr, 0);
  // The config folder is removed here because SetUp clears only the data folder.
  std::filesystem::remove_all(config);
}

TEST_F(Sharing, FolderStartDescribesTheFolder) {
  s_.dir("home/Documents/Projects");
  // The match ignores case and answers the folder's real name, its form under ~, and its full
  // path.
  EXPECT_EQ(app_->call("folders_start", {{"request", {{"start", "~/documents/projects"}}}}).text,
            "{\"name\":\"Projects\",\"shown\":\"~/Documents/Projects\",\"path\":\"" + home_ +
                "/Documents/Projects\"}");
  // A start text that matches nothing is answered with null, not an error.
  EXPECT_EQ(ok("folders_start", {{"request", {{"start", "nowhere"}}}}), nullptr);
  // 1024 spaces is within the length limit and matches nothing; 1025 characters is refused.
  EXPECT_EQ(ok("folders_start", {{"request", json::array({std::string(1024, ' ')})}}), nullptr);
  EXPECT_EQ(error("folders_start", {{"request", {{"start", std::string(1025, 'x')}}}}),
            json({{"code", "invalid_request"}, {"message", "the folder's name is too long"}}));
  // With HOME unset there is nowhere to look, so the answer is null.
  HomeAs no_home(nullptr);
  EXPECT_EQ(ok("folders_start", {{"request", {{"start", "Documents"}}}}), nullptr);
}

}  // namespace
}  // namespace wexo_desktop::core::local_files
