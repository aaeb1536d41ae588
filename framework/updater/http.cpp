#include "framework/updater/http.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <memory>
#include <thread>

#include "framework/library.h"

namespace framework::updater {
namespace {

// libcurl and the one function of libssl it is used with, opened by the first transfer (framework/library.h).
struct Curl {
  decltype(&curl_easy_init) easy_init = nullptr;
  decltype(&curl_easy_setopt) easy_setopt = nullptr;
  decltype(&curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&curl_easy_perform) easy_perform = nullptr;
  decltype(&curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&curl_easy_strerror) easy_strerror = nullptr;
  decltype(&curl_slist_append) slist_append = nullptr;
  decltype(&curl_slist_free_all) slist_free_all = nullptr;
  decltype(&curl_url) url_new = nullptr;
  decltype(&curl_url_set) url_set = nullptr;
  decltype(&curl_url_cleanup) url_cleanup = nullptr;
  decltype(&SSL_CTX_get_cert_store) ssl_ctx_get_cert_store = nullptr;
};

Result<Curl> load_curl() {
  const auto curl = TRY(Library::open("libcurl.so.4"));
  const auto ssl = TRY(Library::open("libssl.so.3"));
  Curl api;
  decltype(&curl_global_init) global_init = nullptr;
  TRY(curl.find(global_init, "curl_global_init"));
  TRY(curl.find(api.easy_init, "curl_easy_init"));
  TRY(curl.find(api.easy_setopt, "curl_easy_setopt"));
  TRY(curl.find(api.easy_getinfo, "curl_easy_getinfo"));
  TRY(curl.find(api.easy_perform, "curl_easy_perform"));
  TRY(curl.find(api.easy_cleanup, "curl_easy_cleanup"));
  TRY(curl.find(api.easy_strerror, "curl_easy_strerror"));
  TRY(curl.find(api.slist_append, "curl_slist_append"));
  TRY(curl.find(api.slist_free_all, "curl_slist_free_all"));
  TRY(curl.find(api.url_new, "curl_url"));
  TRY(curl.find(api.url_set, "curl_url_set"));
  TRY(curl.find(api.url_cleanup, "curl_url_cleanup"));
  TRY(ssl.find(api.ssl_ctx_get_cert_store, "SSL_CTX_get_cert_store"));
  if (global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return fail(Error("libcurl cannot be set up"));
  return api;
}

// The functions, loaded and set up once for the process.
const Result<Curl>& loaded_curl() {
  static const Result<Curl> api = load_curl();
  return api;
}

// For the transfer's callbacks, which run only after loaded_curl() succeeded.
const Curl& curl_api() {
  return *loaded_curl();
}

// Faults in the pages of a body's reserved memory on a thread of its own, a little ahead of what has
// arrived: touching 100 MiB of fresh memory costs about as much as receiving it, and this way the two
// overlap. It only maps pages (MADV_POPULATE_WRITE writes nothing), and never more than WINDOW beyond the
// bytes received, so an announced size that never arrives takes no memory.
class Prefaulter {
 public:
  static constexpr std::size_t WINDOW = 32u << 20;
  static constexpr std::size_t STEP = 2u << 20;

  Prefaulter(std::uint8_t* base, std::size_t size) {
    constexpr std::uintptr_t PAGE = 4096;
    const auto begin = (reinterpret_cast<std::uintptr_t>(base) + PAGE - 1) & ~(PAGE - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(base) + size) & ~(PAGE - 1);
    if (end <= begin) return;
    begin_ = reinterpret_cast<std::uint8_t*>(begin);
    size_ = end - begin;
    offset_ = begin - reinterpret_cast<std::uintptr_t>(base);
    try {
      thread_ = std::thread([this] { run(); });
    } catch (...) {
      // No thread: the writes fault the pages in themselves.
    }
  }
  ~Prefaulter() {
    done_.store(true);
    received_.store(SIZE_MAX);
    received_.notify_one();
    if (thread_.joinable()) thread_.join();
  }
  Prefaulter(const Prefaulter&) = delete;
  Prefaulter& operator=(const Prefaulter&) = delete;

  // The body now holds `bytes` bytes. Told once a step, so the thread wakes once a step.
  void received(std::size_t bytes) {
    if (bytes / STEP == told_) return;
    told_ = bytes / STEP;
    received_.store(bytes);
    received_.notify_one();
  }

 private:
  void run() {
    std::size_t mapped = 0;
    while (mapped < size_ && !done_.load()) {
      const std::size_t seen = received_.load();
      const std::size_t ahead = seen > offset_ ? seen - offset_ : 0;
      if (mapped >= ahead + WINDOW) {
        received_.wait(seen);
        continue;
      }
      const std::size_t length = std::min(STEP, size_ - mapped);
      if (::madvise(begin_ + mapped, length, MADV_POPULATE_WRITE) != 0) return;
      mapped += length;
    }
  }

  std::uint8_t* begin_ = nullptr;
  std::size_t size_ = 0, offset_ = 0;
  std::size_t told_ = 0;  // the writer's own
  std::atomic<std::size_t> received_{0};
  std::atomic<bool> done_{false};
  std::thread thread_;
};

using Clock = std::chrono::steady_clock;

constexpr int MAX_REDIRECTS = 10;

struct Transfer {
  CURL* curl = nullptr;
  const Limit* limit = nullptr;
  const Progress* progress = nullptr;
  std::chrono::seconds idle_timeout{};
  Bytes body;
  std::unique_ptr<Prefaulter> prefaulter;
  bool follow_redirects = false;
  std::optional<std::string> location;  // the Location header of the latest answer
  bool started = false;
  curl_off_t received = 0;  // as of the last progress report
  Clock::time_point last_byte = Clock::now();
  std::optional<Error> stop;  // why the transfer was ended from a callback
};

bool is_redirect(long status) {
  return status >= 300 && status < 400;
}

Error status_error(long status) {
  if (status >= 300 && status < 400)
    return Error("the server answered " + std::to_string(status) + ", a redirect, which is not followed");
  return Error("the server answered " + std::to_string(status));
}

long response_status(CURL* curl) {
  long status = 0;
  curl_api().easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

std::size_t take(Transfer& t, const char* data, std::size_t length) {
  if (!t.started) {
    const long status = response_status(t.curl);
    if (t.follow_redirects && is_redirect(status)) return length;  // a redirect's own body is dropped
    if (status < 200 || status > 299) {
      t.stop = status_error(status);
      return CURL_WRITEFUNC_ERROR;
    }
    t.started = true;
    if (t.progress->on_start) {
      curl_off_t total = -1;
      curl_api().easy_getinfo(t.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &total);
      t.progress->on_start(total >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(total))
                                      : std::nullopt);
    }
  }
  if (t.body.size() + length > t.limit->bytes) {
    t.stop = Error(t.limit->message);
    return CURL_WRITEFUNC_ERROR;
  }
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
  t.body.insert(t.body.end(), bytes, bytes + length);
  if (t.prefaulter) t.prefaulter->received(t.body.size());
  if (t.progress->on_data) t.progress->on_data({bytes, length});
  return length;
}

// No exception may cross the library's C frames.
std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  try {
    return take(t, data, size * count);
  } catch (const std::exception& e) {
    t.stop = Error(std::string("the transfer failed: ") + e.what());
  } catch (...) {
    t.stop = Error("the transfer failed");
  }
  return CURL_WRITEFUNC_ERROR;
}

std::string_view trim_header_value(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r' || v.back() == '\n'))
    v.remove_suffix(1);
  return v;
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    const char c = text[i] >= 'A' && text[i] <= 'Z' ? static_cast<char>(text[i] - 'A' + 'a') : text[i];
    if (c != prefix[i]) return false;
  }
  return true;
}

bool is_decimal(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Keeps the Location header of each answer, as its bytes, for our parser to read. A Content-Length that
// is not a plain number leaves the body's end unknown (libcurl would read "12x" as 12): the transfer ends.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  try {
    if (line.starts_with("HTTP/")) {
      t.location.reset();
    } else if (starts_with_ignoring_case(line, "location:")) {
      t.location = std::string(trim_header_value(line.substr(9)));
    } else if (starts_with_ignoring_case(line, "content-length:") &&
               !is_decimal(trim_header_value(line.substr(15)))) {
      t.stop = Error("the server answered with a Content-Length that is not a number");
      return 0;
    }
  } catch (...) {
    t.stop = Error("the transfer failed");
    return 0;
  }
  return line.size();
}

