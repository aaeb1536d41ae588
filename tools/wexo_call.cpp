// wexo-call: runs command calls through the real app and dispatcher, without a window.
// Reads one JSON object per line: {"cmd", "args", "label", "url", "headers", "bodyFile", "dialogs",
// "saveTo"}; prints one JSON line per reply or rejection, with the reply's text exactly as the page receives
// it. Raw replies are shown as their length and SHA-256, and written to the file "saveTo" names when the line
// has one. "args" is sent as the call's body byte for byte, as written on the line, or "bodyFile"'s bytes as
// the raw body. "dialogs" answers the call's dialogs: {"folder": a path, "save": a path (null or missing:
// cancel), "confirm": true or false (missing: cancel)}; the output line then lists the confirmations and
// save panels shown, as "shown": [{"kind", "text"}]. A line {"open": [addresses…]} hands the addresses over
// as one run event of opened links, as the system would, and prints {"ok":true,"events":[…]}: the names of
// the events posted to window "main" meanwhile, in order.
//
// Options:
//   --updater FILE          takes the update feed from FILE, {"endpoints", "pubkey", "caFile", "installDir"}
//                           (each optional): the feed and its key, a CA file trusted besides the system's,
//                           and the install folder to update in place of the one found from the program
//   --events                prints each event the pages are sent as it is sent, {"event", "payload"}, and
//                           each message to a channel a command was given, {"channel": id, "message": the
//                           message as the page receives it}
// Test seams, never read from the environment:
//   --fake-shim FILE        the passkey and saved-password shims answer from the JSON array in FILE, one
//                           item per ceremony entry call (tests/support/fake_shim.h), and report available
//   --ceremony-limit-ms N   a ceremony's time limit in place of 10 minutes
#include <openssl/sha.h>

#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "context.h"
#include "fake_shim.h"
#include "framework/hex.h"
#include "framework/json_writer.h"
#include "framework/testing/app.h"
#include "framework/updater/updater.h"
#include "framework/wipe.h"
#include "native/src/passkey/ceremony.h"
#include "shell_app.h"
#include "startup.h"

