// A stand-in for the app process in the keyring suite: builds the real app in process, makes one call as
// the main window's page would, and prints {"ok": bool, "text": reply text} on standard output.
//
//   keyring_app <command> [<payload JSON>]
#include <cstdio>

#include <nlohmann/json.hpp>

#include "context.h"
#include "framework/testing/app.h"
#include "shell_app.h"
#include "startup.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: keyring_app <command> [<payload JSON>]\n");
    return 2;
  }
  auto payload = argc > 2 ? nlohmann::json::parse(argv[2], nullptr, false) : nlohmann::json::object();
  auto app = wexo_test::shell_app();
  if (!app) {
    std::fprintf(stderr, "keyring_app: %s\n", app.error().message.c_str());
    return 1;
  }
  const auto result = (*app)->call(argv[1], payload);
  const nlohmann::json out = {{"ok", result.ok}, {"text", result.text}};
  std::printf("%s\n", out.dump().c_str());
  return 0;
}
