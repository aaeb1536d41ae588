// wexo-call: runs command calls through the real app and dispatcher, without a window.
// Reads one JSON object per line: {"cmd", "args", "label", "url", "headers", "bodyFile", "saveTo"}; prints
// one JSON line per reply or rejection, with the reply's text exactly as the page receives it. Raw replies
// are shown as their length and SHA-256, and written to the file "saveTo" names when the line has one. With
// --events, messages to channels that commands were given (an "onEvent" of "__CHANNEL__:<id>") are printed as
// they are sent, one line each: {"channel": id, "message": the message as the page receives it}.
#include <openssl/sha.h>

#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>

#include "context.h"
#include "framework/testing/app.h"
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

// Lines of replies and of channel messages may come from different threads.
std::mutex output_lock;

void print_line(const std::string& line) {
  std::lock_guard lock(output_lock);
  std::cout << line << std::endl;
}

// A channel message as the window receives it, {"kind":"channel","id":N,"message":M}, printed as
// {"channel":N,"message":M} with M's text unchanged.
void print_channel_message(const std::string& posted) {
  static constexpr std::string_view HEAD = R"({"kind":"channel","id":)";
  static constexpr std::string_view MESSAGE = R"(,"message":)";
  if (!posted.starts_with(HEAD) || !posted.ends_with('}')) return;
  const auto message = posted.find(MESSAGE, HEAD.size());
  if (message == std::string::npos) return;
  print_line(R"({"channel":)" + posted.substr(HEAD.size(), message - HEAD.size()) + R"(,"message":)" +
             posted.substr(message + MESSAGE.size(), posted.size() - message - MESSAGE.size() - 1) + "}");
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
  if (auto it = request.find("saveTo"); result.raw && it != request.end() && it->is_string()) {
    std::ofstream file(it->get<std::string>(), std::ios::binary | std::ios::trunc);
    file.write(result.text.data(), static_cast<std::streamsize>(result.text.size()));
    if (!file) return error_line("cannot write " + it->get<std::string>());
  }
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
  bool events = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--events") == 0) {
      events = true;
    } else {
      std::cerr << "usage: wexo-call [--events]\n";
      return 2;
    }
  }
  auto app = wexo_test::shell_app({}, wexo_desktop::on_run_event);
  if (!app) {
    std::cerr << app.error().message << "\n";
    return 1;
  }
  if (events) {
    if (auto window = (*app)->window("main")) window->on_message(print_channel_message);
  }
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    print_line(run_line(**app, line));
  }
  return 0;
}
