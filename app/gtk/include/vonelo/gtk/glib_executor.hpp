#pragma once

// The app's main executor: tasks run on the GLib main context the window's loop turns, so
// the core manager, the bridge and the views all live on the GTK main thread.

#include "vonelo/app/executor.hpp"

#include <memory>

typedef struct _GMainContext GMainContext;

namespace vonelo::gtk {

class GlibExecutor : public app::Executor {
  public:
    // Tasks go to `context` (nullptr: the default main context, which GTK's loop runs).
    explicit GlibExecutor(GMainContext* context = nullptr);
    // Tasks still queued are dropped, never run.
    ~GlibExecutor() override;
    GlibExecutor(const GlibExecutor&) = delete;
    GlibExecutor& operator=(const GlibExecutor&) = delete;

    // The process-wide instance on the default main context (never destroyed).
    static GlibExecutor& main();

    // FIFO among all posts, from any thread: one queue drained by one idle source.
    void post(std::function<void()> task) override;
    // A timeout source per task; tasks due at the same time keep no particular order.
    void postAfter(std::chrono::milliseconds delay, std::function<void()> task) override;

  private:
    struct Queue;
    std::shared_ptr<Queue> queue_;
};

} // namespace vonelo::gtk
