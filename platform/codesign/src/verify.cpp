/*
 * Checks that a signed file satisfies a requirement: signed under one of the given anchors, by the
 * named team, under the named identifier, with its body unchanged. verify() finds the signature
 * block from the end of the file, checks the CMS over the stored code directory, then holds the
 * signer certificate and the directory against the parsed requirement. The body is hashed last and
 * compared with the directory's hash. A failed step returns a Verdict with a reason through
 * refuse(); AnchorStore supplies the certificates a chain may end in.
 */
#include "fileio.hpp"
#include "ossl.hpp"
#include "vonelo/codesign/codesign.hpp"

#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include <fcntl.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>
#include <sys/mman.h>

namespace vonelo::codesign {

struct AnchorStore::Impl {
    ossl::Store store;
};

AnchorStore::AnchorStore(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
AnchorStore::AnchorStore(AnchorStore&&) noexcept = default;
AnchorStore& AnchorStore::operator=(AnchorStore&&) noexcept = default;
AnchorStore::~AnchorStore() = default;

std::expected<AnchorStore, std::string> AnchorStore::fromPem(std::string_view pem) {
    ERR_clear_error();
    ossl::Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    ossl::Store store(X509_STORE_new());
    if (!bio || !store)
        return std::unexpected(ossl::drainErrors());
    int count = 0;
    // Each certificate is freed at the end of its round, as the store takes its own reference when
    // one is added. A null read ends the loop.
    while (ossl::X509Ptr cert{PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)}) {
        if (X509_STORE_add_cert(store.get(), cert.get()) != 1)
            return std::unexpected("cannot add anchor: " + ossl::drainErrors());
        ++count;
    }
    ERR_clear_error(); // the loop ends on a "no start line" error
    if (count == 0)
        return std::unexpected("no certificate in anchor PEM");
    // Code signing is not one of OpenSSL's purposes; the leaf's usage is checked
    // explicitly after the chain verifies.
    X509_STORE_set_purpose(store.get(), X509_PURPOSE_ANY);
    // Only the maker's anchors are in this store, so any of them may end a chain,
    // root or not. Validity periods are not enforced (see verify()).
    X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_NO_CHECK_TIME);
    return AnchorStore(std::make_unique<Impl>(Impl{std::move(store)}));
}

std::expected<AnchorStore, std::string> AnchorStore::fromFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::unexpected("cannot read anchor " + path.string());
    std::stringstream text;
    text << in.rdbuf();
    return fromPem(text.str());
}

// Matches one fixed sentence piece by piece and takes out its two quoted values; other wording
// gives nullopt. The words "anchor apple generic" are compared as text alone: which certificates
// may end a chain is up to the AnchorStore.
std::optional<Requirement> parseRequirement(std::string_view text) {
    constexpr std::string_view head = "anchor apple generic and identifier \"";
    constexpr std::string_view middle = "\" and certificate leaf[subject.OU] = \"";
    if (!text.starts_with(head))
        return std::nullopt;
    text.remove_prefix(head.size());
    auto idEnd = text.find('"');
    if (idEnd == std::string_view::npos)
        return std::nullopt;
    Requirement req{std::string(text.substr(0, idEnd)), {}};
    // The closing quote stays in the text, because middle begins with it.
    text.remove_prefix(idEnd);
    if (!text.starts_with(middle))
        return std::nullopt;
    text.remove_prefix(middle.size());
    // At least one character and the closing quote must be left. What ends in a quote but holds
    // more, such as AB" or "C", gets past this line and is refused by the character check below.
    if (text.size() < 2 || text.back() != '"')
        return std::nullopt;
    req.team = std::string(text.substr(0, text.size() - 1));
    if (!format::validIdentifier(req.identifier) || req.team.empty())
        return std::nullopt;
    for (char c : req.team)
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
            return std::nullopt;
    return req;
}

namespace {

Verdict refuse(std::string reason) {
    return Verdict{false, std::move(reason), std::nullopt};
}

// Exactly one subject OU, returned as UTF-8; nothing when there are none or several.
std::expected<std::string, std::string> soleOrganizationalUnit(X509* cert) {
    X509_NAME* subject = X509_get_subject_name(cert);
    int count = 0;
    std::string value;
    // The search resumes after index i, starting from -1, and returns a negative number when
    // nothing is left. With OUs at entries 1 and 3, i runs -1, 1, 3 and the count is 2.
    for (int i = -1; (i = X509_NAME_get_index_by_NID(subject, NID_organizationalUnitName, i)) >= 0;) {
        ++count;
        unsigned char* utf8 = nullptr;
        int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, i)));
        if (n < 0)
            return std::unexpected("leaf subject OU is not a string");
        value.assign(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(n));
        OPENSSL_free(utf8);
    }
    if (count != 1)
        return std::unexpected("leaf certificate has " + std::to_string(count) +
                               " subject OUs, expected exactly one");
    return value;
}

// Extended key usage must be present and include code signing. Plain key usage may be absent, but
// if present it must include digital signature.
bool mayCodeSign(X509* cert) {
    std::uint32_t flags = X509_get_extension_flags(cert);
    // The presence flag has to be tested as well: OpenSSL reports every usage as set when the
    // extension is missing.
    if (!(flags & EXFLAG_XKUSAGE) || !(X509_get_extended_key_usage(cert) & XKU_CODE_SIGN))
        return false;
    if ((flags & EXFLAG_KUSAGE) && !(X509_get_key_usage(cert) & KU_DIGITAL_SIGNATURE))
        return false;
    return true;
}

