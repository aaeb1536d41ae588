// Showing a dialog on the main thread from another thread and waiting there for its answer.
#pragma once

#include <atomic>
#include <future>
#include <memory>
#include <utility>

#include "framework/app.h"

namespace framework {

// How a dialog that gave no answer ended.
enum class DialogEnd {
  NotShown,    // the main thread never showed it (may_show declined, or the app stopped first)
  Unanswered,  // it was shown and dropped without an answer
};

// Runs `may_show()` on the main thread and, when it allows, `show(app->dialogs(), done)`; blocks the calling
// thread (never the main thread) until `done(answer)` is called or the dialog is dropped. Later answers are
// ignored.
template <class T, class MayShow, class Show>
Result<T, DialogEnd> wait_for_dialog(const AppPtr& app, MayShow may_show, Show show) {
  auto answer = std::make_shared<std::promise<T>>();
  auto future = answer->get_future();
  auto shown = std::make_shared<std::atomic<bool>>(false);
  app->run_on_main([app, may_show = std::move(may_show), show = std::move(show), answer = std::move(answer),
                    shown]() mutable {
    if (!may_show()) return;
    shown->store(true);
    show(app->dialogs(), [answer](T value) {
      try {
        answer->set_value(std::move(value));
      } catch (const std::future_error&) {
        // answered already
      }
    });
  });
  try {
    return future.get();
  } catch (const std::future_error&) {
    return fail(shown->load() ? DialogEnd::Unanswered : DialogEnd::NotShown);
  }
}

}  // namespace framework
