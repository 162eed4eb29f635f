#include "vonelo/helper/resolv_conf_preferences.hpp"

#include "vonelo/helper/network_preferences.hpp"
#include "vonelo/platform/fs.hpp"
#include "vonelo/platform/unique_fd.hpp"

#include "private_files.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vonelo::helper {

using nlohmann::json;

namespace {

constexpr std::string_view kKeyword = "nameserver";

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

// Characters that cannot be part of an address written on a nameserver line.
bool isSeparator(unsigned char c) {
    return c <= ' ' || c == 0x7f;
}

// A file as lines without their line feeds, plus whether the last one had one.
struct Lines {
    std::vector<std::string_view> lines;
    bool finalNewline = true;
};

Lines splitLines(std::string_view text) {
    Lines result;
    while (!text.empty()) {
        auto end = text.find('\n');
        if (end == std::string_view::npos) {
            result.lines.push_back(text);
            result.finalNewline = false;
            break;
        }
        result.lines.push_back(text.substr(0, end));
        text.remove_prefix(end + 1);
    }
    return result;
}

// The address of a nameserver line; nothing for any other line.
std::optional<std::string_view> nameserverAddress(std::string_view line) {
    if (!line.starts_with(kKeyword) || line.size() == kKeyword.size() || !isBlank(line[kKeyword.size()]))
        return std::nullopt;
    line.remove_prefix(kKeyword.size());
    while (!line.empty() && isBlank(line.front()))
        line.remove_prefix(1);
    std::size_t end = 0;
    // Stopping at any control character (a CR of a CRLF file, say) keeps every address
    // read here writable again, so a backed-up list can always be put back.
    while (end < line.size() && !isSeparator(static_cast<unsigned char>(line[end])))
        ++end;
    if (end == 0)
        return std::nullopt;
    return line.substr(0, end);
}

bool isOneWord(std::string_view address) {
    if (address.empty())
        return false;
    for (unsigned char c : address)
        if (isSeparator(c))
            return false;
    return true;
}

} // namespace

std::vector<std::string> resolvConfServers(std::string_view text) {
    std::vector<std::string> servers;
    for (auto line : splitLines(text).lines)
        if (auto address = nameserverAddress(line))
            servers.emplace_back(*address);
    return servers;
}

std::optional<std::string> withResolvConfServers(std::string_view text,
                                                 const std::vector<std::string>& servers) {
    for (const auto& s : servers)
        if (!isOneWord(s))
            return std::nullopt;
    auto parsed = splitLines(text);
    std::vector<std::string> lines;
    bool written = false;
    auto writeServers = [&] {
        for (const auto& s : servers)
            lines.push_back(std::string(kKeyword) + " " + s);
        written = true;
    };
    for (auto line : parsed.lines) {
        if (!nameserverAddress(line)) {
            lines.emplace_back(line);
            continue;
        }
        if (!written)
            writeServers();
    }
    if (!written)
        writeServers();
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        out += lines[i];
        if (i + 1 < lines.size() || parsed.finalNewline)
            out += '\n';
    }
    return out;
}

std::filesystem::path resolvConfLockFile(const std::filesystem::path& file) {
    if (file.lexically_normal() == kSystemResolvConf)
        return kSystemResolvConfLock;
    auto lock = file;
    lock += ".vonelo.lock";
    return lock;
}

std::filesystem::path resolvConfOriginalFile(const std::filesystem::path& file) {
    if (file.lexically_normal() == kSystemResolvConf)
        return kSystemResolvConfOriginal;
    auto original = file;
    original += ".vonelo.original";
    return original;
}

namespace {

constexpr const char* kServiceName = "resolv.conf";
constexpr const char* kInterfaceName = "resolv";
// Only the helper reads the copy back, and it must never take one someone else wrote.
constexpr mode_t kOriginalMode = 0600;

std::string describe(std::string_view what, const std::filesystem::path& path, int error) {
    return std::string(what) + " “" + path.string() + "”: " + std::strerror(error);
}

// What the handle read from the file once its services were first listed.
struct Loaded {
    std::string text;
    std::vector<std::string> servers;
    mode_t mode = 0644;
    uid_t owner = 0;
    gid_t group = 0;
};

class FileDNSProtocol final : public DNSProtocol {
  public:
    explicit FileDNSProtocol(std::vector<std::string>& servers) : servers_(servers) {}

    std::optional<json> configuration() const override { return serverConfiguration(servers_); }

    // Only the server list can be kept in the file; other keys are not stored.
    bool setConfiguration(const json& configuration) override {
        auto servers = serverAddresses(configuration);
        if (!servers || !std::ranges::all_of(*servers, isOneWord))
            return false;
        servers_ = std::move(*servers);
        return true;
    }

  private:
    std::vector<std::string>& servers_;
};

class FileService final : public NetworkService {
  public:
    explicit FileService(std::vector<std::string>& servers) : protocol_(servers) {}

