// local_files through the in-process app, as a page calls it: the reader's texts and the order of its
// faults, the order of the command's own checks, and the written key order of its replies.
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/local_files/ops.h"
#include "core/local_files/run_op.h"
#include "dispatch.h"
#include "framework/testing/app.h"
#include "scratch.h"
#include "shell_app.h"

namespace wexo_desktop::core::local_files {
namespace {

using framework::testing::CallOptions;
using framework::testing::TestApp;
using nlohmann::json;
using wexo_test::read_text;
using wexo_test::Scratch;
using wexo_test::write_text;

// Fixture: each test starts with three folders in a scratch home, a store that grants them, and a
// fresh in-process app that reads that store.
class LocalFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    s_.dir("Docs");
    s_.dir("Shelf");
    s_.dir("Chat");
    // Requests name a folder by its last path part: "Docs", "Shelf" or "Chat". Docs and Chat allow
    // suggested changes and Shelf is read only. g3 lists chat c1, so only a call made as c1 may
    // reach Chat.
    const json store = {
        {"version", 2},
        {"folders",
         {{{"id", "g1"}, {"path", s_.at("Docs")}, {"access", "suggest"}, {"chats", json::array()}},
          {{"id", "g2"}, {"path", s_.at("Shelf")}, {"access", "read"}, {"chats", json::array()}},
          {{"id", "g3"}, {"path", s_.at("Chat")}, {"access", "suggest"}, {"chats", {"c1"}}}}}};
    // The store sits in the app's folder under the XDG data home. Removing that folder first drops
    // whatever a previous test left there, so the app reads only this store.
    const auto folder = wexo_test::xdg().data + "/io.wexo.mac";
    std::filesystem::remove_all(folder);
    write_text(folder + "/local-folders.json", store.dump());
    // The app is built after the store is written, so its grant state starts from these three
    // folders.
    auto made = wexo_test::shell_app();
    ASSERT_TRUE(made) << made.error().message;
    app_ = std::move(*made);
  }
  // The app is released before the scratch home is cleared.
  void TearDown() override { app_.reset(); }

  // Sends the request the way the page does, wrapped under "request". "chat" is added only when
  // given, so a test can also send a chat of the wrong type.
  framework::testing::CallResult call(const json& request, const std::optional<json>& chat = std::nullopt,
                                      const CallOptions& options = {}) {
    json payload = {{"request", request}};
    if (chat) payload["chat"] = *chat;
    return app_->call("local_files", payload, options);
  }
  // Expects success, printing the request and the reply text if the call fails, and returns the
  // parsed reply.
  json ok(const json& request, const std::optional<json>& chat = std::nullopt) {
    auto r = call(request, chat);
    EXPECT_TRUE(r.ok) << request.dump() << ": " << r.text;
    return r.value();
  }
  // The refusal's message, after checking its code.
  std::string refused(const json& request, const std::string& code,
                      const std::optional<json>& chat = std::nullopt) {
    auto r = call(request, chat);
    EXPECT_FALSE(r.ok) << request.dump();
    EXPECT_EQ(r.value().value("code", ""), code) << request.dump() << ": " << r.text;
    // An absent code or message reads as the empty string, so the expectation fails and shows the
    // reply text.
    return r.value().value("message", "");
  }

  // Scratch paths lie in the test's XDG home folder.
  Scratch s_{wexo_test::xdg().home};
  std::unique_ptr<TestApp> app_;
};

