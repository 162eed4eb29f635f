#pragma once

// The page's requests about the profile list, as the bridge hands them over (JSON objects), and the
// answers it gets back. Downloads and checks run on a worker; every answer comes on the main executor,
// exactly once, and carries the list as it now is so the page shows it without asking again.
//
// Requests ({"op": …}):
//   list
//   import   {url, name?, activate?}   download an address and add it (chosen when activate is true)
//   add      {text, name?, source}      a text from a file ("file") or pasted ("pasted"), checked and chosen
//   activate {id}                       make it the profile in use (the page restarts a running core)
//   remove   {id}
//   update   {id}                       download an address profile again
// Answers: {"ok": true|false, "message"?: why not, "outcome"?: "changed"|"unchanged", "activeChanged": bool,
//           "list": {"active": id, "profiles": [...]}, "seq"?: the request's own "seq", when it gave one}.
// A profile in the list shows its address's host, never the address: it carries the user's token.

#include "vonelo/app/executor.hpp"
#include "vonelo/app/profile_store.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>

namespace vonelo::app {

class ProfileRequests {
  public:
    using Reply = std::function<void(const nlohmann::json& answer)>;
    using Clock = std::function<std::int64_t()>;

    ProfileRequests(ProfileStore& store, Executor& main, Executor& work, SubscriptionFetcher fetch,
                    Clock now);

    void handle(const nlohmann::json& request, Reply reply);

    static nlohmann::json listJson(const ProfileList& list);

  private:
    ProfileStore& store_;
    Executor& main_;
    Executor& work_;
    SubscriptionFetcher fetch_;
    Clock now_;
};

} // namespace vonelo::app
