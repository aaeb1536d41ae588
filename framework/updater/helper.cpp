/*
 * Implements both ends of the helper's request and the helper program's body. request_head writes
 * the JSON first line the app sends; read_request reads it back in the helper, then exactly the
 * announced number of bytes. run finds the install folder from the helper's own path, checks the
 * minisign signature with the built-in key and installs in place, and helper_main turns the result
 * into an exit status with one line on standard error.
 */
#include "framework/updater/helper.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>

#include <nlohmann/json.hpp>

#include "framework/updater/install.h"
#include "framework/updater/manifest.h"
#include "framework/updater/minisign.h"

namespace framework::updater {
namespace {

// The first line may hold up to 64 KiB and the update up to 4 GiB.
constexpr std::size_t HEAD_LIMIT = 64 * 1024;
constexpr std::uint64_t BODY_LIMIT = std::uint64_t{4} << 30;

struct Request {
  HelperRequest head;
  Bytes bytes;
};

Result<Request> read_request(int fd) {
  std::string buffered;
  std::size_t line_end;
  char chunk[64 * 1024];
  // Reads go in chunks, so bytes of the update after the line feed may already be in `buffered`.
  while ((line_end = buffered.find('\n')) == std::string::npos) {
    // The test runs before each read, so `buffered` can pass the limit by up to one chunk before
    // this fails.
    if (buffered.size() > HEAD_LIMIT) return fail(Error("the request's first line is too long"));
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(Error::from_errno("the request cannot be read", errno));
    if (n == 0) return fail(Error("the request ended before its first line"));
    buffered.append(chunk, static_cast<std::size_t>(n));
  }
  // Parsing without exceptions gives a discarded value on bad JSON, which is not an object and
  // fails the test below.
  auto head = nlohmann::json::parse(std::string_view(buffered).substr(0, line_end), nullptr, false);
  if (!head.is_object() || !head.contains("version") || !head["version"].is_string() ||
      !head.contains("minisig") || !head["minisig"].is_string() || !head.contains("size") ||
      !head["size"].is_number_unsigned())
    return fail(Error("the request's first line is not {\"version\", \"minisig\", \"size\"}"));
  const auto size = head["size"].get<std::uint64_t>();
  if (size > BODY_LIMIT) return fail(Error("the update is too large"));
  Request request{{head["version"].get<std::string>(), head["minisig"].get<std::string>()}, {}};
  request.bytes.resize(static_cast<std::size_t>(size));
  // Bytes past the update's size are dropped: with 100 buffered, the line feed at 39 and a size of
  // 50, 60 follow it and 50 are copied.
  std::size_t have = std::min<std::size_t>(buffered.size() - line_end - 1, request.bytes.size());
  std::memcpy(request.bytes.data(), buffered.data() + line_end + 1, have);
  while (have < request.bytes.size()) {
    const ssize_t n = ::read(fd, request.bytes.data() + have, request.bytes.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(Error::from_errno("the request cannot be read", errno));
    if (n == 0) return fail(Error("the request ended before its last byte"));
    have += static_cast<std::size_t>(n);
  }
  return request;
}

// The folder that holds this program, found from the program's own path.
Result<std::string> own_folder(const std::string& helper) {
  char path[4096];
  // readlink adds no terminating NUL; only its length is used.
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n < 0) return fail(Error::from_errno("the helper cannot find itself", errno));
  const std::string self(path, static_cast<std::size_t>(n));
  const std::string suffix = "/" + helper;
  // With helper "libexec/h", "/opt/app/libexec/h" gives "/opt/app"; a path that is only the suffix
  // would leave no folder.
  if (!self.ends_with(suffix) || self.size() == suffix.size())
    return fail(Error("the helper is not at " + helper + " inside an install folder"));
  return self.substr(0, self.size() - suffix.size());
}

Result<void> run(const HelperSettings& settings) {
  auto folder = TRY(own_folder(settings.helper));
  auto request = TRY(read_request(STDIN_FILENO));
  auto key = TRY(minisign::PublicKey::from_setting(settings.pubkey));
  // The signature is checked before anything is installed.
  TRY(minisign::verify(key, request.head.minisig, request.bytes));
  const Expected expected{settings.name, std::string(current_target()), request.head.version,
                          settings.executable};
  auto outcome = TRY(install_in_place(folder, request.bytes, expected));
  if (outcome == InPlace::NeedsAdministrator)
    return fail(Error("the helper cannot write beside the install folder either"));
  return {};
}

}  // namespace

std::string request_head(const HelperRequest& request, std::uint64_t size) {
  nlohmann::ordered_json head;
  head["version"] = request.version;
  head["minisig"] = request.minisig;
  head["size"] = size;
  // Compact output keeps it on one line, since JSON escapes line feeds inside strings; invalid
  // UTF-8 is replaced rather than thrown on.
  return head.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

int helper_main(int argc, char** argv, const HelperSettings& settings) {
  if (argc != 1) {
    std::fprintf(stderr, "usage: %s < request (it takes no arguments)\n", argc > 0 ? argv[0] : "helper");
    return 2;
  }
  Result<void> done = {};
  // An exception becomes a one-line failure, so the status stays 1.
  try {
    done = run(settings);
  } catch (const std::exception& e) {
    done = fail(Error(std::string("the helper failed: ") + e.what()));
  }
  if (!done) {
    std::fprintf(stderr, "%s\n", done.error().message.c_str());
    return 1;
  }
  return 0;
}

}  // namespace framework::updater
