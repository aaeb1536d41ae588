// Path resolution: every path form, the refusals in order, links in and out of a grant, and nested grants.
#include <gtest/gtest.h>

#include "core/local_files/paths.h"
#include "scratch.h"

namespace wexo_desktop::core::local_files::paths {
namespace {

using wexo_test::HomeAs;
using wexo_test::Scratch;

// Flattens a ReplyResult into two strings so the table cases below can be checked with plain
// EXPECT_EQ; an empty code stands for success, with an empty message.
struct Outcome {
  std::string code;  // empty: success
  std::string message;
};

// Works for any ReplyResult value type. This lets the tests of parse, resolve_existing,
// resolve_item, resolve_new and require_writable share the same table loop.
template <class T>
Outcome outcome_of(const ReplyResult<T>& r) {
  if (r) return {};
  return {r.error().code, r.error().message};
}

// Each test gets a fresh scratch tree. Docs (with sub and file.txt) is granted as g1 with writes
// allowed, Notes is granted as g2 read only, and outside/secret.txt lies under no grant.
class Paths : public ::testing::Test {
 protected:
  void SetUp() override {
    s_.dir("Docs/sub");
    s_.file("Docs/file.txt", "docs");
    s_.dir("Notes");
    s_.dir("outside");
    s_.file("outside/secret.txt", "secret");
    // The order is significant: results report a grant as its index in roots_, so Docs is 0 and
    // Notes is 1; the last field is true when writes are allowed.
    roots_ = {{"g1", "Docs", s_.at("Docs"), true}, {"g2", "Notes", s_.at("Notes"), false}};
  }
  ReplyResult<Parsed> parse_text(std::string_view text) { return parse(roots_, text); }

