/*
 * Connects the page's profile requests, a scheduler of subscription updates and install links to
 * the shared profile store. Requests and scheduler are given the same work queue, run by worker_,
 * and their answers reach the page as script calls made by send(). A link that arrives before
 * there is a page waits in pendingLink_ until setPage() is called, while an answer sent without a
 * page is dropped. Callbacks hold a weak reference to alive_, which the destructor clears before
 * it stops anything.
 */
#include "vonelo/gtk/profiles_host.hpp"

#include "vonelo/app/bridge.hpp"
#include "vonelo/app/vone_file.hpp"
#include "vonelo/gtk/test_switches.hpp"

#include <chrono>
#include <cstdlib>
#include <iostream>

namespace vonelo::gtk {
namespace {

std::int64_t wallClock() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

app::SubscriptionFetcher fetcher() {
    app::DownloadOptions options;
    // The tests' provider has a CA of its own; only a run the tests drive may name it.
    if (TestSwitches::current().automation)
        if (const char* ca = std::getenv("VONELO_TEST_SUBSCRIPTION_CA"); ca && *ca)
            options.caFile = ca;
    return [options](std::string_view address) { return app::downloadSubscription(address, options); };
}

} // namespace

ProfilesHost::ProfilesHost(app::Executor& main)
    : main_(main), worker_([this] { work_.run(); }), store_(app::VoneFile::shared()),
      requests_(store_, main, work_, fetcher(), wallClock),
      scheduler_(store_, main, work_, fetcher(), wallClock), alive_(std::make_shared<char>()) {
    std::weak_ptr<char> alive = alive_;
    scheduler_.start([this, alive](const app::SubscriptionScheduler::Report& report) {
        if (!alive.lock())
            return;
        // A changed profile that is not in use gives activeChanged false, so that success is not
        // sent; a failure is sent even though it has no activeChanged field.
        nlohmann::json answer;
        if (report.outcome) {
            const bool changed = *report.outcome == app::UpdateOutcome::changed;
            answer = {{"ok", true},
                      {"outcome", changed ? "changed" : "unchanged"},
                      {"activeChanged", changed && report.active}};
        } else {
            answer = {{"ok", false}, {"message", report.outcome.error()}};
        }
        // Only what the user needs to hear about: a new profile in use, or a failure.
        if (answer.value("activeChanged", false) || !report.outcome) {
            // If the list can't be loaded, the answer still goes out, just without "list".
            if (auto list = store_.load())
                answer["list"] = app::ProfileRequests::listJson(*list);
            send(answer);
        }
    });
}

ProfilesHost::~ProfilesHost() {
    // Callbacks that run from here on find the token gone and return before touching a member.
    // join() waits for run() to return, so quit() has to come before it.
    alive_.reset();
    scheduler_.stop();
    work_.quit();
    worker_.join();
}

bool ProfilesHost::handleMessage(const nlohmann::json& body) {
    if (!body.is_array() || body.empty() || body[0] != "profiles")
        return false;
    std::weak_ptr<char> alive = alive_;
    // A bare ["profiles"] is still taken as a profile message and is handled with a null body.
    requests_.handle(body.size() > 1 ? body[1] : nlohmann::json(),
                     [this, alive](const nlohmann::json& answer) {
                         if (alive.lock())
                             send(answer);
                     });
    return true;
}

void ProfilesHost::setPage(std::shared_ptr<app::PageView> page) {
    page_ = std::move(page);
    if (pendingLink_) {
        // Moved out and cleared first, because openLink() stores the link again if the new page is
        // null.
        auto link = std::move(*pendingLink_);
        pendingLink_.reset();
        openLink(link);
    }
}

// True means the link was recognised, not that the page has imported it. While no page is set, a
// second link replaces the first.
bool ProfilesHost::openLink(const std::string& link) {
    if (!app::parseInstallConfigLink(link))
        return false;
    if (!page_) {
        pendingLink_ = link;
        return true;
    }
    page_->evaluateScript("window.voneImportLink && window.voneImportLink('" +
                              app::bridge::escapeScriptString(link) + "')",
                          [](std::optional<std::string> error) {
                              if (error)
                                  std::cout << "Error JavaScript function: " << *error << std::endl;
                          });
    return true;
}

void ProfilesHost::send(const nlohmann::json& answer) {
    if (!page_)
        return;
    // ASCII-only JSON is a JavaScript literal as it stands.
    const std::string literal = answer.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
    page_->evaluateScript("window.voneProfiles && window.voneProfiles(" + literal + ")",
                          [](std::optional<std::string> error) {
                              if (error)
                                  std::cout << "Error JavaScript function: " << *error << std::endl;
                          });
}

} // namespace vonelo::gtk
