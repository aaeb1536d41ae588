/*
 * Implements the scripted shim behind the static C entry points in Entries, which reach the live
 * FakeShim through the process-wide ACTIVE pointer set by the constructor. Each entry call copies
 * its arguments into a Call and goes through begin and prepare, which under the mutex take the
 * next script item, record the call and a pending entry keyed by context, and then deliver at
 * once, start a timer thread, or leave the entry waiting. deliver posts the answer through the
 * Post function, and answer removes the pending entry, builds the C result from the record, calls
 * the callback and wipes the buffers. cancel answers a waiting context with the cancellation
 * record unless its item is silent.
 */
#include "fake_shim.h"

#include <atomic>
#include <chrono>
#include <memory>

#include "framework/wipe.h"
#include "native/src/passkey/shim.h"
#include "native/src/util.h"

namespace wexo_test {

namespace {

// The C entry points get no object pointer, so they find the fake through this; once it is null,
// late entry calls, timers and deliveries do nothing.
std::atomic<FakeShim*> ACTIVE{nullptr};

using Bytes = std::vector<std::uint8_t>;

// A missing, non-string or undecodable field gives empty bytes, which range then hands over as a
// null pointer with length zero.
Bytes bytes_of(const nlohmann::json& record, const char* key) {
  auto it = record.find(key);
  if (it == record.end() || !it->is_string()) return {};
  auto decoded = wexo_desktop_native::util::from_b64url(key, it->get<std::string>());
  return decoded ? *decoded : Bytes{};
}
std::string text_of(const nlohmann::json& record, const char* key) {
  auto it = record.find(key);
  return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}
// Any value that is not an integer, such as 1.5 or "1", gives the fallback.
template <class T>
T number_of(const nlohmann::json& record, const char* key, T fallback) {
  auto it = record.find(key);
  return it != record.end() && it->is_number_integer() ? it->get<T>() : fallback;
}
// An empty vector maps to a null pointer rather than to whatever data() returns, so the callback
// sees an absent field as null.
wexo_bytes range(const Bytes& b) {
  return {b.empty() ? nullptr : b.data(), b.size()};
}
// Null data gives empty bytes whatever the length says.
Bytes copy(const std::uint8_t* data, std::uint64_t length) {
  return data == nullptr ? Bytes{} : Bytes(data, data + length);
}

// Sent when a cancel reaches an entry that is still waiting and not silent.
const nlohmann::json CANCELLED = {{"kind", 1},
                                  {"domain", "com.apple.AuthenticationServices.AuthorizationError"},
                                  {"code", 1001},
                                  {"message", "The operation couldn\u2019t be completed."},
                                  {"presented", 1}};

}  // namespace

// One per ceremony not yet answered; `password` chooses which callback type `callback` is cast
// back to, and `item` is the script record after the challenge is filled in.
struct FakeShim::Pending {
  void* context;
  bool password;
  void* callback;
  nlohmann::json item;
};

struct FakeShim::Entries {
  static int32_t supported() { return 1; }
  // retain and release keep views_ balanced, so views_held() reports views that were retained and
  // never released; releasing null leaves the count alone.
  static void* retain(void* view) {
    if (auto* self = ACTIVE.load()) {
      std::lock_guard lock(self->mutex_);
      ++self->views_;
    }
    return view;
  }
  static void release(void* view) {
    if (view == nullptr) return;
    if (auto* self = ACTIVE.load()) {
      std::lock_guard lock(self->mutex_);
      --self->views_;
    }
  }
  static std::vector<Bytes> list(const wexo_bytes* pairs, std::uint64_t count) {
    std::vector<Bytes> out;
    for (std::uint64_t i = 0; i < count; ++i) out.push_back(copy(pairs[i].bytes, pairs[i].length));
    return out;
  }
  static void passkey_register(void* view, const char* rp_id, const uint8_t* challenge,
                               uint64_t challenge_length, const uint8_t* user_id, uint64_t user_id_length,
                               const char* user_name, const char* display_name, const wexo_bytes* excluded,
                               uint64_t excluded_count, const uint8_t* salt, uint64_t salt_length,
                               void* context, wexo_passkey_callback callback) {
    // The fields follow Call's declaration order; null C strings become empty text.
    Call call{"register",
              rp_id ? rp_id : "",
              user_name ? user_name : "",
              display_name ? display_name : "",
              copy(challenge, challenge_length),
              copy(user_id, user_id_length),
              copy(salt, salt_length),
              list(excluded, excluded_count),
              view};
    if (auto* self = ACTIVE.load())
      self->begin(std::move(call), false, context, reinterpret_cast<void*>(callback));
  }
  static void passkey_assert(void* view, const char* rp_id, const uint8_t* challenge,
                             uint64_t challenge_length, const wexo_bytes* allowed, uint64_t allowed_count,
                             const uint8_t* salt, uint64_t salt_length, void* context,
                             wexo_passkey_callback callback) {
    // An assertion has no user names or user id, so those stay empty.
    Call call{"assert",
              rp_id ? rp_id : "",
              "",
              "",
              copy(challenge, challenge_length),
              {},
              copy(salt, salt_length),
              list(allowed, allowed_count),
              view};
    if (auto* self = ACTIVE.load())
      self->begin(std::move(call), false, context, reinterpret_cast<void*>(callback));
  }
  static void password_get(void* view, void* context, wexo_password_callback callback) {
    Call call;
    call.entry = "password";
    call.view = view;
    if (auto* self = ACTIVE.load())
      self->begin(std::move(call), true, context, reinterpret_cast<void*>(callback));
  }
  static void cancel(void* context) {
    if (auto* self = ACTIVE.load()) self->cancel(context);
  }
};

namespace {
// Positions follow ShimEntries' declaration order: `supported` fills both availability slots, and
// `cancel` serves both the passkey and the password cancel.
const wexo_desktop_native::passkey::ShimEntries FAKE_ENTRIES{
    FakeShim::Entries::supported, FakeShim::Entries::supported,        FakeShim::Entries::retain,
    FakeShim::Entries::release,   FakeShim::Entries::passkey_register, FakeShim::Entries::passkey_assert,
    FakeShim::Entries::cancel,    FakeShim::Entries::password_get,     FakeShim::Entries::cancel};
}  // namespace

// A script that is not an array becomes an empty one, so prepare's indexing stays valid and every
// call gets the fallback error.
FakeShim::FakeShim(Post post, nlohmann::json script) : post_(std::move(post)), script_(std::move(script)) {
  if (!script_.is_array()) script_ = nlohmann::json::array();
  ACTIVE.store(this);
  wexo_desktop_native::passkey::use_shim(&FAKE_ENTRIES);
}

// The shim is uninstalled and ACTIVE cleared before the join, so a timer that wakes afterwards
// sends nothing; the join makes destruction wait for every pending delay.
FakeShim::~FakeShim() {
  wexo_desktop_native::passkey::use_shim(nullptr);
  ACTIVE.store(nullptr);
  for (auto& timer : timers_) timer.join();
  // Answers still queued on the main thread find no active shim and are dropped.
}

void FakeShim::add(nlohmann::json item) {
  std::lock_guard lock(mutex_);
  script_.push_back(std::move(item));
}

std::vector<FakeShim::Call> FakeShim::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}
int FakeShim::views_held() const {
  std::lock_guard lock(mutex_);
  return views_;
}
int FakeShim::cancels() const {
  std::lock_guard lock(mutex_);
  return cancels_;
}