  Scratch s_;
  std::vector<Root> roots_;
};

TEST_F(Paths, ParseRefusesBadTextsInOrder) {
  // Exactly at the per-name limit; the case with one more byte is refused.
  const std::string name255(255, 'n');
  // Builds a path of exactly 1024 bytes whose names stay under 255 bytes, so only the total-length
  // limit is tested: "Docs" grows by "/"+200 bytes to 205, 406, 607, 808, 1009, then stops because
  // 1210 would pass 1024.
  std::string long_ok = "Docs";
  while (long_ok.size() + 1 + 200 <= 1024) long_ok += "/" + std::string(200, 'a');
  // Tops up from 1009 with "/" and 14 bytes to reach exactly 1024.
  long_ok += "/" + std::string(1024 - long_ok.size() - 1, 'b');
  ASSERT_EQ(long_ok.size(), 1024u);

  // "." and "./" reduce to no names, so they count as empty. "//" is absolute and names the disk
  // root, which no grant holds. ".." is refused in any position, even when the path would stay
  // inside Docs. A backslash, quotes, four-byte characters and a leading dot are ordinary name
  // characters, and "~" without a slash is looked up as a grant name.
  struct Case {
    std::string text;
    Outcome expected;
  } cases[] = {
      {"", {"invalid_path", "the path is empty"}},
      {long_ok, {}},
      {long_ok + "c", {"invalid_path", "the path is longer than 1024 bytes"}},
      {std::string("Docs/a\0b", 8), {"invalid_path", "the path holds a NUL character"}},
      {"Docs/../x", {"invalid_path", "\"..\" isn't allowed in a path"}},
      {"../Docs", {"invalid_path", "\"..\" isn't allowed in a path"}},
      {"Docs/x/..", {"invalid_path", "\"..\" isn't allowed in a path"}},
      {".", {"invalid_path", "the path is empty"}},
      {"./", {"invalid_path", "the path is empty"}},
      {"//", {"outside_grant", "that path isn't inside a folder Wexo can use"}},
      {"Docs/" + name255, {}},
      {"Docs/" + name255 + "x", {"invalid_path", "a name is longer than 255 bytes"}},
      {"Docs/a\xE2\x80\xAE"
       "b",
       {"invalid_path", "a name holds a control or text-direction character"}},
      {"Docs/a\xE2\x80\x8F", {"invalid_path", "a name holds a control or text-direction character"}},
      {"Docs/\xEF\xBB\xBF"
       "a",
       {"invalid_path", "a name holds a control or text-direction character"}},
      {"Docs/a\tb", {"invalid_path", "a name holds a control or text-direction character"}},
      {"Docs/a\xC2\x85", {"invalid_path", "a name holds a control or text-direction character"}},
      {"Docs/a\xE2\x81\xA6", {"invalid_path", "a name holds a control or text-direction character"}},
      {"Docs/a\\b \"q\" \xF0\x9F\x98\x80 .hidden", {}},
      {"Elsewhere/x",
       {"outside_grant",
        "\"Elsewhere\" isn't one of the folders Wexo can use. Start the path with one of: \"Docs\", "
        "\"Notes\""}},
      {"~",
       {"outside_grant",
        "\"~\" isn't one of the folders Wexo can use. Start the path with one of: \"Docs\", \"Notes\""}},
  };
  // The text is streamed into each failure so a failing row identifies itself.
  for (const auto& c : cases) {
    const auto got = outcome_of(parse_text(c.text));
    EXPECT_EQ(got.code, c.expected.code) << c.text;
    EXPECT_EQ(got.message, c.expected.message) << c.text;
  }

  // With no grants, a non-empty path is refused as not_granted, but an empty one still reports
  // emptiness: the text checks run before the grant check.
  auto none = parse({}, "/");
  EXPECT_EQ(none.error().code, "not_granted");
  EXPECT_EQ(none.error().message, "no folder is shared with Wexo on this computer");
  EXPECT_EQ(parse({}, "").error().message, "the path is empty");
}

// Every form names grant 0 with names {"x"}: the grant name in any case, extra "." segments,
// repeated or trailing slashes, absolute paths and the home form all normalise to the same result.
TEST_F(Paths, ParseFormsNameTheSameRootAndNames) {
  // With the home taken as the scratch root, "~/Docs/x" lands in the folder granted as Docs.
  HomeAs home(s_.root().c_str());
  const std::vector<std::string> x = {"x"};
  for (const std::string& text :
       std::vector<std::string>{"Docs/x", "Docs/./x", "Docs//x", "Docs/x/", "./Docs/x", "docs/x", "DOCS/x",
                                s_.at("Docs/x"), s_.at("Docs") + "//./x/", "~/Docs/x", "~/./Docs//x"}) {
    auto parsed = parse_text(text);
    ASSERT_TRUE(parsed) << text << ": " << parsed.error().message;
    EXPECT_EQ(parsed->root, 0u) << text;
    EXPECT_EQ(parsed->names, x) << text;
  }
  // A bare grant name yields that grant's index and no names.
  auto root_itself = parse_text("Notes");
  ASSERT_TRUE(root_itself);
  EXPECT_EQ(root_itself->root, 1u);
  EXPECT_TRUE(root_itself->names.empty());
}

TEST_F(Paths, HomeFormNeedsHome) {
  // Without a home folder the "~/" form is an invalid_path refusal, not a grant lookup failure.
  HomeAs home(nullptr);
  auto r = parse_text("~/Docs/x");
  EXPECT_EQ(r.error().code, "invalid_path");
  EXPECT_EQ(r.error().message, "no home folder");
}

// Grants c and d have names that fold to the same lowercase form, and e's name only matches
// through the full lowercase mapping.
TEST_F(Paths, GrantNamesMatchExactlyThenUniquelyWithoutCase) {
  const std::vector<Root> roots = {{"a", "Notes", s_.at("Docs"), true},
                                   {"b", "notes 2", s_.at("Notes"), true},
                                   {"c",
                                    "\xC3\x9C"
                                    "ber",
                                    s_.dir("U1"), true},
                                   {"d",
                                    "\xC3\xBC"
                                    "ber",
                                    s_.dir("U2"), true},
                                   {"e", "\xE2\x85\xAB \xE2\x92\xB6", s_.dir("Roman"), true}};
  // There is no exact "notes", and "notes 2" differs after folding, so only grant a matches
  // without case.
  EXPECT_EQ(parse(roots, "notes/x")->root, 0u);
  // The full lowercase mapping, as in search: letter numbers and circled letters have lowercase forms.
  EXPECT_EQ(parse(roots, "\xE2\x85\xBB \xE2\x93\x90/x")->root, 4u);
  // Grant b's name matches once case is ignored.
  EXPECT_EQ(parse(roots, "NOTES 2/x")->root, 1u);
  // This spelling equals d's name exactly, so d wins even though c folds to the same form.
  EXPECT_EQ(parse(roots,
                  "\xC3\xBC"
                  "ber/x")
                ->root,
            3u);
  // No exact match and two case-insensitive matches (c and d). Ambiguity is refused, and the
  // message lists every grant name in roots order.
  auto ambiguous = parse(roots,
                         "\xC3\x9C"
                         "BER/x");
  EXPECT_EQ(ambiguous.error().code, "outside_grant");
  EXPECT_EQ(ambiguous.error().message,
            "\"\xC3\x9C"
            "BER\" isn't one of the folders Wexo can use. Start the path with one of: \"Notes\", "
            "\"notes 2\", \"\xC3\x9C"
            "ber\", \"\xC3\xBC"
            "ber\", \"\xE2\x85\xAB \xE2\x92\xB6\"");

  // The bad grant name is quoted shortened to 80 characters plus the three-byte ending mark. The
  // count is in characters, so no two-byte character is split.
  std::string hundred;
  for (int i = 0; i < 100; ++i) hundred += "\xC3\xA9";  // 100 characters, 200 bytes
  auto cut = parse(roots, hundred + "/x");
  std::string eighty;
  for (int i = 0; i < 80; ++i) eighty += "\xC3\xA9";
  EXPECT_TRUE(cut.error().message.starts_with("\"" + eighty + "\xE2\x80\xA6\" isn't one of"))
      << cut.error().message;
}

// Site lies inside Work. An absolute path under Site goes to Site in both list orders, so the
// deepest grant wins, not the first listed.
TEST_F(Paths, TheDeepestGrantHoldsAnAbsolutePath) {
  const auto work = s_.dir("Work");
  const auto site = s_.dir("Work/Site");
  for (const auto& roots : {std::vector<Root>{{"w", "Work", work, true}, {"s", "Site", site, true}},
                            std::vector<Root>{{"s", "Site", site, true}, {"w", "Work", work, true}}}) {
    auto parsed = parse(roots, site + "/x");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(roots[parsed->root].id, "s");
    EXPECT_EQ(parsed->names, std::vector<std::string>{"x"});
  }
  // Two grants of the same folder: the first listed wins.
  const std::vector<Root> twins = {{"first", "A", work, true}, {"second", "B", work, true}};
  EXPECT_EQ(parse(twins, work + "/x")->root, 0u);
  // /a/bc is not inside /a/b.
  s_.dir("Workshop");
  // Workshop starts with the text of Work's path but isn't below it, because containment is judged
  // name by name.
  EXPECT_EQ(parse(twins, s_.at("Workshop/x")).error().code, "outside_grant");
}

// Only the real folder private/work is granted, and the path goes through the tmp link.
// tmp/work/new/x doesn't exist, so its deepest existing ancestor is resolved to its real path to
// find the grant, and the remaining names new and x are kept.
TEST_F(Paths, AbsolutePathsThroughALinkAreFoundByTheirExistingAncestor) {
  const auto real = s_.dir("private/work");
  s_.link("tmp", s_.at("private"));
  const std::vector<Root> roots = {{"w", "work", real, true}};
  auto parsed = parse(roots, s_.at("tmp/work/new/x"));
  ASSERT_TRUE(parsed) << parsed.error().message;
  EXPECT_EQ(parsed->names, (std::vector<std::string>{"new", "x"}));

  // A file under no grant, the disk root, and a path whose existing ancestor is the scratch root
  // all get the same generic refusal.
  for (const std::string& text :
       std::vector<std::string>{s_.at("outside/secret.txt"), "/", s_.at("nowhere/x")}) {
    auto outside = parse(roots, text);
    EXPECT_EQ(outside.error().code, "outside_grant") << text;
    EXPECT_EQ(outside.error().message, "that path isn't inside a folder Wexo can use") << text;
  }
}

TEST_F(Paths, ResolveExistingFollowsLinksThatStayInside) {
  // A link that stays inside, links out to a folder and to a file, a dangling link, and a link to
  // itself.
  s_.link("Docs/inner", s_.at("Docs/sub"));
  s_.link("Docs/out", s_.at("outside"));
  s_.link("Docs/out-file", s_.at("outside/secret.txt"));
  s_.link("Docs/dangling", s_.at("Docs/nothing"));
  s_.link("Docs/loop", s_.at("Docs/loop"));

  // A link inside the grant resolves to its target's real path and keeps the grant index.
  auto inner = resolve_existing(roots_, "Docs/inner");
  ASSERT_TRUE(inner);
  EXPECT_EQ(inner->path, s_.at("Docs/sub"));
  EXPECT_EQ(inner->root, 0u);
  // The grant folder itself and plain files resolve to their own paths.
  EXPECT_EQ(resolve_existing(roots_, "Docs")->path, s_.at("Docs"));
  EXPECT_EQ(resolve_existing(roots_, "Docs/file.txt")->path, s_.at("Docs/file.txt"));

  const std::string through =
      "that path leads outside the folder Wexo can use (through a link), so it was refused";
  // Leaving the grant through a link is refused, whether the link is the last name or a folder in
  // the middle. A dangling link counts as not found. A file used as a folder and a link loop
  // surface as os_error with the system's wording.
  struct Case {
    std::string text;
    Outcome expected;
  } cases[] = {
      {"Docs/out", {"outside_grant", through}},
      {"Docs/out/secret.txt", {"outside_grant", through}},
      {"Docs/out-file", {"outside_grant", through}},
      {"Docs/dangling", {"not_found", "that path doesn't exist"}},
      {"Docs/missing", {"not_found", "that path doesn't exist"}},
      {"Docs/file.txt/x", {"os_error", "that path: not a directory"}},
      {"Docs/loop", {"os_error", "that path: filesystem loop or indirection limit (e.g. symlink loop)"}},
  };
  for (const auto& c : cases) {
    const auto got = outcome_of(resolve_existing(roots_, c.text));
    EXPECT_EQ(got.code, c.expected.code) << c.text;
    EXPECT_EQ(got.message, c.expected.message) << c.text;
  }
}

// Links in the folders above the item are followed (via resolves to sub), but the item's own link
// is never followed: a link item is refused as is_link, even a dangling one.
TEST_F(Paths, ResolveItemNeverFollowsTheItem) {
  s_.link("Docs/out", s_.at("outside"));
  s_.link("Docs/dangling", s_.at("Docs/nothing"));
  s_.link("Docs/via", s_.at("Docs/sub"));
  s_.file("Docs/sub/a.txt");

  auto item = resolve_item(roots_, "Docs/via/a.txt");
  ASSERT_TRUE(item) << item.error().message;
  EXPECT_EQ(item->path, s_.at("Docs/sub/a.txt"));

  struct Case {
    std::string text;
    Outcome expected;
  } cases[] = {
      {"Docs",
       {"is_grant", "that's the shared folder itself, which Wexo doesn't move, rename or put in the Trash"}},
      {"Docs/out", {"is_link", "that item is a link (alias); Wexo doesn't change links"}},
      {"Docs/dangling", {"is_link", "that item is a link (alias); Wexo doesn't change links"}},
      {"Docs/missing", {"not_found", "that item doesn't exist"}},
      {"Docs/nope/x", {"not_found", "its folder doesn't exist"}},
      {"Docs/out/secret.txt",
       {"outside_grant",
        "that path leads outside the folder Wexo can use (through a link), so it was refused"}},
  };
  for (const auto& c : cases) {
    const auto got = outcome_of(resolve_item(roots_, c.text));
    EXPECT_EQ(got.code, c.expected.code) << c.text;
    EXPECT_EQ(got.message, c.expected.message) << c.text;
  }
}

TEST_F(Paths, ResolveNewFindsTheMissingFoldersOrRefuses) {
  s_.link("Docs/dangling", s_.at("Docs/nothing"));
  s_.link("Docs/out", s_.at("outside"));

  // With MustExist the missing folders are named relative to the grant: "a/b".
  auto refused = resolve_new(roots_, "Docs/a/b/new.txt", Parents::MustExist);
  EXPECT_EQ(refused.error().code, "not_found");
  EXPECT_EQ(refused.error().message, "the folder \"a/b\" doesn't exist");

  auto made = resolve_new(roots_, "Docs/a/b/new.txt", Parents::MayCreate);
  ASSERT_TRUE(made) << made.error().message;
  // With MayCreate the missing folders come back as absolute paths, outermost first, so they can
  // be created in that order.
  EXPECT_EQ(made->missing, (std::vector<std::string>{s_.at("Docs/a"), s_.at("Docs/a/b")}));
  EXPECT_EQ(made->path, s_.at("Docs/a/b/new.txt"));

  auto direct = resolve_new(roots_, "Docs/sub/new.txt", Parents::MustExist);
  ASSERT_TRUE(direct);
  EXPECT_TRUE(direct->missing.empty());
  EXPECT_EQ(direct->path, s_.at("Docs/sub/new.txt"));
  // A missing folder's taken name is not checked: the caller's exclusive creation decides.
  EXPECT_TRUE(resolve_new(roots_, "Docs/sub/deeper/file.txt", Parents::MayCreate));

  // A file or a dangling link under the new name counts as taken. A file anywhere among the
  // folders gives not_a_folder. A dangling link used as a folder is not_found, and a link out of
  // the grant is refused.
  struct Case {
    std::string text;
    Parents parents;
    Outcome expected;
  } cases[] = {
      {"Docs", Parents::MayCreate, {"is_grant", "that's the shared folder itself; name an item inside it"}},
      {"Docs/file.txt", Parents::MayCreate, {"exists", "something with that name is already there"}},
      {"Docs/dangling", Parents::MayCreate, {"exists", "something with that name is already there"}},
      {"Docs/file.txt/x",
       Parents::MayCreate,
       {"not_a_folder", "a part of that path is a file, not a folder"}},
      {"Docs/file.txt/a/x",
       Parents::MayCreate,
       {"not_a_folder", "a part of that path is a file, not a folder"}},
      {"Docs/out/new.txt",
       Parents::MayCreate,
       {"outside_grant",
        "that path leads outside the folder Wexo can use (through a link), so it was refused"}},
      {"Docs/dangling/x", Parents::MayCreate, {"not_found", "its folder doesn't exist"}},
  };
  for (const auto& c : cases) {
    const auto got = outcome_of(resolve_new(roots_, c.text, c.parents));
    EXPECT_EQ(got.code, c.expected.code) << c.text;
    EXPECT_EQ(got.message, c.expected.message) << c.text;
  }
  // The missing folders "folder-name-0/…/folder-name-29" run well past 200 characters. They are
  // quoted cut to 200 ASCII characters plus the three-byte ending mark, hence the +200+3 bytes on
  // the template's length.
  std::string long_names;
  for (int i = 0; i < 30; ++i) long_names += "folder-name-" + std::to_string(i) + "/";
  auto shortened = resolve_new(roots_, "Docs/" + long_names + "x", Parents::MustExist);
  EXPECT_EQ(shortened.error().message.size(), std::string("the folder \"\" doesn't exist").size() + 200 + 3);
}

// Site is read only inside writable Work. Its refusal holds however Site is reached: by its grant
// name, through Work, absolutely, or through the shortcut link, even one named by an absolute
// path.
TEST_F(Paths, ReadOnlyNestedInWritableStaysReadOnlyWhateverTheForm) {
  const auto work = s_.dir("Work");
  const auto site = s_.dir("Work/Site");
  s_.file("Work/Site/page.html");
  s_.link("Work/shortcut", site);
  s_.dir("Archive/Open");
  // Archive is read only with writable Open nested inside it, the reverse of Work and Site.
  const std::vector<Root> roots = {{"w", "Work", work, true},
                                   {"s", "Site", site, false},
                                   {"a", "Archive", s_.at("Archive"), false},
                                   {"o", "Open", s_.at("Archive/Open"), true}};
  const std::string refusal =
      "\"Site\" is read only for Wexo: it can look in it but not change anything. Allow changes for it in "
      "Settings "
      "\xE2\x86\x92 Files on this computer.";
  for (const std::string& text : std::vector<std::string>{"Site/x", "Work/Site/x", site + "/x",
                                                          "Work/shortcut/x", work + "/shortcut/new"}) {
    auto r = require_writable(roots, text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().code, "read_only") << text;
    EXPECT_EQ(r.error().message, refusal) << text;
  }
  // Work's own contents outside Site stay writable.
  EXPECT_TRUE(require_writable(roots, "Work/other"));
  // A writable grant nested in a read-only one is writable, whatever form names it.
  EXPECT_TRUE(require_writable(roots, "Archive/Open/x"));
  EXPECT_TRUE(require_writable(roots, "Open/x"));
  // Outside Open, Archive's own read-only setting applies.
  EXPECT_EQ(require_writable(roots, "Archive/x").error().code, "read_only");
  // require_writable reports the path's own refusals first.
  EXPECT_EQ(require_writable(roots, "Work/../x").error().code, "invalid_path");

  // resolve_new and resolve_item apply the same write check. For Site itself the read-only refusal
  // comes back rather than is_grant.
  EXPECT_EQ(resolve_new(roots, "Work/Site/new.txt", Parents::MayCreate).error().message, refusal);
  EXPECT_EQ(resolve_new(roots, "Work/shortcut/new.txt", Parents::MayCreate).error().message, refusal);
  EXPECT_EQ(resolve_item(roots, "Work/Site/page.html").error().message, refusal);
  EXPECT_EQ(resolve_item(roots, "Work/shortcut/page.html").error().message, refusal);
  EXPECT_EQ(resolve_item(roots, "Work/Site").error().message, refusal);
  // Reading through the link into the read-only grant is allowed.
  EXPECT_TRUE(resolve_existing(roots, "Work/shortcut/page.html"));
}

// A dangling link is judged by where its target would be, even when the target or its folders
// don't exist. Relative targets are taken from the link's own folder, and chains are followed.
TEST_F(Paths, DanglingLinksAreJudgedByWhereAWriteThroughThemWouldLand) {
  const auto work = s_.dir("Work");
  const auto site = s_.dir("Work/Site");
  const std::vector<Root> roots = {{"w", "Work", work, true}, {"s", "Site", site, false}};
  s_.link("Work/into-site", site + "/new.txt");
  s_.link("Work/into-missing-site-folder", site + "/a/b");
  s_.link("Work/hop", "into-site");
  s_.link("Work/free", work + "/elsewhere.txt");
  // A two-link cycle that can't be resolved.
  s_.link("Work/loop-a", "loop-b");
  s_.link("Work/loop-b", "loop-a");
  // into-missing-site-folder resolves into Site; hop reaches Site through into-site; free stays in
  // Work; the loop ends in os_error.
  struct Case {
    std::string text;
    std::string code;  // empty: writable
  } cases[] = {
      {"Work/into-site", "read_only"}, {"Work/into-missing-site-folder/c.txt", "read_only"},
      {"Work/hop", "read_only"},       {"Work/free", ""},
      {"Work/loop-a", "os_error"},
  };
  for (const auto& c : cases) {
    auto r = require_writable(roots, c.text);
    EXPECT_EQ(outcome_of(r).code, c.code) << c.text;
  }
}

// Paths are shown from the grant name down. An invalid UTF-8 byte is replaced by a three-byte
// sequence. A path outside the grant shows only its last name, and "/" shows nothing.
TEST_F(Paths, DisplayPathsAndShortening) {
  EXPECT_EQ(display_path(roots_, 0, s_.at("Docs")), "Docs");
  EXPECT_EQ(display_path(roots_, 0, s_.at("Docs/sub/a b.txt")), "Docs/sub/a b.txt");
  EXPECT_EQ(display_path(roots_, 0, s_.at("Docs/bad\xFF")), "Docs/bad\xEF\xBF\xBD");
  EXPECT_EQ(display_path(roots_, 0, s_.at("outside/secret.txt")), "secret.txt");
  EXPECT_EQ(display_path(roots_, 0, "/"), "");

  // shorten counts characters: "abcd" to 3 keeps "abc" plus the mark. Three two-byte characters to
  // 2 keep 4 bytes plus the mark. A text at the limit, or empty at 0, is unchanged.
  EXPECT_EQ(shorten("abc", 3), "abc");
  EXPECT_EQ(shorten("abcd", 3), "abc\xE2\x80\xA6");
  EXPECT_EQ(shorten("\xC3\xA9\xC3\xA9\xC3\xA9", 2), "\xC3\xA9\xC3\xA9\xE2\x80\xA6");
  EXPECT_EQ(shorten("", 0), "");
  // join_all adds no second slash when the base is "/".
  EXPECT_EQ(join_all("/a", std::vector<std::string>{"b", "c"}), "/a/b/c");
  EXPECT_EQ(join_all("/", std::vector<std::string>{"b"}), "/b");
}

// ENOENT becomes "<subject> doesn't exist". EACCES and EPERM give permission_denied with a "didn't
// let … open" wording. Other kinds give the subject, a colon and a description of the error kind.
TEST(IoFailure, MapsErrorKinds) {
  EXPECT_EQ(io_failure(ENOENT, "that path").message, "that path doesn't exist");
  EXPECT_EQ(io_failure(EACCES, "its folder").code, "permission_denied");
  EXPECT_EQ(io_failure(EPERM, "its folder").message, "the system didn't let Wexo open its folder");
  EXPECT_EQ(io_failure(EIO, "that item").message, "that item: uncategorized error");
  EXPECT_EQ(io_failure(ENAMETOOLONG, "that path").message, "that path: invalid filename");
}

}  // namespace
}  // namespace wexo_desktop::core::local_files::paths