std::optional<std::array<std::uint8_t, 32>> hashBody(int fd, std::uint64_t length) {
    ossl::MdCtx ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
        return std::nullopt;
    ::posix_fadvise(fd, 0, static_cast<off_t>(length), POSIX_FADV_SEQUENTIAL);
    // 64 KiB reads: larger ones only add kernel copies through a buffer that no longer
    // fits the CPU's caches. The buffer is mapped for this call alone and handed back to
    // the kernel after it: from malloc, the helper would keep it resident after every new
    // client, as glibc raises its mmap threshold once a block that size is freed.
    constexpr std::size_t kChunk = 64 * 1024;
    void* mapped = ::mmap(nullptr, kChunk, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED)
        return std::nullopt;
    // Unmaps the buffer on every return below, including a failed read.
    std::unique_ptr<void, decltype([](void* p) { ::munmap(p, kChunk); })> unmap(mapped);
    auto* buf = static_cast<std::uint8_t*>(mapped);
    for (std::uint64_t offset = 0; offset < length;) {
        // A body of 150,000 bytes is read as 65,536 twice and then 18,928.
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, length - offset));
        if (!detail::preadFull(fd, std::span(buf, n), offset))
            return std::nullopt;
        EVP_DigestUpdate(ctx.get(), buf, n);
        offset += n;
    }
    std::array<std::uint8_t, 32> digest{};
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &size) != 1 || size != digest.size())
        return std::nullopt;
    return digest;
}

} // namespace

// The order matters: the directory's contents count as signed once CMS_verify has passed, and the
// costly body hash runs after the other checks. The first failure decides the reason.
Verdict verify(int fd, std::string_view requirementText, const AnchorStore& anchors) {
    auto requirement = parseRequirement(requirementText);
    if (!requirement)
        return refuse("unsupported requirement text");

    auto layout = detail::locate(fd);
    if (!layout)
        return refuse("not signed: no valid signature trailer");
    auto cdBytes = detail::readRange(fd, layout->codeDirectoryOffset(), layout->codeDirectoryLength);
    if (!cdBytes)
        return refuse("cannot read code directory");
    auto cd = format::decodeCodeDirectory(*cdBytes);
    if (!cd)
        return refuse("malformed code directory");
    // The footer's lengths are not covered by the signature, the directory's own length is.
    // Requiring both to agree ties the signed length to the place where the body really ends.
    if (cd->bodyLength != layout->bodyLength)
        return refuse("code directory does not describe this file's length");

    auto cmsBytes = detail::readRange(fd, layout->cmsOffset(), layout->cmsLength);
    if (!cmsBytes)
        return refuse("cannot read signature");
    ERR_clear_error();
    const unsigned char* p = cmsBytes->data();
    ossl::Cms cms(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(cmsBytes->size())));
    if (!cms)
        return refuse("malformed signature: " + ossl::drainErrors());
    // Decoding moved p past what it parsed, so p short of the end means that stray bytes sit
    // inside the CMS range.
    if (p != cmsBytes->data() + cmsBytes->size())
        return refuse("malformed signature: trailing bytes after the CMS");
    if (OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed)
        return refuse("signature is not CMS signed-data");
    // An attached signature would verify its own embedded content instead of ours.
    if (CMS_is_detached(cms.get()) != 1)
        return refuse("signature is not detached");
    if (OBJ_obj2nid(CMS_get0_eContentType(cms.get())) != NID_pkcs7_data)
        return refuse("signature does not sign plain data");
    if (sk_CMS_SignerInfo_num(CMS_get0_SignerInfos(cms.get())) != 1)
        return refuse("signature must have exactly one signer");

    ossl::Bio content(BIO_new_mem_buf(cdBytes->data(), static_cast<int>(cdBytes->size())));
    if (!content)
        return refuse(ossl::drainErrors());
    X509_STORE* store = anchors.impl().store.get();
    // The null certificate list limits chain building to the certificates in the CMS and the
    // store; the CMS ones can link a chain but not end it.
    if (CMS_verify(cms.get(), nullptr, store, content.get(), nullptr, CMS_BINARY) != 1)
        return refuse("signature does not verify: " + ossl::drainErrors());

    // The stack is ours to free; the certificates in it stay the CMS's.
    ossl::BorrowedCertStack signers(CMS_get0_signers(cms.get()));
    // CMS_verify is what fills in the signer list, so the list has to be fetched after it.
    X509* leaf = signers && sk_X509_num(signers.get()) == 1 ? sk_X509_value(signers.get(), 0) : nullptr;
    if (!leaf)
        return refuse("no signer certificate");
    if (!mayCodeSign(leaf))
        return refuse("leaf certificate is not allowed to sign code");
    auto ou = soleOrganizationalUnit(leaf);
    if (!ou)
        return refuse(ou.error());
    if (*ou != requirement->team)
        return refuse("team \"" + *ou + "\" does not match \"" + requirement->team + "\"");
    if (cd->identifier != requirement->identifier)
        return refuse("identifier \"" + cd->identifier + "\" does not match \"" + requirement->identifier +
                      "\"");

    auto body = hashBody(fd, layout->bodyLength);
    if (!body)
        return refuse("cannot read the signed file");
    if (*body != cd->bodyHash)
        return refuse("file contents do not match the signature");

    // The hash covers the code directory, not the whole file, so signing the same body again under
    // the same identifier gives the same value although the CMS differs.
    CodeHash hash{};
    SHA256(cdBytes->data(), cdBytes->size(), hash.data());
    return Verdict{true, {}, hash};
}

Verdict verify(const std::filesystem::path& path, std::string_view requirement, const AnchorStore& anchors) {
    // Non-blocking: a FIFO must not hold us up.
    detail::Fd fd{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
    if (!fd)
        return refuse("cannot open " + path.string() + ": " + std::strerror(errno));
    return verify(fd.get(), requirement, anchors);
}

} // namespace vonelo::codesign
