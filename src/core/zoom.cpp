/*
 * Keeps one zoom factor for the app's windows, stepping it through the fixed LEVELS and saving it
 * to a text file in the user's config folder. step and restore fetch the Zoom state and wire up
 * the effects: apply sets every window's zoom, announce emits window:zoom, and report writes save
 * errors to stderr. step_with and restore_with take these effects as parameters, so the order of
 * set, apply, save and announce is kept there. Saved text is snapped to the nearest level on load,
 * and unreadable text gives 1.0.
 */
#include "core/zoom.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <string>
#include <system_error>

#include <glib.h>
#include <nlohmann/json.hpp>

#include "framework/app.h"
#include "framework/sys.h"
#include "framework/utf8.h"

namespace wexo_desktop::core::zoom {

namespace {

constexpr std::string_view FILE_NAME = "zoom";
// The temporary file of a save: ".zoom.", the process id and this.
constexpr std::string_view SAVING_SUFFIX = ".wexo-saving";
constexpr std::string_view ZOOM_EVENT = "window:zoom";

// A decimal floating-point number making up the whole text (an optional leading '+' allowed).
std::optional<double> parse_number(std::string_view text) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    // from_chars takes a '-' but never a '+', so after one '+' is removed a second sign is
    // refused: "+1.5" passes, "+-1" does not.
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Trailing text fails the whole parse: "1.5x" gives nothing.
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::size_t snap_index(double factor) {
  // Zero, negative, infinite and NaN factors go to DEFAULT_LEVEL rather than to the nearest level.
  if (!std::isfinite(factor) || factor <= 0) return DEFAULT_LEVEL;
  std::size_t best = 0;
  double best_distance = std::abs(LEVELS[0] - factor);
  for (std::size_t i = 1; i < LEVELS.size(); ++i) {
    double distance = std::abs(LEVELS[i] - factor);
    // The test is strictly less, so a factor exactly halfway between two levels snaps to the lower
    // index.
    if (distance < best_distance) {
      best = i;
      best_distance = distance;
    }
  }
  return best;
}

double snap(double factor) {
  return LEVELS[snap_index(factor)];
}

double target(double current, Action action) {
  // The current factor is snapped first, so an off-level value steps from its nearest level. In at
  // the last level and Out at the first stay put.
  std::size_t d = snap_index(current);
  switch (action) {
    case Action::In:
      return LEVELS[std::min(d + 1, LEVELS.size() - 1)];
    case Action::Out:
      return LEVELS[d == 0 ? 0 : d - 1];
    case Action::Reset:
      break;
  }
  return 1.0;
}

std::string format_factor(double factor) {
  char buffer[64];
  // fixed without a precision writes the shortest text that reads back the same, so 1.0 is saved
  // as "1\n" and 1.25 as "1.25\n".
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, factor, std::chars_format::fixed);
  if (ec != std::errc{}) return "1\n";  // cannot happen for a level
  return std::string(buffer, end) + "\n";
}

double parse_saved(std::string_view text) {
  auto value = parse_number(framework::utf8::trim_white_space(text));
  // Unparsable text gives 1.0, not DEFAULT_LEVEL.
  return value ? snap(*value) : 1.0;
}

std::optional<std::filesystem::path> config_folder(std::string_view identifier) {
  const char* base = g_get_user_config_dir();
  if (base == nullptr || *base == '\0' || identifier.empty()) return std::nullopt;
  return std::filesystem::path(base) / std::string(identifier);
}

framework::Result<void> save(const std::filesystem::path& folder, double factor) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return framework::fail(framework::Error::from_errno("", ec.value()));
  auto temporary =
      folder / ("." + std::string(FILE_NAME) + "." + std::to_string(::getpid()) + std::string(SAVING_SUFFIX));
  return framework::sys::replace_file(folder / FILE_NAME, temporary, format_factor(factor), 0644);
}

void remove_stale_saves(const std::optional<std::filesystem::path>& folder) {
  if (folder)
    framework::sys::remove_dead_process_files(*folder, "." + std::string(FILE_NAME) + ".", SAVING_SUFFIX);
}

double load(const std::optional<std::filesystem::path>& folder) {
  if (!folder) return 1.0;
  auto text = framework::sys::read_file(*folder / FILE_NAME);
  return text ? parse_saved(*text) : 1.0;
}

bool step_with(Zoom& zoom, Action action, const std::optional<std::filesystem::path>& folder,
               const Effects& effects) {
  double next = target(zoom.get(), action);
  // When the factor does not change, nothing is applied, saved or announced.
  if (zoom.get() == next) return false;
  zoom.set(next);
  if (effects.apply) effects.apply(next);
  if (folder) {
    auto saved = save(*folder, next);
    // A failed save is only reported; the step still counts and is announced.
    if (!saved && effects.report) effects.report(saved.error().message);
  }
  if (effects.announce) effects.announce(next);
  return true;
}

double restore_with(Zoom& zoom, const std::optional<std::filesystem::path>& folder,
                    const std::function<void(double)>& apply) {
  double factor = load(folder);
  zoom.set(factor);
  if (factor != 1.0 && apply) apply(factor);
  return factor;
}

void apply_to_webviews(framework::App& app, double factor) {
  for (const auto& window : app.windows()) {
    (void)window->set_zoom(factor);
  }
}

void step(framework::App& app, Action action) {
  auto zoom = app.state<Zoom>();
  if (!zoom) return;
  auto folder = config_folder(app.context().identifier);
  Effects effects{
      .apply = [&app](double factor) { apply_to_webviews(app, factor); },
      .announce =
          [&app](double factor) {
            nlohmann::ordered_json payload = nlohmann::ordered_json::object();
            payload["scale"] = factor;
            app.emit(std::string(ZOOM_EVENT), payload);
          },
      .report =
          [](const std::string& error) {
            std::string line = "zoom: not saved: " + error + "\n";
            std::fputs(line.c_str(), stderr);
          },
  };
  step_with(*zoom, action, folder, effects);
}

void restore(framework::App& app) {
  auto zoom = app.state<Zoom>();
  if (!zoom) return;
  restore_with(*zoom, config_folder(app.context().identifier),
               [&app](double factor) { apply_to_webviews(app, factor); });
}

}  // namespace wexo_desktop::core::zoom
