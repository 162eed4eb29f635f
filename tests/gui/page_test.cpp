// The page end to end: the staged app under Xvfb, driven through WebKitWebDriver, connected through the
// real helper to the stand-in core, whose profile scripts latencies, traffic, connections and log lines.
// What the page claims to have done is checked at the core's controller (with the secret the app keeps
// in the user's controller-token file) or in the user's stored files. Presses are script clicks and
// fields are filled from scripts: WebKitGTK 6.0's automation has no mouse or keyboard.

#include "app_fixture.hpp"

#include <regex>
#include <thread>

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vonelo::testing::gui {
namespace {

using ::testing::HasSubstr;

const std::filesystem::path kProfiles = VONELO_PAGE_PROFILES;
const std::filesystem::path kScreenshots = VONELO_SCREENSHOT_DIR;
constexpr std::uint16_t kControllerPort = 19690;
// The selector group 节点选择 as the controller's path has it.
const std::string kSelectorPath = "/proxies/%E8%8A%82%E7%82%B9%E9%80%89%E6%8B%A9";

struct ControllerAnswer {
    int status = 0;
    Json body;
    // A member of the answer's object, or "" when there is none.
    std::string text(const std::string& key) const {
        return body.is_object() && body.contains(key) && body[key].is_string() ? body[key].get<std::string>()
                                                                               : "";
    }
};

class Page : public AppFixture {
  protected:
    std::filesystem::path tokenFile = root / "data/VoneloVPN/voneclash/controller-token";

    // Another suite's core may hold the controller's fixed port a while (CTest's resource lock covers
    // one run only); the page would then talk to that core.
    void SetUp() override {
        AppFixture::SetUp();
        if (HasFatalFailure())
            return;
        // A listener, not a bind test: the port's TIME_WAIT remnants of an earlier core are no obstacle.
        ASSERT_TRUE(eventually([] { return !waitForListener(kControllerPort, 100ms); }, 60s))
            << "127.0.0.1:19690 stays taken:\n"
            << run({"/usr/bin/ss", "-ltnpH", "sport = :19690"}).out;
    }

    // The profile is where the app keeps the user's, so the page's switch connects with it.
    void storeProfile(const std::string& name) {
        std::filesystem::create_directories(profile.parent_path());
        writeFile(profile, readFile(kProfiles / name));
        std::filesystem::permissions(profile, std::filesystem::perms::owner_read |
                                                  std::filesystem::perms::owner_write);
    }

    // Launches the app, presses the switch and waits for the page to be connected with its session.
    void launchConnected(std::vector<std::string> extra = {}) {
        ASSERT_NO_FATAL_FAILURE(launch(std::move(extra)));
        ASSERT_NO_FATAL_FAILURE(click("#connect"));
        ASSERT_TRUE(waitForCall("true")) << bridgeCalls().dump();
        ASSERT_TRUE(waitFor("return document.querySelector('#state').dataset.state", "connected"));
    }

    // A request to the core's controller from outside the page; with the user's secret unless told not to.
    ControllerAnswer controller(const std::string& method, const std::string& target,
                                bool withSecret = true) {
        std::vector<std::string> argv = {
            "/usr/bin/curl", "-sS", "--noproxy", "*",  "--max-time",    "15", "-X",
            method,          "-o",  "-",         "-w", "\n%{http_code}"};
        if (withSecret)
            argv.insert(argv.end(), {"-H", "Authorization: Bearer " + readFile(tokenFile)});
        argv.push_back("http://127.0.0.1:" + std::to_string(kControllerPort) + target);
        auto result = run(argv);
        // Status 0 and a null body while nothing listens (a core between stop and start).
        ControllerAnswer answer;
        const auto cut = result.out.rfind('\n');
        if (result.exitCode != 0 || cut == std::string::npos)
            return answer;
        answer.status = std::atoi(result.out.c_str() + cut + 1);
        answer.body = Json::parse(result.out.substr(0, cut), nullptr, /*allow_exceptions=*/false);
        if (answer.body.is_discarded())
            answer.body = nullptr;
        return answer;
    }

    // The stand-in core the helper runs now, if any.
    std::optional<pid_t> corePid() {
        for (pid_t pid : descendants(helper->pid()))
            if (commandName(pid) == "mihomo")
                return pid;
        return std::nullopt;
    }

    bool waitFor(const std::string& code, const Json& expected, std::chrono::milliseconds limit = 20s) {
        Json last;
        bool met = eventually(
            [&] {
                auto value = session->execute(code);
                last = value ? *value : Json(value.error());
                return last == expected;
            },
            limit);
        if (!met)
            ADD_FAILURE() << code << "\n  is " << last.dump() << "\n  not " << expected.dump();
        return met;
    }

    void showTab(const std::string& name) {
        ASSERT_NO_FATAL_FAILURE(click("#tab-" + name));
        ASSERT_TRUE(waitFor("return document.querySelector('#panel-" + name + "').hidden", false));
    }

    // Opens the card of `group` unless it is open; its members are then drawn in chunks.
    void openGroup(const std::string& group) {
        const std::string find = "const g = [...document.querySelectorAll('#groups section.group')]"
                                 ".find(s => s.dataset.group === arguments[0]);";
        ASSERT_TRUE(eventually([&] {
            return session->execute(find + "return !!g", {group}).value_or(false) == true;
        })) << "no group "
            << group;
        auto opened = session->execute(find + "const t = g.querySelector('.group-toggle');"
                                              "if (t.getAttribute('aria-expanded') !== 'true') t.click();"
                                              "return t.getAttribute('aria-expanded')",
                                       {group});
        ASSERT_TRUE(opened) << opened.error();
        ASSERT_EQ(*opened, "true");
    }

    // Runs `action` ('pick', 'badge' or 'read') on a member tile; 'read' gives [badge text, selected].
    Json onMember(const std::string& group, const std::string& member, const std::string& action) {
        auto value = session->execute(
            "const g = [...document.querySelectorAll('#groups section.group')]"
            "  .find(s => s.dataset.group === arguments[0]);"
            "if (!g) return null;"
            "const t = [...g.querySelectorAll('.member')]"
            "  .find(m => m.querySelector('.member-name').textContent === arguments[1]);"
            "if (!t) return null;"
            "if (arguments[2] === 'pick') { t.querySelector('.pick').click(); return true; }"
            "if (arguments[2] === 'badge') { t.querySelector('.badge').click(); return true; }"
            "return [t.querySelector('.badge').textContent, t.classList.contains('selected')];",
            {group, member, action});
        return value ? *value : Json();
    }

    // Two animation frames: what the page changed has been painted.
    void painted() {
        auto done =
            session->executeAsync("const done = arguments[arguments.length - 1];"
                                  "requestAnimationFrame(() => requestAnimationFrame(() => done(true)))");
        EXPECT_TRUE(done) << done.error();
    }

    Json logLevels() {
        return script("return [...document.querySelectorAll('#log-list li')]"
                      ".map(li => li.className.replace('log-line level-', ''))");
    }
};

// "52.1 KB/s" and the like: a rate the core's stream delivered, not the placeholder.
double kilobytesPerSecond(const std::string& text) {
    static const std::regex shape(R"(^(\d+(?:\.\d)?) (B|KB|MB)/s$)");
    std::smatch m;
    if (!std::regex_match(text, m, shape))
        return -1;
    const double value = std::stod(m[1]);
    return m[2] == "B" ? value / 1024 : m[2] == "KB" ? value : value * 1024;
}

TEST_F(Page, ConnectedItDrivesTheCore) {
    storeProfile("scripted.yaml");
    ASSERT_NO_FATAL_FAILURE(launchConnected());

    {
        SCOPED_TRACE("state, version and traffic");
        EXPECT_EQ(script("return document.querySelector('#connect').getAttribute('aria-checked')"), "true");
        EXPECT_TRUE(waitFor("return document.querySelector('#core-version').textContent",
                            "内核版本 v1.19.2-standin"));
        // The script's 50 KB/s plus what the connections add; the up rate is 3 KB/s plus theirs.
        double down = -1, up = -1;
        EXPECT_TRUE(eventually(
            [&] {
                down = kilobytesPerSecond(script("return document.querySelector('#rate-down').textContent"));
                up = kilobytesPerSecond(script("return document.querySelector('#rate-up').textContent"));
                return down >= 50 && up >= 3;
            },
            20s))
            << down << " " << up;
        EXPECT_TRUE(waitFor("return document.querySelector('#total-down').textContent !== '—'", true));
    }
    {
        SCOPED_TRACE("choosing a member");
        ASSERT_NO_FATAL_FAILURE(showTab("proxies"));
        ASSERT_NO_FATAL_FAILURE(openGroup("节点选择"));
        ASSERT_TRUE(eventually([&] { return onMember("节点选择", "日本-01", "read").is_array(); }));
        EXPECT_EQ(controller("GET", kSelectorPath).text("now"), "自动选择");
        EXPECT_EQ(onMember("节点选择", "日本-01", "pick"), true);
        EXPECT_TRUE(eventually([&] { return controller("GET", kSelectorPath).text("now") == "日本-01"; }));
        EXPECT_TRUE(eventually([&] {
            return onMember("节点选择", "日本-01", "read") == Json::array({"测速", true});
        })) << onMember("节点选择", "日本-01", "read");
    }
    {
        SCOPED_TRACE("latency tests: a scripted delay and a time-out");
        EXPECT_EQ(onMember("节点选择", "香港-01", "badge"), true);
        EXPECT_EQ(onMember("节点选择", "日本-02", "badge"), true);
        EXPECT_TRUE(eventually([&] {
            return onMember("节点选择", "香港-01", "read") == Json::array({"86 ms", false});
        })) << onMember("节点选择", "香港-01", "read");
        // The page asks the core to give up after 5 s; the stand-in runs into exactly that.
        EXPECT_TRUE(eventually(
            [&] { return onMember("节点选择", "日本-02", "read") == Json::array({"超时", false}); }, 30s))
            << onMember("节点选择", "日本-02", "read");
    }
    {
        SCOPED_TRACE("proxy mode");
        ASSERT_NO_FATAL_FAILURE(showTab("home"));
        EXPECT_EQ(controller("GET", "/configs").text("mode"), "rule");
        ASSERT_NO_FATAL_FAILURE(click("#mode [data-mode='global']"));
        EXPECT_TRUE(eventually([&] { return controller("GET", "/configs").text("mode") == "global"; }));
        EXPECT_TRUE(waitFor(
            "return document.querySelector(\"#mode [data-mode='global']\").getAttribute('aria-checked')",
            "true"));
    }
    {
        SCOPED_TRACE("closing a connection");
        ASSERT_NO_FATAL_FAILURE(showTab("connections"));
        const std::string rowIds =
            "return [...document.querySelectorAll('#connections-body tr')].map(r => r.dataset.id)";
        ASSERT_TRUE(waitFor(rowIds, Json::array({"conn-web", "conn-video"})));
        script("document.querySelector(\"#connections-body tr[data-id='conn-web'] button.close\").click()");
        EXPECT_TRUE(waitFor(rowIds, Json::array({"conn-video"})));
        Json ids = Json::array();
        auto snapshot = controller("GET", "/connections");
        ASSERT_EQ(snapshot.status, 200) << snapshot.body;
        for (const auto& c : snapshot.body["connections"])
            ids.push_back(c["id"]);
        EXPECT_EQ(ids, Json::array({"conn-video"}));
        // Two more snapshots (the row's age changes with each) do not bring it back.
        const std::string age = "return document.querySelector(\"#connections-body tr[data-id='conn-video'] "
                                ".conn-duration\").textContent";
        for (int round = 0; round < 2; ++round) {
            const Json seen = script(age);
            EXPECT_TRUE(eventually([&] { return script(age) != seen; })) << seen;
        }
        EXPECT_EQ(script(rowIds), Json::array({"conn-video"}));
    }
    {
        SCOPED_TRACE("logs and their level");
        ASSERT_NO_FATAL_FAILURE(showTab("logs"));
        EXPECT_TRUE(eventually([&] {
            const Json levels = logLevels();
            return std::ranges::count(levels, "info") > 0 && std::ranges::count(levels, "warning") > 0 &&
                   std::ranges::count(levels, "error") > 0;
        })) << logLevels();
        script("const s = document.querySelector('#log-level'); s.value = 'error';"
               "s.dispatchEvent(new Event('change'))");
        const long errorsThen = std::ranges::count(logLevels(), "error");
        // New lines keep arriving, and all of them are errors: the core filters the new subscription.
        EXPECT_TRUE(eventually([&] { return std::ranges::count(logLevels(), "error") >= errorsThen + 3; }))
            << logLevels();
        const Json levels = logLevels();
        EXPECT_EQ(std::ranges::count(levels, "error"), static_cast<long>(levels.size())) << levels;
        EXPECT_THAT(script("return document.querySelector('#log-list li:last-child .log-text').textContent")
                        .get<std::string>(),
                    HasSubstr("订阅 update failed"));
    }
    {
        SCOPED_TRACE("the secret");
        auto refused = controller("GET", "/proxies", /*withSecret=*/false);
        EXPECT_EQ(refused.status, 401);
        EXPECT_EQ(refused.body, Json({{"message", "Unauthorized"}}));
        EXPECT_EQ(controller("GET", "/proxies").status, 200);
        // The page cannot reach the port itself (its CSP lets it connect to its own origin only), so what it
        // showed came through the app, which added the secret; through the app the same request is answered.
        auto direct = session->executeAsync("const done = arguments[arguments.length - 1];"
                                            "fetch('http://127.0.0.1:19690/version', {cache: 'no-store'})"
                                            ".then(r => done(r.status), e => done(String(e)))");
        ASSERT_TRUE(direct) << direct.error();
        EXPECT_EQ(*direct, "TypeError: Load failed");
        auto relayed = session->executeAsync("const done = arguments[arguments.length - 1];"
                                             "fetch('vone://app/controller/version', {cache: 'no-store'})"
                                             ".then(r => r.json().then(b => done([r.status, b.version])), "
                                             "e => done(String(e)))");
        ASSERT_TRUE(relayed) << relayed.error();
        EXPECT_EQ(*relayed, Json::array({200, controller("GET", "/version").text("version")}));
    }
}

// Another local user who binds the controller's port the moment the core dies must never be sent a
// secret, neither by the page's streams and snapshots nor by the app's hand-overs.
TEST_F(Page, AListenerAnotherUserPutsOnThePortAfterTheCoreDiedHearsNoSecret) {
    storeProfile("scripted.yaml");
    ASSERT_NO_FATAL_FAILURE(launchConnected());
    // On a tab whose only requests are the streams: a snapshot timed within the milliseconds between
    // the core's death and the page seeing its streams end could still reach the port's next
    // listener (with a secret of a run that is over), which no page can rule out by itself.
    ASSERT_NO_FATAL_FAILURE(showTab("logs"));
    ASSERT_TRUE(waitFor("return document.querySelectorAll('#log-list li').length > 0", true));
    // Lines break between words; only what fits nowhere is broken inside.
    EXPECT_EQ(script("const s = getComputedStyle(document.querySelector('#log-list .log-text'));"
                     "return [s.wordBreak, s.overflowWrap]"),
              Json::array({"normal", "anywhere"}));
    const auto core = corePid();
    ASSERT_TRUE(core);
    const std::size_t callsBefore = bridgeCalls().size();

    const auto killedAt = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(*core, SIGKILL), 0);
    // The socket is made as nobody on this thread alone (the raw call changes one thread's identity),
    // so its listener belongs to that user, as another user's bind would.
    std::unique_ptr<LoopbackServer> thief;
    ASSERT_TRUE(eventually(
        [&] {
            if (::syscall(SYS_setresuid, -1, 65534, -1) != 0)
                return false;
            try {
                thief = std::make_unique<LoopbackServer>(kControllerPort);
            } catch (const std::exception&) {
            }
            return ::syscall(SYS_setresuid, -1, 0, -1) == 0 && thief != nullptr;
        },
        10s));
    ASSERT_EQ(::geteuid(), 0u);

    // The app's poll finds the core gone and says so, and that the connection ended without the user
    // asking, which the page shows; until then the page asks for its state again.
    EXPECT_TRUE(waitForCall("false", callsBefore)) << bridgeCalls().dump();
    EXPECT_TRUE(waitForCall("error", callsBefore)) << bridgeCalls().dump();
    EXPECT_TRUE(waitFor("return document.querySelector('#error').textContent.split('\\n')[0]",
                        "连接意外中断：内核已停止运行，请重新连接"));
    // What follows, if anything, is the last error the core wrote before it died (here often its
    // provider's failed update, which reaches no network).
    const Json said = script("return document.querySelector('#error').textContent");
    ASSERT_TRUE(said.is_string());
    const std::string text = said.get<std::string>();
    EXPECT_TRUE(text == "连接意外中断：内核已停止运行，请重新连接" ||
                text.starts_with("连接意外中断：内核已停止运行，请重新连接\n内核最后的错误："))
        << text;
    // The last session's log lines stay readable: they tell what happened.
    EXPECT_EQ(script("return document.body.dataset.connection"), "disconnected");
    EXPECT_EQ(
        script("return getComputedStyle(document.querySelector('#panel-logs .online')).display !== 'none' && "
               "document.querySelectorAll('#log-list li').length > 0"),
        true);
    // From the moment the page shows the connection ended it sends the controller nothing, for longer than
    // the streams' first reconnect used to take.
    const std::size_t seenWhenHalted = thief->requests().size();
    std::this_thread::sleep_for(4s);
    const auto seen = thief->requests();
    EXPECT_EQ(seen.size(), seenWhenHalted) << "the page went on asking the controller after it stopped";
    // The page holds no secret and the app relays a request only after seeing that the socket that took its
    // connection is root's: whatever reached this listener, at any moment, came without the secret.
    for (const auto& request : seen) {
        EXPECT_EQ(request.headers.count("authorization"), 0u)
            << request.path << " reached the other user's listener with the secret "
            << std::chrono::duration_cast<std::chrono::milliseconds>(request.answeredAt - killedAt).count()
            << " ms after the core died";
    }
    EXPECT_EQ(bridgeCalls().size(), callsBefore + 2)
        << "no 'true' while nobody's listener is there: " << bridgeCalls().dump();
}

TEST_F(Page, AProfileIsPastedCheckedAndRunAndThePageFollowsTheCoreThroughRestarts) {
    storeProfile("scripted.yaml");
    ASSERT_NO_FATAL_FAILURE(launchConnected());
    const std::string before = readFile(profile);
    const auto firstCore = corePid();
    ASSERT_TRUE(firstCore);
    ASSERT_NO_FATAL_FAILURE(showTab("profile"));

    {
        SCOPED_TRACE("a YAML error is shown at its line and nothing is stored");
        const std::string broken = "mode: rule\nproxies:\n  - {name: a, type: ss\nrules:\n  - MATCH,DIRECT\n";
        script("document.querySelector('#profile-text').value = " + Json(broken).dump());
        ASSERT_NO_FATAL_FAILURE(click("#profile-save"));
        ASSERT_TRUE(waitFor("return document.querySelector('#profile-problem').hidden", false));
        EXPECT_THAT(
            script("return document.querySelector('#profile-problem-text').textContent").get<std::string>(),
            HasSubstr("第 3 行"));
        EXPECT_THAT(
            script("return document.querySelector('#profile-problem-line').textContent").get<std::string>(),
            HasSubstr("   3 |   - {name: a, type: ss"));
        EXPECT_EQ(script("return document.querySelector('#profile-status').textContent"), "配置没有保存");
        EXPECT_EQ(readFile(profile), before);
        EXPECT_EQ(corePid(), firstCore);
    }
    {
        SCOPED_TRACE("one the app cannot store is not called saved, and the core keeps its run");
        // A folder where the file goes: the write's final rename fails, for root too.
        std::filesystem::remove(profile);
        std::filesystem::create_directory(profile);
        script("document.querySelector('#profile-text').value = " +
               Json(readFile(kProfiles / "replacement.yaml")).dump());
        ASSERT_NO_FATAL_FAILURE(click("#profile-save"));
        EXPECT_TRUE(waitFor("return document.querySelector('#profile-status').textContent"
                            ".startsWith('配置没有保存：无法写入配置文件（')",
                            true));
        EXPECT_EQ(corePid(), firstCore);
        EXPECT_EQ(script("return document.querySelector('#state').dataset.state"), "connected");
        std::filesystem::remove(profile);
        writeFile(profile, before);
    }
    {
        SCOPED_TRACE("a good one is stored and the core restarted with it");
        const std::string replacement = readFile(kProfiles / "replacement.yaml");
        script("document.querySelector('#profile-text').value = " + Json(replacement).dump());
        ASSERT_NO_FATAL_FAILURE(click("#profile-save"));
        EXPECT_TRUE(eventually([&] { return readIfThere(profile) == replacement; }, 20s));
        EXPECT_TRUE(waitFor("return document.querySelector('#profile-problem').hidden", true));
        ASSERT_TRUE(eventually(
            [&] {
                auto now = corePid();
                return now && now != firstCore &&
                       controller("GET", "/version").text("version") == "v1.19.2-replaced";
            },
            30s));
        ASSERT_TRUE(waitFor("return document.querySelector('#state').dataset.state", "connected", 30s));
        // The status line tells the reconnect is over, not that it is still under way.
        EXPECT_TRUE(waitFor("return document.querySelector('#profile-status').textContent",
                            "配置已保存，已用新配置重新连接"));
        ASSERT_NO_FATAL_FAILURE(showTab("proxies"));
        const std::string groupNames =
            "return [...document.querySelectorAll('#groups section.group')].map(s => s.dataset.group)";
        EXPECT_TRUE(waitFor(groupNames + ".filter(n => n !== 'GLOBAL')", Json::array({"新的选择"})));
    }
    {
        SCOPED_TRACE("stopped and started from outside, the streams come back");
        ASSERT_NO_FATAL_FAILURE(showTab("logs"));
        ASSERT_EQ(ctl({"stop"}).out, "disconnected\n");
        ASSERT_TRUE(waitFor("return document.querySelector('#state').dataset.state", "disconnected", 30s));
        EXPECT_EQ(script("return document.querySelector('#rate-down').textContent"), "—");
        script("document.querySelector('#log-clear').click()");
        auto started = ctl({"start"});
        ASSERT_EQ(started.exitCode, 0) << started.err;
        ASSERT_TRUE(waitFor("return document.querySelector('#state').dataset.state", "connected", 30s));
        EXPECT_TRUE(eventually(
            [&] {
                return kilobytesPerSecond(
                           script("return document.querySelector('#rate-down').textContent")) >= 20;
            },
            20s));
        EXPECT_TRUE(eventually([&] {
            return script("return [...document.querySelectorAll('#log-list .log-text')]"
                          ".some(t => t.textContent === '[TCP] replaced profile running')") == true;
        }));
    }
}

// The mode and the members the user chose are this profile's: chosen while disconnected, they are used at
// the next connect, and they come back after a reconnect, which starts the core on what the profile says
// (rule, first members). In global mode the home tab says where GLOBAL sends everything.
TEST_F(Page, ChoicesAreKeptForTheProfileAcrossReconnects) {
    storeProfile("scripted.yaml");
    ASSERT_NO_FATAL_FAILURE(launch());
    const std::string checked =
        "return [...document.querySelectorAll('#mode button')]"
        ".filter(b => b.getAttribute('aria-checked') === 'true').map(b => b.dataset.mode)";
    const std::string route = "return document.querySelector('#mode-route').hidden ? null : "
                              "document.querySelector('#mode-route').textContent";
    {
        SCOPED_TRACE("a mode chosen before connecting is the one the core runs");
        ASSERT_NO_FATAL_FAILURE(click("#mode [data-mode='global']"));
        EXPECT_TRUE(waitFor(checked, Json::array({"global"})));
        ASSERT_NO_FATAL_FAILURE(click("#connect"));
        ASSERT_TRUE(waitFor("return document.querySelector('#state').dataset.state", "connected"));
        EXPECT_TRUE(eventually([&] { return controller("GET", "/configs").text("mode") == "global"; }))
            << controller("GET", "/configs").body;
        EXPECT_TRUE(waitFor(checked, Json::array({"global"})));
        // GLOBAL starts on DIRECT: everything leaves unproxied, and the page says so where the mode is.
        EXPECT_TRUE(waitFor(route, "全局模式：所有流量经由 GLOBAL 的选择 DIRECT，即直连、不经过代理；"
                                   "可在「代理」中为 GLOBAL 选择节点"));
    }
    {
        SCOPED_TRACE("GLOBAL is shown open in global mode, and its choice reaches the home tab");
        ASSERT_NO_FATAL_FAILURE(showTab("proxies"));
        EXPECT_TRUE(waitFor("const g = document.querySelector(\"#groups section.group[data-group='GLOBAL'] "
                            ".group-toggle\"); return g ? g.getAttribute('aria-expanded') : null",
                            "true"));
        ASSERT_TRUE(eventually([&] { return onMember("GLOBAL", "节点选择", "read").is_array(); }));
        EXPECT_EQ(onMember("GLOBAL", "节点选择", "pick"), true);
        EXPECT_TRUE(
            eventually([&] { return controller("GET", "/proxies/GLOBAL").text("now") == "节点选择"; }));
        ASSERT_NO_FATAL_FAILURE(openGroup("节点选择"));
        ASSERT_TRUE(eventually([&] { return onMember("节点选择", "日本-01", "read").is_array(); }));
        EXPECT_EQ(onMember("节点选择", "日本-01", "pick"), true);
        EXPECT_TRUE(eventually([&] { return controller("GET", kSelectorPath).text("now") == "日本-01"; }));
        ASSERT_NO_FATAL_FAILURE(showTab("home"));
        EXPECT_TRUE(waitFor(route, "全局模式：所有流量经由 GLOBAL 的选择「节点选择」"));
    }
    {
        SCOPED_TRACE("after a reconnect the core runs the same choices again");
        ASSERT_NO_FATAL_FAILURE(click("#connect"));
        ASSERT_TRUE(waitFor("return document.querySelector('#state').dataset.state", "disconnected", 30s));
        EXPECT_TRUE(waitFor(route, nullptr));
        ASSERT_NO_FATAL_FAILURE(click("#connect"));
        ASSERT_TRUE(waitFor("return document.querySelector('#state').dataset.state", "connected", 30s));
        EXPECT_TRUE(eventually([&] {
            return controller("GET", "/configs").text("mode") == "global" &&
                   controller("GET", kSelectorPath).text("now") == "日本-01" &&
                   controller("GET", "/proxies/GLOBAL").text("now") == "节点选择";
        })) << controller("GET", "/configs").body
            << controller("GET", kSelectorPath).body;
        EXPECT_TRUE(waitFor(checked, Json::array({"global"})));
        EXPECT_TRUE(waitFor(route, "全局模式：所有流量经由 GLOBAL 的选择「节点选择」"));
    }
    {
        SCOPED_TRACE("a mode chosen while connected is remembered too");
        ASSERT_NO_FATAL_FAILURE(click("#mode [data-mode='direct']"));
        EXPECT_TRUE(eventually([&] { return controller("GET", "/configs").text("mode") == "direct"; }));
        EXPECT_TRUE(waitFor(route, nullptr));
        ASSERT_EQ(ctl({"stop"}).out, "disconnected\n");
        ASSERT_TRUE(waitFor("return document.querySelector('#state').dataset.state", "disconnected", 30s));
        ASSERT_NO_FATAL_FAILURE(click("#connect"));
        ASSERT_TRUE(waitFor("return document.querySelector('#state').dataset.state", "connected", 30s));
        EXPECT_TRUE(eventually([&] { return controller("GET", "/configs").text("mode") == "direct"; }));
        EXPECT_TRUE(waitFor(checked, Json::array({"direct"})));
    }
}

// Another client stops the core and starts it again faster than the app's poll comes round: the helper's
// run number tells the app it is another run, and the page takes it up as a new connection, so what it shows
// is what the new core runs (and the mode the user chose is applied to it again).
TEST_F(Page, AQuickRestartMadeOutsideThePageIsTakenUp) {
    storeProfile("scripted.yaml");
    ASSERT_NO_FATAL_FAILURE(launchConnected());
    ASSERT_NO_FATAL_FAILURE(click("#mode [data-mode='global']"));
    ASSERT_TRUE(eventually([&] { return controller("GET", "/configs").text("mode") == "global"; }));
    const auto firstCore = corePid();
    ASSERT_TRUE(firstCore);
    const std::size_t callsBefore = bridgeCalls().size();

    ASSERT_EQ(ctl({"stop"}).out, "disconnected\n");
    auto started = ctl({"start"});
    ASSERT_EQ(started.exitCode, 0) << started.err;
    const auto secondCore = corePid();
    ASSERT_TRUE(secondCore && secondCore != firstCore);

    // The app tells the page that the connection it had is over and that there is a new one (the page's own
    // streams may notice the old run ending too, but the app knows it from the helper either way)...
    std::size_t ended = 0;
    EXPECT_TRUE(eventually([&] {
        const Json calls = bridgeCalls();
        for (std::size_t i = callsBefore; i < calls.size(); ++i)
            if (calls[i].is_array() && !calls[i].empty() && calls[i][0] == "false") {
                ended = i;
                return true;
            }
        return false;
    })) << bridgeCalls().dump();
    EXPECT_TRUE(waitForCall("true", ended + 1)) << bridgeCalls().dump();
    EXPECT_TRUE(waitFor("return document.querySelector('#state').dataset.state", "connected"));
    // ...so the core runs the mode the page shows: the user's, applied again to a core that started in the
    // profile's own.
    EXPECT_TRUE(eventually([&] { return controller("GET", "/configs").text("mode") == "global"; }))
        << controller("GET", "/configs").body;
    EXPECT_TRUE(
        waitFor("return document.querySelector(\"#mode [aria-checked='true']\")?.dataset.mode", "global"));
    EXPECT_EQ(corePid(), secondCore);
}

// Artefacts for a person to look at, not compared: every section, connected to the stand-in core with its
// scripted data, in the light and the dark theme.
TEST_F(Page, ScreenshotsOfEverySectionLightAndDark) {
    const auto dir = kScreenshots / "page-screenshots";
    std::filesystem::create_directories(dir);
    storeProfile("scripted.yaml");
    for (const auto& [theme, extra, dark] :
         {std::tuple{std::string("light"), std::vector<std::string>{}, false},
          std::tuple{std::string("dark"), std::vector<std::string>{"GTK_THEME=Adwaita:dark"}, true}}) {
        SCOPED_TRACE(theme);
        ASSERT_NO_FATAL_FAILURE(launchConnected(extra));
        EXPECT_EQ(script("return matchMedia('(prefers-color-scheme: dark)').matches"), dark);
        // Home last: by then its graph holds some seconds of the scripted traffic.
        const std::vector<std::pair<std::string, std::string>> sections = {
            {"proxies", "const b = [...document.querySelectorAll('#groups .member .badge')];"
                        "return b.length > 3 && b.every(e => e.getAttribute('aria-busy') === 'false')"},
            {"profile", "return document.querySelectorAll('#provider-list li').length > 0"},
            {"connections", "return document.querySelectorAll('#connections-body tr').length === 2"},
            {"logs", "return document.querySelectorAll('#log-list li').length > 5"},
            {"rules", "return document.querySelectorAll('#rules-list li').length > 3"},
            {"home", "return document.querySelector('#rate-down').textContent !== '—'"},
        };
        for (const auto& [name, ready] : sections) {
            SCOPED_TRACE(name);
            ASSERT_NO_FATAL_FAILURE(showTab(name));
            if (name == "proxies") {
                // Measured badges make the picture tell more than the untested placeholder.
                ASSERT_NO_FATAL_FAILURE(openGroup("节点选择"));
                script("document.querySelector('#groups section.group .group-test').click()");
            }
            EXPECT_TRUE(waitFor(ready, true));
            painted();
            const auto file = dir / (name + "-" + theme + ".png");
            std::filesystem::remove(file);
            auto shot = run({"/usr/bin/import", "-window", "root", file.string()});
            EXPECT_EQ(shot.exitCode, 0) << shot.err;
            EXPECT_TRUE(std::filesystem::exists(file));
        }
        session.reset();
        driver.reset();
        stopApp();
        ASSERT_EQ(ctl({"stop"}).out, "disconnected\n");
        std::filesystem::remove(eventsFile);
    }
}

} // namespace
} // namespace vonelo::testing::gui