    std::optional<std::string> serviceID() const override { return kServiceName; }
    std::optional<std::string> name() const override { return kServiceName; }
    bool enabled() const override { return true; }
    std::optional<std::string> interfaceName() const override { return kInterfaceName; }
    DNSProtocol* dnsProtocol() override { return &protocol_; }
    bool addDNSProtocol() override { return false; }

  private:
    FileDNSProtocol protocol_;
};

class ResolvConfPreferences final : public LockedPreferences {
  public:
    ResolvConfPreferences(std::filesystem::path file, std::filesystem::path lockFile,
                          std::filesystem::path originalFile)
        : LockedPreferences(std::move(lockFile)), file_(std::move(file)),
          originalFile_(std::move(originalFile)) {}

    std::optional<std::vector<NetworkService*>> services() override {
        if (!loaded_ && !load())
            return std::nullopt;
        return std::vector<NetworkService*>{&*service_};
    }

    bool commitChanges() override {
        if (!loaded_)
            return true;
        // The copy counts only while the file is exactly what rewriting the copy's
        // servers gives. Anything else means someone edited the file since, and
        // their version wins over the copy.
        auto original = purpose_ ? readPrivateFile(originalFile_) : std::nullopt;
        std::optional<std::vector<std::string>> originalServers;
        if (original && withResolvConfServers(*original, loaded_->servers) == loaded_->text)
            originalServers = resolvConfServers(*original);

        if (servers_ != loaded_->servers) {
            std::optional<std::string> text;
            // The copy's bytes differ from the merged text only in how its nameserver
            // lines are written, so giving them back can never drop anything a merge keeps.
            if (purpose_ == EditPurpose::restore && originalServers == servers_)
                text = *original;
            else
                text = withResolvConfServers(loaded_->text, servers_);
            if (!text)
                return fail("a server address cannot be written as one word on its own line");
            // Copy taken before the file changes: a crash in between leaves the file as it
            // was, which its copy describes. A copy that still describes the file as
            // taken over belongs to the takeover already in effect and must stay.
            bool keepCopy = originalServers && *originalServers != loaded_->servers;
            if (purpose_ == EditPurpose::takeOver && !keepCopy) {
                if (auto saved = platform::fs::writeAtomically(originalFile_, loaded_->text, kOriginalMode);
                    !saved)
                    return fail("cannot keep a copy of the file: " + saved.error());
            }
            if (auto written = platform::fs::writeAtomically(file_, *text, loaded_->mode); !written)
                return fail(written.error());
            if (auto owned =
                    platform::fs::setAttributes(file_, {std::nullopt, loaded_->owner, loaded_->group});
                !owned)
                return fail(owned.error());
            loaded_->text = std::move(*text);
            loaded_->servers = servers_;
        }
        // Once the servers are back, whichever way, the copy has served its purpose.
        // Left behind when this fails, it stays harmless: a copy is only used while the
        // file matches it.
        if (purpose_ == EditPurpose::restore)
            (void)::unlink(originalFile_.c_str());
        return true;
    }

    // The resolver reads the file for every lookup, so a written file is applied.
    bool applyChanges() override { return true; }

  private:
    bool load() {
        struct stat st{};
        if (::lstat(file_.c_str(), &st) != 0)
            return fail(describe("cannot read", file_, errno));
        if (S_ISLNK(st.st_mode))
            return fail("“" + file_.string() + "” is a symbolic link, so another DNS manager owns it");
        if (!S_ISREG(st.st_mode))
            return fail("“" + file_.string() + "” is not a regular file");
        auto text = platform::fs::readFile(file_);
        if (!text)
            return fail(describe("cannot read", file_, text.error()));
        loaded_ = Loaded{*text, resolvConfServers(*text), static_cast<mode_t>(st.st_mode & 07777), st.st_uid,
                         st.st_gid};
        servers_ = loaded_->servers;
        service_.emplace(servers_);
        return true;
    }

    std::filesystem::path file_;
    std::filesystem::path originalFile_;
    std::optional<Loaded> loaded_;
    std::vector<std::string> servers_;
    std::optional<FileService> service_;
};

} // namespace

PreferencesFactory resolvConfPreferences(std::filesystem::path file, std::filesystem::path lockFile,
                                         std::filesystem::path originalFile) {
    return [file = std::move(file), lockFile = std::move(lockFile),
            originalFile = std::move(originalFile)]() -> std::unique_ptr<NetworkPreferences> {
        return std::make_unique<ResolvConfPreferences>(file, lockFile, originalFile);
    };
}

PreferencesFactory resolvConfPreferences(std::filesystem::path file, std::filesystem::path lockFile) {
    auto originalFile = resolvConfOriginalFile(file);
    return resolvConfPreferences(std::move(file), std::move(lockFile), std::move(originalFile));
}

} // namespace vonelo::helper
