// The desktop entry as the system reads it: installed with `cmake --install` into prefixes holding
// characters the desktop-entry format reserves, its Exec value parsed by GLib gives the installed
// executable followed by %u.
#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Runs a program and answers its exit status (-1 when it could not run).
int run(const std::vector<std::string>& args) {
  std::vector<gchar*> argv;
  for (const auto& a : args) argv.push_back(const_cast<gchar*>(a.c_str()));
  argv.push_back(nullptr);
  gint status = -1;
  g_autofree gchar* out = nullptr;
  g_autofree gchar* err = nullptr;
  g_autoptr(GError) error = nullptr;
  if (!g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, &out, &err, &status,
                    &error))
    return -1;
  if (!g_spawn_check_wait_status(status, nullptr)) {
    ADD_FAILURE() << args[0] << ": " << (err ? err : "");
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  return 0;
}

// The Exec value of an entry as the desktop-entry format and GLib read it: the key file's string, split by the
// shell's quoting rules, then "%%" read as "%" in each argument.
std::vector<std::string> exec_arguments(const fs::path& entry) {
  g_autoptr(GKeyFile) file = g_key_file_new();
  g_autoptr(GError) error = nullptr;
  if (!g_key_file_load_from_file(file, entry.c_str(), G_KEY_FILE_NONE, &error)) {
    ADD_FAILURE() << entry << ": " << error->message;
    return {};
  }
  g_autofree gchar* exec = g_key_file_get_string(file, "Desktop Entry", "Exec", &error);
  if (!exec) {
    ADD_FAILURE() << entry << ": " << error->message;
    return {};
  }
  gchar** argv = nullptr;
  if (!g_shell_parse_argv(exec, nullptr, &argv, &error)) {
    ADD_FAILURE() << exec << ": " << error->message;
    return {};
  }
  std::vector<std::string> out;
  for (gchar** a = argv; *a; ++a) {
    std::string arg = *a;
    for (std::size_t at = 0; (at = arg.find("%%", at)) != std::string::npos; ++at) arg.erase(at, 1);
    out.push_back(std::move(arg));
  }
  g_strfreev(argv);
  return out;
}

// Prefix names with the characters the desktop-entry format reserves, and those the key file escapes.
const std::vector<std::string> ODD_NAMES = {
    "with space",    "with \"quote\"",  "with $dollar",    "with $(sub)",  "with `tick`", "with \\back",
    "with 'single'", "with %u percent", "with #hash;semi", "with <>|&*?~", "with\ttab",   "with\nline",
};

TEST(DesktopEntry, InstalledIntoAnOddPrefixExecIsTheInstalledExecutable) {
  wexo_test::TempDir temp;
  for (const std::string name : {"with space", "with \"quote\"", "with $dollar"}) {
    const fs::path prefix = temp.path() / name;
    ASSERT_EQ(run({CMAKE_COMMAND, "--install", BUILD_DIR, "--prefix", prefix.string()}), 0) << name;
    const fs::path executable = prefix / "bin" / "wexo-desktop";
    ASSERT_TRUE(fs::exists(executable)) << name;
    const fs::path entry = prefix / "share" / "applications" / "io.wexo.mac.desktop";
    EXPECT_EQ(exec_arguments(entry), (std::vector<std::string>{executable.string(), "%u"})) << name;
    // GLib launches the entry with a link: the installed program runs with the link as its one argument.
    const fs::path record = temp.path() / "record";
    fs::remove(record);
    std::ofstream(executable, std::ios::trunc)
        << "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > '" << record.string() << ".tmp'\n"
        << "mv '" << record.string() << ".tmp' '" << record.string() << "'\n";
    g_autoptr(GDesktopAppInfo) info = g_desktop_app_info_new_from_filename(entry.c_str());
    ASSERT_NE(info, nullptr) << name;
    GList uris{const_cast<char*>("io.wexo.app:/app/return"), nullptr, nullptr};
    g_autoptr(GError) error = nullptr;
    ASSERT_TRUE(g_app_info_launch_uris(G_APP_INFO(info), &uris, nullptr, &error))
        << name << ": " << (error ? error->message : "");
    for (int i = 0; i < 200 && !fs::exists(record); ++i) g_usleep(50000);
    std::ifstream in(record);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    EXPECT_EQ(lines, (std::vector<std::string>{executable.string(), "io.wexo.app:/app/return"})) << name;
  }
}

// The entry writer on its own, for every reserved character, the key file's escapes and a literal %.
TEST(DesktopEntry, EveryReservedCharacterIsQuotedAndEscaped) {
  wexo_test::TempDir temp;
  for (const auto& name : ODD_NAMES) {
    const std::string executable = "/opt/" + name + "/bin/wexo-desktop";
    const fs::path entry = temp.path() / "entry.desktop";
    ASSERT_EQ(run({CMAKE_COMMAND, "-DWEXO_ENTRY_EXECUTABLE=" + executable,
                   "-DWEXO_ENTRY_FILE=" + entry.string(), "-P", ENTRY_SCRIPT}),
              0)
        << name;
    EXPECT_EQ(exec_arguments(entry), (std::vector<std::string>{executable, "%u"})) << name;
    std::ifstream in(entry);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("MimeType=x-scheme-handler/io.wexo.app;\n"), std::string::npos) << name;
    // One line per key: a line break or a tab in the path is escaped, never written as it is.
    EXPECT_NE(text.find("\nExec="), std::string::npos) << name;
    const auto exec_line = text.substr(text.find("\nExec=") + 1);
    EXPECT_TRUE(exec_line.substr(0, exec_line.find('\n')).ends_with(" %u")) << name;
  }
}

}  // namespace
