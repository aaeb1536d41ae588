// Removing a tree beside an install folder: the old copy after an exchange, a staged copy after a refusal,
// and what an interrupted install left. The walk has no recursion and keeps only a few folders open,
// whatever the depth, so it works within a low open-files limit; a folder that its owner may not empty as
// it is (read-only, or without the search right) is made the owner's to write first. Links are removed,
// never followed. Blocking; any thread.
#pragma once

#include <cstddef>
#include <string>

#include "framework/result.h"

namespace framework::updater {

// The most folders the walk keeps open at once (a few more descriptors are open for a moment).
inline constexpr std::size_t REMOVE_OPEN_FOLDERS = 16;

// Removes the item `name` of the folder `dir`, with everything below it. A missing item is no failure.
// Fails with the first item that cannot be removed; what went before it is gone.
Result<void> remove_tree(int dir, const std::string& name);

}  // namespace framework::updater
