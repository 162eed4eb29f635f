// vonelo-install-helper: puts the privileged helper in place as root. The app runs it
// through pkexec; it trusts nothing the invoking user could choose: the helper is the
// one beside this program and must carry the maker's signature, every destination is
// compiled in.
//
//   vonelo-install-helper install   verify, copy the helper, write the units, record the
//                                   invoking user as an operator, enable and start
//   vonelo-install-helper enable    enable and start the units already installed
//
// On failure it prints one line for the user on stderr and exits 1 (2 for misuse).

#include "texts.hpp"

#include "vonelo/codesign/anchor.hpp"
#include "vonelo/helper/admission.hpp"
#include "vonelo/helper/facts.hpp"
#include "vonelo/platform/fs.hpp"
#include "vonelo/platform/process.hpp"
#include "vonelo/protocol/identity.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

namespace facts = vonelo::helper::facts;
namespace vfs = vonelo::platform::fs;
namespace fs = std::filesystem;

namespace {

constexpr const char* kSystemctl = "/usr/bin/systemctl";

using Step = std::expected<void, std::string>;

struct Options {
    std::string verb;
    // Everything is written below this directory; "/" outside tests.
    fs::path root = "/";
    bool testRoot = false;
    std::optional<uid_t> operatorUid;
};

int usage(const std::string& why) {
    std::fprintf(stderr, "%s: %s\nusage: %s install|enable\n", facts::kInstallerName.data(), why.c_str(),
                 facts::kInstallerName.data());
    return 2;
}

int fail(const std::string& reason) {
    std::fprintf(stderr, "%s\n", reason.c_str());
    return 1;
}

fs::path under(const fs::path& root, std::string_view absolute) {
    return root / fs::path(absolute).relative_path();
}

std::optional<uid_t> parseUid(const char* text) {
    if (!text || !*text)
        return std::nullopt;
    errno = 0;
    char* end = nullptr;
    unsigned long value = std::strtoul(text, &end, 10);
    if (errno || *end || text[0] == '-' || value >= static_cast<uid_t>(-1))
        return std::nullopt;
    return static_cast<uid_t>(value);
}

// The last line of a tool's output that says anything, for a one-line reason.
std::string lastLine(const std::string& output) {
    std::string line;
    std::size_t end = output.find_last_not_of(" \t\r\n");
    if (end == std::string::npos)
        return line;
    std::size_t start = output.find_last_of('\n', end);
    start = start == std::string::npos ? 0 : start + 1;
    return output.substr(start, end - start + 1);
}

Step systemctl(const std::vector<std::string>& arguments) {
    auto result = vonelo::platform::runTool(kSystemctl, arguments);
    if (result.status == 0)
        return {};
    std::string detail = lastLine(result.output);
    return std::unexpected(detail.empty() ? texts::systemctlStatus(result.status) : detail);
}

// The helper must be the maker's, signed under its own identifier, before anything is
// written; the same check runs again on the root-owned copy, since the user who owns
// the original could change it between the two reads.
Step verifyHelper(const fs::path& file) {
    auto verdict = vonelo::codesign::verify(file, vonelo::protocol::codeRequirement(facts::kLabel),
                                            vonelo::codesign::compiledAnchors());
    if (!verdict)
        return std::unexpected(texts::helperSignatureInvalid(verdict.reason));
    return {};
}

Step installExecutable(const fs::path& source, const fs::path& target) {
    const vfs::Attributes rootDirectory{.mode = 0755, .owner = 0, .group = 0};
    if (auto made = vfs::createDirectory(target.parent_path(), rootDirectory); !made)
        return std::unexpected(texts::cannotCreate(target.parent_path().string(), made.error()));
    fs::path staging = target;
    staging += ".installing";
    std::error_code ignored;
    fs::remove(staging, ignored);
    // Only root may touch the copy until it has been checked.
    if (auto copied = vfs::copyFile(source, staging, 0700, vfs::Links::refuse); !copied)
        return std::unexpected(std::string(texts::kCannotCopyHelper) + copied.error());
    auto checked = verifyHelper(staging);
    if (checked)
        checked = vfs::setAttributes(staging, {.mode = 0755, .owner = 0, .group = 0});
    if (checked && ::rename(staging.c_str(), target.c_str()) != 0)
        checked = std::unexpected(std::string(texts::kCannotInstallHelper) + std::strerror(errno));
    if (!checked)
        fs::remove(staging, ignored);
    return checked;
}

Step writeUnits(const fs::path& directory) {
    if (auto made = vfs::createDirectory(directory, {.mode = 0755, .owner = 0, .group = 0}); !made)
        return std::unexpected(texts::cannotCreate(directory.string(), made.error()));
    for (auto [name, text] : {std::pair{facts::kServiceUnitName, facts::kServiceUnit},
                              std::pair{facts::kSocketUnitName, facts::kSocketUnit}}) {
        if (auto written = vfs::writeAtomically(directory / name, text, 0644); !written)
            return std::unexpected(texts::cannotWrite(name, written.error()));
    }
    return {};
}

// Adds the user to the operators file and drops nobody and nothing already in it (its
// comments included, however long it is). A file the helper itself would not trust (not
// root's, or writable by others) contributes nothing: copying its lines into a root-owned
// file would make them count. One too large to read whole is left as it is.
Step recordOperator(const fs::path& file, uid_t uid) {
    if (auto made = vfs::createDirectory(file.parent_path(), {.mode = 0755, .owner = 0, .group = 0}); !made)
        return std::unexpected(texts::cannotCreate(file.parent_path().string(), made.error()));
    auto trusted = vonelo::helper::readTrustedOperatorsText(file);
    if (!trusted)
        return std::unexpected(texts::operatorsUnreadable(trusted.error()));
    std::string text = trusted->value_or(std::string());
    const auto listed = vonelo::helper::parseOperators(text);
    if (std::ranges::find(listed, uid) != listed.end())
        return {};
    if (!text.empty() && text.back() != '\n')
        text += '\n';
    text += std::to_string(uid) + '\n';
    if (auto written = vfs::writeAtomically(file, text, 0644); !written)
        return std::unexpected(std::string(texts::kCannotWriteOperators) + written.error());
    return vfs::setAttributes(file, {.mode = std::nullopt, .owner = 0, .group = 0});
}

// With systemd running: load the new units, enable them and start the socket; a helper
// of an older install still running is restarted onto the new executable. Without it
// (a container, a chroot, a test root) the units are only enabled, as a package would.
Step enableUnits(const Options& options) {
    const std::string service(facts::kServiceUnitName);
    const std::string socket(facts::kSocketUnitName);
    if (!options.testRoot && vfs::itemExists("/run/systemd/system")) {
        for (const auto& arguments : std::vector<std::vector<std::string>>{
                 {"daemon-reload"}, {"enable", service}, {"start", socket}, {"try-restart", service}}) {
            if (auto done = systemctl(arguments); !done)
                return std::unexpected(std::string(texts::kCannotEnable) + done.error());
        }
        return {};
    }
    if (auto done = systemctl({"--root=" + options.root.string(), "enable", service}); !done)
        return std::unexpected(std::string(texts::kCannotEnable) + done.error());
    return {};
}

// A package put the units in the vendor directory: they describe the same helper at the same path.
bool packagedUnits(const fs::path& root) {
    const auto directory = under(root, facts::kUnitDirectory);
    return vfs::itemExists(directory / facts::kServiceUnitName) &&
           vfs::itemExists(directory / facts::kSocketUnitName);
}

bool unitsInstalled(const fs::path& root) {
    for (auto directory : {facts::kInstallerUnitDirectory, facts::kUnitDirectory})
        if (vfs::itemExists(under(root, directory) / facts::kServiceUnitName))
            return true;
    return false;
}

} // namespace

