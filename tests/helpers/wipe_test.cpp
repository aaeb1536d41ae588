// Overwriting secrets: the whole buffer of a container, raw memory, and every text inside a JSON value
// however deeply it is nested.
#include "framework/wipe.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

using framework::wipe;
using framework::wipe_strings;

TEST(Wipe, ClearsTheWholeBufferAndEmptiesTheContainer) {
  std::string text(100, 'k');
  text.resize(10);
  const char* data = text.data();
  const auto capacity = text.capacity();
  wipe(text);
  EXPECT_TRUE(text.empty());
  ASSERT_EQ(text.data(), data);  // same buffer, now zeros to its capacity
  for (std::size_t i = 0; i < capacity; ++i) ASSERT_EQ(data[i], '\0') << i;

  nlohmann::json request = {{"token", std::string(43, 'A')}, {"list", {"secret-one", 5}}};
  wipe_strings(request);
  EXPECT_EQ(request, (nlohmann::json{{"token", ""}, {"list", {"", 5}}}));
}

TEST(Wipe, ZeroesRawBytes) {
  std::vector<std::uint8_t> data(64, 0xAB);
  wipe(data.data(), data.size());
  EXPECT_TRUE(std::all_of(data.begin(), data.end(), [](std::uint8_t b) { return b == 0; }));
  wipe(nullptr, 0);
}

// Runs `job` on a thread with a stack of `bytes`, far less than a recursion over every level would use.
template <class Job>
void on_small_stack(std::size_t bytes, Job& job) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, bytes), 0);
  pthread_t thread;
  auto run = [](void* arg) -> void* {
    (*static_cast<Job*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, run, &job), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

// A request body can nest as deep as the page likes; wiping it must not run out of stack.
TEST(Wipe, StringsAtAnyDepth) {
  constexpr std::size_t DEPTH = 35000;
  const std::string secret(40, 's');
  for (const char* shape : {"array", "object"}) {
    SCOPED_TRACE(shape);
    const bool array = shape[0] == 'a';
    std::string body;
    for (std::size_t i = 0; i < DEPTH; ++i)
      body += array ? "[\"" + secret + "\"," : "{\"k\":\"" + secret + "\",\"v\":";
    body += "\"" + secret + "\"";
    for (std::size_t i = 0; i < DEPTH; ++i) body += array ? "]" : "}";
    auto value = nlohmann::json::parse(body);

    // Walk down the spine by hand: comparing or printing the value would itself recurse.
    std::vector<const std::string*> texts;
    nlohmann::json* level = &value;
    for (std::size_t i = 0; i < DEPTH; ++i) {
      texts.push_back(&(array ? (*level)[0] : (*level)["k"]).get_ref<const std::string&>());
      level = array ? &(*level)[1] : &(*level)["v"];
    }
    texts.push_back(&level->get_ref<const std::string&>());
    std::vector<const char*> buffers;
    for (const auto* text : texts) buffers.push_back(text->data());

    auto wipe_value = [&value] { wipe_strings(value); };
    on_small_stack(256 * 1024, wipe_value);

    ASSERT_EQ(texts.size(), DEPTH + 1);
    for (std::size_t i = 0; i < texts.size(); ++i) {
      ASSERT_TRUE(texts[i]->empty()) << "level " << i;
      ASSERT_EQ(std::string(buffers[i], secret.size()), std::string(secret.size(), '\0')) << "level " << i;
    }
  }
}

}  // namespace
