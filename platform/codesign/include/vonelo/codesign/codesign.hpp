#pragma once

// Code signatures appended to executables.
//
// A signed file is laid out as
//
//   body ‖ CMS ‖ code directory ‖ be32 CMS length ‖ be32 code directory length ‖ magic
//
// The CMS is DER, detached, with exactly one signer, and signs the code directory:
// a small record naming the format, the signing identifier, the body's length and
// the body's SHA-256. The code hash of a file is the SHA-256 of its code directory,
// so two files with equal code hashes carry the same identifier and the same body.
// The kernel ignores bytes after an ELF image's segments, so a signed executable
// still runs unchanged.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vonelo::codesign {

using CodeHash = std::array<std::uint8_t, 32>;

std::string toHex(const CodeHash& hash);

// ----- Reading the hash only -----------------------------------------------------

// The code hash of a signed file, or nothing when the file cannot be read or carries
// no signature trailer. Reads the trailer and the code directory; validates nothing.
std::optional<CodeHash> codeHash(const std::filesystem::path& path);
std::optional<CodeHash> codeHash(int fd);

// ----- Trust anchor --------------------------------------------------------------

// The maker's anchor certificate(s), and nothing else: the system trust store is
// never consulted.
class AnchorStore {
  public:
    static std::expected<AnchorStore, std::string> fromPem(std::string_view pem);
    static std::expected<AnchorStore, std::string> fromFile(const std::filesystem::path& path);

    AnchorStore(AnchorStore&&) noexcept;
    AnchorStore& operator=(AnchorStore&&) noexcept;
    ~AnchorStore();

    struct Impl;
    const Impl& impl() const { return *impl_; }

  private:
    explicit AnchorStore(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// ----- Requirements --------------------------------------------------------------

// The one requirement form the verifier understands:
//   anchor apple generic and identifier "ID" and certificate leaf[subject.OU] = "TEAM"
// "anchor apple generic" stands for the maker's anchor given to the verifier.
struct Requirement {
    std::string identifier;
    std::string team;
};

std::optional<Requirement> parseRequirement(std::string_view text);

// ----- Verification --------------------------------------------------------------

struct Verdict {
    bool satisfied = false;
    // Why the requirement is not satisfied; meant for the log, never for the user.
    std::string reason;
    // The code hash of the code directory that was validated (set when satisfied).
    std::optional<CodeHash> codeHash;

    explicit operator bool() const { return satisfied; }
};

// Checks a signed file against a requirement text. Only the requirement form above
// is understood; any other text is not satisfied.
//
// Certificate validity periods are not enforced: a signature is a statement about a
// file that never changes afterwards, there is no trusted signing time to compare
// against, and an installed program must not stop working on the day its signing
// certificate expires. Distrusting a key means shipping a new anchor.
Verdict verify(const std::filesystem::path& path, std::string_view requirement, const AnchorStore& anchors);
Verdict verify(int fd, std::string_view requirement, const AnchorStore& anchors);

// ----- Signing -------------------------------------------------------------------

class SigningIdentity {
  public:
    // Key and certificate in PEM; chain holds intermediates (PEM, optional) that are
    // embedded in every signature so verifiers can reach the anchor.
    static std::expected<SigningIdentity, std::string>
    load(const std::filesystem::path& key, const std::filesystem::path& cert,
         const std::optional<std::filesystem::path>& chain = std::nullopt);
    static std::expected<SigningIdentity, std::string> fromPem(std::string_view key, std::string_view cert,
                                                               std::string_view chain = {});

    SigningIdentity(SigningIdentity&&) noexcept;
    SigningIdentity& operator=(SigningIdentity&&) noexcept;
    ~SigningIdentity();

    struct Impl;
    const Impl& impl() const { return *impl_; }

  private:
    explicit SigningIdentity(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Signs the file in place under the given identifier. An earlier signature is
// replaced, never nested. The file is replaced atomically and keeps its mode
// (and its owner where the caller may set it).
std::expected<void, std::string> sign(const std::filesystem::path& file, std::string_view identifier,
                                      const SigningIdentity& identity);

// ----- The format, for tools and tests that need to build files by hand ----------

namespace format {

inline constexpr std::string_view kMagic = "~Vonelo code signature~\n";
inline constexpr std::size_t kTrailerSize = 8 + kMagic.size();
inline constexpr std::size_t kMaxIdentifier = 255;
inline constexpr std::size_t kMaxCodeDirectory = 4096;
inline constexpr std::size_t kMaxCms = 256 * 1024;

struct CodeDirectory {
    std::string identifier;
    std::uint64_t bodyLength = 0;
    std::array<std::uint8_t, 32> bodyHash{};
};

// Identifiers are reverse-DNS names: letters, digits, '.', '-' and '_'.
bool validIdentifier(std::string_view identifier);

std::vector<std::uint8_t> encodeCodeDirectory(const CodeDirectory& cd);
std::optional<CodeDirectory> decodeCodeDirectory(std::span<const std::uint8_t> bytes);

// CMS ‖ code directory ‖ trailer, to be appended to a body.
std::vector<std::uint8_t> encodeSignatureBlock(std::span<const std::uint8_t> cms,
                                               std::span<const std::uint8_t> codeDirectory);

// The detached CMS over a code directory, in DER.
std::expected<std::vector<std::uint8_t>, std::string>
signCodeDirectory(std::span<const std::uint8_t> codeDirectory, const SigningIdentity& identity);

} // namespace format

} // namespace vonelo::codesign
