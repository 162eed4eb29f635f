// vonelo-codesign: signs executables, checks them against a requirement, prints code hashes.

#include "vonelo/codesign/codesign.hpp"

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace cs = vonelo::codesign;

namespace {

// Maps each command to one codesign library operation. main takes the first argument as the
// command and gives the rest to parse along with the option names that command allows; the
// resulting Args goes to runSign, runVerify or runHash. Results go to stdout and reasons to
// stderr, so a script can capture a hash by itself. The exit status is 0 for success, 1 when the
// operation fails or the file does not satisfy the requirement, and 2 when the command line is
// unusable.
constexpr const char* kUsage = R"(usage:
  vonelo-codesign sign --identifier ID --key KEY --cert CERT [--chain PEM] FILE
      Sign FILE in place under ID, replacing any earlier signature.
  vonelo-codesign verify --anchor PEM --requirement TEXT FILE
      Exit 0 when FILE satisfies TEXT with a chain to the anchor, 1 (reason on
      stderr) when not. TEXT has the form
        anchor apple generic and identifier "ID" and certificate leaf[subject.OU] = "TEAM"
      where "anchor apple generic" means the given anchor certificate.
  vonelo-codesign hash FILE
      Print FILE's code hash in hex; exit 1 when FILE is not signed.
  vonelo-codesign --help
)";

// Hands the status back instead of exiting, so a caller can end with "return usage(...)" and main
// passes it on.
int usage(const std::string& why) {
    std::cerr << "vonelo-codesign: " << why << "\n" << kUsage;
    return 2;
}

// Options of the form --name VALUE followed by exactly one operand.
struct Args {
    // Keyed without the leading dashes; parse admits only names from the command's allowed list.
    std::map<std::string, std::string> options;
    std::string file;
};

// Options and the operand may come in any order. An option takes the next argument whatever it
// looks like: "--key --cert x" stores "--cert" under key and leaves x as the operand. error is set
// only when nullopt is returned.
std::optional<Args> parse(const std::vector<std::string>& argv, const std::vector<std::string>& allowed,
                          std::string& error) {
    Args args;
    std::vector<std::string> operands;
    for (std::size_t i = 0; i < argv.size(); ++i) {
        const std::string& a = argv[i];
        if (a.starts_with("--")) {
            std::string name = a.substr(2);
            if (std::find(allowed.begin(), allowed.end(), name) == allowed.end()) {
                error = "unknown option " + a;
                return std::nullopt;
            }
            // Must come before the ++i below, which would otherwise read past the end.
            if (i + 1 >= argv.size()) {
                error = a + " needs a value";
                return std::nullopt;
            }
            // emplace keeps the first value and reports false for a repeat. Advancing i also stops
            // the value from being counted as an operand, while a still refers to the option's own
            // text for the message.
            if (!args.options.emplace(name, argv[++i]).second) {
                error = a + " given twice";
                return std::nullopt;
            }
        } else {
            operands.push_back(a);
        }
    }
    if (operands.size() != 1) {
        error = "expected exactly one FILE";
        return std::nullopt;
    }
    args.file = operands.front();
    return args;
}

int runSign(const Args& args) {
    // Once this loop passes, the at() calls below cannot throw.
    for (const char* required : {"identifier", "key", "cert"})
        if (!args.options.contains(required))
            return usage(std::string("sign needs --") + required);
    std::optional<std::filesystem::path> chain;
    if (auto it = args.options.find("chain"); it != args.options.end())
        chain = it->second;
    auto identity = cs::SigningIdentity::load(args.options.at("key"), args.options.at("cert"), chain);
    if (!identity) {
        std::cerr << "vonelo-codesign: " << identity.error() << "\n";
        return 1;
    }
    if (auto signedOk = cs::sign(args.file, args.options.at("identifier"), *identity); !signedOk) {
        std::cerr << "vonelo-codesign: " << signedOk.error() << "\n";
        return 1;
    }
    return 0;
}

int runVerify(const Args& args) {
    for (const char* required : {"anchor", "requirement"})
        if (!args.options.contains(required))
            return usage(std::string("verify needs --") + required);
    auto anchors = cs::AnchorStore::fromFile(args.options.at("anchor"));
    if (!anchors) {
        std::cerr << "vonelo-codesign: " << anchors.error() << "\n";
        return 1;
    }
    auto verdict = cs::verify(std::filesystem::path(args.file), args.options.at("requirement"), *anchors);
    if (!verdict) {
        std::cerr << "vonelo-codesign: " << args.file << ": " << verdict.reason << "\n";
        return 1;
    }
    std::cout << args.file << ": satisfied\n";
    return 0;
}

int runHash(const Args& args) {
    auto hash = cs::codeHash(std::filesystem::path(args.file));
    if (!hash) {
        std::cerr << "vonelo-codesign: " << args.file << ": not signed\n";
        return 1;
    }
    std::cout << cs::toHex(*hash) << "\n";
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty())
        return usage("no command");
    // Copied out first, because the erase below overwrites or destroys the front element.
    std::string command = args.front();
    args.erase(args.begin());
    if (command == "--help" || command == "-h" || command == "help") {
        std::cout << kUsage;
        return 0;
    }
    std::string error;
    if (command == "sign") {
        auto parsed = parse(args, {"identifier", "key", "cert", "chain"}, error);
        return parsed ? runSign(*parsed) : usage(error);
    }
    if (command == "verify") {
        auto parsed = parse(args, {"anchor", "requirement"}, error);
        return parsed ? runVerify(*parsed) : usage(error);
    }
    if (command == "hash") {
        // With an empty allowed list, an argument starting with "--" is refused as unknown.
        auto parsed = parse(args, {}, error);
        return parsed ? runHash(*parsed) : usage(error);
    }
    return usage("unknown command " + command);
}