// Called at least once a second while the transfer runs: ends it once nothing has arrived for the idle
// time (during the connection's set-up too).
int on_progress(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(user);
  const auto now = Clock::now();
  if (received != t.received) {
    t.received = received;
    t.last_byte = now;
    return 0;
  }
  if (now - t.last_byte < t.idle_timeout) return 0;
  t.stop = Error("nothing arrived for " + std::to_string(t.idle_timeout.count()) + " seconds");
  return 1;
}

// Adds the extra CA file to the trust store that the connection starts with (the system's).
CURLcode add_extra_ca(CURL*, void* ssl_ctx, void* path) {
  X509_STORE* store = curl_api().ssl_ctx_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  if (X509_STORE_load_file(store, static_cast<const char*>(path)) != 1) return CURLE_SSL_CACERT_BADFILE;
  return CURLE_OK;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_api().easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_api().slist_free_all(l); }
};
struct AddressDeleter {
  void operator()(CURLU* u) const { curl_api().url_cleanup(u); }
};
using Address = std::unique_ptr<CURLU, AddressDeleter>;

bool is_https(const url::Url& u) {
  return u.scheme() == "https" && u.serialized_host() && !u.serialized_host()->empty();
}

// The address for libcurl, each part set from what our parser read (already percent-encoded): libcurl
// never parses an address text of its own. The fragment is not sent.
Result<Address> address_of(const url::Url& u) {
  Address address(curl_api().url_new());
  if (!address) return fail(Error("the HTTP client cannot be set up"));
  auto set = [&](CURLUPart part, const std::string& value) {
    return curl_api().url_set(address.get(), part, value.c_str(), 0) == CURLUE_OK;
  };
  bool set_all = set(CURLUPART_SCHEME, std::string(u.scheme())) &&
                 set(CURLUPART_HOST, *u.serialized_host()) && set(CURLUPART_PATH, std::string(u.path()));
  if (set_all && u.port_number()) set_all = set(CURLUPART_PORT, std::to_string(*u.port_number()));
  if (set_all && u.query()) set_all = set(CURLUPART_QUERY, *u.query());
  if (set_all && !u.username().empty()) set_all = set(CURLUPART_USER, u.username());
  if (set_all && !u.password().empty()) set_all = set(CURLUPART_PASSWORD, u.password());
  if (!set_all) return fail(Error("the address " + u.serialize_without_fragment() + " cannot be requested"));
  return address;
}

}  // namespace

