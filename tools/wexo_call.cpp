// wexo-call: runs command calls through the real app and dispatcher, without a window.
// Reads one JSON object per line: {"cmd", "args", "label", "url", "headers", "bodyFile"}; prints one JSON
// line per reply or rejection. Raw replies are shown as their length and SHA-256.
#include <openssl/sha.h>

#include <fstream>
#include <iostream>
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

json run_line(framework::testing::TestApp& app, const std::string& line) {
  auto request = json::parse(line, nullptr, false);
  if (request.is_discarded() || !request.is_object()) return {{"error", "the line is not a JSON object"}};
  if (!request.contains("cmd") || !request["cmd"].is_string()) return {{"error", "\"cmd\" must be a string"}};
  framework::testing::CallOptions options;
  if (request.contains("label")) options.label = request.value("label", "main");
  if (request.contains("url")) options.page_url = request.value("url", "");
  if (auto it = request.find("headers"); it != request.end() && it->is_object()) {
    for (const auto& [name, value] : it->items())
      if (value.is_string()) options.headers.push_back({name, value.get<std::string>()});
  }
  if (auto it = request.find("bodyFile"); it != request.end() && it->is_string()) {
    std::ifstream file(it->get<std::string>(), std::ios::binary | std::ios::ate);
    if (!file) return {{"error", "cannot read " + it->get<std::string>()}};
    framework::Bytes body(static_cast<std::size_t>(file.tellg()));
    file.seekg(0);
    file.read(reinterpret_cast<char*>(body.data()), static_cast<std::streamsize>(body.size()));
    if (!file) return {{"error", "cannot read " + it->get<std::string>()}};
    options.raw_body = std::move(body);
  }
  auto result = app.call(request["cmd"].get<std::string>(), request.value("args", json::object()), options);
  json out = {{"ok", result.ok}};
  if (result.raw) {
    out["raw"] = {{"length", result.text.size()}, {"sha256", sha256_hex(result.text)}};
  } else {
    out[result.ok ? "reply" : "rejection"] = result.value();
  }
  return out;
}

}  // namespace

int main() {
  auto app = wexo_test::shell_app({}, wexo_desktop::on_run_event);
  if (!app) {
    std::cerr << app.error().message << "\n";
    return 1;
  }
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    std::cout << run_line(**app, line).dump(-1, ' ', false, json::error_handler_t::replace) << std::endl;
  }
  return 0;
}
