#pragma once

// The user's several profiles. The one in use is the profile file the core has always read
// (<profile directory>/config.yaml, written atomically with mode 0600); every profile, that one too, also
// has its own file beside it, profile-<id>.yaml (0600), and profiles.json (0600) lists them with their
// name, source, subscription address, last update, update interval and quota. The address carries the
// user's token, so it stays in that private folder and never reaches a message.
//
// Every change goes through one store at a time (a lock in the object): the window's actions and the
// scheduled updates run on different threads.

#include "vonelo/app/subscription.hpp"
#include "vonelo/app/vone_file.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vonelo::app {

enum class ProfileSource { file, pasted, address };

std::string_view profileSourceName(ProfileSource source);
std::optional<ProfileSource> profileSourceFromName(std::string_view name);

struct StoredProfile {
    std::string id; // 16 lowercase hex digits
    std::string name;
    ProfileSource source = ProfileSource::pasted;
    std::string url; // addresses only
    // Unix seconds: when its text last changed (or was first stored), and when an update was last tried.
    std::int64_t updatedAt = 0;
    std::int64_t checkedAt = 0;
    // Addresses only: hours between updates (the provider's profile-update-interval, else 24).
    int intervalHours = 24;
    std::optional<SubscriptionUserinfo> quota;
    // Why the last update failed; empty after one that succeeded.
    std::string lastError;

    bool operator==(const StoredProfile&) const = default;
};

struct ProfileList {
    std::vector<StoredProfile> profiles;
    std::string activeId; // empty when none is in use
};

inline constexpr int defaultUpdateIntervalHours = 24;

// How a subscription is fetched: downloadSubscription in the app, with the test's CA in tests.
using SubscriptionFetcher = std::function<std::expected<Downloaded, DownloadError>(std::string_view address)>;

enum class UpdateOutcome {
    changed,   // new text stored (and written as the profile in use when it is the active one)
    unchanged, // the same text: no file but the list changes, nothing needs a restart
};

class ProfileStore {
  public:
    static constexpr std::string_view indexFileName = "profiles.json";

    explicit ProfileStore(VoneFile files);

    // The profiles. A profile file written without this store (an older version, `ctl config`) is taken
    // in: with no list yet it becomes the one profile, "当前配置"; when it differs from the active
    // profile's text it becomes that profile's text.
    std::expected<ProfileList, std::string> load();

    // A profile's text, as stored.
    std::optional<std::string> text(std::string_view id);

    // Stores a text (from a file or pasted) as a new profile after the pasted profile's checks; with
    // `activate` it becomes the profile in use.
    std::expected<StoredProfile, std::string> addText(std::string name, ProfileSource source,
                                                      std::string_view text, std::int64_t now, bool activate);

    // Downloads an address and stores what it brings as a new profile (a node list as the provider
    // profile that names the address). Nothing is stored when the download or the check fails.
    std::expected<StoredProfile, std::string> addAddress(std::string name, std::string_view address,
                                                         const SubscriptionFetcher& fetch, std::int64_t now,
                                                         bool activate);

    // Makes a profile the one in use: its text becomes the profile file the core reads.
    std::expected<void, std::string> activate(std::string_view id);

    // Removes a profile that is not in use.
    std::expected<void, std::string> remove(std::string_view id);

    // Downloads an address profile again. A failure keeps the text it had and notes why; the same text
    // changes no file but the list (the time tried, the quota).
    std::expected<UpdateOutcome, std::string> update(std::string_view id, const SubscriptionFetcher& fetch,
                                                     std::int64_t now);

    // The address profiles whose interval has passed since they were last tried.
    std::vector<std::string> due(std::int64_t now);

  private:
    std::filesystem::path profilePath(std::string_view id) const;
    std::expected<ProfileList, std::string> loadLocked();
    std::expected<void, std::string> saveLocked(const ProfileList& list);
    std::expected<StoredProfile, std::string> addLocked(StoredProfile profile, std::string_view text,
                                                        bool activate);

    VoneFile files_;
    std::mutex mutex_;
};

} // namespace vonelo::app
