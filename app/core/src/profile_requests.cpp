/*
 * Serves profile requests that arrive as JSON. Each is copied into a task for the work executor,
 * which runs the named operation on the store and then posts the answer to the main executor.
 * Every answer carries ok, the profile list as loaded afterwards and whether the active profile
 * changed. The task holds this, so the object must outlive the tasks it posted.
 */
#include "vonelo/app/profile_requests.hpp"

#include "vonelo/app/texts.hpp"

#include <utility>

namespace vonelo::app {
namespace {

using Json = nlohmann::json;

std::string stringMember(const Json& object, const char* key) {
    auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

Json quotaJson(const std::optional<SubscriptionUserinfo>& quota) {
    // null tells a missing quota apart from one with gaps: a quota with only total 100 becomes
    // {"total": 100}, without the other names.
    if (!quota)
        return nullptr;
    Json out = Json::object();
    for (auto [key, value] : {std::pair{"upload", quota->upload}, std::pair{"download", quota->download},
                              std::pair{"total", quota->total}, std::pair{"expire", quota->expire}})
        if (value)
            out[key] = *value;
    return out;
}

Json failed(std::string message) {
    return Json{{"ok", false}, {"message", std::move(message)}};
}

} // namespace

ProfileRequests::ProfileRequests(ProfileStore& store, Executor& main, Executor& work,
                                 SubscriptionFetcher fetch, Clock now)
    : store_(store), main_(main), work_(work), fetch_(std::move(fetch)), now_(std::move(now)) {}

// The address itself is left out and only its host is sent; other sources get an empty host.
Json ProfileRequests::listJson(const ProfileList& list) {
    Json profiles = Json::array();
    for (const auto& p : list.profiles) {
        profiles.push_back(Json{{"id", p.id},
                                {"name", p.name},
                                {"source", std::string(profileSourceName(p.source))},
                                {"host", p.source == ProfileSource::address ? subscriptionHost(p.url) : ""},
                                {"updatedAt", p.updatedAt},
                                {"checkedAt", p.checkedAt},
                                {"intervalHours", p.intervalHours},
                                {"quota", quotaJson(p.quota)},
                                {"lastError", p.lastError},
                                {"active", p.id == list.activeId}});
    }
    return Json{{"active", list.activeId}, {"profiles", profiles}};
}

void ProfileRequests::handle(const Json& request, Reply reply) {
    // A request that is no object, or has no string op, gets an empty op and so ends in the
    // unknown-request answer.
    const std::string op = request.is_object() ? stringMember(request, "op") : std::string();
    // Copied for the worker: the page's message is gone once this returns.
    auto task = [this, op, request, reply = std::move(reply)]() mutable {
        // Read before the operation, to be compared with the active id after it; a list that fails
        // to load counts as an empty id.
        const std::string before = [&] {
            auto list = store_.load();
            return list ? list->activeId : std::string();
        }();
        Json answer;
        if (op == "list") {
            answer = Json{{"ok", true}};
        } else if (op == "import") {
            const bool activate = request.value("activate", true);
            auto added = store_.addAddress(stringMember(request, "name"), stringMember(request, "url"),
                                           fetch_, now_(), activate);
            answer = added ? Json{{"ok", true}, {"id", added->id}} : failed(added.error());
        } else if (op == "add") {
            auto source = profileSourceFromName(stringMember(request, "source"));
            // An address gets the same refusal as an unknown source; it comes in through import,
            // which passes the fetcher.
            if (!source || *source == ProfileSource::address) {
                answer = failed(std::string(texts::kUnknownProfileSource));
            } else {
                auto added = store_.addText(stringMember(request, "name"), *source,
                                            stringMember(request, "text"), now_(), true);
                answer = added ? Json{{"ok", true}, {"id", added->id}} : failed(added.error());
            }
        } else if (op == "activate") {
            auto done = store_.activate(stringMember(request, "id"));
            answer = done ? Json{{"ok", true}} : failed(done.error());
        } else if (op == "remove") {
            auto done = store_.remove(stringMember(request, "id"));
            answer = done ? Json{{"ok", true}} : failed(done.error());
        } else if (op == "update") {
            auto done = store_.update(stringMember(request, "id"), fetch_, now_());
            answer = done ? Json{{"ok", true},
                                 {"outcome", *done == UpdateOutcome::changed ? "changed" : "unchanged"}}
                          : failed(done.error());
        } else {
            answer = failed(std::string(texts::kUnknownProfileRequest));
        }
        // Loaded again after success and failure alike, so the page gets the state that now holds;
        // if loading fails, an empty list is sent.
        auto list = store_.load();
        answer["list"] = list ? listJson(*list) : listJson({});
        // The profile the core reads changed: a running core must restart to use it.
        const bool updatedInUse =
            answer.value("outcome", "") == "changed" && list && list->activeId == stringMember(request, "id");
        // With A active, an update that changes A keeps the active id, so only updatedInUse is
        // true; one that changes B while A stays active gives false. So does a list that did not
        // load.
        answer["activeChanged"] = (list && list->activeId != before) || updatedInUse;
        // The page matches answers to its requests by the number it gave.
        if (request.is_object())
            if (auto seq = request.find("seq"); seq != request.end() && seq->is_number_integer())
                answer["seq"] = *seq;
        // The reply is called from the main executor, not from the worker. It is moved out of the
        // task, which can therefore run only once.
        main_.post([reply = std::move(reply), answer = std::move(answer)] { reply(answer); });
    };
    work_.post(std::move(task));
}

} // namespace vonelo::app
