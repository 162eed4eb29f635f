// `ctl profile …`: the profile list through the very requests the page sends (ProfileRequests), so a
// profile added here is checked, stored and listed as one added in the window is.

#include "command_texts.hpp"
#include "ctl_parts.hpp"
#include "terminal_output.hpp"

#include "vonelo/app/profile_requests.hpp"
#include "vonelo/app/profile_store.hpp"
#include "vonelo/app/subscription.hpp"
#include "vonelo/app/vone_file.hpp"
#include "vonelo/platform/fs.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <ctime>
#include <iostream>
#include <string>
#include <vector>

namespace vonelo::app::ctl {

using Json = nlohmann::json;

namespace {

// Whole seconds since the epoch, the unit dateOf() takes. ProfileRequests is handed this function
// as its clock.
std::int64_t wallClock() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Local time, not UTC. Zero or a negative count gives "-", so a profile with no update time does
// not show a date in 1970.
std::string dateOf(std::int64_t seconds) {
    if (seconds <= 0)
        return "-";
    const std::time_t time = static_cast<std::time_t>(seconds);
    std::tm local{};
    ::localtime_r(&time, &local);
    // A four-digit year makes 16 characters, as in "2024-03-01 09:05", so the text and its ending
    // null fit.
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &local);
    return text;
}

// Only "file" and "pasted" are told apart; every other value, "address" among them, gets the
// subscription label.
std::string_view sourceLabel(const std::string& source) {
    if (source == "file")
        return "文件";
    if (source == "pasted")
        return "粘贴";
    return "订阅";
}

// The page's profile requests, answered on this command's loop.
class Profiles {
  public:
    explicit Profiles(Environment& env)
        : env_(env), store_(VoneFile::shared()),
          requests_(
              store_, env.loop, env.loop,
              [](std::string_view address) { return downloadSubscription(address); }, wallClock) {}

    // Turns a request answered by callback into a plain call: the loop runs on this thread until
    // the callback has stored the answer and quit it. Requests therefore go one at a time, and the
    // locals captured by reference live until run() returns.
    Json ask(Json request) {
        Json answer;
        requests_.handle(request, [&](const Json& a) {
            answer = a;
            env_.loop.quit();
        });
        env_.loop.run();
        return answer;
    }

    // The id of the profile named `name` (or with that id); the exit code when there is none or
    // more than one.
    std::expected<std::string, int> idOf(const Json& list, const std::string& name) {
        std::vector<std::string> ids;
        for (const auto& profile : list["profiles"]) {
            if (profile["id"] == name)
                return name;
            if (profile["name"] == name)
                ids.push_back(profile["id"].get<std::string>());
        }
        if (ids.empty())
            return std::unexpected(fail(texts::noProfile(name), exitNotFound));
        // Two profiles may share a name. Guessing could remove the wrong one, so this fails with
        // 1, while an unknown name gives 4.
        if (ids.size() > 1)
            return std::unexpected(fail(texts::ambiguousProfile(name)));
        return ids[0];
    }

  private:
    // Order matters here: requests_ is built from store_, so it must be declared after it and is
    // destroyed before it.
    Environment& env_;
    ProfileStore store_;
    ProfileRequests requests_;
};

// A failed answer told; otherwise, a core that runs restarts when the profile it reads changed.
int settle(Environment& env, const Json& answer, const std::string& done) {
    // An answer without "ok" counts as a failure.
    if (!answer.value("ok", false))
        return fail(answer.value("message", std::string()));
    // Told before the restart, because the change is already made by then; if the restart fails,
    // only the exit code reflects it.
    std::cout << done << "\n";
    if (answer.value("activeChanged", false))
        return restartIfRunning(env);
    return exitOk;
}

bool isAddress(const std::string& text) {
    return text.starts_with("https://") || text.starts_with("http://");
}

} // namespace

