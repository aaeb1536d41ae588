// local_attention: while a card in the client waits for the person's answer and the window is not focused,
// the app's launcher icon shows the badge 1, and the start of each such wait posts one notice.
#pragma once

#include <atomic>

#include "error_reply.h"
#include "framework/app.h"
#include "framework/reader.h"

namespace wexo_desktop::core::local_files {

inline constexpr std::int64_t BADGE_COUNT = 1;
inline constexpr std::string_view ATTENTION_NOTICE = "A card in Wexo is waiting for your answer";

// True while the shell shows the badge and has announced the waiting card. Only local_attention reads
// (acquire) and writes (release) it.
extern std::atomic<bool> NOTIFIED;

struct AttentionRequest {
  bool waiting = false;

  static const framework::reader::Record<AttentionRequest>& record();
};

// The caller check; then whether the window is focused (a failed question counts as not waiting), the flag,
// the badge (os_error "the app badge couldn't be set", the flag already changed, no notice) and, at the
// start of a waiting period, the notice, whose failure is ignored. The window questions and the badge run on
// the main thread; call from a command task, never the main thread.
ReplyResult<void> local_attention(framework::App& app, const framework::WindowPtr& window,
                                  const AttentionRequest& request);

}  // namespace wexo_desktop::core::local_files