// Every fault is refused with code invalid_request and the reader's exact text. The cases pin both
// the words and which fault wins when several are present.
TEST_F(LocalFiles, TheReaderRefusesEachFaultWithItsText) {
  const std::string ops =
      "expected one of `list`, `stat`, `search`, `create_folder`, `move`, `write`, `trash`, `restore`";
  // A request is either an object tagged by "op" or an array of the op name followed by its fields
  // in order. 1e3 is a double in nlohmann::json and is written as 1000.0, so it is refused as a
  // float even though it is whole. 4294967296 is one past the u32 range.
  struct Case {
    json request;
    std::string message;
  } cases[] = {
      {nullptr, "invalid type: null, expected internally tagged enum Op"},
      {5, "invalid type: integer `5`, expected internally tagged enum Op"},
      {"list", "invalid type: string \"list\", expected internally tagged enum Op"},
      {true, "invalid type: boolean `true`, expected internally tagged enum Op"},
      {json::object(), "missing field `op`"},
      {json::array(), "missing field `op`"},
      {{{"op", 1}}, "invalid type: integer `1`, expected variant identifier"},
      {{{"op", nullptr}}, "invalid type: null, expected variant identifier"},
      {json::array({json::object()}), "invalid type: map, expected variant identifier"},
      {{{"op", "copy"}}, "unknown variant `copy`, " + ops},
      {{{"op", "List"}, {"path", "Docs"}}, "unknown variant `List`, " + ops},
      {{{"op", "list"}}, "missing field `path`"},
      {{{"op", "list"}, {"path", "Docs"}, {"hidden", nullptr}}, "invalid type: null, expected a boolean"},
      {{{"op", "list"}, {"path", "Docs"}, {"Hidden", true}},
       "unknown field `Hidden`, expected `path` or `hidden`"},
      {{{"op", "stat"}, {"path", "Docs"}, {"extra", 1}}, "unknown field `extra`, expected `path`"},
      {{{"op", "write"}, {"path", "Docs/x"}, {"content", "y"}, {"zzz", 1}},
       "unknown field `zzz`, expected one of `path`, `content`, `replace`"},
      {{{"op", "stat"}, {"path", nullptr}}, "invalid type: null, expected a string"},
      {{{"op", "move"}, {"from", "a"}, {"to", "b"}, {"createFolders", 1}},
       "invalid type: integer `1`, expected a boolean"},
      {{{"op", "search"}, {"path", "Docs"}, {"limit", 2.5}},
       "invalid type: floating point `2.5`, expected u32"},
      {{{"op", "search"}, {"path", "Docs"}, {"limit", -1}}, "invalid value: integer `-1`, expected u32"},
      {{{"op", "search"}, {"path", "Docs"}, {"limit", 4294967296}},
       "invalid value: integer `4294967296`, expected u32"},
      {{{"op", "search"}, {"path", "Docs"}, {"limit", 1e3}},
       "invalid type: floating point `1000.0`, expected u32"},
      {{{"op", "search"}, {"path", "Docs"}, {"name", 5}}, "invalid type: integer `5`, expected a string"},
      {json::array({"list"}), "invalid length 0, expected struct variant Op::List with 2 elements"},
      {json::array({"stat"}), "invalid length 0, expected struct variant Op::Stat with 1 element"},
      {json::array({"restore", "x"}),
       "invalid length 1, expected struct variant Op::Restore with 2 elements"},
      {json::array({"stat", 5}), "invalid type: integer `5`, expected a string"},
      {json::array({"stat", "Docs", "more"}), "invalid length 2, expected fewer elements in array"},
      // Several faults: "op" first, then keys in byte order, then the first missing field.
      {{{"op", "copy"}, {"zzz", 1}}, "unknown variant `copy`, " + ops},
      {{{"op", "write"}, {"b", 1}, {"a", 2}},
       "unknown field `a`, expected one of `path`, `content`, `replace`"},
      {{{"op", "write"}, {"path", 5}, {"zzz", 1}}, "invalid type: integer `5`, expected a string"},
      {{{"op", "write"}, {"zzz", 1}}, "unknown field `zzz`, expected one of `path`, `content`, `replace`"},
      {{{"op", "move"}, {"to", 1}}, "invalid type: integer `1`, expected a string"},
      {{{"op", "move"}, {"to", "x"}}, "missing field `from`"},
      {{{"op", "write"}, {"replace", true}, {"path", "x"}}, "missing field `content`"},
  };
  // Each case must fail with invalid_request, and the message is compared whole.
  for (const auto& c : cases) EXPECT_EQ(refused(c.request, "invalid_request"), c.message) << c.request.dump();

  // The unknown key here is 300 bytes long. The message keeps "unknown field `" (15 bytes) plus
  // 185 key bytes, 200 bytes in all, and then ends with an ellipsis in UTF-8.
  const std::string key(300, 'k');
  const auto cut = refused({{"op", "stat"}, {"path", "Docs"}, {key, 1}}, "invalid_request");
  EXPECT_EQ(cut, "unknown field `" + std::string(185, 'k') + "\xE2\x80\xA6");
}

