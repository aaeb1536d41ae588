// The zoom factor of the main window's web view.
#pragma once

#include <mutex>

namespace wexo_desktop::core::zoom {

// Managed state: a lock around the current zoom factor, 1.0 at start.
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

}  // namespace wexo_desktop::core::zoom
