// In-memory stand-ins for the secret store, the device-key items, the clock and the random source.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "native/src/session/linux.h"
#include "native/src/session/mod.h"
#include "native/src/storage.h"
#include "native/src/storage/linux.h"

namespace wexo_test {

namespace native = wexo_desktop_native;

// Supplies in-memory fakes for the session services so tests run without the system's secret
// store. MemorySecrets holds secrets by service and account, and MemoryItems holds labelled
// device-key items. FakeSession puts them together with a settable wall clock, a settable boot
// clock and a counting random source into one Services value, and runs the Linux key backend over
// the fake items. Each store operation can be made to fail, each fake locks its own mutex, and
// MemoryItems can pause after a lookup to widen race windows. Tests change FakeSession's public
// fields between calls to steer the next call.
inline std::vector<std::uint8_t> bytes_of(std::string_view text) {
  return {text.begin(), text.end()};
}

// Generic secrets by (service, account); each operation can be made to fail.
class MemorySecrets final : public native::storage::SecretBackend {
 public:
  framework::Result<std::optional<native::util::SecretBytes>, native::NativeError> get(
      std::string_view service, std::string_view account) override {
    std::lock_guard lock(mutex_);
    // Each failure switch is checked under the lock and returns before the map is touched. The
    // stored error goes through keychain_error with the operation's name.
    if (fail_get) return framework::fail(native::storage::linux::keychain_error("read", *fail_get));
    auto it = items_.find(key(service, account));
    // A missing item is a success with no value, not an error.
    if (it == items_.end()) return std::optional<native::util::SecretBytes>();
    return std::optional<native::util::SecretBytes>(native::util::SecretBytes(it->second));
  }
  framework::Result<void, native::NativeError> set(std::string_view service, std::string_view account,
                                                   std::span<const std::uint8_t> bytes) override {
    std::lock_guard lock(mutex_);
    // writes is increased before the failure check, so it counts failed attempts too.
    ++writes;
    if (fail_set) return framework::fail(native::storage::linux::keychain_error("write", *fail_set));
    // Writing the same service and account again replaces the bytes.
    items_[key(service, account)] = std::vector<std::uint8_t>(bytes.begin(), bytes.end());
    return {};
  }
  framework::Result<void, native::NativeError> remove(std::string_view service,
                                                      std::string_view account) override {
    std::lock_guard lock(mutex_);
    if (fail_remove) return framework::fail(native::storage::linux::keychain_error("delete", *fail_remove));
    // Removing an item that isn't there succeeds.
    items_.erase(key(service, account));
    return {};
  }

  // Seeds an item directly, bypassing the failure switches and the write count.
  void put(std::string_view service, std::string_view account, std::vector<std::uint8_t> bytes) {
    std::lock_guard lock(mutex_);
    items_[key(service, account)] = std::move(bytes);
  }
  std::optional<std::vector<std::uint8_t>> stored(std::string_view service, std::string_view account) const {
    std::lock_guard lock(mutex_);
    auto it = items_.find(key(service, account));
    if (it == items_.end()) return std::nullopt;
    return it->second;
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }

  std::optional<native::NativeError> fail_get, fail_set, fail_remove;
  int writes = 0;

 private:
  static std::pair<std::string, std::string> key(std::string_view s, std::string_view a) {
    return {std::string(s), std::string(a)};
  }
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::vector<std::uint8_t>> items_;
};

// Labelled items; `find_delay` widens the window between a lookup and an add, to provoke races.
class MemoryItems final : public native::storage::ItemStore {
 public:
  struct Item {
    std::string id;
    std::string label;
    std::vector<std::uint8_t> data;
  };