void FakeShim::begin(Call call, bool password, void* context, void* callback) {
  // Delivered after the lock is let go: a delivery the main thread drops at once answers here.
  std::function<void()> deliver_now;
  {
    std::lock_guard lock(mutex_);
    deliver_now = prepare(std::move(call), password, context, callback);
  }
  // Running it under the lock would deadlock, because answer locks the same non-recursive mutex.
  if (deliver_now) deliver_now();
}

std::function<void()> FakeShim::prepare(Call call, bool password, void* context, void* callback) {
  // Past the end of the script, each call is still answered, with a kind 1 error.
  nlohmann::json item = next_ < script_.size()
                            ? script_[next_]
                            : nlohmann::json{{"kind", 1}, {"message", "the fake shim has no answer left"}};
  ++next_;
  if (item.is_object()) {
    // "{challenge}" is 11 characters long; the search restarts from the beginning, which ends
    // because base64url text contains no braces.
    if (auto it = item.find("clientData"); it != item.end() && it->is_string()) {
      std::string text = *it;
      const std::string challenge = wexo_desktop_native::util::b64url(call.challenge);
      for (auto at = text.find("{challenge}"); at != std::string::npos; at = text.find("{challenge}"))
        text.replace(at, 11, challenge);
      *it = text;
    }
  }
  // The call is recorded before the delivery is chosen, so calls() also lists entries that never
  // answer.
  calls_.push_back(std::move(call));
  pending_.push_back({context, password, callback, item});
  if (!item.is_object()) return {};  // null: only a cancel answers it
  // A missing or non-integer delayMs is 0, so the answer goes out at once.
  const auto delay = std::chrono::milliseconds(number_of<std::int64_t>(item, "delayMs", 0));
  // Silent with no positive delay: no answer at all, not even to a cancel.
  if (item.value("silent", false) && delay.count() <= 0) return {};
  // The item is captured by value, since pending_ may reallocate before the send runs.
  auto send = [this, context, item] { deliver(context, item); };
  if (delay.count() <= 0) return send;
  // One thread per delayed item; with delayMs 50 it sleeps 50 ms and then posts the answer, but
  // only if the fake is still installed.
  timers_.emplace_back([delay, send] {
    std::this_thread::sleep_for(delay);
    if (ACTIVE.load() != nullptr) send();
  });
  return {};
}

