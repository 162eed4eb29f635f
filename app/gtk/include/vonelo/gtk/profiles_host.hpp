#pragma once

// The window's side of the profile list: the page's "profiles" requests carried out on a worker thread
// of their own (downloads never hold up the window), scheduled updates of subscriptions while the app
// runs, and one-click import links the app was opened with, handed to the page, which asks the user.
// Every answer reaches the page as voneProfiles(<answer>).

#include "vonelo/app/executor.hpp"
#include "vonelo/app/profile_requests.hpp"
#include "vonelo/app/profile_store.hpp"
#include "vonelo/app/subscription_scheduler.hpp"
#include "vonelo/app/vone_home.hpp"

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace vonelo::gtk {

class ProfilesHost {
  public:
    explicit ProfilesHost(app::Executor& main);
    ~ProfilesHost();
    ProfilesHost(const ProfilesHost&) = delete;
    ProfilesHost& operator=(const ProfilesHost&) = delete;

    // True when the page's message was a profile request (then it is taken care of here).
    bool handleMessage(const nlohmann::json& body);
    // The page that loaded: answers and links go to it from now on.
    void setPage(std::shared_ptr<app::PageView> page);
    // A clash://install-config link; shown to the user by the page once it is there. False for anything
    // else.
    bool openLink(const std::string& link);

  private:
    void send(const nlohmann::json& answer);

    app::Executor& main_;
    app::LoopExecutor work_;
    std::thread worker_;
    app::ProfileStore store_;
    app::ProfileRequests requests_;
    app::SubscriptionScheduler scheduler_;
    std::shared_ptr<app::PageView> page_;
    std::optional<std::string> pendingLink_;
    std::shared_ptr<char> alive_;
};

} // namespace vonelo::gtk
