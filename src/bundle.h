// The web client bundle compiled into the executable (packed by the build, see cmake/bundle.cmake).
#pragma once

#include <memory>

#include "framework/assets.h"

namespace wexo_desktop {

// The embedded client files with the CSP hashes of their inline scripts; the same object on every call.
// Any thread.
std::shared_ptr<const framework::Assets> client_bundle();

}  // namespace wexo_desktop
