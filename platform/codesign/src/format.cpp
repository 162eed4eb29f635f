/*
 * Builds and takes apart the byte layouts of a signature, and finds the parts of a signed file by
 * working back from its end. locate reads the fixed-size trailer, bounds both lengths and derives
 * where the body stops; codeHash takes that layout, reads the code directory with readRange and
 * hashes it. The encoders and readers share putBe and getBe, so field order and widths must change
 * on both sides together. The body is not hashed here, nor is the CMS parsed.
 */
#include "fileio.hpp"
#include "ossl.hpp"
#include "vonelo/codesign/codesign.hpp"

#include <algorithm>
#include <cstring>

#include <fcntl.h>
#include <openssl/sha.h>

namespace vonelo::codesign {

namespace {

constexpr std::array<std::uint8_t, 4> kCodeDirectoryTag = {'V', 'N', 'C', 'D'};
constexpr std::uint16_t kCodeDirectoryVersion = 1;
constexpr std::uint16_t kHashSha256 = 1;
// tag, version, hash type, body length, body hash, identifier length
constexpr std::size_t kCodeDirectoryFixed = 4 + 2 + 2 + 8 + 32 + 2;

// Pushes the highest byte first: 0x1234 in 2 bytes gives 0x12, 0x34. Bits above the given width
// are dropped, so callers must pass a value that fits.
void putBe(std::vector<std::uint8_t>& out, std::uint64_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i)
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// The caller must have checked that this many bytes are readable; more than 8 would shift the
// first ones out.
std::uint64_t getBe(const std::uint8_t* p, int bytes) {
    std::uint64_t value = 0;
    for (int i = 0; i < bytes; ++i)
        value = (value << 8) | p[i];
    return value;
}

using detail::Fd;

} // namespace

std::string toHex(const CodeHash& hash) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(hash.size() * 2);
    for (auto b : hash) {
        // High nibble first, so 0xa7 becomes "a7".
        text += digits[b >> 4];
        text += digits[b & 0xf];
    }
    return text;
}

namespace format {

bool validIdentifier(std::string_view identifier) {
    if (identifier.empty() || identifier.size() > kMaxIdentifier)
        return false;
    // Explicit ASCII ranges keep the result independent of the locale.
    return std::ranges::all_of(identifier, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
               c == '-' || c == '_';
    });
}

// Does not check the identifier; decodeCodeDirectory refuses a record whose identifier is not
// valid. A 15-character identifier gives 50 + 15 = 65 bytes.
std::vector<std::uint8_t> encodeCodeDirectory(const CodeDirectory& cd) {
    std::vector<std::uint8_t> out(kCodeDirectoryTag.begin(), kCodeDirectoryTag.end());
    putBe(out, kCodeDirectoryVersion, 2);
    putBe(out, kHashSha256, 2);
    putBe(out, cd.bodyLength, 8);
    out.insert(out.end(), cd.bodyHash.begin(), cd.bodyHash.end());
    putBe(out, cd.identifier.size(), 2);
    out.insert(out.end(), cd.identifier.begin(), cd.identifier.end());
    return out;
}

// Accepts one byte form per record, so whatever decodes encodes back to the same bytes.
std::optional<CodeDirectory> decodeCodeDirectory(std::span<const std::uint8_t> bytes) {
    // Must come first: the reads below use fixed offsets up to byte 49.
    if (bytes.size() < kCodeDirectoryFixed || bytes.size() > kMaxCodeDirectory)
        return std::nullopt;
    const std::uint8_t* p = bytes.data();
    if (!std::equal(kCodeDirectoryTag.begin(), kCodeDirectoryTag.end(), p))
        return std::nullopt;
    if (getBe(p + 4, 2) != kCodeDirectoryVersion || getBe(p + 6, 2) != kHashSha256)
        return std::nullopt;
    CodeDirectory cd;
    cd.bodyLength = getBe(p + 8, 8);
    std::copy_n(p + 16, 32, cd.bodyHash.begin());
    std::size_t idLength = getBe(p + 48, 2);
    // The identifier ends the record exactly: nothing may follow it.
    if (bytes.size() != kCodeDirectoryFixed + idLength)
        return std::nullopt;
    cd.identifier.assign(reinterpret_cast<const char*>(p + kCodeDirectoryFixed), idLength);
    if (!validIdentifier(cd.identifier))
        return std::nullopt;
    return cd;
}

