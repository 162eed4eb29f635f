// The terminal's commands that reach the core: its life through the helper (as the window does, with
// the core manager), everything else through the core's controller the way the page and the indicator
// reach it (app::relay, with the secret sent only on a connection whose far end the manager vouches for).

#include "command_texts.hpp"
#include "ctl_parts.hpp"
#include "terminal_output.hpp"

#include "vonelo/app/controller_relay.hpp"
#include "vonelo/app/core_manager.hpp"
#include "vonelo/app/profile_check.hpp"
#include "vonelo/app/profile_store.hpp"
#include "vonelo/app/vone_file.hpp"
#include "vonelo/platform/fs.hpp"
#include "vonelo/platform/net.hpp"
#include "vonelo/platform/percent.hpp"
#include "vonelo/protocol/build_constants.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdint>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

namespace vonelo::app::ctl {

using Json = nlohmann::json;

namespace {

// A group's test answers after its slowest member; every other answer is at once.
constexpr auto kAnswerBound = std::chrono::milliseconds(kDelayTestTimeoutMs + 10000);
// 64 MiB (64 × 1048576 bytes), the size limit handed to `relay::call` with the time bound. Streams
// opened through `Core::stream` get neither limit, since their answers have no end.
constexpr std::size_t kMaxAnswer = 64u << 20;
constexpr std::string_view kUserAgent = "VoneloVPN-ctl";

// The group types, as the page lists them (web/proxies-model.js).
bool isGroupType(std::string_view type) {
    // Compared exactly, case included. A type missing here makes `groupOrder` leave the group out,
    // `proxies` report it as no group, and `test` measure it as a single node.
    return type == "Selector" || type == "URLTest" || type == "Fallback" || type == "LoadBalance" ||
           type == "Relay";
}

// Never throws on an unexpected shape: a non-object (a discarded parse included), a missing key
// and a value of another type all give an empty string. Callers therefore cannot tell an absent
// field from an empty one, and treat both as absent.
std::string stringOf(const Json& object, const char* key) {
    if (!object.is_object())
        return {};
    auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// Accepts only what the parser stored as an unsigned integer: 1500 comes back as 1500, while -3,
// 1.5, "1500" and a missing key all give 0.
std::uint64_t numberOf(const Json& object, const char* key) {
    if (!object.is_object())
        return 0;
    auto found = object.find(key);
    return found != object.end() && found->is_number_unsigned() ? found->get<std::uint64_t>() : 0;
}

void printJson(const Json& document) {
    // Names come from a subscription: a byte that is not UTF-8 must not end the output.
    std::cout << document.dump(-1, ' ', false, Json::error_handler_t::replace) << "\n";
}

std::string encoded(std::string_view name) {
    return platform::percentEncoded(name);
}

// The lambdas refer to the shared `VoneFile`, not to a local object, so the manager may call them
// long after this function has returned. One function makes a new controller token and another
// reads the present one; swapping them would change the token on a mere read.
std::unique_ptr<voneMger> makeManager(Environment& env) {
    VoneFile& files = VoneFile::shared();
    return std::make_unique<voneMger>(
        env.loop, env.helper, [&files] { return files.readProfile(); }, installedCore,
        [&files] { return files.newControllerToken(); }, platform::net::listenerOwner,
        [&files] { return files.controllerToken(); });
}

// What a connected start looks like on the terminal; shared by `start` and a restart after a change of
// profile.
int connect(Environment& env) {
    auto manager = makeManager(env);
    // Empty until the callback has run. The callback stores the result before it quits the loop,
    // and the code below dereferences it unchecked, so nothing else may end this `run`.
    std::optional<StartResult> outcome;
    manager->start([&](StartResult result) {
        outcome = std::move(result);
        env.loop.quit();
    });
    env.loop.run();
    // The outer optional says that the callback ran, the inner result whether the start succeeded.
    // An error that came from the helper goes through `failCalling`; any other is told by its own
    // text.
    if (!*outcome) {
        if (const auto* helperError = outcome->error().helperError())
            return failCalling(*helperError);
        return fail(outcome->error().text());
    }
    std::cout << toString(manager->status()) << "\n";
    // A start without an error is not yet proof of a connection: the status is printed whatever it
    // is, and only `connected` gives success.
    return manager->status() == CoreStatus::connected ? exitOk : exitFailure;
}

// The core as this command sees it: the manager's view after one fresh look, and its consent for
// each connection to the controller.
class Core {
  public:
    // Each Core makes its own manager, whose status says nothing of the running core until
    // `refresh` has been called. Commands therefore begin with `refresh` or `require`, before any
    // call to the controller.
    explicit Core(Environment& env) : env_(env), manager_(makeManager(env)) {}

    // Asks the helper; the exit code when it did not answer (the reason told).
    std::optional<int> refresh() {
        // Two layers: the outer optional is filled once the callback has run, the inner one holds
        // an error only if the look failed. Hence the double dereference below.
        std::optional<std::optional<HelperError>> outcome;
        manager_->refresh([&](std::optional<HelperError> error) {
            outcome = std::move(error);
            env_.loop.quit();
        });
        env_.loop.run();
        if (*outcome)
            return failCalling(**outcome);
        return std::nullopt;
    }

    bool connected() const { return manager_->status() == CoreStatus::connected; }

    // A fresh look that must find the core connected; the exit code otherwise.
    std::optional<int> require() {
        // The helper's failure comes first, because a status left from before a failed look would
        // wrongly be told as "not connected". The two cases also end with different messages, and
        // a script can tell the second by `exitNotConnected`.
        if (auto failed = refresh())
            return failed;
        if (!connected())
            return fail(texts::kNotConnected, exitNotConnected);
        return std::nullopt;
    }

    // Any HTTP answer counts as a result here, a 404 or 500 included; callers that need to tell
    // refusals apart check the status themselves. Only a failed exchange is an error. Its reason
    // has been told by then, so the int is an exit code to return as it stands, without a second
    // message.
    std::expected<relay::Answer, int> call(std::string method, std::string target, std::string body = {}) {
        relay::Request request{std::move(method), std::move(target), std::move(body),
                               std::string(kUserAgent)};
        auto answer = relay::call(controllerPort, request, check(), peerOwner, kAnswerBound, kMaxAnswer);
        if (!answer)
            return std::unexpected(failRelay(answer.error()));
        return std::move(*answer);
    }

    // The JSON of a 2xx answer (null for 204); otherwise told, a 404 as `notFound` says.
    std::expected<Json, int> json(std::string method, std::string target, std::string body = {},
                                  std::string_view notFound = {}) {
        // The strings are moved on and are empty afterwards; only `notFound`, a view of the
        // caller's text, is still used below, so that text must live until the call returns.
        auto answer = call(std::move(method), std::move(target), std::move(body));
        if (!answer)
            return std::unexpected(answer.error());
        const int status = answer->head.status;
        // Parsed before the status is looked at, because a refusal may carry its reason in
        // `message`. A body that is not JSON gives a discarded value, from which `stringOf` reads
        // an empty message.
        Json document = Json::parse(answer->body, nullptr, /*allow_exceptions=*/false);
        if (status / 100 != 2) {
            if (status == 404 && !notFound.empty())
                return std::unexpected(fail(notFound, exitNotFound));
            return std::unexpected(fail(texts::controllerRefused(status, stringOf(document, "message"))));
        }
        // Must come before the check for a discarded document: an empty body does not parse as
        // JSON, yet after a successful PATCH or DELETE it is a proper answer.
        if (status == 204 || answer->body.empty())
            return Json();
        if (document.is_discarded())
            return std::unexpected(fail(texts::kControllerBadAnswer));
        return document;
    }

    // A connection asking for an endless answer (/logs, /traffic); the caller reads and closes it.
    std::expected<int, int> stream(std::string target);

    // The function returned holds this Core by pointer, so it must not be used after the Core is
    // gone. Both `call` and `stream` pass it on, so that no request goes out without the manager
    // being asked.
    relay::AccessCheck check() {
        return [this](std::optional<std::uint32_t> peer) { return manager_->controllerAccess(peer); };
    }

  private:
    static std::optional<std::uint32_t> peerOwner(int fd) { return platform::net::connectionPeerOwner(fd); }

    // Prints the reason and returns the exit code, so a caller only passes the number on. A
    // refused far end is told as the controller's port being held by something else.
    static int failRelay(relay::Failure failure) {
        switch (failure) {
        case relay::Failure::refused:
            return fail(CoreError::controllerPortTaken().text());
        case relay::Failure::broken:
            return fail(texts::kControllerGone);
        case relay::Failure::badReply:
            return fail(texts::kControllerBadAnswer);
        }
        // Reached only for a value the switch does not list. With no `default` there, the compiler
        // can still warn when a new kind of failure has no case.
        return exitFailure;
    }

    Environment& env_;
    std::unique_ptr<voneMger> manager_;
};

// Ending a stream: Ctrl-C (or the end of a look without --follow) shuts the connection, which ends
// the read at once; the command then ends as it would at the stream's end, with 0.
volatile std::sig_atomic_t streamFd = -1;
// Nothing sets this back to 0, so one process can follow one stream: after a stop, `watch` would
// shut a second connection as soon as it was handed over.
volatile std::sig_atomic_t streamStopped = 0;

// Runs as a signal handler, so it does no more than set a flag and call `shutdown`, which POSIX
// allows there. It does not close the descriptor: `followLines` owns it and may be reading from it
// at this moment.
void stopStream(int) {
    streamStopped = 1;
    // Copied once, so that the test and the call below work on the same value.
    const int fd = streamFd;
    if (fd >= 0)
        ::shutdown(fd, SHUT_RDWR);
}

// Ties the signals to the connection being read. It is made before the connection is opened, so
// that an early Ctrl-C is remembered, and is told of the descriptor through `watch` once there is
// one.
class StreamStop {
  public:
    StreamStop() {
        // The braces zero the flags too, so SA_RESTART is not set and a blocking call interrupted
        // by one of these signals is not silently resumed.
        struct sigaction action{};
        action.sa_handler = stopStream;
        sigemptyset(&action.sa_mask);
        // SIGALRM is among them so that the one-second look of `followLines` ends by the same path
        // as Ctrl-C; its default action would kill the process.
        for (int signal : {SIGINT, SIGTERM, SIGALRM})
            ::sigaction(signal, &action, nullptr);
    }
    void watch(int fd) {
        // Published before the flag is read, and this order closes the gap between them: a signal
        // before this line leaves the flag for the test below, and a signal after it finds the
        // descriptor itself. The other way round, one arriving in between would be lost.
        streamFd = fd;
        if (streamStopped)
            ::shutdown(fd, SHUT_RDWR);
    }
    // The handlers stay installed; with -1 here a later signal sets the flag and touches no
    // descriptor whose number may since have been reused.
    ~StreamStop() { streamFd = -1; }
};

// Returns as soon as the connection is open and the request made; the answer's head is still to be
// read. The descriptor then belongs to the caller, who must close it.
std::expected<int, int> Core::stream(std::string target) {
    relay::Request request{"GET", std::move(target), {}, std::string(kUserAgent)};
    auto connection = relay::open(controllerPort, request, check(), peerOwner);
    if (!connection)
        return std::unexpected(failRelay(connection.error()));
    return *connection;
}

// Reads an endless answer line by line until `line` says it has had enough or the user stops it; with
// `glance`, for a second only (the core keeps no history to show). Ending so is success; the core
// ending the answer first is not.
int followLines(Core& core, std::string target, bool glance, const std::function<bool(const Json&)>& line) {
    // Installed before connecting: a Ctrl-C during `stream` sets the flag instead of killing the
    // process, and `watch` then shuts the fresh connection at once.
    StreamStop stop;
    auto connection = core.stream(std::move(target));
    if (!connection)
        return connection.error();
    stop.watch(*connection);
    // Started only now, so the time taken to connect does not eat into the second. Waiting for the
    // answer's head does count.
    if (glance)
        ::alarm(1);
    // Receives the bytes of the body that arrived together with the head. They have to be handed
    // to `relayBody` first, or the beginning of the stream would be lost.
    std::string rest;
    auto head = relay::readHead(*connection, rest);
    int code = exitOk;
    if (!head) {
        // A stop while waiting for the head also makes the read fail; that is the user's wish, not
        // an error, and leaves the code at success.
        if (!streamStopped)
            code = fail(texts::kControllerGone);
    } else if (head->status / 100 != 2) {
        // Only the part of the body that came with the head is looked at. If it is incomplete, the
        // parse is discarded and the refusal is told by its status with an empty message.
        const Json answer = Json::parse(rest.begin(), rest.end(), nullptr, false);
        code = fail(texts::controllerRefused(head->status, stringOf(answer, "message")));
    } else {
        std::string pending;
        bool enough = false;
        relay::relayBody(*connection, *head, std::move(rest), [&](std::string_view piece) {
            pending.append(piece);
            std::size_t start = 0;
            // Pieces may be cut anywhere, so only text up to a newline is parsed. With the pieces
            // `{"up":1}\n{"up` and `":2}\n`, the first pass handles one line and moves `start` to
            // 9, leaving `{"up`; the second piece completes the next line. A last line without a
            // newline is never handed over.
            for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
                const Json document =
                    Json::parse(pending.begin() + static_cast<std::ptrdiff_t>(start),
                                pending.begin() + static_cast<std::ptrdiff_t>(end), nullptr, false);
                // A line that is not a JSON object is skipped and does not end the stream. `line`
                // returns false to say it needs no more.
                if (document.is_object() && !line(document))
                    enough = true;
                // A reader that went away (`| head`) ends it too.
                if (enough || !std::cout.flush())
                    return false;
            }
            // Done once after the loop rather than per line: erasing inside it would shift the
            // text under `start` and `end`.
            pending.erase(0, start);
            return true;
        });
        // The body has ended. Three of the causes are ours: enough lines, a stop by signal, and an
        // output that no longer takes anything. What remains is the core ending the stream, and
        // that alone is a failure.
        if (!enough && !streamStopped && std::cout)
            code = fail(texts::kControllerGone);
    }
    ::alarm(0);
    // Closed after the alarm is cancelled, so that a late SIGALRM cannot act on a descriptor
    // number already given back.
    platform::net::closeConnection(*connection);
    return code;
}

std::string modeOf(const Json& configs) {
    return stringOf(configs, "mode");
}

// The groups in the page's order (web/proxies-model.js buildGroups): the profile's order as GLOBAL
// lists it, then any other group by name; hidden ones left out; GLOBAL first, only in global mode.
std::vector<std::string> groupOrder(const Json& proxies, std::string_view mode) {
    std::vector<std::string> order;
    // GLOBAL counts as seen from the start, so `take` never adds it, neither from its own list nor
    // from the pass by name; the end of the function alone decides on it.
    std::set<std::string, std::less<>> seen{"GLOBAL"};
    const auto isGroup = [&](const std::string& name) {
        auto found = proxies.find(name);
        return found != proxies.end() && isGroupType(stringOf(*found, "type"));
    };
    // Takes a name only if it exists in `proxies` and is a group, and only the first time. Plain
    // nodes in GLOBAL's list drop out here, and every name in `order` can later be looked up in
    // the const object without a check.
    const auto take = [&](const std::string& name) {
        if (isGroup(name) && seen.insert(name).second)
            order.push_back(name);
    };
    if (auto global = proxies.find("GLOBAL"); global != proxies.end() && global->is_object())
        if (auto all = global->find("all"); all != global->end() && all->is_array())
            for (const auto& name : *all)
                if (name.is_string())
                    take(name.get<std::string>());
    // Picks up groups that GLOBAL does not list. With GLOBAL listing B, DIRECT, A and a further
    // group C, the first pass gives B, A and this one adds C.
    std::vector<std::string> rest;
    for (const auto& [name, value] : proxies.items())
        rest.push_back(name);
    std::sort(rest.begin(), rest.end());
    for (const auto& name : rest)
        take(name);
    // Hidden only when the field is a real boolean true; a missing field or the string "true"
    // leaves the group visible.
    std::erase_if(order, [&](const std::string& name) {
        const auto& proxy = proxies[name];
        return proxy.contains("hidden") && proxy["hidden"].is_boolean() && proxy["hidden"].get<bool>();
    });
    // Put in after the filter above, so GLOBAL is shown in global mode even if it is marked
    // hidden.
    if (mode == "global" && proxies.contains("GLOBAL"))
        order.insert(order.begin(), "GLOBAL");
    return order;
}

// Keeps the core's order and skips entries that are not strings. A plain node has no `all` list
// and gives an empty result.
std::vector<std::string> membersOf(const Json& proxy) {
    std::vector<std::string> members;
    if (auto all = proxy.find("all"); all != proxy.end() && all->is_array())
        for (const auto& name : *all)
            if (name.is_string())
                members.push_back(name.get<std::string>());
    return members;
}

// The last latency the core recorded for a proxy (web/proxies-model.js lastDelay): null when never
// tested or when the last test failed.
Json lastDelay(const Json& proxy) {
    auto history = proxy.find("history");
    if (history == proxy.end() || !history->is_array() || history->empty())
        return nullptr;
    const auto& last = history->back();
    // Only the newest entry counts: after the delays 120 and 0 the result is null, not 120, since
    // 0 stands for a failed test.
    if (!last.is_object() || !last.contains("delay") || !last["delay"].is_number() ||
        last["delay"].get<double>() <= 0)
        return nullptr;
    return last["delay"].get<std::uint64_t>();
}

term::Colour delayColour(std::uint64_t delay) {
    // Milliseconds: 299 is green, 300 and 799 are yellow, 800 and above red.
    return delay < 300 ? term::Colour::green : delay < 800 ? term::Colour::yellow : term::Colour::red;
}

term::Cell delayCell(const Json& delay, std::string_view failure = {}) {
    // A measured delay wins over `failure`, so `runTest` can pass a failure text for each row and
    // have it appear only where the delay is null. Without either, a dim dash is shown.
    if (delay.is_number())
        return {std::to_string(delay.get<std::uint64_t>()) + " ms", delayColour(delay.get<std::uint64_t>())};
    if (!failure.empty())
        return {std::string(failure), term::Colour::red};
    return {"-", term::Colour::dim};
}

Json groupJson(const Json& proxies, const std::string& name) {
    const Json& group = proxies[name];
    Json members = Json::array();
    for (const auto& member : membersOf(group)) {
        auto found = proxies.find(member);
        // Both outcomes give a temporary whose life the const reference extends to the end of the
        // pass. A member with no entry of its own in `proxies` is still listed, with an empty type
        // and a null delay.
        const Json& proxy = found != proxies.end() ? *found : Json::object();
        members.push_back({{"name", member}, {"type", stringOf(proxy, "type")}, {"delay", lastDelay(proxy)}});
    }
    const std::string now = stringOf(group, "now");
    // `now` is null rather than an empty string when the group reports no choice; the table in
    // `runProxies` marks a member only when it is a string.
    return {{"name", name},
            {"type", stringOf(group, "type")},
            {"now", now.empty() ? Json(nullptr) : Json(now)},
            {"members", members}};
}

} // namespace

int runStart(Environment& env, const Invocation& call) {
    // Reading, checking and writing come in this order and each failure returns at once, so the
    // stored profile is replaced only by one that passed the check. It must be written before
    // `connect`, whose manager reads the profile back from the same store. Without the option the
    // stored profile is used as it is.
    if (auto path = call.value("--profile")) {
        VoneFile& files = VoneFile::shared();
        auto text = platform::fs::readFile(*path);
        if (!text)
            return fail("cannot read " + *path);
        // Checked as the page checks it: a file the core cannot read must not replace a good profile.
        if (auto checked = checkProfile(*text); !checked) {
            refuseProfile(*path, checked.error());
            return fail(texts::kProfileKept);
        }
        // Standard output carries the command's result only.
        files.ensureProfileDirectory(std::cerr);
        if (auto written = files.writeProfile(*text); !written)
            return fail(written.error());
    }
    return connect(env);
}

int restartIfRunning(Environment& env) {
    // A helper that does not answer runs no core: the change is made and there is nothing to restart.
    auto status = callHelper(env, kStatusTimeout, protocol::GetCoreStatusRequest{});
    // Short-circuiting matters: the reply is read only if there is one. `std::get` throws if the
    // helper's reply holds another alternative than the one for this request.
    if (!status || !std::get<protocol::StatusReply>(*status).running)
        return exitOk;
    // Told on standard error, since standard output belongs to the result. From here the exit code
    // is that of the start, so a change that was stored can still end in failure if the core does
    // not connect again.
    std::cerr << texts::kRestarting << "\n";
    return connect(env);
}

int runStatus(Environment& env, const Invocation& call) {
    Core core(env);
    // `refresh` and not `require`: a disconnected core is a valid answer for this command, and
    // only a helper that fails ends it here.
    if (auto failed = core.refresh())
        return *failed;
    const bool connected = core.connected();
    // Every field is present from the start, with null or 0 for what is unknown, so readers of the
    // JSON meet the same keys whether connected or not.
    Json out{{"state", std::string(toString(connected ? CoreStatus::connected : CoreStatus::disconnected))},
             {"mode", nullptr},
             {"profile", nullptr},
             {"coreVersion", nullptr},
             {"upload", 0},
             {"download", 0},
             {"connections", 0}};
    // The profile a start uses, connected or not.
    if (auto list = ProfileStore(VoneFile::shared()).load())
        for (const auto& profile : list->profiles)
            if (profile.id == list->activeId)
                out["profile"] = profile.name;
    // All three answers are fetched before any is used: if one fails, the command ends with that
    // error and prints no half-filled status.
    if (connected) {
        auto configs = core.json("GET", "/configs");
        if (!configs)
            return configs.error();
        auto version = core.json("GET", "/version");
        if (!version)
            return version.error();
        auto connections = core.json("GET", "/connections");
        if (!connections)
            return connections.error();
        // An empty string means that the core gave no mode; the null set above is then kept, and
        // the terminal shows "-" for it.
        if (auto mode = modeOf(*configs); !mode.empty())
            out["mode"] = mode;
        if (auto v = stringOf(*version, "version"); !v.empty())
            out["coreVersion"] = v;
        out["upload"] = numberOf(*connections, "uploadTotal");
        out["download"] = numberOf(*connections, "downloadTotal");
        const auto& list = (*connections)["connections"];
        // A missing or null list counts as no connections.
        out["connections"] = list.is_array() ? list.size() : 0;
    }
    if (call.json()) {
        printJson(out);
    } else {
        const auto text = [](const Json& value) {
            return value.is_string() ? value.get<std::string>() : "-";
        };
        std::vector<std::pair<std::string_view, term::Cell>> rows = {
            {texts::kStateLabel,
             {out["state"].get<std::string>(), connected ? term::Colour::green : term::Colour::yellow}},
            {texts::kProfileLabel, text(out["profile"])}};
        if (connected) {
            rows.push_back({texts::kModeLabel, text(out["mode"])});
            rows.push_back({texts::kCoreLabel, text(out["coreVersion"])});
            rows.push_back(
                {texts::kTrafficLabel, "↑ " + term::formatBytes(out["upload"].get<std::uint64_t>()) + "  ↓ " +
                                           term::formatBytes(out["download"].get<std::uint64_t>())});
            rows.push_back({texts::kConnectionsLabel, std::to_string(out["connections"].get<std::size_t>())});
        }
        // The widest label is found first, measured in terminal columns and not bytes, because a
        // character may take several bytes and two columns. Only then can the values line up.
        std::size_t width = 0;
        for (const auto& row : rows)
            width = std::max(width, term::displayWidth(row.first));
        for (const auto& [label, value] : rows)
            std::cout << term::padded(label, width) << "  "
                      << term::painted(value.text, value.colour, env.colour) << "\n";
    }
    // The status is printed in both cases; the exit code lets a script tell them apart without
    // reading the text.
    return connected ? exitOk : exitNotConnected;
}

int runMode(Environment& env, const Invocation& call) {
    Core core(env);
    if (auto failed = core.require())
        return *failed;
    // With an argument the mode is set first and then read back, so what is printed is the mode
    // the core reports and not the word that was typed. Without one, only the reading takes place.
    if (auto mode = call.argument(0))
        if (auto set = core.json("PATCH", "/configs", Json{{"mode", *mode}}.dump()); !set)
            return set.error();
    auto configs = core.json("GET", "/configs");
    if (!configs)
        return configs.error();
    const std::string mode = modeOf(*configs);
    if (call.json())
        printJson({{"mode", mode.empty() ? Json(nullptr) : Json(mode)}});
    else
        std::cout << mode << "\n";
    return exitOk;
}

int runProxies(Environment& env, const Invocation& call) {
    Core core(env);
    if (auto failed = core.require())
        return *failed;
    auto configs = core.json("GET", "/configs");
    if (!configs)
        return configs.error();
    auto answer = core.json("GET", "/proxies");
    if (!answer)
        return answer.error();
    // Replaces a missing or malformed list with an empty object, so the lookups below find nothing
    // instead of failing on the type.
    const Json proxies = (*answer)["proxies"].is_object() ? (*answer)["proxies"] : Json::object();
    std::vector<std::string> names;
    if (auto group = call.argument(0)) {
        // A group asked for by name skips `groupOrder`, so a hidden one can be shown, and GLOBAL
        // in any mode. A plain node's name is told as no such group.
        auto found = proxies.find(*group);
        if (found == proxies.end() || !isGroupType(stringOf(*found, "type")))
            return fail(texts::noGroup(*group), exitNotFound);
        names.push_back(*group);
    } else {
        names = groupOrder(proxies, modeOf(*configs));
    }
    // Decided before `--json`, so with both options the plain list wins. With `--all` the groups
    // come first and their members after; `printed` keeps a node shared by two groups, or a group
    // that is a member of another, to one line. `--all` has no effect without `--names`.
    if (call.has("--names")) {
        std::set<std::string, std::less<>> printed;
        const auto print = [&](const std::string& name) {
            if (printed.insert(name).second)
                std::cout << name << "\n";
        };
        for (const auto& name : names)
            print(name);
        if (call.has("--all"))
            for (const auto& name : names)
                for (const auto& member : membersOf(proxies[name]))
                    print(member);
        return exitOk;
    }
    Json groups = Json::array();
    for (const auto& name : names)
        groups.push_back(groupJson(proxies, name));
    if (call.json()) {
        printJson({{"groups", groups}});
        return exitOk;
    }
    term::Table table({{"代理组"}, {""}, {"成员"}, {"类型"}, {"延迟", term::Align::right}});
    for (const auto& group : groups) {
        // The group's name stands only on the row of its first member. If the flag is still set
        // after the loop, the group had no members and gets a row of its own, so that it does not
        // vanish from the table.
        bool first = true;
        for (const auto& member : group["members"]) {
            const bool chosen = group["now"].is_string() && group["now"] == member["name"];
            table.add(
                {first ? term::Cell(group["name"].get<std::string>(), term::Colour::bold) : term::Cell(""),
                 chosen ? term::Cell("*", term::Colour::green) : term::Cell(""),
                 member["name"].get<std::string>(), member["type"].get<std::string>(),
                 delayCell(member["delay"])});
            first = false;
        }
        if (first)
            table.add({term::Cell(group["name"].get<std::string>(), term::Colour::bold)});
    }
    std::cout << table.render(env.colour);
    return exitOk;
}

int runSelect(Environment& env, const Invocation& call) {
    Core core(env);
    if (auto failed = core.require())
        return *failed;
    // Indexed without a check: both arguments must have been made sure of before this function is
    // called.
    const std::string& group = call.arguments[0];
    const std::string& member = call.arguments[1];
    // `call` rather than `json`, because the refusals are told apart below by their message. The
    // group's name is percent-encoded, as it may hold spaces, slashes or characters beyond ASCII
    // that would break the path.
    auto answer = core.call("PUT", "/proxies/" + encoded(group), Json{{"name", member}}.dump());
    if (!answer)
        return answer.error();
    const int status = answer->head.status;
    if (status / 100 == 2) {
        std::cout << texts::selected(group, member) << "\n";
        return exitOk;
    }
    const std::string message = stringOf(Json::parse(answer->body, nullptr, false), "message");
    if (status == 404)
        return fail(texts::noGroup(group), exitNotFound);
    // This and the next test compare with the core's own wording. If that wording changes, both
    // cases fall through to the general refusal, which still shows the message.
    if (message == "Must be a Selector")
        return fail(texts::notSelectable(group));
    if (message.find("proxy not exist") != std::string::npos)
        return fail(texts::notAMember(group, member), exitNotFound);
    return fail(texts::controllerRefused(status, message));
}

int runTest(Environment& env, const Invocation& call) {
    Core core(env);
    if (auto failed = core.require())
        return *failed;
    const std::string query =
        "?url=" + encoded(kDelayTestUrl) + "&timeout=" + std::to_string(kDelayTestTimeoutMs);
    Json results = Json::array();
    std::set<std::string, std::less<>> tested;
    const auto add = [&](const std::string& name, Json delay, Json error) {
        // A node in several groups is reported once, with the result that came first, even though
        // each group's request measures it again.
        if (tested.insert(name).second)
            results.push_back({{"name", name}, {"delay", std::move(delay)}, {"error", std::move(error)}});
    };
    // A group's members in one request, as the page tests a group: those that did not answer timed out.
    const auto testGroup = [&](const std::string& name, const Json& group) -> std::optional<int> {
        auto answer = core.call("GET", "/group/" + encoded(name) + "/delay" + query);
        if (!answer)
            return answer.error();
        const Json measured = Json::parse(answer->body, nullptr, false);
        // A 504 is let through, as it means that the test ran out of time. No member then has a
        // number in the answer, and each is listed below as timed out instead of the command
        // failing.
        if (answer->head.status / 100 != 2 && answer->head.status != 504)
            return fail(texts::controllerRefused(answer->head.status, stringOf(measured, "message")));
        // Goes by the group's own list and not by the answer, which lacks the members that failed.
        // If A and B are members and the answer is {"A": 80}, A gets 80 and B gets "timeout".
        for (const auto& member : membersOf(group)) {
            const bool answered = measured.is_object() && measured.contains(member) &&
                                  measured[member].is_number() && measured[member].get<double>() > 0;
            if (answered)
                add(member, measured[member].get<std::uint64_t>(), nullptr);
            else
                add(member, nullptr, "timeout");
        }
        return std::nullopt;
    };
    if (auto name = call.argument(0)) {
        // Asked for first to learn whether the name is a group or a single node, since the two are
        // tested at different paths. An unknown name ends here with the text for a 404.
        auto proxy = core.json("GET", "/proxies/" + encoded(*name), {}, texts::noGroupOrNode(*name));
        if (!proxy)
            return proxy.error();
        if (isGroupType(stringOf(*proxy, "type"))) {
            if (auto failed = testGroup(*name, *proxy))
                return *failed;
        } else {
            auto answer = core.call("GET", "/proxies/" + encoded(*name) + "/delay" + query);
            if (!answer)
                return answer.error();
            const Json measured = Json::parse(answer->body, nullptr, false);
            const int status = answer->head.status;
            if (status / 100 == 2 && measured.is_object() && measured.contains("delay"))
                add(*name, measured["delay"], nullptr);
            else if (status == 504 || status == 503)
                add(*name, nullptr, status == 504 ? "timeout" : "error");
            else
                return fail(texts::controllerRefused(status, stringOf(measured, "message")));
        }
    } else {
        auto configs = core.json("GET", "/configs");
        if (!configs)
            return configs.error();
        auto answer = core.json("GET", "/proxies");
        if (!answer)
            return answer.error();
        const Json& proxies = (*answer)["proxies"];
        // The groups are tested one after another, and the first refusal ends the command without
        // printing what was measured before it.
        if (proxies.is_object())
            for (const auto& group : groupOrder(proxies, modeOf(*configs)))
                if (auto failed = testGroup(group, proxies[group]))
                    return *failed;
    }
    if (call.json()) {
        printJson({{"results", results}});
        return exitOk;
    }
    term::Table table({{"名称"}, {"延迟", term::Align::right}});
    for (const auto& result : results)
        table.add({result["name"].get<std::string>(),
                   delayCell(result["delay"],
                             result["error"] == "timeout" ? texts::kTestTimedOut : texts::kTestFailed)});
    std::cout << table.render(env.colour);
    return exitOk;
}

int runConnections(Environment& env, const Invocation& call) {
    // Checked before the Core is made, so a contradictory command is refused as a usage error
    // without asking the helper.
    if (call.has("--close-all") && call.value("--close"))
        return fail("VoneloVPN ctl: --close and --close-all cannot go together", exitUsage);
    Core core(env);
    if (auto failed = core.require())
        return *failed;
    if (call.has("--close-all")) {
        if (auto closed = core.json("DELETE", "/connections"); !closed)
            return closed.error();
        std::cout << texts::kClosedAll << "\n";
        return exitOk;
    }
    auto snapshot = core.json("GET", "/connections");
    if (!snapshot)
        return snapshot.error();
    const Json& list = (*snapshot)["connections"];
    // Builds one flat record per connection, with every field present and of a fixed type.
    // Closing, JSON output and the table all work from these records, so the code below can read
    // the fields without checking them again.
    Json connections = Json::array();
    if (list.is_array())
        for (const auto& c : list) {
            const Json& meta = c.contains("metadata") ? c["metadata"] : Json::object();
            const std::string ip = stringOf(meta, "destinationIP");
            const std::string port = stringOf(meta, "destinationPort");
            const std::string host = stringOf(meta, "host");
            Json chains = c.contains("chains") && c["chains"].is_array() ? c["chains"] : Json::array();
            // `host` falls back to the destination's address when the core knows no name. In
            // `destination` an address containing a colon is IPv6 and is put in brackets, so the
            // port after the last colon stays readable.
            connections.push_back({{"id", stringOf(c, "id")},
                                   {"network", stringOf(meta, "network")},
                                   {"type", stringOf(meta, "type")},
                                   {"host", host.empty() ? ip : host},
                                   {"destination", ip.find(':') != std::string::npos ? "[" + ip + "]:" + port
                                                                                     : ip + ":" + port},
                                   {"chains", chains},
                                   {"rule", stringOf(c, "rule")},
                                   {"rulePayload", stringOf(c, "rulePayload")},
                                   {"upload", numberOf(c, "upload")},
                                   {"download", numberOf(c, "download")},
                                   {"start", stringOf(c, "start")}});
        }
    if (auto id = call.value("--close")) {
        // The core closes an id it does not know without a word: the id is looked for first, and a
        // unique beginning of one is enough, as the list shows them shortened.
        std::vector<std::string> matches;
        for (const auto& c : connections) {
            const std::string full = c["id"].get<std::string>();
            // An exact id wins at once and discards the prefixes gathered so far. With the ids
            // "ab", "ab12" and "ab34", the input "ab" closes the first, "ab1" the second, and "a"
            // is refused as ambiguous. Empty input matches nothing; otherwise it would match every
            // connection.
            if (full == *id) {
                matches = {full};
                break;
            }
            if (!id->empty() && full.starts_with(*id))
                matches.push_back(full);
        }
        if (matches.empty())
            return fail(texts::noConnection(*id), exitNotFound);
        if (matches.size() > 1)
            return fail(texts::ambiguousConnection(*id));
        if (auto closed = core.json("DELETE", "/connections/" + encoded(matches[0])); !closed)
            return closed.error();
        std::cout << texts::closedOne(matches[0]) << "\n";
        return exitOk;
    }
    if (call.json()) {
        printJson({{"upload", numberOf(*snapshot, "uploadTotal")},
                   {"download", numberOf(*snapshot, "downloadTotal")},
                   {"connections", connections}});
        return exitOk;
    }
    term::Table table({{"编号"},
                       {"主机"},
                       {"网络"},
                       {"链路"},
                       {"规则"},
                       {"上传", term::Align::right},
                       {"下载", term::Align::right}});
    for (const auto& c : connections) {
        std::string chain;
        // The core lists the chain from the outbound to the outer group; read as the traffic goes.
        for (auto it = c["chains"].rbegin(); it != c["chains"].rend(); ++it)
            if (it->is_string())
                chain += (chain.empty() ? "" : " → ") + it->get<std::string>();
        std::string rule = c["rule"].get<std::string>();
        if (const auto payload = c["rulePayload"].get<std::string>(); !payload.empty())
            rule += "(" + payload + ")";
        // Eight characters of the id are shown, and `--close` accepts them as long as just one
        // connection begins with them. The JSON output keeps the full id.
        table.add({term::Cell(c["id"].get<std::string>().substr(0, 8), term::Colour::dim),
                   c["host"].get<std::string>(), c["network"].get<std::string>(), chain, rule,
                   term::formatBytes(c["upload"].get<std::uint64_t>()),
                   term::formatBytes(c["download"].get<std::uint64_t>())});
    }
    std::cout << table.render(env.colour);
    return exitOk;
}

int runLogs(Environment& env, const Invocation& call) {
    Core core(env);
    if (auto failed = core.require())
        return *failed;
    const std::string level = call.value("--level").value_or("info");
    // Without `--follow` this is a look of one second: whatever lines arrive in it are shown,
    // perhaps none, and the command still succeeds.
    return followLines(core, "/logs?level=" + encoded(level), !call.has("--follow"), [&](const Json& event) {
        const std::string type = stringOf(event, "type");
        const std::string message = stringOf(event, "payload");
        if (call.json()) {
            printJson({{"level", type}, {"message", message}});
        } else {
            const auto colour = type == "error"     ? term::Colour::red
                                : type == "warning" ? term::Colour::yellow
                                : type == "debug"   ? term::Colour::dim
                                                    : term::Colour::plain;
            // Padded to 7 columns, the width of "warning". The padding comes before the colour, so
            // that escape sequences are not counted as width.
            std::cout << term::painted(term::padded(type, 7), colour, env.colour) << " " << message << "\n";
        }
        // No line is ever enough here; only the user, the one-second limit, a closed output or the
        // core ends the stream.
        return true;
    });
}

int runTraffic(Environment& env, const Invocation& call) {
    Core core(env);
    if (auto failed = core.require())
        return *failed;
    const bool follow = call.has("--follow");
    // `glance` is false even without `--follow`: the first sample ends the command by itself,
    // however long it takes to come, whereas a one-second limit might expire before it.
    return followLines(core, "/traffic", false, [&](const Json& sample) {
        const auto up = numberOf(sample, "up");
        const auto down = numberOf(sample, "down");
        if (call.json())
            printJson({{"up", up}, {"down", down}});
        else
            std::cout << "↑ " << term::padded(term::formatRate(up), 12) << "  ↓ " << term::formatRate(down)
                      << "\n";
        return follow; // without --follow one sample (the core sends one a second) is the answer
    });
}

int runRules(Environment& env, const Invocation& call) {
    Core core(env);
    if (auto failed = core.require())
        return *failed;
    auto answer = core.json("GET", "/rules");
    if (!answer)
        return answer.error();
    const auto lower = [](std::string text) {
        // Goes through `unsigned char`, as `tolower` is undefined for negative values, which the
        // bytes of non-ASCII text may be when `char` is signed.
        std::transform(text.begin(), text.end(), text.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        return text;
    };
    const std::string filter = lower(call.argument(0).value_or(""));
    Json rules = Json::array();
    const Json& list = (*answer)["rules"];
    if (list.is_array())
        for (const auto& rule : list) {
            Json kept{{"type", stringOf(rule, "type")},
                      {"payload", stringOf(rule, "payload")},
                      {"proxy", stringOf(rule, "proxy")}};
            // The filter is looked for in the type, the payload and the target alike, ignoring
            // case: "dir" finds each rule whose target is DIRECT. An empty filter keeps all rules.
            // The values are read as strings unchecked, which holds because `kept` is built from
            // `stringOf` alone.
            const bool matches =
                filter.empty() || std::any_of(kept.begin(), kept.end(), [&](const Json& value) {
                    return lower(value.get<std::string>()).find(filter) != std::string::npos;
                });
            if (matches)
                rules.push_back(std::move(kept));
        }
    if (call.json()) {
        printJson({{"rules", rules}});
        return exitOk;
    }
    term::Table table({{"类型"}, {"内容"}, {"目标"}});
    for (const auto& rule : rules)
        table.add({rule["type"].get<std::string>(), rule["payload"].get<std::string>(),
                   term::Cell(rule["proxy"].get<std::string>(), term::Colour::cyan)});
    std::cout << table.render(env.colour);
    return exitOk;
}

} // namespace vonelo::app::ctl