// Checks run in this order: the command's arguments, then the calling window, then the chat id,
// and only then the request.
TEST_F(LocalFiles, ArgumentsCallerAndChatAreCheckedBeforeTheRequest) {
  // With no "request" key the reply is a plain string naming the missing key, not a refusal with a
  // code.
  auto missing = app_->call("local_files", json::object());
  EXPECT_EQ(missing.value(), "command local_files missing required key request");
  // A chat of the wrong type is refused as an invalid argument that names `chat`.
  auto bad_chat = call({{"op", "stat"}, {"path", "Docs"}}, json(5));
  EXPECT_EQ(bad_chat.value(),
            "invalid args `chat` for command `local_files`: invalid type: integer `5`, expected a string");

  // The access list admits only window "main"; run_op checks again, before the chat and the request.
  auto state = app_->app()->state<LocalFolders>();
  // A window named "other" at the same page address is refused with origin_not_allowed. The
  // request is null and the chat id is bad here too, which shows the window is checked before
  // either.
  framework::testing::FakeWindow other("other", "wexo://localhost/index.html", {}, nullptr);
  auto r = run_op(other, *state, nullptr, "bad chat");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "origin_not_allowed");
  EXPECT_EQ(r.error().message, "not the main window");
  // The request is null, yet each refusal is about the chat, so the chat is checked before the
  // request. A 201-byte id, an empty id and an id with a space are all refused.
  for (const json& chat : {json(std::string(201, 'c')), json(""), json("a b")})
    EXPECT_EQ(refused(nullptr, "invalid_request", chat), "not a chat id") << chat.dump();
  // A null chat counts as no chat, and Docs is reachable without one.
  EXPECT_EQ(ok({{"op", "stat"}, {"path", "Docs"}}, json(nullptr))["kind"], "folder");
  // A chat sees its own folders and those of every chat.
  EXPECT_EQ(refused({{"op", "stat"}, {"path", "Chat"}}, "outside_grant").substr(0, 34),
            "\"Chat\" isn't one of the folders We");
  // The same folder is reached when the call is made as c1.
  EXPECT_EQ(ok({{"op", "stat"}, {"path", "Chat"}}, json("c1"))["path"], "Chat");
  // The array form ["stat", "Docs"] is read like the object form.
  EXPECT_EQ(ok(json::array({"stat", "Docs"}))["path"], "Docs");
}

// Every change that touches Shelf, as source or as destination, is refused read_only before any
// path is resolved. A missing source (Docs/nothing) or a malformed trash path still gets
// read_only.
TEST_F(LocalFiles, ReadOnlyFoldersRefuseChangesBeforeAnythingIsLookedAt) {
  write_text(s_.at("Shelf/book.txt"), "book");
  const std::string read_only =
      "\"Shelf\" is read only for Wexo: it can look in it but not change anything. Allow "
      "changes for it in Settings \xE2\x86\x92 Files on this computer.";
  const json requests[] = {
      {{"op", "write"}, {"path", "Shelf/new.txt"}, {"content", "x"}},
      {{"op", "move"}, {"from", "Shelf/book.txt"}, {"to", "Docs/book.txt"}},
      {{"op", "move"}, {"from", "Docs/nothing"}, {"to", "Shelf/book2.txt"}},
      {{"op", "trash"}, {"path", "Shelf/book.txt"}},
      {{"op", "create_folder"}, {"path", "Shelf/new"}},
      {{"op", "restore"}, {"trashed", "../not even a path"}, {"to", "Shelf/back.txt"}},
  };
  for (const auto& request : requests) EXPECT_EQ(refused(request, "read_only"), read_only) << request.dump();
  // Nothing changed: the book keeps its text, nothing appeared in Docs, and Shelf still lists one
  // entry.
  EXPECT_EQ(read_text(s_.at("Shelf/book.txt")), "book");
  EXPECT_FALSE(std::filesystem::exists(s_.at("Docs/book.txt")));
  EXPECT_EQ(ok({{"op", "list"}, {"path", "Shelf"}})["entries"].size(), 1u);
  // A malformed path is refused at the same step, as path resolution would.
  EXPECT_EQ(refused({{"op", "trash"}, {"path", "Docs/../x"}}, "invalid_path"),
            "\"..\" isn't allowed in a path");
  // Read-only comes before the size of the content, and the size before the path is looked at (run_op
  // called directly: megabytes through the test bridge take long).
  auto state = app_->app()->state<LocalFolders>();
  // A window named main passes the origin check. run_op takes the request directly and skips the
  // JSON bridge.
  framework::testing::FakeWindow main("main", "wexo://localhost/index.html", {}, nullptr);
  // 5242881 bytes is one more than 5 × 1024 × 1024.
  const std::string over(5242881, 'x');
  auto shelf = run_op(main, *state, {{"op", "write"}, {"path", "Shelf/x"}, {"content", over}}, std::nullopt);
  ASSERT_FALSE(shelf);
  EXPECT_EQ(shelf.error().code, "read_only");
  // Docs allows changes, so this write reaches the size check. That check refuses it before the
  // missing folder Docs/no is created.
  auto docs = run_op(main, *state, {{"op", "write"}, {"path", "Docs/no/x"}, {"content", over}}, std::nullopt);
  ASSERT_FALSE(docs);
  EXPECT_EQ(docs.error().code, "too_large");
  EXPECT_FALSE(std::filesystem::exists(s_.at("Docs/no")));
}

