// wexo-call: runs command calls through the real app and dispatcher, without a window.
// Reads one JSON object per line: {"cmd", "args", "label", "url", "headers", "bodyFile"}; prints one JSON
// line per reply or rejection, with the reply's text exactly as the page receives it. Raw replies are shown
// as their length and SHA-256.
//
// Options:
//   --updater FILE  takes the update feed from FILE, {"endpoints", "pubkey", "caFile", "installDir"}
//                   (each optional): the feed and its key, a CA file trusted besides the system's, and the
//                   install folder to update in place of the one found from the program
//   --events        prints each event the pages are sent, as it is sent: {"event", "payload"}
#include <openssl/sha.h>

#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>

#include "context.h"
#include "framework/testing/app.h"
#include "framework/updater/updater.h"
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

std::string run_line(framework::testing::TestApp& app, const std::string& line) {
  auto request = json::parse(line, nullptr, false);
  if (request.is_discarded() || !request.is_object()) return error_line("the line is not a JSON object");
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

// The events the shell sends to its pages.
const char* const EVENTS[] = {"update:progress", "window:zoom", "menu:action", "app-connect:returned"};

std::mutex output;

void print(const std::string& line) {
  std::lock_guard lock(output);
  std::cout << line << std::endl;
}

struct Options {
  std::optional<json> updater;
  bool events = false;
};

std::optional<Options> read_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--events") == 0) {
      options.events = true;
    } else if (std::strcmp(argv[i], "--updater") == 0 && i + 1 < argc) {
      std::ifstream file(argv[++i]);
      std::stringstream text;
      text << file.rdbuf();
      auto settings = json::parse(text.str(), nullptr, false);
      if (!file || !settings.is_object()) {
        std::cerr << "wexo-call: " << argv[i] << " is not a JSON object\n";
        return std::nullopt;
      }
      options.updater = std::move(settings);
    } else {
      std::cerr << "usage: wexo-call [--updater FILE] [--events] < calls\n";
      return std::nullopt;
    }
  }
  return options;
}

// The feed and key go into the context, so start-up sees them; the rest are the component's seams.
void use_feed(framework::Context& context, const json& settings) {
  auto& updater = context.plugins["updater"];
  if (settings.contains("endpoints")) updater["endpoints"] = settings["endpoints"];
  if (settings.contains("pubkey")) updater["pubkey"] = settings["pubkey"];
}

void use_seams(framework::testing::TestApp& app, const json& settings) {
  auto component = app.app()->state<framework::updater::Component>();
  if (!component) return;  // the feed is not configured: update_check answers so
  component->change([&](framework::updater::Settings& s) {
    if (auto it = settings.find("caFile"); it != settings.end() && it->is_string()) s.extra_ca_file = *it;
    if (auto it = settings.find("installDir"); it != settings.end() && it->is_string())
      s.install_folder = *it;
  });
}

void print_events(framework::testing::TestApp& app) {
  std::uint64_t handler = 1;
  for (const char* event : EVENTS)
    app.call("plugin:event|listen", {{"event", event}, {"handler", handler++}});
  app.window("main")->on_post([](const std::string& text) {
    auto message = json::parse(text, nullptr, false);
    if (message.is_object() && message.value("kind", "") == "event")
      print(json{{"event", message["event"]}, {"payload", message["payload"]}}.dump());
  });
}

}  // namespace

int main(int argc, char** argv) {
  auto options = read_options(argc, argv);
  if (!options) return 2;
  wexo_test::ContextChange change;
  if (options->updater) change = [&](framework::Context& context) { use_feed(context, *options->updater); };
  auto app = wexo_test::shell_app(change, wexo_desktop::on_run_event);
  if (!app) {
    std::cerr << app.error().message << "\n";
    return 1;
  }
  if (options->updater) use_seams(**app, *options->updater);
  if (options->events) print_events(**app);
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    print(run_line(**app, line));
  }
  return 0;
}
