// wexo-call: runs command calls through the real app and dispatcher, without a window.
// Reads one JSON object per line: {"cmd", "args", "label", "url", "headers", "bodyFile"}; prints one JSON
// line per reply or rejection, with the reply's text exactly as the page receives it. Raw replies are shown
// as their length and SHA-256. A line {"open": [addresses…]} hands the addresses over as one run event of
// opened links, as the system would, and prints {"ok":true,"events":[…]}: the names of the events posted
// to window "main" meanwhile, in order.
//
// Test seams, never read from the environment:
//   --fake-shim FILE        the passkey and saved-password shims answer from the JSON array in FILE, one
//                           item per ceremony entry call (tests/support/fake_shim.h), and report available
//   --ceremony-limit-ms N   a ceremony's time limit in place of 10 minutes
#include <openssl/sha.h>

#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "context.h"
#include "fake_shim.h"
#include "framework/testing/app.h"
#include "framework/wipe.h"
#include "native/src/passkey/ceremony.h"
#include "shell_app.h"
#include "startup.h"

namespace {

using nlohmann::json;

std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : digest) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

std::string error_line(const std::string& text) {
  return json{{"error", text}}.dump();
}

// Hands addresses over as the system does when it opens links with the app.
std::string open_line(framework::testing::TestApp& app, json& addresses) {
  if (!addresses.is_array()) return error_line("\"open\" must be an array of texts");
  framework::RunEvent event{framework::RunEvent::Kind::OpenUrls, {}};
  for (auto& address : addresses) {
    if (!address.is_string()) return error_line("\"open\" must be an array of texts");
    event.urls.push_back(std::move(address.get_ref<std::string&>()));
  }
  auto main = app.window("main");
  const std::size_t before = main ? main->messages().size() : 0;
  app.run_event(event);
  for (auto& url : event.urls) framework::wipe(url);
  json events = json::array();
  if (main) {
    const auto messages = main->messages();
    for (std::size_t i = before; i < messages.size(); ++i)
      if (messages[i].value("kind", "") == "event") events.push_back(messages[i].value("event", ""));
  }
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["ok"] = true;
  out["events"] = std::move(events);
  return out.dump();
}

std::string run_line(framework::testing::TestApp& app, const std::string& line) {
  auto request = json::parse(line, nullptr, false);
  if (request.is_discarded() || !request.is_object()) return error_line("the line is not a JSON object");
  if (auto it = request.find("open"); it != request.end()) {
    std::string out = open_line(app, *it);
    framework::wipe_strings(request);  // links may carry one-time codes
    return out;
  }
  if (!request.contains("cmd") || !request["cmd"].is_string()) return error_line("\"cmd\" must be a string");
  framework::testing::CallOptions options;
  if (request.contains("label")) options.label = request.value("label", "main");
  if (request.contains("url")) options.page_url = request.value("url", "");
  if (auto it = request.find("headers"); it != request.end() && it->is_object()) {
    for (const auto& [name, value] : it->items())
      if (value.is_string()) options.headers.push_back({name, value.get<std::string>()});
  }
  if (auto it = request.find("bodyFile"); it != request.end() && it->is_string()) {
    std::ifstream file(it->get<std::string>(), std::ios::binary | std::ios::ate);
    if (!file) return error_line("cannot read " + it->get<std::string>());
    framework::Bytes body(static_cast<std::size_t>(file.tellg()));
    file.seekg(0);
    file.read(reinterpret_cast<char*>(body.data()), static_cast<std::streamsize>(body.size()));
    if (!file) return error_line("cannot read " + it->get<std::string>());
    options.raw_body = std::move(body);
  }
  json args = json::object();
  if (auto it = request.find("args"); it != request.end()) args = std::move(*it);  // moved, never copied
  auto result = app.call(request["cmd"].get<std::string>(), std::move(args), options);
  std::string out = result.ok ? R"({"ok":true,)" : R"({"ok":false,)";
  if (result.raw) {
    out += R"("raw":{"length":)" + std::to_string(result.text.size()) + R"(,"sha256":")" +
           sha256_hex(result.text) + "\"}}";
  } else {
    out += result.ok ? R"("reply":)" : R"("rejection":)";
    out += result.text;
    out += '}';
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::string> script_file;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--fake-shim" && i + 1 < argc) {
      script_file = argv[++i];
    } else if (arg == "--ceremony-limit-ms" && i + 1 < argc) {
      wexo_desktop_native::passkey::set_ceremony_limit(std::chrono::milliseconds(std::stoll(argv[++i])));
    } else {
      std::cerr << "usage: wexo-call [--fake-shim FILE] [--ceremony-limit-ms N] < calls\n";
      return 2;
    }
  }
  auto app = wexo_test::shell_app({}, wexo_desktop::on_run_event);
  if (!app) {
    std::cerr << app.error().message << "\n";
    return 1;
  }
  std::unique_ptr<wexo_test::FakeShim> fake;
  if (script_file) {
    std::ifstream file(*script_file);
    auto script = json::parse(file, nullptr, false);
    if (!file || !script.is_array()) {
      std::cerr << "wexo-call: " << *script_file << " does not hold a JSON array\n";
      return 2;
    }
    auto shared = (*app)->app();
    fake = std::make_unique<wexo_test::FakeShim>(
        [weak = std::weak_ptr<framework::App>(shared)](std::function<void()> job) {
          if (auto a = weak.lock()) a->run_on_main(std::move(job));
        },
        std::move(script));
  }
  // Listens as the client page does, so the events the shell emits reach window "main".
  for (const char* event : {"app-connect:returned", "window:zoom", "menu:action", "update:progress"})
    (*app)->app()->listen(event, "main", 0);
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    std::cout << run_line(**app, line) << std::endl;
    framework::wipe(line);
  }
  return 0;
}