// Each case hits one refusal. The setup builds a file, a folder, a link leading outside the grant
// and a trashed folder so that every step can be reached.
TEST_F(LocalFiles, EachOperationRefusesInItsOrder) {
  write_text(s_.at("Docs/file.txt"), "file");
  write_text(s_.at("Docs/full/x"), "x");
  std::filesystem::create_directory(s_.at("Docs/folder"));
  write_text(s_.at("outside/x"), "outside");
  // Docs/link points to a folder outside the grant, which holds the file x.
  std::filesystem::create_symlink(s_.at("outside"), s_.at("Docs/link"));
  // Trashing Docs/full gives the trashed path that the restore cases use. full holds x, so trashed
  // + "/x" names an item inside a trashed item rather than a trashed item.
  const auto trashed = ok({{"op", "trash"}, {"path", "Docs/full"}})["trashed"].get<std::string>();
  const std::string exists = "something with that name is already there";
  struct Case {
    json request;
    std::string code, message;
  } cases[] = {
      {{{"op", "list"}, {"path", "Docs/none"}}, "not_found", "that path doesn't exist"},
      {{{"op", "list"}, {"path", "Docs/file.txt"}},
       "not_a_folder",
       "that's a file, not a folder: read it instead"},
      {{{"op", "stat"}, {"path", "Docs/link/x"}},
       "outside_grant",
       "that path leads outside the folder Wexo can use (through a link), so it was refused"},
      {{{"op", "search"}, {"path", "Docs"}, {"name", " "}},
       "invalid_request",
       "give a name or content to look for"},
      {{{"op", "search"}, {"path", "Docs/file.txt"}, {"name", "x"}},
       "not_a_folder",
       "search looks in a folder"},
      {{{"op", "create_folder"}, {"path", "Docs"}},
       "is_grant",
       "that's the shared folder itself; name an item inside it"},
      {{{"op", "create_folder"}, {"path", "Docs/file.txt/x"}},
       "not_a_folder",
       "a part of that path is a file, not a folder"},
      {{{"op", "create_folder"}, {"path", "Docs/folder"}}, "exists", exists},
      {{{"op", "move"}, {"from", "Docs/link"}, {"to", "Docs/x"}},
       "is_link",
       "that item is a link (alias); Wexo doesn't change links"},
      {{{"op", "move"}, {"from", "Docs/folder"}, {"to", "Docs/folder/in"}},
       "invalid_request",
       "a folder can't move into itself"},
      {{{"op", "move"}, {"from", "Docs/folder"}, {"to", "Docs/file.txt"}}, "exists", exists},
      {{{"op", "write"}, {"path", "Docs/file.txt"}, {"content", "x"}},
       "exists",
       "a file with that name is already there: pick another name, or call write_file again with replace: "
       "true to "
       "replace it (the person is asked, and the old file goes to the Trash)"},
      {{{"op", "write"}, {"path", "Docs/folder"}, {"content", "x"}, {"replace", true}},
       "not_a_file",
       "only a file can be replaced"},
      {{{"op", "write"}, {"path", "Docs/link"}, {"content", "x"}, {"replace", true}},
       "is_link",
       "that item is a link (alias); Wexo doesn't change links"},
      {{{"op", "trash"}, {"path", "Docs"}},
       "is_grant",
       "that's the shared folder itself, which Wexo doesn't move, rename or put in the Trash"},
      {{{"op", "trash"}, {"path", "Docs/file.txt"}, {"ifEmpty", true}},
       "not_empty",
       "the folder isn't empty, so it was left as it is"},
      {{{"op", "restore"}, {"trashed", trashed + "/../x"}, {"to", "Docs/x"}},
       "invalid_path",
       "not a path in the Trash"},
      {{{"op", "restore"}, {"trashed", trashed + "-gone"}, {"to", "Docs/x"}},
       "not_found",
       "it's no longer in the Trash"},
      {{{"op", "restore"}, {"trashed", trashed + "/x"}, {"to", "Docs/x"}},
       "outside_grant",
       "only an item in the Trash can be put back"},
      {{{"op", "restore"}, {"trashed", trashed}, {"to", "Docs/file.txt"}}, "exists", exists},
  };
  // Each case must fail with its own code and exact message.
  for (const auto& c : cases) EXPECT_EQ(refused(c.request, c.code), c.message) << c.request.dump();
  // No refused call changed anything: the trashed item, the file and the link are all as before.
  EXPECT_TRUE(std::filesystem::exists(trashed));
  EXPECT_EQ(read_text(s_.at("Docs/file.txt")), "file");
  EXPECT_TRUE(std::filesystem::is_symlink(s_.at("Docs/link")));
}

