// local_file_read: the limits and their rounding, folders, pipes and growth on ops::read; links and pipes
// swapped in while reads run; the command through the in-process bridge.
#include <fcntl.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "core/local_files/read.h"
#include "shared_app.h"

namespace wexo_desktop::core::local_files {
namespace {

using nlohmann::json;
using wexo_test::Scratch;

constexpr std::uint64_t MIB = 1024 * 1024;

// A file of `size` bytes without writing them (a hole reads as zeros).
void sized(const std::string& path, std::uint64_t size) {
  wexo_test::write_text(path, "");
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(size)), 0);
}

class Read : public ::testing::Test {
 protected:
  void SetUp() override { roots_ = {{"g", "Grant", s_.dir("Grant"), true}}; }
  ReplyResult<framework::Bytes> read(const std::string& rel, std::uint64_t max_bytes) {
    return ops::read(roots_, "Grant/" + rel, max_bytes);
  }
  Scratch s_;
  std::vector<Root> roots_;
};

TEST_F(Read, LimitsAndTheirRounding) {
  struct Case {
    std::uint64_t size, max_bytes;
    const char* refusal;  // nullptr: read whole
  } cases[] = {
      {0, 0, nullptr},
      {1, 0, "the file is 1 MB, over the 0 MB Wexo reads"},
      {1000, 1000, nullptr},
      {1001, 1000, "the file is 1 MB, over the 1 MB Wexo reads"},
      {MIB + 1, READ_LIMIT, nullptr},
      {MIB + 1, MIB, "the file is 2 MB, over the 1 MB Wexo reads"},
      {25 * MIB, UINT64_MAX, nullptr},
      {25 * MIB + 1, UINT64_MAX, "the file is 26 MB, over the 25 MB Wexo reads"},
      {30 * MIB, 40 * MIB, "the file is 30 MB, over the 25 MB Wexo reads"},
  };
  for (const auto& c : cases) {
    const std::string name = std::to_string(c.size) + "-" + std::to_string(c.max_bytes);
    sized(s_.at("Grant/" + name), c.size);
    auto r = read(name, c.max_bytes);
    if (c.refusal) {
      ASSERT_FALSE(r) << name;
      EXPECT_EQ(r.error().code, "too_large");
      EXPECT_EQ(r.error().message, c.refusal);
    } else {
      ASSERT_TRUE(r) << name << ": " << r.error().message;
      EXPECT_EQ(r->size(), c.size);
    }
  }
}

TEST_F(Read, OnlyRegularFiles) {
  s_.file("Grant/note.txt", std::string("a\0b", 3));
  auto note = read("note.txt", 10);
  ASSERT_TRUE(note);
  EXPECT_EQ(std::string(note->begin(), note->end()), std::string("a\0b", 3));

  s_.dir("Grant/folder");
  ASSERT_EQ(::mkfifo(s_.at("Grant/pipe").c_str(), 0600), 0);
  struct Case {
    const char* rel;
    std::string code, message;
  } cases[] = {
      {"folder", "not_a_file", "that's a folder: list it instead"},
      {"", "not_a_file", "that's a folder: list it instead"},
      // No writer ever comes: the pipe must not be waited on.
      {"pipe", "not_a_file", "that isn't a regular file"},
      {"missing.txt", "not_found", "that path doesn't exist"},
  };
  for (const auto& c : cases) {
    auto r = read(c.rel, 100);
    ASSERT_FALSE(r) << c.rel;
    EXPECT_EQ(r.error().code, c.code) << c.rel;
    EXPECT_EQ(r.error().message, c.message) << c.rel;
  }
}

