/*
 * Runs posted tasks on the thread that iterates a GLib main context. Threads add to a queue
 * guarded by a mutex, and the first post into an idle queue attaches one source that drains it;
 * delayed tasks get a timeout source each. The queue is shared with the attached sources, so a
 * source that fires after the executor is gone finds it closed and drops the work.
 */
#include "vonelo/gtk/glib_executor.hpp"

#include <glib.h>

#include <deque>
#include <mutex>

namespace vonelo::gtk {

struct GlibExecutor::Queue {
    GMainContext* context = nullptr;
    std::mutex mutex;
    std::deque<std::function<void()>> tasks;
    bool scheduled = false; // an idle source is attached and will drain the queue
    bool closed = false;    // the executor is gone: drop, do not run

    ~Queue() {
        if (context)
            g_main_context_unref(context);
    }

    // Runs the tasks that were queued when it began; those they post wait for the next
    // dispatch, so a task that keeps posting cannot starve input and drawing.
    static gboolean drain(gpointer data) {
        auto& self = *static_cast<std::shared_ptr<Queue>*>(data);
        std::deque<std::function<void()>> batch;
        {
            std::lock_guard lock(self->mutex);
            batch.swap(self->tasks);
            // Cleared under the same lock as the swap, so a later post sees either a source that
            // will still take its task or the need to attach a new one.
            self->scheduled = false;
            if (self->closed)
                return G_SOURCE_REMOVE;
        }
        // Runs without the lock, because a task may call post, which takes the same non-recursive
        // mutex.
        for (auto& task : batch)
            task();
        return G_SOURCE_REMOVE;
    }

    static void release(gpointer data) { delete static_cast<std::shared_ptr<Queue>*>(data); }
};

GlibExecutor::GlibExecutor(GMainContext* context) : queue_(std::make_shared<Queue>()) {
    queue_->context = g_main_context_ref(context ? context : g_main_context_default());
}

// A drain source already attached keeps the queue alive through its own shared pointer, so closing
// the queue is what stops later work.
GlibExecutor::~GlibExecutor() {
    std::lock_guard lock(queue_->mutex);
    queue_->closed = true;
    queue_->tasks.clear();
}

// Created on first use and not deleted, so threads that still post while the process exits find a
// live object.
GlibExecutor& GlibExecutor::main() {
    static GlibExecutor* instance = new GlibExecutor(nullptr);
    return *instance;
}

// Posts made before a dispatch share one source: three in a row attach it once, and a single drain
// runs all three in order.
void GlibExecutor::post(std::function<void()> task) {
    {
        std::lock_guard lock(queue_->mutex);
        if (queue_->closed)
            return;
        queue_->tasks.push_back(std::move(task));
        if (queue_->scheduled)
            return;
        queue_->scheduled = true;
    }
    GSource* source = g_idle_source_new();
    // Idle sources have a lower priority by default; this puts posted tasks on a level with
    // ordinary events.
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    // The source owns this heap copy of the shared pointer, and GLib calls release when the source
    // is destroyed, whether or not it ever ran.
    g_source_set_callback(source, &Queue::drain, new std::shared_ptr<Queue>(queue_), &Queue::release);
    // Attaching wakes the context when another thread posts.
    g_source_attach(source, queue_->context);
    g_source_unref(source);
}

namespace {

// Holds the queue weakly, so a long delay does not keep it in memory after the executor is gone.
struct Delayed {
    std::weak_ptr<void> alive;
    std::function<void()> task;
};

} // namespace

// A negative delay counts as 0: -5 ms makes the task due at the next dispatch.
void GlibExecutor::postAfter(std::chrono::milliseconds delay, std::function<void()> task) {
    const auto ms = delay.count() < 0 ? 0 : static_cast<guint>(delay.count());
    GSource* source = g_timeout_source_new(ms);
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    auto* delayed = new Delayed{std::weak_ptr<void>(std::static_pointer_cast<void>(queue_)), std::move(task)};
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
            auto* d = static_cast<Delayed*>(data);
            auto queue = std::static_pointer_cast<Queue>(d->alive.lock());
            bool run = false;
            if (queue) {
                std::lock_guard lock(queue->mutex);
                // The pointer alone does not settle it, since a drain source may keep a closed
                // queue alive. The flag is read under the lock and the task runs after it is
                // released, so the task may post.
                run = !queue->closed;
            }
            if (run)
                d->task();
            return G_SOURCE_REMOVE;
        },
        delayed, [](gpointer data) { delete static_cast<Delayed*>(data); });
    g_source_attach(source, queue_->context);
    g_source_unref(source);
}

} // namespace vonelo::gtk
