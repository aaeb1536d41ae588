// wexo-call answers a call's confirmations and save panels from "dialogs" and lists what they showed.
#include <stdio.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "temp_dir.h"

namespace {

using nlohmann::json;
using wexo_test::TempDir;

// The same global environment as the save tests, registered at static initialisation.
const auto* const config_home = ::testing::AddGlobalTestEnvironment(new wexo_test::ConfigHome);

// Runs wexo-call on the lines and answers its output lines.
std::vector<json> wexo_call(const TempDir& dir, const std::vector<json>& lines) {
  // Writes the calls one per line. The inner block closes the stream, so the file is complete
  // before wexo-call reads it.
  const auto input = dir.path() / "input.jsonl";
  {
    std::ofstream out(input);
    for (const auto& line : lines) out << line.dump() << "\n";
  }
  // The input file is sent to wexo-call's standard input through the shell.
  const std::string command = std::string(WEXO_CALL) + " < '" + input.string() + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  std::vector<json> out;
  // If popen fails, the result is empty, and the size assertion in the test reports it.
  if (!pipe) return out;
  std::string text;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) text.append(buffer, n);
  ::pclose(pipe);
  std::size_t start = 0;
  // Splits at each newline; any text after the last newline is ignored. With allow_exceptions
  // false, a line that is not JSON becomes a discarded value instead of throwing.
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    out.push_back(json::parse(text.substr(start, end - start), nullptr, false));
  return out;
}

// Five calls: confirmed and saved; an empty dialogs object declines the confirmation; a null save
// cancels the panel, which was offered "download" since there is no header; no dialogs shows
// nothing; a non-boolean confirm gives an error line.
TEST(WexoCall, DialogsAnswerTheSavePanelAndTheConfirmation) {
  TempDir dir;
  const auto body = dir.path() / "body.bin";
  std::ofstream(body) << "#!/bin/sh";
  const auto target = (dir.path() / "tool.sh").string();
  const json headers = {{"x-wexo-file-name", "tool.sh"}};
  const std::string asked =
      "\xE2\x80\x9Ctool.sh\xE2\x80\x9D is a kind of file that can run on your computer when it is opened. "
      "Save "
      "it only if you asked for it and trust what is in it.";
  const auto out = wexo_call(
      dir, {{{"cmd", "save_file"},
             {"bodyFile", body},
             {"headers", headers},
             {"dialogs", {{"confirm", true}, {"save", target}}}},
            {{"cmd", "save_file"}, {"bodyFile", body}, {"headers", headers}, {"dialogs", json::object()}},
            {{"cmd", "save_file"}, {"args", {104, 105}}, {"dialogs", {{"save", nullptr}}}},
            {{"cmd", "save_file"}, {"args", {104, 105}}},
            {{"cmd", "save_file"}, {"args", {104}}, {"dialogs", {{"confirm", "yes"}}}}});
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(
      out[0],
      json({{"ok", true},
            {"reply", {{"saved", true}}},
            {"shown", {{{"kind", "confirm"}, {"text", asked}}, {{"kind", "save"}, {"text", "tool.sh"}}}}}));
  // Only the first call writes the target.
  EXPECT_EQ(wexo_test::read_text(target), "#!/bin/sh");
  EXPECT_EQ(out[1], json({{"ok", true},
                          {"reply", {{"saved", false}}},
                          {"shown", {{{"kind", "confirm"}, {"text", asked}}}}}));
  EXPECT_EQ(out[2], json({{"ok", true},
                          {"reply", {{"saved", false}}},
                          {"shown", {{{"kind", "save"}, {"text", "download"}}}}}));
  EXPECT_EQ(out[3], json({{"ok", true}, {"reply", {{"saved", false}}}}));
  EXPECT_TRUE(out[4].contains("error")) << out[4];
}

}  // namespace
