// The page zoom of the app's web views: nine fixed levels, saved to the "zoom" file of the app
// configuration folder and restored at start-up.
#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "framework/result.h"

namespace framework {
class App;
}

namespace wexo_desktop::core::zoom {

// Managed state: a lock around the current zoom factor, 1.0 at start. The lock is held only to read or
// write the value. Any thread.
class Zoom {
 public:
  double get() const {
    std::lock_guard lock(mutex_);
    return factor_;
  }
  void set(double factor) {
    std::lock_guard lock(mutex_);
    factor_ = factor;
  }

 private:
  mutable std::mutex mutex_;
  double factor_ = 1.0;
};

enum class Action { In, Out, Reset };

inline constexpr std::array<double, 9> LEVELS = {0.75, 0.8, 0.9, 1.0, 1.1, 1.25, 1.5, 1.75, 2.0};
inline constexpr std::size_t DEFAULT_LEVEL = 3;

// The index of the level nearest to `factor`; a tie goes to the lower level. A factor that is not a
// finite number above zero gives the index of 1.0.
std::size_t snap_index(double factor);
double snap(double factor);
// The factor that `action` leads to from `current` (snapped first).
double target(double current, Action action);

// The file's text for a factor: shortest round-trip decimal, no exponent, a line feed at the end.
std::string format_factor(double factor);
// The factor a saved text restores to: trimmed of Unicode white space, parsed and snapped; 1.0 when it is
// not a number.
double parse_saved(std::string_view text);

// g_get_user_config_dir() joined with the app identifier; nullopt when either is empty.
std::optional<std::filesystem::path> config_folder(std::string_view identifier);
// Writes "zoom" in `folder` (created when missing) through a temporary file named after the process id
// and one rename. On failure the temporary file is removed and the error text is returned.
framework::Result<void> save(const std::filesystem::path& folder, double factor);
// Removes temporary files of "zoom" left in `folder` by processes that have ended (killed while saving);
// those of live processes are kept. Start-up, any thread.
void remove_stale_saves(const std::optional<std::filesystem::path>& folder);
// The factor saved in `folder`, or 1.0 when there is nothing usable.
double load(const std::optional<std::filesystem::path>& folder);

// What a step does outside the state: set the web views, announce the new factor, report a failed save.
struct Effects {
  std::function<void(double)> apply;
  std::function<void(double)> announce;
  std::function<void(const std::string& error)> report;
};

// One zoom step against `zoom`; returns false when the factor stays as it was (nothing applied, saved or
// announced). The save is skipped when `folder` is nullopt.
bool step_with(Zoom& zoom, Action action, const std::optional<std::filesystem::path>& folder,
               const Effects& effects);
// Restore against `zoom`: stores the saved factor and applies it when it is not 1.0. Returns the factor.
double restore_with(Zoom& zoom, const std::optional<std::filesystem::path>& folder,
                    const std::function<void(double)>& apply);

// The app's forms. Main thread. They never fail: a failed save prints "zoom: not saved: <error>" on
// standard error; a web view that refuses the factor is skipped; an event that cannot be sent is dropped.
void step(framework::App& app, Action action);
void restore(framework::App& app);
void apply_to_webviews(framework::App& app, double factor);

}  // namespace wexo_desktop::core::zoom
