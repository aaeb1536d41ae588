// A scripted stand-in for the passkey and saved-password shims, on the same C entry points: it reports both
// facilities available, answers each ceremony entry call with the next item of its script, on the app's
// main thread (at once, after a delay, never, or when cancelled), and records what it was given. An answer
// the main thread drops unrun comes back as no record, as from the platform's shims.
//
// A script item is a record as a JSON object with camelCase names (kind, domain, code, message,
// credentialId, clientData, attestationObject, authenticatorData, signature, userId, attachment,
// prfSupported, prfFirst; presented, user, password); bytes as unpadded base64url, clientData, user and
// password as text, "{challenge}" in clientData replaced by the challenge given. Absent fields are 0 or
// empty, prfSupported -1. "delayMs" delays the answer. A cancel answers an item that has not answered yet at
// once, with the system's cancellation (code 1001). null never answers on its own; "silent": true ignores
// cancels (with "delayMs" it answers late, else never).
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace wexo_test {

class FakeShim {
 public:
  using Post = std::function<void(std::function<void()>)>;

  struct Call {
    std::string entry;  // "register", "assert" or "password"
    std::string rp_id, user_name, display_name;
    std::vector<std::uint8_t> challenge, user_id, salt;
    std::vector<std::vector<std::uint8_t>> ids;
    void* view = nullptr;
  };

  // Installs itself as the shim in use (one at a time); `post` runs work on the app's main thread.
  FakeShim(Post post, nlohmann::json script = nlohmann::json::array());
  // Uninstalls; answers still queued are dropped.
  ~FakeShim();
  FakeShim(const FakeShim&) = delete;
  FakeShim& operator=(const FakeShim&) = delete;

  void add(nlohmann::json item);
  std::vector<Call> calls() const;
  int views_held() const;
  int cancels() const;

  // The entry points (C linkage types).
  struct Entries;

 private:
  struct Pending;
  void begin(Call call, bool password, void* context, void* callback);
  // With the lock held: records the call; gives the delivery to make at once, if any.
  std::function<void()> prepare(Call call, bool password, void* context, void* callback);
  // Posts the answer to the main thread; one dropped there unrun answers with no record.
  void deliver(void* context, const nlohmann::json& record);
  // null: the callback gets no record.
  void answer(void* context, const nlohmann::json& record);
  void cancel(void* context);

  Post post_;
  mutable std::mutex mutex_;
  nlohmann::json script_;
  std::size_t next_ = 0;
  std::vector<Call> calls_;
  std::vector<Pending> pending_;
  std::vector<std::thread> timers_;
  int views_ = 0;
  int cancels_ = 0;
  friend struct Entries;
};

}  // namespace wexo_test