Result<Bytes> get(const url::Url& url, const ClientSettings& settings, const Limit& limit,
                  const Progress& progress) {
  if (!is_https(url)) return fail(Error("the address is not an https address"));
  if (!loaded_curl())
    return fail(Error("the HTTP client cannot be set up: " + loaded_curl().error().message));
  const Curl& api = curl_api();
  Address address;  // set on the handle below, so it outlives the handle
  std::unique_ptr<CURL, CurlDeleter> curl(api.easy_init());
  if (!curl) return fail(Error("the HTTP client cannot be set up"));
  std::unique_ptr<curl_slist, ListDeleter> headers;
  for (const auto& h : settings.headers) {
    curl_slist* grown = api.slist_append(headers.get(), h.c_str());
    if (!grown) return fail(Error("the HTTP client cannot be set up"));
    (void)headers.release();
    headers.reset(grown);
  }
  Transfer t;
  auto reserved = static_cast<std::size_t>(std::min(limit.reserve, limit.bytes));
  try {
    t.body.reserve(reserved);
  } catch (const std::exception&) {
    reserved = 0;  // the body grows as it arrives instead
  }
  // Only memory that never moves is faulted in ahead: the body may not outgrow what was reserved.
  if (reserved >= (std::size_t{8} << 20) && reserved == limit.bytes)
    t.prefaulter = std::make_unique<Prefaulter>(t.body.data(), reserved);
  t.curl = curl.get();
  t.limit = &limit;
  t.progress = &progress;
  char error_text[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  api.easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  api.easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  api.easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
  api.easy_setopt(c, CURLOPT_WRITEFUNCTION, on_write);
  api.easy_setopt(c, CURLOPT_WRITEDATA, &t);
  api.easy_setopt(c, CURLOPT_BUFFERSIZE, 512L * 1024);
  // Redirects are followed here, not by libcurl, so that our parser reads their targets.
  api.easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  t.follow_redirects = settings.follow_redirects;
  api.easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  api.easy_setopt(c, CURLOPT_HEADERDATA, &t);
  api.easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limit.bytes));
  t.idle_timeout = settings.idle_timeout;
  api.easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  api.easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  api.easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  if (settings.connect_timeout)
    api.easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(settings.connect_timeout->count()));
  if (headers) api.easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  if (settings.extra_ca_file) {
    api.easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, add_extra_ca);
    api.easy_setopt(c, CURLOPT_SSL_CTX_DATA, settings.extra_ca_file->c_str());
  }

  url::Url current = url;
  for (int redirects = 0;; ++redirects) {
    Address next_address = TRY(address_of(current));
    api.easy_setopt(c, CURLOPT_CURLU, next_address.get());
    address = std::move(next_address);
    t.location.reset();
    const CURLcode code = api.easy_perform(c);
    if (t.stop) return fail(std::move(*t.stop));
    const long status = response_status(c);
    if (code == CURLE_OK && t.follow_redirects && is_redirect(status)) {
      if (redirects == MAX_REDIRECTS)
        return fail(Error("the server redirected more than " + std::to_string(MAX_REDIRECTS) + " times"));
      auto next = t.location ? url::parse(*t.location, &current) : std::nullopt;
      if (!next || !is_https(*next))
        return fail(
            Error("the server answered " + std::to_string(status) + ", a redirect to no https address"));
      current = std::move(*next);
      continue;
    }
    t.prefaulter.reset();
    // An answer outside 2xx says more than what went wrong with its body (or its absence).
    if (status != 0 && (status < 200 || status > 299)) return fail(status_error(status));
    if (code == CURLE_FILESIZE_EXCEEDED) return fail(Error(limit.message));
    if (code != CURLE_OK) return fail(Error(error_text[0] != '\0' ? error_text : api.easy_strerror(code)));
    return std::move(t.body);
  }
}

}  // namespace framework::updater
