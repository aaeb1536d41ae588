/*
 * Turns the app's updater settings into a checked, shared, read-only Updater::State, uses it to
 * read the feed from the endpoints in turn, and returns an Update that shares that state. An
 * Update downloads the announced file up to its exact size, checks it with the configured key, and
 * installs it. Only a Verified can be installed, and only verify makes one, so the order download,
 * verify, install is enforced by the types. Installation is tried in place first and otherwise
 * handed to the elevated helper.
 */
#include "framework/updater/updater.h"

#include "framework/updater/helper.h"
#include "framework/updater/manifest.h"
#include "framework/updater/minisign.h"
#include "framework/url/url.h"

namespace framework::updater {

namespace {

// The largest download a feed may announce: beyond any app's size, and still within memory.
constexpr std::uint64_t DOWNLOAD_LIMIT = std::uint64_t{2} << 30;

// Cuts spaces, tabs, CR and LF at both ends, so a pubkey setting pasted with a trailing newline
// still decodes.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// The address our parser reads in `text` when it is https with a host.
std::optional<url::Url> https_address(const std::string& text) {
  auto url = url::parse(text);
  // A successful parse is not enough: plain http, or an address whose host is missing or empty,
  // gives none.
  if (!url || url->scheme() != "https" || !url->serialized_host() || url->serialized_host()->empty())
    return std::nullopt;
  return url;
}

}  // namespace

// Built once by build, then shared read-only by the Updater and every Update it finds, so an
// Update may outlive the Updater that made it.
struct Updater::State {
  Settings settings;
  ClientSettings client;
  std::vector<url::Url> endpoints;
  minisign::PublicKey key;
  SemVer current;
};

struct Update::State {
  std::shared_ptr<const Updater::State> updater;
  std::string version;
  std::optional<std::string> notes;
  FileEntry file;
  url::Url download;  // file.url as our parser read it: what is fetched
};

// ---- UpdaterBuilder -------------------------------------------------------------------------------------

UpdaterBuilder& UpdaterBuilder::configure_client(std::function<void(ClientSettings&)> adjust) {
  adjustments_.push_back(std::move(adjust));
  return *this;
}

Result<Updater> UpdaterBuilder::build() const {
  auto state = std::make_shared<Updater::State>();
  state->settings = settings_;
  const auto& config = settings_.config;
  // A config that is not an object, a missing key, a non-array or an empty array all fail here. So
  // later code may assume that config is an object and that the endpoint list is not empty.
  auto endpoints = config.is_object() ? config.find("endpoints") : config.end();
  if (endpoints == config.end() || !endpoints->is_array() || endpoints->empty())
    return fail(Error("the updater's settings name no endpoint"));
  for (const auto& e : *endpoints) {
    auto endpoint = e.is_string() ? https_address(e.get<std::string>()) : std::nullopt;
    if (!endpoint) return fail(Error("the updater's endpoint " + e.dump() + " is not an https address"));
    state->endpoints.push_back(std::move(*endpoint));
  }
  auto pubkey = config.find("pubkey");
  if (pubkey == config.end() || !pubkey->is_string())
    return fail(Error("the updater's settings hold no key"));
  state->key = TRY(minisign::PublicKey::from_setting(trim(pubkey->get_ref<const std::string&>())));
  auto current = SemVer::parse(settings_.current_version);
  if (!current) return fail(Error("the running version: " + current.error().message));
  state->current = std::move(*current);
  // The defaults are set first, then the adjustments run in the order they were added. An
  // adjustment can therefore replace the User-Agent (for example "User-Agent: notes/1.2.3") or the
  // extra CA file.
  state->client.headers.push_back("User-Agent: " + settings_.name + "/" + settings_.current_version);
  state->client.extra_ca_file = settings_.extra_ca_file;
  for (const auto& adjust : adjustments_) adjust(state->client);
  return Updater(std::move(state));
}

// ---- Updater ----------------------------------------------------------------------------------------------

Result<std::optional<Update>> Updater::check() const {
  std::optional<Error> failure;
  // Only a failed read moves on to the next endpoint. Once a body arrives, that feed decides: a
  // parse error or any refusal below is final, and an equal or older version gives no update.
  for (const auto& endpoint : state_->endpoints) {
    auto body = get(endpoint, state_->client, Limit{MANIFEST_LIMIT, "the update feed is larger than 1 MiB"});
    if (!body) {
      failure = Error("the update feed cannot be read: " + body.error().message);
      continue;
    }
    auto manifest =
        TRY(Manifest::parse(std::string_view(reinterpret_cast<const char*>(body->data()), body->size())));
    if (!(manifest.version > state_->current)) return std::optional<Update>();
    auto file = manifest.files.find(std::string(current_target()));
    if (file == manifest.files.end())
      return fail(Error("the update feed has no download for " + std::string(current_target())));
    auto download = https_address(file->second.url);
    if (!download) return fail(Error("the update feed's download address is not an https address"));
    if (file->second.size == 0) return fail(Error("the update feed announces an empty download"));
    if (file->second.size > DOWNLOAD_LIMIT)
      return fail(Error("the update feed announces a download larger than 2 GiB"));
    auto update = std::make_shared<Update::State>();
    update->updater = state_;
    update->version = manifest.version.text();
    update->notes = std::move(manifest.notes);
    update->file = std::move(file->second);
    update->download = std::move(*download);
    return std::optional<Update>(Update(std::move(update)));
  }
  // Reached only when every endpoint failed to read. build refuses an empty list, so `failure`
  // always holds the last endpoint's error.
  return fail(std::move(*failure));
}

// ---- Update -----------------------------------------------------------------------------------------------

const std::string& Update::version() const {
  return state_->version;
}
const std::string& Update::current_version() const {
  return state_->updater->settings.current_version;
}
const std::optional<std::string>& Update::notes() const {
  return state_->notes;
}
const std::string& Update::download_url() const {
  return state_->file.url;
}
std::uint64_t Update::size() const {
  return state_->file.size;
}

Result<Bytes> Update::download(const std::function<void(std::size_t, std::optional<std::uint64_t>)>& on_chunk,
                               const std::function<void()>& on_end) const {
  const auto size = state_->file.size;
  std::optional<std::uint64_t> total;
  std::size_t pending = 0;
  Progress progress;
  progress.on_start = [&](std::optional<std::uint64_t> length) { total = length; };
  bool first = true;
  progress.on_data = [&](std::span<const std::uint8_t> piece) {
    // Example with pieces of 16, 100 and 200 KiB: 16 KiB is reported at once. The 100 KiB waits,
    // and 300 KiB is reported once pending reaches 256 KiB. Any remainder is reported only after
    // the size check.
    pending += piece.size();
    // The first bytes go out at once, so the caller hears the download has started; later ones in
    // chunks.
    if (first || pending >= CHUNK_BYTES) {
      first = false;
      if (on_chunk) on_chunk(pending, total);
      pending = 0;
    }
  };
  // The announced size is the ceiling, so a longer body fails during the fetch. It is also the
  // exact length required below, so a shorter one fails afterwards.
  Limit limit{size, "the download is larger than its announced " + std::to_string(size) + " bytes"};
  limit.reserve = size;
  auto bytes = get(state_->download, state_->updater->client, limit, progress);
  if (!bytes) return fail(Error("the download failed: " + bytes.error().message));
  if (bytes->size() != size)
    return fail(Error("the download ended after " + std::to_string(bytes->size()) + " of its " +
                      std::to_string(size) + " bytes"));
  if (pending > 0 && on_chunk) on_chunk(pending, total);
  if (on_end) on_end();
  return bytes;
}

Result<Verified> Update::verify(Bytes bytes) const {
  // The signature text comes from the feed and the key from the settings. The trusted comment is
  // dropped, and only success yields a Verified.
  TRY(minisign::verify(state_->updater->key, state_->file.minisig, bytes));
  return Verified(std::move(bytes));
}

Result<void> Update::install(const Verified& update, const StepObserver& observe) const {
  const auto& settings = state_->updater->settings;
  auto folder = settings.install_folder ? settings.install_folder
                                        : install_folder_of(settings.executable, settings.program);
  if (!folder)
    return fail(Error("this copy of the app cannot update itself: it is not in an install folder of " +
                      settings.name));
  const InstallPlan plan{*folder,
                         {settings.name, std::string(current_target()), state_->version, settings.program},
                         state_->file.minisig,
                         settings.helper,
                         settings.elevation};
  return install_update(plan, update.bytes(), observe);
}

Result<void> install_update(const InstallPlan& plan, std::span<const std::uint8_t> bytes,
                            const StepObserver& observe) {
  auto outcome = TRY(install_in_place(plan.folder, bytes, plan.expected, observe));
  // Any outcome other than Installed hands the same bytes to the helper inside the install folder.
  // The helper runs through the elevation command and is given the version and the signature text
  // for its own check.
  if (outcome == InPlace::Installed) return {};
  return run_elevated(plan.elevation, plan.folder + "/" + plan.helper, {plan.expected.version, plan.minisig},
                      bytes);
}

std::optional<std::string> install_folder_of(const std::string& executable, const std::string& program) {
  const std::string suffix = "/" + program;
  // Example: "/opt/app/bin/app" with program "bin/app" gives "/opt/app". "/bin/app" gives none,
  // because the folder would be empty, and an empty program always gives none.
  if (program.empty() || !executable.ends_with(suffix) || executable.size() == suffix.size())
    return std::nullopt;
  return executable.substr(0, executable.size() - suffix.size());
}

}  // namespace framework::updater
