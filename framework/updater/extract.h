// Unpacking an update: a .tar.zst held in memory, written into an empty folder through handles. Only
// folders, regular files and links that stay inside are written; an absolute path, a ".." component, a
// link that leads out, a device or other special file and a set-user-id or set-group-id bit are refused.
// Owners are not kept (the files belong to whoever unpacks them); permissions are kept without the
// sticky bit. A file is written at its entry's full size, holes of a sparse entry included. Any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "framework/result.h"

namespace framework::updater {

// Unpacks `archive` into the folder `dir`; `on_entry` runs after each entry. On failure the folder may
// hold part of the content: the caller removes it.
Result<void> extract(std::span<const std::uint8_t> archive, int dir,
                     const std::function<void()>& on_entry = {});

}  // namespace framework::updater