namespace {

using nlohmann::json;

std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  return framework::hex(digest);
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

// The text of the member `key` of a JSON object text that is known to be valid (the last one when the key
// repeats, as the reader takes it); nullopt when there is none. The text is walked, never built into a
// value, so a member of any depth is sent on as written and nothing here recurses.
std::optional<std::string_view> member_text(std::string_view text, std::string_view key) {
  std::size_t i = 0;
  auto skip_space = [&] {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
  };
  auto skip_string = [&] {
    for (++i; i < text.size() && text[i] != '"'; ++i)
      if (text[i] == '\\') ++i;
    ++i;
  };
  auto skip_value = [&] {
    std::size_t depth = 0;
    while (i < text.size()) {
      const char c = text[i];
      if (c == '"') {
        skip_string();
        if (depth == 0) return;
      } else if (c == '[' || c == '{') {
        ++depth;
        ++i;
      } else if (c == ']' || c == '}') {
        if (depth == 0) return;
        ++i;
        if (--depth == 0) return;
      } else if (depth == 0 && (c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\r')) {
        return;
      } else {
        ++i;
      }
    }
  };
  std::optional<std::string_view> found;
  skip_space();
  if (i >= text.size() || text[i] != '{') return found;
  ++i;
  for (;;) {
    skip_space();
    if (i >= text.size() || text[i] != '"') return found;
    const std::size_t key_start = i;
    skip_string();
    const auto name = json::parse(text.substr(key_start, i - key_start), nullptr, false);
    skip_space();
    ++i;  // the colon
    skip_space();
    const std::size_t value_start = i;
    skip_value();
    if (name.is_string() && name.get_ref<const std::string&>() == key)
      found = text.substr(value_start, i - value_start);
    skip_space();
    if (i >= text.size() || text[i] != ',') return found;
    ++i;
  }
}

// What the call's confirmations and save panels showed: {"kind": "confirm" or "save", "text": the message
// or the proposed name}, in order. Written on the main thread, read after the call.
using Shown = std::shared_ptr<json>;

// Sets the answers of the call's dialogs from "dialogs": the folder panel's and the save panel's path (null
// cancels), the confirmation's choice; a dialog without an answer is cancelled. False when an answer has
// the wrong type.
bool answer_dialogs(framework::testing::TestApp& app, const json& request, const Shown& shown) {
  auto& fake = app.dialogs();
  fake.folder = nullptr;
  fake.save = [shown](const framework::SavePick& pick) -> std::optional<std::string> {
    shown->push_back({{"kind", "save"}, {"text", pick.suggested_name}});
    return std::nullopt;
  };
  fake.alert = [shown](const framework::Alert& alert) {
    shown->push_back({{"kind", "confirm"}, {"text", alert.message}});
    return false;
  };
  auto dialogs = request.find("dialogs");
  if (dialogs == request.end() || !dialogs->is_object()) return dialogs == request.end();
  auto path_answer = [&](const char* key, std::optional<std::string>& answer) {
    auto it = dialogs->find(key);
    if (it == dialogs->end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    answer = it->get<std::string>();
    return true;
  };
  std::optional<std::string> folder, save;
  if (!path_answer("folder", folder) || !path_answer("save", save)) return false;
  bool confirm = false;
  if (auto it = dialogs->find("confirm"); it != dialogs->end()) {
    if (!it->is_boolean()) return false;
    confirm = it->get<bool>();
  }
  if (dialogs->contains("folder")) fake.folder = [folder](const framework::FolderPick&) { return folder; };
  fake.save = [shown, save](const framework::SavePick& pick) {
    shown->push_back({{"kind", "save"}, {"text", pick.suggested_name}});
    return save;
  };
  fake.alert = [shown, confirm](const framework::Alert& alert) {
    shown->push_back({{"kind", "confirm"}, {"text", alert.message}});
    return confirm;
  };
  return true;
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
  auto shown = std::make_shared<json>(json::array());
  if (!answer_dialogs(app, request, shown))
    return error_line(
        "\"dialogs\" must be {\"folder\": a path or null, \"save\": a path or null, \"confirm\": true or "
        "false}");
  options.body = std::string(member_text(line, "args").value_or("{}"));
  auto result = app.call(request["cmd"].get<std::string>(), json::object(), options);
  app.dialogs().folder = nullptr;
  if (auto it = request.find("saveTo"); result.raw && it != request.end() && it->is_string()) {
    std::ofstream file(it->get<std::string>(), std::ios::binary | std::ios::trunc);
    file.write(result.text.data(), static_cast<std::streamsize>(result.text.size()));
    if (!file) return error_line("cannot write " + it->get<std::string>());
  }
  std::string out;
  framework::json_writer::Writer w(out);
  w.begin_object().key("ok").boolean(result.ok);
  if (result.raw) {
    w.key("raw").begin_object().key("length").number(result.text.size());
    w.key("sha256").string(sha256_hex(result.text)).end_object();
  } else {
    w.key(result.ok ? "reply" : "rejection").raw(result.text);
  }
  if (request.contains("dialogs")) w.key("shown").raw(shown->dump());
  w.end_object();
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
  std::optional<std::string> fake_shim;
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
    } else if (std::strcmp(argv[i], "--fake-shim") == 0 && i + 1 < argc) {
      options.fake_shim = argv[++i];
    } else if (std::strcmp(argv[i], "--ceremony-limit-ms") == 0 && i + 1 < argc) {
      wexo_desktop_native::passkey::set_ceremony_limit(std::chrono::milliseconds(std::stoll(argv[++i])));
    } else {
      std::cerr << "usage: wexo-call [--updater FILE] [--events] [--fake-shim FILE] [--ceremony-limit-ms N] "
                   "< calls\n";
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

// A channel message as the window receives it, {"kind":"channel","id":N,"message":M}, printed as
// {"channel":N,"message":M} with M's text unchanged.
void print_channel_message(const std::string& posted) {
  static constexpr std::string_view HEAD = R"({"kind":"channel","id":)";
  static constexpr std::string_view MESSAGE = R"(,"message":)";
  if (!posted.starts_with(HEAD) || !posted.ends_with('}')) return;
  const auto message = posted.find(MESSAGE, HEAD.size());
  if (message == std::string::npos) return;
  std::string out;
  framework::json_writer::Writer(out)
      .begin_object()
      .key("channel")
      .raw(std::string_view(posted).substr(HEAD.size(), message - HEAD.size()))
      .key("message")
      .raw(std::string_view(posted).substr(message + MESSAGE.size(),
                                           posted.size() - message - MESSAGE.size() - 1))
      .end_object();
  print(out);
}

void print_events(framework::testing::TestApp& app) {
  std::uint64_t handler = 1;
  for (const char* event : EVENTS)
    app.call("plugin:event|listen", {{"event", event}, {"handler", handler++}});
  app.window("main")->on_message([](const std::string& text) {
    if (text.starts_with(R"({"kind":"channel",)")) return print_channel_message(text);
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
  std::unique_ptr<wexo_test::FakeShim> fake;
  if (options->fake_shim) {
    std::ifstream file(*options->fake_shim);
    auto script = json::parse(file, nullptr, false);
    if (!file || !script.is_array()) {
      std::cerr << "wexo-call: " << *options->fake_shim << " does not hold a JSON array\n";
      return 2;
    }
    auto shared = (*app)->app();
    fake = std::make_unique<wexo_test::FakeShim>(
        [weak = std::weak_ptr<framework::App>(shared)](std::function<void()> job) {
          if (auto a = weak.lock()) a->run_on_main(std::move(job));
        },
        std::move(script));
  }
  // Listens as the client page does, so the events the shell emits reach window "main" (once: --events
  // listens itself).
  if (!options->events)
    for (const char* event : EVENTS) (*app)->app()->listen(event, "main", 0);
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    print(run_line(**app, line));
    framework::wipe(line);
  }
  return 0;
}
