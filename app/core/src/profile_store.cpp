/*
 * Keeps a list of profiles on disk: a YAML file for each profile, an index file with their details
 * and the active id, and the separate file the core reads. The methods that read or change the
 * list hold mutex_ and load it afresh from disk, so no copy stays in memory between calls.
 * loadLocked also brings the list into line with the core's file, which is why the methods that
 * overwrite that file load first. A profile's file is written before the index names it and
 * removed after the index has dropped it. Downloads run with the lock released.
 */
#include "vonelo/app/profile_store.hpp"

#include "vonelo/app/profile_check.hpp"
#include "vonelo/app/texts.hpp"
#include "vonelo/platform/env.hpp"
#include "vonelo/platform/fs.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>

namespace vonelo::app {
namespace {

using Json = nlohmann::json;

// Exactly 16 lowercase hex digits, the form newId makes. Ids become part of a file name in
// profilePath, so an id read from the index or given by a caller must not bring in a slash or
// dots.
bool isProfileId(std::string_view id) {
    return id.size() == 16 &&
           std::ranges::all_of(id, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Eight random bytes become 16 digits, the high half of each byte first: 0x3f gives "3f". A
// failure of the random source is passed on, so no id is made from unfilled bytes.
std::expected<std::string, std::string> newId() {
    std::array<unsigned char, 8> bytes{};
    if (auto filled = platform::env::fillRandom(bytes); !filled)
        return std::unexpected(filled.error());
    static constexpr char digits[] = "0123456789abcdef";
    std::string id;
    for (unsigned char byte : bytes) {
        id.push_back(digits[byte >> 4]);
        id.push_back(digits[byte & 0x0f]);
    }
    return id;
}

// An unknown quota is stored as null, which quotaFromJson turns back into nothing.
Json quotaJson(const std::optional<SubscriptionUserinfo>& quota) {
    if (!quota)
        return nullptr;
    Json out = Json::object();
    // A missing figure is left out rather than written as 0, so "not told" and "zero" stay apart
    // after a reload.
    auto put = [&](const char* key, const std::optional<std::int64_t>& value) {
        if (value)
            out[key] = *value;
    };
    put("upload", quota->upload);
    put("download", quota->download);
    put("total", quota->total);
    put("expire", quota->expire);
    return out;
}

std::optional<SubscriptionUserinfo> quotaFromJson(const Json& value) {
    if (!value.is_object())
        return std::nullopt;
    SubscriptionUserinfo quota;
    // A field that is missing or not an integer stays unset; the others are still read.
    auto get = [&](const char* key, std::optional<std::int64_t>& into) {
        if (auto found = value.find(key); found != value.end() && found->is_number_integer())
            into = found->get<std::int64_t>();
    };
    get("upload", quota.upload);
    get("download", quota.download);
    get("total", quota.total);
    get("expire", quota.expire);
    return quota;
}

template <class T>
T member(const Json& object, const char* key, T fallback) {
    auto found = object.find(key);
    if (found == object.end())
        return fallback;
    // The key exists but may hold another type, such as a number where a string is wanted. get
    // throws then, and the fallback keeps one bad field from losing the whole entry.
    try {
        return found->get<T>();
    } catch (const Json::exception&) {
        return fallback;
    }
}

// Nothing is returned for an entry without a valid id or a known source. The other fields fall
// back to defaults, so an index with gaps still loads.
std::optional<StoredProfile> profileFromJson(const Json& entry) {
    if (!entry.is_object())
        return std::nullopt;
    StoredProfile p;
    p.id = member<std::string>(entry, "id", "");
    auto source = profileSourceFromName(member<std::string>(entry, "source", ""));
    if (!isProfileId(p.id) || !source)
        return std::nullopt;
    p.source = *source;
    p.name = member<std::string>(entry, "name", "");
    p.url = member<std::string>(entry, "url", "");
    p.updatedAt = member<std::int64_t>(entry, "updatedAt", 0);
    p.checkedAt = member<std::int64_t>(entry, "checkedAt", 0);
    // Kept between 1 and 8784 hours (366 days): a stored 0 becomes 1, which keeps due from naming
    // the profile on each call.
    p.intervalHours =
        std::clamp(member<int>(entry, "intervalHours", defaultUpdateIntervalHours), 1, 24 * 366);
    p.quota = quotaFromJson(entry.value("quota", Json()));
    p.lastError = member<std::string>(entry, "lastError", "");
    return p;
}

// The keys must match those read by profileFromJson. A key renamed in one place alone would
// silently load as its default, or drop the entry if it is "id" or "source".
Json profileJson(const StoredProfile& p) {
    return Json{{"id", p.id},
                {"name", p.name},
                {"source", std::string(profileSourceName(p.source))},
                {"url", p.url},
                {"updatedAt", p.updatedAt},
                {"checkedAt", p.checkedAt},
                {"intervalHours", p.intervalHours},
                {"quota", quotaJson(p.quota)},
                {"lastError", p.lastError}};
}

// The pointer leads into list.profiles, so adding or erasing profiles can invalidate it. Null
// means that no profile has this id.
StoredProfile* find(ProfileList& list, std::string_view id) {
    auto found = std::ranges::find(list.profiles, id, &StoredProfile::id);
    return found == list.profiles.end() ? nullptr : &*found;
}

// A line of 0 means the problem has no position, as with the one profileFromSubscription builds
// from a refused guard; the message then stands alone.
std::string describe(const ProfileProblem& problem) {
    if (problem.line > 0)
        return texts::atLineColumn(problem.line, problem.column) + problem.message;
    return problem.message;
}

} // namespace

// These names are stored in the index. Changing one would make profileFromJson drop the profiles
// saved under the old name.
std::string_view profileSourceName(ProfileSource source) {
    switch (source) {
    case ProfileSource::file:
        return "file";
    case ProfileSource::pasted:
        return "pasted";
    case ProfileSource::address:
        return "address";
    }
    // Reached only by a value outside the enumerators above.
    return "pasted";
}

// Searches by way of profileSourceName, so the two directions cannot disagree. A new source must
// be added to this list as well, or its profiles would be dropped on load.
std::optional<ProfileSource> profileSourceFromName(std::string_view name) {
    for (auto source : {ProfileSource::file, ProfileSource::pasted, ProfileSource::address})
        if (profileSourceName(source) == name)
            return source;
    return std::nullopt;
}

ProfileStore::ProfileStore(VoneFile files) : files_(std::move(files)) {}

std::filesystem::path ProfileStore::profilePath(std::string_view id) const {
    return files_.profileDirectory() / ("profile-" + std::string(id) + ".yaml");
}

std::expected<ProfileList, std::string> ProfileStore::load() {
    std::lock_guard lock(mutex_);
    return loadLocked();
}

// The caller must hold mutex_, since this may write files as well as read them. An index that is
// missing or cannot be parsed counts as an empty list and not as an error.
std::expected<ProfileList, std::string> ProfileStore::loadLocked() {
    if (files_.profileDirectory().empty())
        return std::unexpected("No home directory is known for this user");
    ProfileList list;
    if (auto stored = platform::fs::readFile(files_.profileDirectory() / indexFileName)) {
        // With exceptions turned off, broken JSON gives a discarded value, which fails the
        // is_object test below.
        const Json index = Json::parse(*stored, nullptr, false);
        if (index.is_object()) {
            // An entry is kept if it is valid, its id has not come up before and its profile file
            // exists. Of two entries with the same id the first wins.
            if (auto profiles = index.find("profiles"); profiles != index.end() && profiles->is_array())
                for (const auto& entry : *profiles)
                    if (auto p = profileFromJson(entry);
                        p && !find(list, p->id) && platform::fs::itemExists(profilePath(p->id)))
                        list.profiles.push_back(std::move(*p));
            // An active id that names no kept profile is cleared, so from here on a non-empty
            // activeId has an entry in the list.
            list.activeId = member<std::string>(index, "active", "");
            if (!find(list, list.activeId))
                list.activeId.clear();
        }
    }
    // The profile file the core reads may have been written by something that knows no list.
    auto inUse = files_.readProfile();
    if (!inUse || inUse->empty())
        return list;
    if (!list.activeId.empty()) {
        // The core's file wins: if its text differs from the stored copy of the active profile,
        // the copy is overwritten. The index holds no profile text, so it needs no save here.
        if (text(list.activeId) != inUse) {
            if (auto written = platform::fs::writeAtomically(profilePath(list.activeId), *inUse, 0600);
                !written)
                return std::unexpected(written.error());
        }
        return list;
    }
    // The core has a profile but none in the list is active, so its text is taken in as a new,
    // active profile.
    auto id = newId();
    if (!id)
        return std::unexpected(id.error());
    StoredProfile taken;
    taken.id = *id;
    taken.name = std::string(texts::kTakenInProfileName);
    taken.source = ProfileSource::pasted;
    // The file comes before the index, because an entry whose file is missing is dropped by the
    // next load.
    if (auto written = platform::fs::writeAtomically(profilePath(taken.id), *inUse, 0600); !written)
        return std::unexpected(written.error());
    list.profiles.push_back(taken);
    list.activeId = taken.id;
    // Saved at once; otherwise the next load would find no active profile again and take in the
    // same text under another id.
    if (auto saved = saveLocked(list); !saved)
        return std::unexpected(saved.error());
    return list;
}

// The caller must hold mutex_. The whole index is rewritten from the list, so entries that
// loadLocked skipped disappear from disk here.
std::expected<void, std::string> ProfileStore::saveLocked(const ProfileList& list) {
    Json profiles = Json::array();
    for (const auto& p : list.profiles)
        profiles.push_back(profileJson(p));
    const Json index{{"active", list.activeId}, {"profiles", profiles}};
    // Bytes that are not valid UTF-8, in a name for example, are replaced; by default dump would
    // throw on them. Mode 0600 lets only the owner read the file.
    return platform::fs::writeAtomically(files_.profileDirectory() / indexFileName,
                                         index.dump(2, ' ', false, Json::error_handler_t::replace) + "\n",
                                         0600);
}

// Takes no lock itself, so that loadLocked, activate and update can call it while they hold
// mutex_.
std::optional<std::string> ProfileStore::text(std::string_view id) {
    if (!isProfileId(id) || files_.profileDirectory().empty())
        return std::nullopt;
    auto stored = platform::fs::readFile(profilePath(id));
    if (!stored)
        return std::nullopt;
    return std::move(*stored);
}

// The caller must hold mutex_ and have checked the text. loadLocked runs before the core's file is
// replaced, so a change made there from outside is first copied into the profile that was active.
std::expected<StoredProfile, std::string> ProfileStore::addLocked(StoredProfile profile,
                                                                  std::string_view text, bool activate) {
    auto list = loadLocked();
    if (!list)
        return std::unexpected(list.error());
    auto id = newId();
    if (!id)
        return std::unexpected(id.error());
    profile.id = *id;
    if (auto written = platform::fs::writeAtomically(profilePath(profile.id), text, 0600); !written)
        return std::unexpected(written.error());
    if (activate) {
        // If the core's file cannot be written, the new profile file is removed again and the
        // index is left as it was.
        if (auto written = files_.writeProfile(text); !written) {
            (void)platform::fs::removeItem(profilePath(profile.id));
            return std::unexpected(texts::cannotWriteProfile(written.error()));
        }
        list->activeId = profile.id;
    }
    list->profiles.push_back(profile);
    if (auto saved = saveLocked(*list); !saved)
        return std::unexpected(saved.error());
    return profile;
}

std::expected<StoredProfile, std::string> ProfileStore::addText(std::string name, ProfileSource source,
                                                                std::string_view text, std::int64_t now,
                                                                bool activate) {
    // The check needs nothing from the store, so it runs before the lock is taken.
    if (auto checked = checkProfile(text); !checked)
        return std::unexpected(describe(checked.error()));
    std::lock_guard lock(mutex_);
    StoredProfile profile;
    profile.name = name.empty() ? std::string(source == ProfileSource::file ? texts::kFileProfileName
                                                                            : texts::kPastedProfileName)
                                : std::move(name);
    profile.source = source;
    profile.updatedAt = now;
    profile.checkedAt = now;
    return addLocked(std::move(profile), text, activate);
}

std::expected<StoredProfile, std::string> ProfileStore::addAddress(std::string name, std::string_view address,
                                                                   const SubscriptionFetcher& fetch,
                                                                   std::int64_t now, bool activate) {
    // The download runs outside the lock: it may take its whole time limit.
    auto got = fetch(address);
    if (!got)
        return std::unexpected(got.error().message);
    // A node list comes back as a generated profile that refers to the address, any other body as
    // its own checked text.
    auto made = profileFromSubscription(address, got->body);
    if (!made)
        return std::unexpected(std::string(texts::kSubscriptionNotAProfile) + describe(made.error()));
    std::lock_guard lock(mutex_);
    StoredProfile profile;
    // Without a name the profile is called after the host, or "?" if the address cannot be read.
    profile.name = name.empty() ? subscriptionHost(address) : std::move(name);
    profile.source = ProfileSource::address;
    profile.url = std::string(address);
    profile.updatedAt = now;
    profile.checkedAt = now;
    profile.intervalHours = got->updateIntervalHours.value_or(defaultUpdateIntervalHours);
    profile.quota = got->userinfo;
    return addLocked(std::move(profile), *made, activate);
}

std::expected<void, std::string> ProfileStore::activate(std::string_view id) {
    std::lock_guard lock(mutex_);
    auto list = loadLocked();
    if (!list)
        return std::unexpected(list.error());
    if (!find(*list, id))
        return std::unexpected(std::string(texts::kProfileMissing));
    auto stored = text(id);
    if (!stored)
        return std::unexpected(std::string(texts::kProfileMissing));
    // loadLocked has already saved the core's current text into the profile that was active, so
    // replacing the file here does not lose it.
    if (auto written = files_.writeProfile(*stored); !written)
        return std::unexpected(texts::cannotWriteProfile(written.error()));
    list->activeId = std::string(id);
    return saveLocked(*list);
}

std::expected<void, std::string> ProfileStore::remove(std::string_view id) {
    std::lock_guard lock(mutex_);
    auto list = loadLocked();
    if (!list)
        return std::unexpected(list.error());
    if (!find(*list, id))
        return std::unexpected(std::string(texts::kProfileMissing));
    // The active profile cannot be removed: the core's file would still hold its text, and the
    // next load would take it in again as a new profile.
    if (list->activeId == id)
        return std::unexpected(std::string(texts::kProfileInUse));
    std::erase_if(list->profiles, [&](const StoredProfile& p) { return p.id == id; });
    // The index goes first. If deleting the file then fails, what remains is a file no entry
    // names, which loadLocked does not look at.
    if (auto saved = saveLocked(*list); !saved)
        return std::unexpected(saved.error());
    (void)platform::fs::removeItem(profilePath(id));
    return {};
}

// Works in three steps: read the address under the lock, download without it, then lock again and
// store the result. The list is loaded a second time because other calls may have changed it
// meanwhile.
std::expected<UpdateOutcome, std::string>
ProfileStore::update(std::string_view id, const SubscriptionFetcher& fetch, std::int64_t now) {
    std::string address;
    {
        std::lock_guard lock(mutex_);
        auto list = loadLocked();
        if (!list)
            return std::unexpected(list.error());
        auto* p = find(*list, id);
        if (!p)
            return std::unexpected(std::string(texts::kProfileMissing));
        if (p->source != ProfileSource::address)
            return std::unexpected(std::string(texts::kProfileNotFromAddress));
        address = p->url;
    }
    auto got = fetch(address);
    // An empty failure means success, and made then holds the new text.
    std::string failure;
    std::string made;
    if (!got) {
        failure = got.error().message;
    } else if (auto checked = profileFromSubscription(address, got->body); !checked) {
        failure = std::string(texts::kSubscriptionNotAProfile) + describe(checked.error());
    } else {
        made = std::move(*checked);
    }

    std::lock_guard lock(mutex_);
    auto list = loadLocked();
    if (!list)
        return std::unexpected(list.error());
    auto* p = find(*list, id);
    // Removed while it downloaded: nothing is left to update.
    if (!p)
        return std::unexpected(std::string(texts::kProfileMissing));
    // Set for failed checks too, so due waits a full interval before it names the profile again.
    p->checkedAt = now;
    p->lastError = failure;
    if (!failure.empty()) {
        (void)saveLocked(*list);
        return std::unexpected(failure);
    }
    // The quota follows each answer, even one that gives none, while the interval keeps its old
    // value if the server sends no new one.
    p->quota = got->userinfo;
    if (got->updateIntervalHours)
        p->intervalHours = *got->updateIntervalHours;
    UpdateOutcome outcome = UpdateOutcome::unchanged;
    // Only a different text counts as a change and moves updatedAt. A stored text that cannot be
    // read also compares as different and is written anew.
    if (text(id) != made) {
        outcome = UpdateOutcome::changed;
        p->updatedAt = now;
        if (auto written = platform::fs::writeAtomically(profilePath(id), made, 0600); !written)
            return std::unexpected(written.error());
        // The core's file must get the new text too; otherwise the next load would see a
        // difference and copy the old text back over the update.
        if (list->activeId == id) {
            if (auto written = files_.writeProfile(made); !written)
                return std::unexpected(texts::cannotWriteProfile(written.error()));
        }
    }
    if (auto saved = saveLocked(*list); !saved)
        return std::unexpected(saved.error());
    return outcome;
}

// Lists the address profiles whose last check lies at least their interval back. With 24 hours
// that is 86400 seconds, so a check at 1000 makes the profile due from 87400 on. If the list
// cannot be loaded, nothing is due.
std::vector<std::string> ProfileStore::due(std::int64_t now) {
    std::lock_guard lock(mutex_);
    std::vector<std::string> ids;
    auto list = loadLocked();
    if (!list)
        return ids;
    for (const auto& p : list->profiles)
        if (p.source == ProfileSource::address && now - p.checkedAt >= std::int64_t{p.intervalHours} * 3600)
            ids.push_back(p.id);
    return ids;
}

} // namespace vonelo::app
