#include "vonelo/app/notification_center.hpp"

#include <utility>

namespace vonelo::app {

NotificationCenter& NotificationCenter::defaultCenter() {
    // Never destroyed: observers may still cancel their subscriptions during exit.
    static auto* center = new NotificationCenter;
    return *center;
}

Subscription NotificationCenter::addObserver(std::string_view name,
                                             std::function<void(const Notification&)> observer) {
    auto found = subjects_.find(name);
    if (found == subjects_.end())
        found = subjects_.try_emplace(std::string(name)).first;
    return found->second.subscribe(std::move(observer));
}

void NotificationCenter::post(std::string_view name, std::optional<UserInfo> userInfo) {
    auto found = subjects_.find(name);
    if (found == subjects_.end())
        return;
    // The map's nodes stay put while observers subscribe to other names, so the subject
    // outlives this delivery.
    found->second.send(Notification{std::string(name), std::move(userInfo)});
}

} // namespace vonelo::app
