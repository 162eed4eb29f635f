/*
 * Turns the words after `ctl` into one command's run. run() first takes out the options that may
 * stand anywhere, matches the remaining words against the command table, and checks options and
 * arguments against it before building the Environment and calling the handler that handlerOf()
 * gives. The handlers here that need the background service go through callHelper(), which runs
 * the event loop until the reply arrives and so reads like an ordinary call. Failures print to
 * standard error and pass their exit code back as the return value, up to runCtl().
 */
#include "ctl.hpp"

#include "command_texts.hpp"
#include "ctl_parts.hpp"
#include "terminal_output.hpp"

#include "vonelo/app/config_builder.hpp"
#include "vonelo/app/core_manager.hpp"
#include "vonelo/app/profile_check.hpp"
#include "vonelo/platform/fs.hpp"
#include "vonelo/platform/unique_fd.hpp"
#include "vonelo/protocol/build_constants.hpp"
#include "vonelo/protocol/wire.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <unistd.h>

namespace vonelo::app::ctl {

// Newlines in the message become spaces, so one failure stays one line for a script reading
// standard error. A text meant to span lines, as in failCalling(), is written without this
// function.
int fail(std::string_view message, int code) {
    std::string line(message);
    std::replace(line.begin(), line.end(), '\n', ' ');
    std::cerr << line << "\n";
    return code;
}

int failCalling(const HelperError& error) {
    std::string text = error.text();
    // The test goes by wording, not by number: the error's message is compared with the system's
    // own text for a code. A message worded in another way matches nothing and is printed without
    // advice.
    const auto is = [&](int code) { return error.message == std::system_category().message(code); };
    // Two lines on purpose: the system's own words, then what they mean here and what to do.
    if (error.kind == HelperError::Kind::transport) {
        // ENOENT means there is no socket file and ECONNREFUSED one that nobody listens on, so
        // both read as a service that is not running. A connection closed by the other end
        // (ECONNRESET, EPIPE) is taken as the service turning this account away.
        if (is(ENOENT) || is(ECONNREFUSED))
            text += "\n" + std::string(texts::kHelperNotRunning);
        else if (is(ECONNRESET) || is(EPIPE))
            text += "\n" + std::string(texts::kAccountNotAdmitted);
    }
    std::cerr << text << "\n";
    return exitFailure;
}

// Makes the asynchronous call blocking: the callback stores the reply and quits the loop, which
// lets run() return. The callback refers to the local `result`, so this function must not return
// before it has run.
HelperResult callHelper(Environment& env, std::chrono::milliseconds timeout, protocol::Request request) {
    std::optional<HelperResult> result;
    env.helper.call(timeout, std::move(request), env.loop, [&](HelperResult r) {
        result = std::move(r);
        env.loop.quit();
    });
    // The callback is the one place that fills `result`, so nothing else may quit env.loop while a
    // call is outstanding: the dereference below counts on a value.
    env.loop.run();
    return std::move(*result);
}

// Writes the path:line:column form, for example `home.yaml:12:3: message`. A line of 0 stands for
// a problem without a position, and the message then follows the path directly.
int refuseProfile(const std::string& path, const ProfileProblem& problem) {
    std::cerr << path;
    if (problem.line > 0)
        std::cerr << ":" << problem.line << ":" << problem.column;
    std::cerr << ": " << problem.message << "\n";
    if (!problem.excerpt.empty())
        std::cerr << "    " << problem.excerpt << "\n";
    return exitFailure;
}

namespace {

int usage(const std::string& why) {
    std::cerr << "VoneloVPN ctl: " << why << "\n" << usageText();
    return exitUsage;
}

int runVersion(Environment& env, const Invocation&) {
    auto result = callHelper(env, kVersionTimeout, protocol::GetVersionRequest{});
    if (!result)
        return failCalling(result.error());
    std::cout << std::get<protocol::VersionReply>(*result).version << "\n";
    return exitOk;
}

// Nothing is read from a successful reply: success alone decides that the fixed word for
// `disconnected` is printed.
int runStop(Environment& env, const Invocation&) {
    auto result = callHelper(env, kStopTimeout, protocol::StopCoreRequest{});
    if (!result)
        return failCalling(result.error());
    std::cout << toString(CoreStatus::disconnected) << "\n";
    return exitOk;
}

// Below this a second thread costs about what it saves.
constexpr std::size_t kCheckBesideBuildFrom = 1u << 20;

int runConfig(Environment&, const Invocation& call) {
    const std::string& path = call.arguments[0];
    auto text = platform::fs::readFile(path);
    if (!text)
        return fail("cannot read " + path);
    // A large profile is checked on a second thread while the configuration is built from it: both only
    // read the text, and the check's answer still decides before anything is written.
    std::expected<void, ProfileProblem> checked;
    // Declared after `text` and `checked`, which the thread uses by reference: locals are
    // destroyed in reverse order, so on an early exit the jthread joins before either of them
    // goes.
    std::optional<std::jthread> checker;
    if (text->size() >= kCheckBesideBuildFrom)
        checker.emplace([&] { checked = checkProfile(*text); });
    else
        checked = checkProfile(*text);
    // The real secret never reaches a terminal; the placeholder stands where it goes.
    auto config = buildCoreConfigPieces(*text, controllerPort, mixedPort, "<redacted>");
    // Joins the thread if one was started; it may still be writing `checked` until then, so the
    // result must not be read earlier. The check's refusal is reported ahead of a build error, and
    // it can name the place in the profile.
    checker.reset();
    if (!checked)
        return refuseProfile(path, checked.error());
    if (!config)
        return fail(config.error());
    // Written as it lies in the profile, without first copying megabytes into one string.
    std::cout.flush();
    // This writes to the descriptor itself, past std::cout's buffer, hence the flush first: text
    // still buffered there would come out after the configuration.
    if (auto written = platform::writeAll(STDOUT_FILENO, config->pieces); !written)
        return fail(std::string("cannot write the configuration: ") + std::strerror(written.error()));
    return exitOk;
}

// run() has already held the argument to the table's words, so the last branch is reached only if
// a shell is listed there without a script here.
int runCompletion(Environment&, const Invocation& call) {
    const std::string& shell = call.arguments[0];
    if (shell == "bash")
        std::cout << bashCompletion();
    else if (shell == "zsh")
        std::cout << zshCompletion();
    else
        return usage("completion is for bash or zsh, not " + shell);
    return exitOk;
}

using Handler = int (*)(Environment&, const Invocation&);

// Every name in commands() needs a row here with the same spelling, because run() calls whatever
// comes back and an unlisted name gives nullptr. The `profile` verbs share one handler, which
// receives the whole Invocation to tell them apart.
Handler handlerOf(std::string_view name) {
    static const std::pair<std::string_view, Handler> handlers[] = {
        {"version", runVersion},
        {"status", runStatus},
        {"start", runStart},
        {"stop", runStop},
        {"config", runConfig},
        {"mode", runMode},
        {"proxies", runProxies},
        {"select", runSelect},
        {"test", runTest},
        {"connections", runConnections},
        {"logs", runLogs},
        {"rules", runRules},
        {"traffic", runTraffic},
        {"profile list", runProfile},
        {"profile add", runProfile},
        {"profile use", runProfile},
        {"profile update", runProfile},
        {"profile remove", runProfile},
        {"completion", runCompletion},
    };
    for (const auto& [command, handler] : handlers)
        if (command == name)
            return handler;
    return nullptr;
}

// The command whose name the words start with: the longest match, so "profile add" wins over a
// "profile" alone.
const Command* findCommand(const std::vector<std::string>& words, std::size_t& used) {
    // For the words `profile add home x.yaml`, the row "profile add" matches two words and sets
    // `used` to 2, so the arguments start at words[2]. A lone `profile` matches no row and gives
    // nullptr.
    const Command* found = nullptr;
    for (const auto& command : commands()) {
        std::size_t count = 0;
        std::string_view rest = command.name;
        bool matches = true;
        while (!rest.empty()) {
            const auto space = rest.find(' ');
            const auto word = rest.substr(0, space);
            if (count >= words.size() || words[count] != word) {
                matches = false;
                break;
            }
            ++count;
            rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
        }
        // `used` is set together with `found`, so it is compared only after a first match. Of two
        // matches of equal length the earlier row stays.
        if (matches && (!found || count > used)) {
            found = &command;
            used = count;
        }
    }
    return found;
}

const Option* findOption(std::span<const Option> options, std::string_view name) {
    for (const auto& option : options)
        if (option.name == name)
            return &option;
    return nullptr;
}

} // namespace

int run(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string socket = std::string(protocol::kSocketPath);
    std::vector<std::string> rest;
    // These options are taken out wherever they stand, so `--socket PATH` may come before or after
    // the command, and the last one given wins. Help and version return at once, before the later
    // words are looked at.
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--help" || args[i] == "-h") {
            std::cout << usageText();
            return exitOk;
        }
        if (args[i] == "--version") {
            std::cout << "VoneloVPN " << protocol::kHelperVersion << "\n";
            return exitOk;
        }
        if (args[i] == "--socket") {
            if (i + 1 >= args.size())
                return usage("--socket needs a path");
            socket = args[++i];
        } else if (args[i].starts_with("--socket=")) {
            socket = args[i].substr(9);
        } else {
            rest.push_back(args[i]);
        }
    }
    if (rest.empty())
        return usage("no command");

    Invocation call;
    std::size_t used = 0;
    call.command = findCommand(rest, used);
    if (!call.command)
        return usage("unknown command: " + rest.front());
    const Command& command = *call.command;
    bool onlyArguments = false; // after "--", a name that starts with dashes is a name
    for (std::size_t i = used; i < rest.size(); ++i) {
        const std::string& word = rest[i];
        // Only a double dash makes an option; a word such as `-x` is passed on as an argument.
        if (onlyArguments || !word.starts_with("--")) {
            call.arguments.push_back(word);
            continue;
        }
        if (word == "--") {
            onlyArguments = true;
            continue;
        }
        // `--level=debug` gives the name `--level`. Without an equals sign find() returns npos and
        // substr() keeps the whole word.
        const auto equals = word.find('=');
        const std::string name = word.substr(0, equals);
        const Option* option = findOption(command.options, name);
        if (!option)
            return usage(std::string(command.name) + " takes no option " + name);
        if (option->value.empty()) {
            if (equals != std::string::npos)
                return usage(name + " takes no value");
            call.flags.insert(name);
            continue;
        }
        if (equals != std::string::npos) {
            call.values[name] = word.substr(equals + 1);
        } else if (i + 1 < rest.size()) {
            // The next word is the value whatever it looks like, even with leading dashes. A
            // repeated option overwrites the earlier value.
            call.values[name] = rest[++i];
        } else {
            return usage(name + " needs " + std::string(option->value));
        }
        if (option->values == Values::words &&
            std::find(option->words.begin(), option->words.end(), call.values[name]) == option->words.end())
            return usage(name + " cannot be " + call.values[name]);
    }
    std::size_t required = 0;
    for (const auto& argument : command.arguments)
        required += argument.optional ? 0 : 1;
    // `mode` has one optional argument, so 0 or 1 words pass; `select` has two required ones, so
    // exactly 2 do. This check also keeps the index into command.arguments below in range.
    if (call.arguments.size() < required || call.arguments.size() > command.arguments.size())
        return usage(
            std::string(command.name) + " takes " +
            (command.synopsis.empty() ? std::string("no arguments") : std::string(command.synopsis)));
    for (std::size_t i = 0; i < call.arguments.size(); ++i) {
        const auto& argument = command.arguments[i];
        if (argument.values == Values::words && std::find(argument.words.begin(), argument.words.end(),
                                                          call.arguments[i]) == argument.words.end())
            return usage(std::string(argument.name) + " cannot be " + call.arguments[i]);
    }

    // Built only once the whole line has passed, so a usage error never gets as far as an
    // Environment.
    Environment env(socket);
    env.colour = !call.json() && term::colourWanted(STDOUT_FILENO);
    return handlerOf(command.name)(env, call);
}

} // namespace vonelo::app::ctl

namespace vonelo::app {

int runCtl(int argc, char** argv) {
    return ctl::run(argc, argv);
}

} // namespace vonelo::app