// A pipe, a socket and a device are refused without being opened: a writer waiting for a reader on the pipe
// is not let through, and a device whose opening fails (no driver) still answers not_a_file.
TEST_F(Read, PipesSocketsAndDevicesAreNeverOpened) {
  const std::string pipe = s_.at("Grant/pipe");
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  std::atomic<bool> writer_in{false};
  std::thread writer([&] {
    const int fd = ::open(pipe.c_str(), O_WRONLY | O_CLOEXEC);  // waits for a reader
    writer_in = true;
    if (fd >= 0) ::close(fd);
  });

  const int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socket_path = s_.at("Grant/socket");
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  std::copy(socket_path.begin(), socket_path.end(), address.sun_path);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

  std::vector<std::string> items = {"pipe", "socket"};
  // A character device of a number no driver takes: opening it would fail with ENXIO.
  if (::mknod(s_.at("Grant/device").c_str(), S_IFCHR | 0600, ::makedev(240, 7)) == 0)
    items.push_back("device");
  for (int round = 0; round < 3; ++round) {
    for (const auto& item : items) {
      auto r = read(item, 100);
      ASSERT_FALSE(r) << item;
      EXPECT_EQ(r.error().code, "not_a_file") << item << ": " << r.error().message;
      EXPECT_EQ(r.error().message, "that isn't a regular file") << item;
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(writer_in.load()) << "a read opened the pipe and let its writer through";

  const int reader = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);  // lets the writer go
  writer.join();
  ::close(reader);
  ::close(sock);
}

TEST_F(Read, MoreThanTheStatusSaidIsReadOnlyUpToTheLimit) {
  // The kernel's status files report a size of 0 but hold more: a file that grew after its status was taken.
  const std::string proc = "/proc/" + std::to_string(::getpid());
  const std::vector<Root> roots = {{"p", "Proc", proc, false}};
  auto grew = ops::read(roots, "Proc/status", 100);
  ASSERT_FALSE(grew);
  EXPECT_EQ(grew.error().code, "too_large");
  EXPECT_EQ(grew.error().message, "the file grew past the size Wexo reads");
  auto whole = ops::read(roots, "Proc/status", MIB);
  ASSERT_TRUE(whole) << whole.error().message;
  EXPECT_GT(whole->size(), 100u);
  EXPECT_EQ(std::string(whole->begin(), whole->begin() + 5), "Name:");
}

// A link to a file outside and a pipe take turns with a file inside the grant, while reads run: every read
// answers the inside content or a refusal, and none waits on the pipe.
TEST_F(Read, LinksAndPipesSwappedInReadNothingOutsideAndNeverHang) {
  s_.file("outside/secret.txt", "outside");
  s_.file("Grant/x", "inside");
  s_.link("Grant/alt-link", s_.at("outside/secret.txt"));
  ASSERT_EQ(::mkfifo(s_.at("Grant/alt-pipe").c_str(), 0600), 0);

  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    const std::string x = s_.at("Grant/x");
    for (int i = 0; !stop.load(); ++i) {
      const std::string alt = s_.at(i % 4 < 2 ? "Grant/alt-link" : "Grant/alt-pipe");
      ::renameat2(AT_FDCWD, x.c_str(), AT_FDCWD, alt.c_str(), RENAME_EXCHANGE);
      // A pause between swaps keeps the journal of a shared disk free for the suites running beside.
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  });
  auto reads = std::async(std::launch::async, [&] {
    std::map<std::string, int> seen;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (std::chrono::steady_clock::now() < end) {
      auto r = read("x", 100);
      seen[r ? "read " + std::string(r->begin(), r->end()) : r.error().code]++;
    }
    return seen;
  });
  const bool finished = reads.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  stop = true;
  swapper.join();
  ASSERT_TRUE(finished) << "a read waited on the pipe";
  const auto seen = reads.get();
  EXPECT_EQ(seen.count("read outside"), 0u);
  EXPECT_GT(seen.count("read inside"), 0u);
  EXPECT_GT(seen.size(), 1u) << "the swaps were never seen";
  for (const auto& [outcome, count] : seen) {
    EXPECT_TRUE(outcome == "read inside" || outcome == "not_a_file" || outcome == "outside_grant" ||
                outcome == "not_found" || outcome == "os_error")
        << outcome << " x" << count;
  }
}

// ---- through the bridge ----

class ReadCommand : public wexo_test::SharedApp {
 protected:
  void SetUp() override {
    SharedApp::SetUp();
    share("Work", {{"chat", "c1"}});
    s_.file("home/Work/data.bin", std::string("\x00\x01\xff\n", 4));
  }
  framework::testing::CallResult read(const json& request) {
    return call("local_file_read", {{"request", request}});
  }
};

TEST_F(ReadCommand, AnswersTheBytesRaw) {
  auto r = read({{"path", "Work/data.bin"}, {"maxBytes", 4}, {"chat", "c1"}});
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_TRUE(r.raw);
  EXPECT_EQ(r.text, std::string("\x00\x01\xff\n", 4));
  // The array form, with and without the chat.
  EXPECT_TRUE(read(json::array({"Work/data.bin", 4, "c1"})).ok);
  r = read(json::array({"Work/data.bin", 4}));
  EXPECT_EQ(r.value(),
            json({{"code", "not_granted"}, {"message", "no folder is shared with Wexo on this computer"}}));
}

TEST_F(ReadCommand, RefusalsOfTheRequest) {
  const std::string prefix = "invalid args `request` for command `local_file_read`: ";
  struct Case {
    json request;
    json rejection;
  } cases[] = {
      {{{"path", "Work/data.bin"}, {"maxbytes", 4}},
       prefix + "unknown field `maxbytes`, expected one of `path`, `maxBytes`, `chat`"},
      {{{"path", "Work/data.bin"}, {"maxBytes", -1}}, prefix + "invalid value: integer `-1`, expected u64"},
      {{{"path", "Work/data.bin"}, {"maxBytes", 1.5}},
       prefix + "invalid type: floating point `1.5`, expected u64"},
      {{{"path", "Work/data.bin"}}, prefix + "missing field `maxBytes`"},
      {{{"path", 5}, {"maxBytes", 4}}, prefix + "invalid type: integer `5`, expected a string"},
      {json::array({"Work/data.bin"}),
       prefix + "invalid length 1, expected struct ReadRequest with 3 elements"},
      {json::array({"Work/data.bin", 4, "c1", 1}),
       prefix + "invalid length 4, expected fewer elements in array"},
      {"Work/data.bin", prefix + "invalid type: string \"Work/data.bin\", expected struct ReadRequest"},
      {{{"path", "Work/data.bin"}, {"maxBytes", 4}, {"chat", "a b"}},
       {{"code", "invalid_request"}, {"message", "not a chat id"}}},
      {{{"path", "Work/data.bin"}, {"maxBytes", 3}, {"chat", "c1"}},
       {{"code", "too_large"}, {"message", "the file is 1 MB, over the 1 MB Wexo reads"}}},
  };
  for (const auto& c : cases) {
    auto r = read(c.request);
    EXPECT_FALSE(r.ok) << c.request.dump();
    EXPECT_EQ(r.value(), c.rejection) << c.request.dump();
  }
}

}  // namespace
}  // namespace wexo_desktop::core::local_files