int runProfile(Environment& env, const Invocation& call) {
    Profiles profiles(env);
    // "profile update" becomes "update"; the name must start with "profile " for this cut to be
    // right.
    const std::string_view verb = call.command->name.substr(std::string_view("profile ").size());
    // Asked for whatever the verb: the later branches find names, ids and sources in this one
    // list.
    const Json listed = profiles.ask({{"op", "list"}});
    if (!listed.value("ok", false))
        return fail(listed.value("message", std::string()));
    const Json& list = listed["list"];

    if (verb == "list") {
        if (call.json()) {
            // Bytes that are not valid UTF-8 are replaced; the default handler would throw on
            // them. With -1 the output stays on one line.
            std::cout << list.dump(-1, ' ', false, Json::error_handler_t::replace) << "\n";
        } else if (call.has("--names")) {
            for (const auto& profile : list["profiles"])
                std::cout << profile["name"].get<std::string>() << "\n";
        } else {
            term::Table table({{""}, {"名称"}, {"来源"}, {"更新于"}, {"问题"}});
            for (const auto& profile : list["profiles"]) {
                std::string source(sourceLabel(profile["source"].get<std::string>()));
                if (const auto host = profile["host"].get<std::string>(); !host.empty())
                    source += " " + host;
                table.add(
                    {profile["active"].get<bool>() ? term::Cell("*", term::Colour::green) : term::Cell(""),
                     profile["name"].get<std::string>(), source,
                     dateOf(profile["updatedAt"].get<std::int64_t>()),
                     term::Cell(profile["lastError"].get<std::string>(), term::Colour::red)});
            }
            std::cout << table.render(env.colour);
        }
        return exitOk;
    }
    if (verb == "add") {
        // Both arguments are read without a check, so the command table has to require them.
        const std::string& name = call.arguments[0];
        const std::string& from = call.arguments[1];
        // The first profile may come before the window ever ran: its folder may not be there yet.
        // Standard output carries the command's result only.
        VoneFile::shared().ensureProfileDirectory(std::cerr);
        if (isAddress(from))
            return settle(env,
                          profiles.ask({{"op", "import"}, {"url", from}, {"name", name}, {"activate", true}}),
                          texts::profileAdded(name));
        // The file is read here and its text goes into the request, so only the import above
        // carries an address.
        auto text = platform::fs::readFile(from);
        if (!text)
            return fail("cannot read " + from);
        return settle(env, profiles.ask({{"op", "add"}, {"text", *text}, {"name", name}, {"source", "file"}}),
                      texts::profileAdded(name));
    }
    if (verb == "update" && !call.argument(0)) {
        // Every subscription, each told; a failure does not stop the others but sets the exit code.
        int code = exitOk;
        bool any = false;
        bool activeChanged = false;
        // Walks the list fetched at the start, which these updates do not alter.
        for (const auto& profile : list["profiles"]) {
            if (profile["source"] != "address")
                continue;
            any = true;
            const Json answer = profiles.ask({{"op", "update"}, {"id", profile["id"]}});
            const std::string name = profile["name"].get<std::string>();
            if (!answer.value("ok", false)) {
                code = fail(name + "：" + answer.value("message", std::string()));
                continue;
            }
            std::cout << texts::profileUpdated(name, answer.value("outcome", "") == "changed") << "\n";
            // Remembered rather than acted on: if the second of three subscriptions changes the
            // active profile, the core restarts once, after the third.
            activeChanged = activeChanged || answer.value("activeChanged", false);
        }
        if (!any)
            std::cout << texts::kNoSubscriptions << "\n";
        // A failed restart replaces the exit code; a successful one leaves it, so an earlier
        // failed update still ends in 1.
        if (activeChanged)
            if (int restarted = restartIfRunning(env); restarted != exitOk)
                return restarted;
        return code;
    }
    const std::string& name = call.arguments[0];
    auto id = profiles.idOf(list, name);
    if (!id)
        return id.error();
    if (verb == "use")
        return settle(env, profiles.ask({{"op", "activate"}, {"id", *id}}), texts::profileInUse(name));
    if (verb == "remove")
        return settle(env, profiles.ask({{"op", "remove"}, {"id", *id}}), texts::profileRemoved(name));
    // Reached by any verb not handled above, so a new one needs its branch before this. The answer
    // is kept because the closing text depends on its outcome.
    const Json answer = profiles.ask({{"op", "update"}, {"id", *id}});
    return settle(env, answer, texts::profileUpdated(name, answer.value("outcome", "") == "changed"));
}

} // namespace vonelo::app::ctl