  // Copies the matches under the lock, then sleeps with the lock released, so other threads can
  // add or remove during the delay. A failed lookup returns before the delay.
  native::NativeResult<std::vector<native::storage::StoredItem>> find(std::string_view label) override {
    std::vector<native::storage::StoredItem> out;
    {
      std::lock_guard lock(mutex_);
      if (fail_find) return framework::fail(*fail_find);
      // Matches are returned in insertion order, each with its id.
      for (const auto& item : items_)
        if (item.label == label) out.push_back({item.id, native::util::SecretBytes(item.data)});
    }
    if (find_delay.count() > 0) std::this_thread::sleep_for(find_delay);
    return out;
  }
  native::NativeResult<void> add(std::string_view label, std::span<const std::uint8_t> data) override {
    std::lock_guard lock(mutex_);
    if (fail_add) return framework::fail(*fail_add);
    // Ids are consecutive numbers from a counter, and one label can hold any number of items.
    items_.push_back({std::to_string(next_id_++), std::string(label), {data.begin(), data.end()}});
    return {};
  }
  native::NativeResult<void> remove(const std::string& id) override {
    std::lock_guard lock(mutex_);
    if (fail_remove) return framework::fail(*fail_remove);
    // Removes by id; an unknown id is not an error.
    std::erase_if(items_, [&](const Item& item) { return item.id == id; });
    return {};
  }

  void put(std::string_view label, std::vector<std::uint8_t> data) {
    std::lock_guard lock(mutex_);
    items_.push_back({std::to_string(next_id_++), std::string(label), std::move(data)});
  }
  // Returns a copy, so the caller reads it without holding the lock.
  std::vector<Item> all() const {
    std::lock_guard lock(mutex_);
    return items_;
  }
  std::size_t count(std::string_view label) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& item : items_) n += item.label == label ? 1u : 0u;
    return n;
  }

  std::optional<native::NativeError> fail_find, fail_add, fail_remove;
  std::chrono::milliseconds find_delay{0};

 private:
  mutable std::mutex mutex_;
  std::vector<Item> items_;
  int next_id_ = 1;
};

// An os_error carrying OS code 7 by default; keys_test checks that this code survives the error
// mapping.
inline native::NativeError failed(std::string description = "the service broke", std::int64_t code = 7) {
  return {native::ErrorCode::os_error, std::move(description), native::OsError{"test-error-quark", code}};
}
// A not_supported error carrying OS code 2; the key operations map it to the message about needing
// a running Secret Service.
inline native::NativeError unavailable() {
  return {native::ErrorCode::not_supported, "The name is not activatable", native::OsError{"GError", 2}};
}

// A whole set of services over the fakes, with settable clocks and a counting random source.
struct FakeSession {
  MemorySecrets secrets;
  MemoryItems items;
  // keys is built over items, so items must be declared before it, as it is.
  native::session::linux::Backend keys{items};
  // A fixed wall clock and five hours since boot. Tests add to these fields to move time.
  std::chrono::system_clock::time_point now{std::chrono::seconds(1'700'000'000)};
  bool random_works = true;
  std::uint8_t next_random = 1;
  std::chrono::nanoseconds since_boot{std::chrono::hours(5)};
  // The lambdas capture this, so they read the fields' current values at each call. Copying a
  // FakeSession would leave the copy's services pointing at the original.
  native::session::Services services{&secrets, &keys, [this] { return now; },
                                     [this](std::span<std::uint8_t> out) {
                                       if (!random_works) return false;
                                       // Bytes come out as 1, 2, 3 and so on, continuing across
                                       // calls, so two draws differ. The counter wraps after 255.
                                       for (auto& b : out) b = next_random++;
                                       return true;
                                     },
                                     [this] { return since_boot; }};

  static std::string token(char fill = 'A') { return std::string(43, fill); }
  // Seeds a session token at service io.wexo.mac, account session_token.
  void store_token(std::string_view text) { secrets.put("io.wexo.mac", "session_token", bytes_of(text)); }
  // Counts the items under the keychain device-key label, the label under which the tests find
  // created keys.
  std::size_t keychain_keys() const { return items.count("io.wexo.mac.device-key.keychain"); }
};

}  // namespace wexo_test
