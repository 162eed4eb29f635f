/*
 * Signs a file in place by appending a signature block to its body. fromPem() turns PEM text into
 * a key, certificate and chain that belong together, and load() feeds it from disk. sign() copies
 * the body to a temporary while hashing it, puts length, hash and identifier into a code
 * directory, and has signCodeDirectory() sign those bytes as a detached CMS. The block goes after
 * the copied body, and a rename then replaces the file. Errors come back as text in std::expected.
 */
#include "fileio.hpp"
#include "ossl.hpp"
#include "vonelo/codesign/codesign.hpp"

#include <cstring>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

namespace vonelo::codesign {

struct SigningIdentity::Impl {
    ossl::Pkey key;
    ossl::X509Ptr cert;
    ossl::CertStack chain;
};

SigningIdentity::SigningIdentity(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Impl has to be complete before these defaulted members, because unique_ptr deletes it through
// them.
SigningIdentity::SigningIdentity(SigningIdentity&&) noexcept = default;
SigningIdentity& SigningIdentity::operator=(SigningIdentity&&) noexcept = default;
SigningIdentity::~SigningIdentity() = default;

namespace {

std::expected<std::string, std::string> readText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::unexpected("cannot read " + path.string());
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The BIO reads the caller's memory without copying it, so the text has to outlive the BIO.
ossl::Bio memBio(std::string_view text) {
    return ossl::Bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

using detail::Fd;

} // namespace

std::expected<SigningIdentity, std::string>
SigningIdentity::fromPem(std::string_view keyPem, std::string_view certPem, std::string_view chainPem) {
    // Errors left on this thread's OpenSSL queue by earlier calls would otherwise turn up in the
    // messages below.
    ERR_clear_error();
    auto impl = std::make_unique<Impl>();
    impl->key.reset(PEM_read_bio_PrivateKey(memBio(keyPem).get(), nullptr, nullptr, nullptr));
    if (!impl->key)
        return std::unexpected("cannot read signing key: " + ossl::drainErrors());
    // One certificate is read here, the first in the text; intermediates have to come through
    // chainPem.
    impl->cert.reset(PEM_read_bio_X509(memBio(certPem).get(), nullptr, nullptr, nullptr));
    if (!impl->cert)
        return std::unexpected("cannot read signing certificate: " + ossl::drainErrors());
    if (X509_check_private_key(impl->cert.get(), impl->key.get()) != 1)
        return std::unexpected("signing key does not belong to the certificate");
    impl->chain.reset(sk_X509_new_null());
    if (!chainPem.empty()) {
        ossl::Bio bio = memBio(chainPem);
        // Pushing hands the certificate over to the stack, so it is not freed here. The null read
        // that ends the loop queues an error even at the plain end of the text, hence the clearing
        // below.
        while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr))
            sk_X509_push(impl->chain.get(), cert);
        ERR_clear_error();
        if (sk_X509_num(impl->chain.get()) == 0)
            return std::unexpected("no certificate in the chain file");
    }
    return SigningIdentity(std::move(impl));
}

std::expected<SigningIdentity, std::string>
SigningIdentity::load(const std::filesystem::path& key, const std::filesystem::path& cert,
                      const std::optional<std::filesystem::path>& chain) {
    auto keyPem = readText(key);
    if (!keyPem)
        return std::unexpected(keyPem.error());
    auto certPem = readText(cert);
    if (!certPem)
        return std::unexpected(certPem.error());
    std::string chainPem;
    if (chain) {
        auto text = readText(*chain);
        if (!text)
            return std::unexpected(text.error());
        chainPem = std::move(*text);
    }
    return fromPem(*keyPem, *certPem, chainPem);
}

namespace format {

std::expected<std::vector<std::uint8_t>, std::string>
signCodeDirectory(std::span<const std::uint8_t> codeDirectory, const SigningIdentity& identity) {
    ERR_clear_error();
    // CMS_BINARY keeps the bytes from being converted as text, CMS_DETACHED leaves the code
    // directory out of the CMS, as verify() demands, and CMS_PARTIAL keeps the structure open
    // until CMS_final so that the signer and chain can be added.
    constexpr unsigned flags = CMS_BINARY | CMS_DETACHED | CMS_PARTIAL | CMS_NOSMIMECAP;
    ossl::Cms cms(CMS_sign(nullptr, nullptr, nullptr, nullptr, flags));
    const auto& id = identity.impl();
    if (!cms || !CMS_add1_signer(cms.get(), id.cert.get(), id.key.get(), EVP_sha256(), flags))
        return std::unexpected("cannot sign: " + ossl::drainErrors());
    // verify() hands OpenSSL no extra certificates, so an intermediate that is not itself an
    // anchor has to travel in the CMS for its leaf to reach one.
    for (int i = 0; i < sk_X509_num(id.chain.get()); ++i)
        if (CMS_add1_cert(cms.get(), sk_X509_value(id.chain.get(), i)) != 1)
            return std::unexpected("cannot embed chain: " + ossl::drainErrors());
    ossl::Bio content(BIO_new_mem_buf(codeDirectory.data(), static_cast<int>(codeDirectory.size())));
    if (!content || CMS_final(cms.get(), content.get(), nullptr, flags) != 1)
        return std::unexpected("cannot sign: " + ossl::drainErrors());
    int length = i2d_CMS_ContentInfo(cms.get(), nullptr);
    if (length <= 0)
        return std::unexpected("cannot encode signature: " + ossl::drainErrors());
    std::vector<std::uint8_t> der(static_cast<std::size_t>(length));
    // The call above just measured; the next one writes through p and advances it past the output.
    unsigned char* p = der.data();
    i2d_CMS_ContentInfo(cms.get(), &p);
    return der;
}

} // namespace format

std::expected<void, std::string> sign(const std::filesystem::path& file, std::string_view identifier,
                                      const SigningIdentity& identity) {
    if (!format::validIdentifier(identifier))
        return std::unexpected("invalid identifier \"" + std::string(identifier) + "\"");
    Fd in{::open(file.c_str(), O_RDONLY | O_CLOEXEC)};
    struct stat st{};
    if (!in || ::fstat(in.get(), &st) != 0)
        return std::unexpected("cannot open " + file.string() + ": " + std::strerror(errno));
    if (!S_ISREG(st.st_mode))
        return std::unexpected(file.string() + " is not a regular file");

    // Re-signing replaces the earlier signature: only the body is signed again.
    std::uint64_t bodyLength = static_cast<std::uint64_t>(st.st_size);
    if (auto layout = detail::locate(in.get()))
        bodyLength = layout->bodyLength;

    // Copy the body to a sibling temporary while hashing it, then swap it in.
    std::string tmpl = file.string() + ".sign-XXXXXX";
    // mkostemp writes the chosen name over the X's in tmpl, so fail() and the rename use the real
    // name.
    Fd out{::mkostemp(tmpl.data(), O_CLOEXEC)};
    if (!out)
        return std::unexpected("cannot create a file beside " + file.string() + ": " + std::strerror(errno));
    // From here on errors return through fail(), or the temporary would stay behind. The message
    // is built before the call, so unlink cannot disturb the errno it reports.
    auto fail = [&](std::string why) -> std::expected<void, std::string> {
        ::unlink(tmpl.c_str());
        return std::unexpected(std::move(why));
    };

    ossl::MdCtx ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
        return fail(ossl::drainErrors());
    std::vector<std::uint8_t> buf(1 << 20);
    for (std::uint64_t offset = 0; offset < bodyLength;) {
        // The last round is shorter: a body of 2,500,000 bytes is read as 1,048,576 twice and then
        // 402,848.
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), bodyLength - offset));
        if (!detail::preadFull(in.get(), std::span(buf.data(), n), offset))
            return fail("cannot read " + file.string());
        EVP_DigestUpdate(ctx.get(), buf.data(), n);
        if (auto written =
                platform::writeAll(out.get(), std::string_view(reinterpret_cast<const char*>(buf.data()), n));
            !written)
            return fail("cannot write beside " + file.string() + ": " + std::strerror(written.error()));
        offset += n;
    }

    format::CodeDirectory cd{std::string(identifier), bodyLength, {}};
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(ctx.get(), cd.bodyHash.data(), &size) != 1)
        return fail(ossl::drainErrors());
    // The very bytes that are signed go into the block, since verify() checks the CMS against the
    // stored directory.
    auto cdBytes = format::encodeCodeDirectory(cd);
    auto cms = format::signCodeDirectory(cdBytes, identity);
    if (!cms)
        return fail(cms.error());
    if (cms->size() > format::kMaxCms)
        return fail("signature too large (chain too long?)");
    auto block = format::encodeSignatureBlock(*cms, cdBytes);
    if (auto written = platform::writeAll(
            out.get(), std::string_view(reinterpret_cast<const char*>(block.data()), block.size()));
        !written)
        return fail("cannot write beside " + file.string() + ": " + std::strerror(written.error()));
    // Keep the file's mode, and its owner where we are allowed to set it.
    if (::fchmod(out.get(), st.st_mode & 07777) != 0)
        return fail("cannot set mode: " + std::string(std::strerror(errno)));
    // EPERM is let through: a user who may not give files away still gets a signed file, under
    // their own ownership.
    if (::fchown(out.get(), st.st_uid, st.st_gid) != 0 && errno != EPERM)
        return fail("cannot set owner: " + std::string(std::strerror(errno)));
    // The data has to reach the disk before the rename, or a crash could leave the name on an
    // incomplete file.
    if (::fsync(out.get()) != 0)
        return fail("cannot flush: " + std::string(std::strerror(errno)));
    if (::rename(tmpl.c_str(), file.c_str()) != 0)
        return fail("cannot replace " + file.string() + ": " + std::strerror(errno));
    return {};
}

} // namespace vonelo::codesign
