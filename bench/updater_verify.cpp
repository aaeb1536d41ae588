// updater_verify_bench FILE SIGNATURE PUBKEY: reads FILE (mapped) into the updater's minisign check; exit
// status 0 when the signature holds. Timed by scripts/bench.d/updater.sh
// against `minisign -V`, so it is its own small program.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "framework/sys.h"
#include "framework/updater/minisign.h"

namespace {

namespace updater = framework::updater;

framework::Result<std::string> read_file(const char* path) {
  auto fd = TRY(framework::sys::open(path, O_RDONLY));
  return framework::sys::read_all(fd.get(), 1 << 20);
}

framework::Result<void> check_file(const char* path, const char* signature, const char* pubkey) {
  const auto key_text = TRY(read_file(pubkey));
  const auto signature_text = TRY(read_file(signature));
  auto key = TRY(updater::minisign::PublicKey::from_file_text(key_text));
  auto verifier = TRY(updater::minisign::Verifier::start(key, signature_text));
  auto fd = TRY(framework::sys::open(path, O_RDONLY));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return framework::fail(framework::Error::from_errno(path, errno));
  const auto size = static_cast<std::size_t>(st.st_size);
  if (size > 0) {
    // The file's pages as they are in the page cache, mapped rather than copied.
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd.get(), 0);
    if (map == MAP_FAILED) return framework::fail(framework::Error::from_errno(path, errno));
    verifier.update({static_cast<const std::uint8_t*>(map), size});
    ::munmap(map, size);
  }
  TRY(verifier.finish());
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fputs("usage: updater_verify_bench FILE SIGNATURE PUBKEY\n", stderr);
    return 2;
  }
  auto done = check_file(argv[1], argv[2], argv[3]);
  if (!done) std::fprintf(stderr, "%s\n", done.error().message.c_str());
  return done ? 0 : 1;
}