// Reply text is compared byte for byte. Keys come out in sorted order, and absent values are left
// out rather than written as null.
TEST_F(LocalFiles, RepliesAreWrittenWithSortedKeysAndNothingAbsent) {
  write_text(s_.at("Docs/a.txt"), "abc");
  // Both the access and modification times are set to 1700000000 s and 5000000 ns. modified is
  // reported in milliseconds: 1700000000 × 1000 + 5 = 1700000000005.
  const timespec when[2] = {{1700000000, 5000000}, {1700000000, 5000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, s_.at("Docs/a.txt").c_str(), when, 0), 0);
  EXPECT_EQ(call({{"op", "stat"}, {"path", "Docs/a.txt"}}).text,
            R"({"kind":"file","modified":1700000000005,"name":"a.txt","path":"Docs/a.txt","size":3})");
  EXPECT_EQ(
      call({{"op", "list"}, {"path", "Docs"}}).text,
      R"({"entries":[{"kind":"file","modified":1700000000005,"name":"a.txt","path":"Docs/a.txt","size":3}],)"
      R"("hidden":0,"more":0,"path":"Docs"})");
  // Creating Docs/x/y makes both missing levels and lists them outer first.
  EXPECT_EQ(call({{"op", "create_folder"}, {"path", "Docs/x/y"}}).text,
            R"({"created":["Docs/x","Docs/x/y"],"path":"Docs/x/y"})");
  // The trash reply holds just two keys, one of them the path that was trashed.
  const auto trashed = ok({{"op", "trash"}, {"path", "Docs/x"}});
  EXPECT_EQ(trashed.size(), 2u);
  EXPECT_EQ(trashed["path"], "Docs/x");
  // Replacing a file reports where the old one went under "replaced". In key order that sits
  // between path and size, and its value changes from run to run, so only the ends of the text are
  // checked.
  const auto written = call({{"op", "write"}, {"path", "Docs/a.txt"}, {"content", "new"}, {"replace", true}});
  EXPECT_TRUE(written.text.starts_with(R"({"modified":)")) << written.text;
  EXPECT_NE(written.text.find(R"(,"path":"Docs/a.txt","replaced":")"), std::string::npos) << written.text;
  EXPECT_TRUE(written.text.ends_with(R"(","size":3})")) << written.text;
  // Restoring the replaced item brings the old text back under a new name.
  const auto restored =
      ok({{"op", "restore"}, {"trashed", written.value()["replaced"]}, {"to", "Docs/old.txt"}});
  EXPECT_EQ(read_text(s_.at("Docs/old.txt")), "abc");
  EXPECT_EQ(restored["size"], 3);
  // A move reply starts with the source path, then modified.
  const auto moved = call({{"op", "move"}, {"from", "Docs/old.txt"}, {"to", "Docs/moved.txt"}});
  EXPECT_TRUE(moved.text.starts_with(R"({"from":"Docs/old.txt","modified":)")) << moved.text;
  // A content search for "NEW" matches the text "new" regardless of case. A null limit is taken
  // like an absent one, and each hit carries a snippet.
  const auto found = call({{"op", "search"}, {"path", "Docs"}, {"content", "NEW"}, {"limit", nullptr}});
  EXPECT_TRUE(found.text.starts_with(R"({"capped":false,"hits":[{"kind":"file","modified":)")) << found.text;
  EXPECT_TRUE(found.text.ends_with(R"("path":"Docs/a.txt","size":3,"snippet":"new"}],"path":"Docs"})"))
      << found.text;
}

// All 60 file names match "MATCH" regardless of case. With the limit absent or null, 50 hits come
// back and capped is true.
TEST_F(LocalFiles, SearchWithoutALimitStopsAtFifty) {
  for (int i = 0; i < 60; ++i) write_text(s_.at("Docs/match-" + std::to_string(i)), "");
  const json without = {{"op", "search"}, {"path", "Docs"}, {"name", "MATCH"}};
  json with_null = without;
  with_null["limit"] = nullptr;
  for (const auto& request : {without, with_null}) {
    const auto found = ok(request);
    EXPECT_EQ(found["hits"].size(), 50u);
    EXPECT_EQ(found["capped"], true);
  }
}

// The largest write, every byte a control character that JSON escapes six bytes long, is admitted; a body
// one byte over the command's limit is refused before the command runs.
TEST_F(LocalFiles, TheLargestWriteIsAdmittedAndALargerBodyNeverReachesTheCommand) {
  const std::string content(ops::MAX_WRITE_BYTES, '\x01');
  const std::string body =
      json{{"request", {{"op", "write"}, {"path", "Docs/big.bin"}, {"content", content}}}}.dump();
  ASSERT_GT(body.size(), 6 * ops::MAX_WRITE_BYTES);
  CallOptions largest;
  largest.body = body;
  // The body is sent as given, with no payload built from JSON.
  const auto written = app_->call("local_files", nullptr, largest);
  EXPECT_TRUE(written.ok) << written.text.substr(0, 200);
  EXPECT_EQ(read_text(s_.at("Docs/big.bin")), content);

  // A valid call padded with trailing spaces is still valid JSON. Only its size, one byte over the
  // JSON body limit for local_files, can refuse it.
  const auto limit = wexo_desktop::body_limits("local_files").json;
  std::string over = json{{"request", {{"op", "write"}, {"path", "Docs/over.txt"}, {"content", "x"}}}}.dump();
  over.resize(limit + 1, ' ');
  CallOptions too_large;
  too_large.body = over;
  const auto refused = app_->call("local_files", nullptr, too_large);
  EXPECT_FALSE(refused.ok);
  // The refusal is the bridge's own string, and no file is written.
  EXPECT_EQ(refused.value(), json("the call's body is too large"));
  EXPECT_FALSE(std::filesystem::exists(s_.at("Docs/over.txt")));
}

// "limit": -0 is the integer zero, read as "limit": 0 is.
TEST_F(LocalFiles, SearchLimitMinusZeroIsZero) {
  write_text(s_.at("Docs/match-1"), "");
  // The body is sent as written: a JSON value would be written back as "0".
  auto with_limit = [&](const std::string& limit) {
    CallOptions options;
    options.body = R"({"request":{"op":"search","path":"Docs","name":"MATCH","limit":)" + limit + "}}";
    return app_->call("local_files", nullptr, options);
  };
  // Both calls must succeed and give the same reply text.
  const auto zero = with_limit("0");
  const auto minus_zero = with_limit("-0");
  EXPECT_TRUE(zero.ok) << zero.text;
  EXPECT_TRUE(minus_zero.ok) << minus_zero.text;
  EXPECT_EQ(minus_zero.text, zero.text);
}

}  // namespace
}  // namespace wexo_desktop::core::local_files