int main(int argc, char** argv) {
    Options options;
    // pkexec hands over PKEXEC_UID and little else. Under pkexec this process is root
    // working for someone who is not, so nothing on its command line may steer where
    // root writes: the test options below are refused then. Run without pkexec, it has
    // only the rights of whoever started it, and a root of their choosing gives them
    // nothing they did not have; that is how the tests install into a temp root.
    const char* pkexecUid = std::getenv("PKEXEC_UID");
    const bool underPkexec = pkexecUid != nullptr;
    std::vector<std::string> args(argv + 1, argv + argc);
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "install" || a == "enable") {
            if (!options.verb.empty())
                return usage("one verb only");
            options.verb = a;
        } else if (a.starts_with("--root=") || a.starts_with("--operator=")) {
            if (underPkexec)
                return usage(a.substr(0, a.find('=')) + " is not accepted under pkexec");
            std::string value = a.substr(a.find('=') + 1);
            if (a.starts_with("--root=")) {
                if (value.empty() || value.front() != '/')
                    return usage("--root needs an absolute directory");
                options.root = value;
                options.testRoot = true;
            } else if (!(options.operatorUid = parseUid(value.c_str()))) {
                return usage("--operator needs a uid");
            }
        } else {
            return usage("unknown argument " + a);
        }
    }
    if (options.verb.empty())
        return usage("install or enable?");
    if (::geteuid() != 0)
        return fail(std::string(texts::kNeedsAdministrator));

    std::optional<uid_t> invoker = underPkexec ? parseUid(pkexecUid) : options.operatorUid;
    if (!invoker && !underPkexec)
        invoker = ::getuid();
    if (!invoker)
        return fail(std::string(texts::kUnknownInvoker));

    if (options.verb == "enable") {
        if (!unitsInstalled(options.root))
            return fail(std::string(texts::kNotInstalled));
        if (auto done = enableUnits(options); !done)
            return fail(done.error());
        return 0;
    }

    auto self = vfs::executablePathOfPid(::getpid());
    if (!self)
        return fail(std::string(texts::kOwnLocationUnknown));
    // The helper this program was shipped with, never one named by the caller.
    const fs::path source = fs::path(*self).parent_path() / facts::kLabel;
    if (!vfs::itemExists(source))
        return fail(texts::helperMissing(source.string()));
    if (auto checked = verifyHelper(source); !checked)
        return fail(checked.error());

    // Run from a package's install, the helper beside this program is the one the units name:
    // the package owns it, and it has just been verified.
    const fs::path target = under(options.root, facts::kExecutablePath);
    std::error_code ec;
    Step done = fs::equivalent(source, target, ec) ? Step{} : installExecutable(source, target);
    // A second copy of a package's units under /etc would shadow the package's own on every
    // later upgrade and outlive its removal: the package's are enabled instead.
    if (done && !packagedUnits(options.root))
        done = writeUnits(under(options.root, facts::kInstallerUnitDirectory));
    if (done)
        done = recordOperator(under(options.root, facts::kOperatorsFile), *invoker);
    if (done)
        done = enableUnits(options);
    if (!done)
        return fail(done.error());
    return 0;
}
