#pragma once

// Stands in for the helper wherever a test drives a real voneMger: records every request
// and completes each one only when the test says so, on the executor the manager handed
// in, as the real client does.

#include "vonelo/app/executor.hpp"
#include "vonelo/app/helper_manager.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace vonelo::testing {

class FakeHelper : public app::HelperCaller {
  public:
    struct Call {
        std::chrono::milliseconds timeout;
        protocol::Request request;
        app::Executor* executor;
        app::HelperCompletion completion;
    };

    void call(std::chrono::milliseconds timeout, protocol::Request request, app::Executor& executor,
              app::HelperCompletion completion) override {
        sent.push_back(request);
        pending.push_back({timeout, std::move(request), &executor, std::move(completion)});
    }

    template <class R>
    std::size_t pendingOf() const {
        std::size_t n = 0;
        for (const auto& c : pending)
            n += std::holds_alternative<R>(c.request);
        return n;
    }

    template <class R>
    std::size_t sentOf() const {
        std::size_t n = 0;
        for (const auto& r : sent)
            n += std::holds_alternative<R>(r);
        return n;
    }

    // Completes the oldest pending request of kind R (the completion runs when the
    // executor next runs).
    template <class R>
    void complete(app::HelperResult result) {
        for (auto it = pending.begin(); it != pending.end(); ++it) {
            if (!std::holds_alternative<R>(it->request))
                continue;
            auto call = std::move(*it);
            pending.erase(it);
            call.executor->post([completion = std::move(call.completion), result = std::move(result)] {
                completion(result);
            });
            return;
        }
        ADD_FAILURE() << "no pending request of that kind";
    }

    std::vector<protocol::Request> sent;
    std::vector<Call> pending;
};

inline app::HelperResult started() {
    return protocol::StartReply{};
}
inline app::HelperResult startRefused(std::string message) {
    return protocol::StartReply{std::move(message)};
}
inline app::HelperResult stopped() {
    return protocol::StopReply{};
}
inline app::HelperResult running(bool yes) {
    return protocol::StatusReply{yes};
}
// A core runs, in the helper's run number `run`.
inline app::HelperResult runningAs(std::uint64_t run) {
    return protocol::StatusReply{true, run};
}
// No core runs; run `run` ended on its own with `lastError`.
inline app::HelperResult endedAs(std::uint64_t run, std::string lastError) {
    return protocol::StatusReply{false, 0, protocol::RunEnd{run, std::move(lastError)}};
}
inline app::HelperResult failed(app::HelperError error) {
    return std::unexpected(std::move(error));
}

} // namespace vonelo::testing