// Every cancel is counted, even one for an unknown context. Only the first pending entry for the
// context is checked, and a null item does answer. The entry stays in pending_ until answer
// removes it, so a later scripted answer for that context is dropped.
void FakeShim::cancel(void* context) {
  bool answer_now = false;
  {
    std::lock_guard lock(mutex_);
    ++cancels_;
    for (const auto& p : pending_) {
      if (p.context != context) continue;
      answer_now = !(p.item.is_object() && p.item.value("silent", false));
      break;
    }
  }
  if (answer_now) deliver(context, CANCELLED);
}

// The posted task holds the other reference; if the main thread destroys the task without running
// it, ~Delivery runs with `ran` false and answers with no record on the dropping thread.
void FakeShim::deliver(void* context, const nlohmann::json& record) {
  // As the platform's shims do: an answer the main thread drops unrun comes back as no record.
  struct Delivery {
    void* context;
    nlohmann::json record;
    bool ran = false;
    ~Delivery() {
      if (ran) return;
      if (auto* self = ACTIVE.load()) self->answer(context, nullptr);
    }
  };
  std::shared_ptr<Delivery> delivery(new Delivery{context, record});
  post_([delivery] {
    delivery->ran = true;
    if (auto* self = ACTIVE.load()) self->answer(delivery->context, delivery->record);
  });
}

// Main thread (or the thread that dropped its delivery, with a null record): answers the context once,
// then wipes the record's buffers.
void FakeShim::answer(void* context, const nlohmann::json& record) {
  // The entry is moved out and erased under the lock, so each context is answered at most once;
  // whichever of delivery, cancel or drop comes first wins.
  Pending pending;
  {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(pending_.begin(), pending_.end(),
                           [&](const Pending& p) { return p.context == context; });
    if (it == pending_.end()) return;  // answered already
    pending = std::move(*it);
    pending_.erase(it);
  }
  if (record.is_null()) {
    if (pending.password) {
      reinterpret_cast<wexo_password_callback>(pending.callback)(pending.context, nullptr);
    } else {
      reinterpret_cast<wexo_passkey_callback>(pending.callback)(pending.context, nullptr);
    }
    return;
  }
  // These strings must outlive the callback, because the result points into them through c_str().
  std::string domain = text_of(record, "domain"), message = text_of(record, "message");
  // Presence is tested apart from the text, so an absent field becomes null while an empty string
  // present in the record becomes a pointer to "".
  const bool has_domain = record.contains("domain") && record["domain"].is_string();
  const bool has_message = record.contains("message") && record["message"].is_string();
  if (pending.password) {
    std::string user = text_of(record, "user"), password = text_of(record, "password");
    wexo_password_result result{};
    result.kind = number_of<int32_t>(record, "kind", 0);
    result.domain = has_domain ? domain.c_str() : nullptr;
    result.code = number_of<int64_t>(record, "code", 0);
    result.message = has_message ? message.c_str() : nullptr;
    result.presented = number_of<int32_t>(record, "presented", 0);
    // An empty user or password is passed as a null pointer with length zero.
    result.user = user.empty() ? nullptr : reinterpret_cast<const uint8_t*>(user.data());
    result.user_length = user.size();
    result.password = password.empty() ? nullptr : reinterpret_cast<const uint8_t*>(password.data());
    result.password_length = password.size();
    reinterpret_cast<wexo_password_callback>(pending.callback)(pending.context, &result);
    // The buffers are wiped after the callback returns, so a callback must copy whatever it keeps.
    framework::wipe(user);
    framework::wipe(password);
    return;
  }
  // clientData is passed as its raw text bytes, not decoded from base64url.
  const std::string client_data = text_of(record, "clientData");
  Bytes fields[] = {bytes_of(record, "credentialId"),      Bytes(client_data.begin(), client_data.end()),
                    bytes_of(record, "attestationObject"), bytes_of(record, "authenticatorData"),
                    bytes_of(record, "signature"),         bytes_of(record, "userId"),
                    bytes_of(record, "prfFirst")};
  wexo_passkey_result result{};
  result.kind = number_of<int32_t>(record, "kind", 0);
  result.domain = has_domain ? domain.c_str() : nullptr;
  result.code = number_of<int64_t>(record, "code", 0);
  result.message = has_message ? message.c_str() : nullptr;
  result.credential_id = range(fields[0]);
  result.client_data = range(fields[1]);
  result.attestation_object = range(fields[2]);
  result.authenticator_data = range(fields[3]);
  result.signature = range(fields[4]);
  result.user_id = range(fields[5]);
  result.attachment = number_of<int32_t>(record, "attachment", 0);
  // An absent prfSupported is -1, unlike the other numbers, which default to 0.
  result.prf_supported = number_of<int32_t>(record, "prfSupported", -1);
  result.prf_first = range(fields[6]);
  reinterpret_cast<wexo_passkey_callback>(pending.callback)(pending.context, &result);
  // All seven byte buffers are wiped once the callback has returned.
  for (auto& field : fields) framework::wipe(field);
}

}  // namespace wexo_test
