// The updater's work on a large update, for scripts/bench.d/updater.sh (the signature check alone is
// updater_verify_bench):
//   updater_bench download URL CA SIZE               downloads URL (trusting CA too) into memory and
//                                                    prints the seconds it took, as curl's time_total
//   updater_bench install FILE SIGNATURE PUBKEY FOLDER VERSION
//                                                    reads, checks and installs FILE in place of FOLDER,
//                                                    printing each step's seconds as JSON
// Exit status 0 when the work succeeded.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>

#include "framework/sys.h"
#include "framework/updater/http.h"
#include "framework/updater/install.h"
#include "framework/updater/manifest.h"
#include "framework/updater/minisign.h"

namespace {

namespace updater = framework::updater;
using Clock = std::chrono::steady_clock;

std::string read_file(const char* path) {
  auto fd = framework::sys::open(path, O_RDONLY);
  if (!fd) return {};
  auto text = framework::sys::read_all(fd->get(), std::size_t{1} << 32);
  return text ? std::move(*text) : std::string();
}

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

framework::Result<void> check(const std::string& data, const char* signature, const char* pubkey) {
  auto key = TRY(updater::minisign::PublicKey::from_file_text(read_file(pubkey)));
  TRY(updater::minisign::verify(key, read_file(signature), bytes_of(data)));
  return {};
}

int report(const framework::Error& error) {
  std::fprintf(stderr, "%s\n", error.message.c_str());
  return 1;
}

int download(char** argv) {
  updater::ClientSettings client;
  client.extra_ca_file = argv[3];
  const auto size = std::stoull(argv[4]);
  updater::Limit limit{size, "larger than announced", size};
  const auto start = Clock::now();
  auto address = framework::url::parse(argv[2]);
  if (!address) return report(framework::Error("not a URL"));
  auto body = updater::get(*address, client, limit);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!body) return report(body.error());
  if (body->size() != size) return report(framework::Error("short download"));
  std::printf("%.6f\n", seconds);
  return 0;
}

int install(char** argv) {
  std::map<std::string, double> seconds;
  auto start = Clock::now();
  auto lap = [&](const std::string& name) {
    const auto now = Clock::now();
    seconds[name] += std::chrono::duration<double>(now - start).count();
    start = now;
  };
  const std::string data = read_file(argv[2]);
  lap("read");
  auto checked = check(data, argv[3], argv[4]);
  if (!checked) return report(checked.error());
  lap("verify");
  // The name of the step that starts, by Step (Entry belongs to unpack); "prepare" is what comes first:
  // opening the parent and reading the installed bundle.json.
  const char* names[] = {"clean",    "unpack",      "unpack",     "check", "sync",
                         "exchange", "sync parent", "remove old", "done"};
  std::string current = "prepare";
  auto observe = [&](updater::Step step) {
    if (step == updater::Step::Entry) return;
    lap(current);
    current = names[static_cast<int>(step)];
  };
  const updater::Expected expected{"wexo-desktop", std::string(updater::current_target()), argv[6],
                                   "bin/wexo-desktop"};
  auto done = updater::install_in_place(argv[5], bytes_of(data), expected, observe);
  if (!done) return report(done.error());
  if (*done != updater::InPlace::Installed) return report(framework::Error("needs administrator rights"));
  seconds.erase("done");
  std::string out = "{";
  for (const auto& [name, s] : seconds) out += "\"" + name + "\":" + std::to_string(s) + ",";
  out.back() = '}';
  std::puts(out.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string what = argc > 1 ? argv[1] : "";
  if (what == "download" && argc == 5) return download(argv);
  if (what == "install" && argc == 7) return install(argv);
  std::fputs("usage: updater_bench download|install …\n", stderr);
  return 2;
}