std::vector<std::uint8_t> encodeSignatureBlock(std::span<const std::uint8_t> cms,
                                               std::span<const std::uint8_t> codeDirectory) {
    std::vector<std::uint8_t> out;
    out.reserve(cms.size() + codeDirectory.size() + kTrailerSize);
    out.insert(out.end(), cms.begin(), cms.end());
    out.insert(out.end(), codeDirectory.begin(), codeDirectory.end());
    putBe(out, cms.size(), 4);
    putBe(out, codeDirectory.size(), 4);
    out.insert(out.end(), kMagic.begin(), kMagic.end());
    return out;
}

} // namespace format

namespace detail {

std::optional<Layout> locate(int fd) {
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    Layout layout;
    layout.fileSize = static_cast<std::uint64_t>(st.st_size);
    // Without this, the unsigned subtraction below would wrap for a short file.
    if (layout.fileSize < format::kTrailerSize)
        return std::nullopt;
    std::array<std::uint8_t, format::kTrailerSize> trailer{};
    if (!preadFull(fd, trailer, layout.fileSize - format::kTrailerSize))
        return std::nullopt;
    if (std::memcmp(trailer.data() + 8, format::kMagic.data(), format::kMagic.size()) != 0)
        return std::nullopt;
    layout.cmsLength = static_cast<std::uint32_t>(getBe(trailer.data(), 4));
    layout.codeDirectoryLength = static_cast<std::uint32_t>(getBe(trailer.data() + 4, 4));
    // These caps also bound the buffers later allocated from lengths the file itself supplies.
    if (layout.cmsLength == 0 || layout.cmsLength > format::kMaxCms || layout.codeDirectoryLength == 0 ||
        layout.codeDirectoryLength > format::kMaxCodeDirectory)
        return std::nullopt;
    std::uint64_t block = std::uint64_t{layout.cmsLength} + layout.codeDirectoryLength + format::kTrailerSize;
    if (block > layout.fileSize)
        return std::nullopt;
    // For example, a 10000-byte file with a 1500-byte CMS, a 65-byte code directory and the
    // 32-byte trailer has a body of 8403 bytes, its code directory starting at 9903. An empty body
    // is allowed.
    layout.bodyLength = layout.fileSize - block;
    return layout;
}

// All or nothing: a file that shrank since locate gives no partial data. The buffer is allocated
// before reading, so length must already be bounded.
std::optional<std::vector<std::uint8_t>> readRange(int fd, std::uint64_t offset, std::size_t length) {
    std::vector<std::uint8_t> bytes(length);
    if (!preadFull(fd, bytes, offset))
        return std::nullopt;
    return bytes;
}

} // namespace detail

std::optional<CodeHash> codeHash(int fd) {
    auto layout = detail::locate(fd);
    if (!layout)
        return std::nullopt;
    auto cd = detail::readRange(fd, layout->codeDirectoryOffset(), layout->codeDirectoryLength);
    if (!cd)
        return std::nullopt;
    CodeHash hash{};
    // Hashes the stored bytes without decoding them. Reads are positional, so the descriptor's own
    // offset stays where it was.
    SHA256(cd->data(), cd->size(), hash.data());
    return hash;
}

// A FIFO that opens is then turned away by the regular-file test in locate. The descriptor is
// closed on return.
std::optional<CodeHash> codeHash(const std::filesystem::path& path) {
    // Non-blocking: a FIFO in place of a file must not hold the caller up.
    Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
    if (!file)
        return std::nullopt;
    return codeHash(file.get());
}

} // namespace vonelo::codesign
