/*
 * Tests signing and verification against files built in a temporary directory with certificates
 * made on the spot. The CodeSignature fixture holds a CA, a leaf issued by it and an anchor store
 * with that CA; signedFile() writes the body and signs it, check() verifies a file against the
 * core requirement. Shapes that sign() does not produce are put together by hand from
 * codeDirectoryFor(), rawCms() and assemble(). Further tests cover the parsing of requirements,
 * anchors and code directories by itself.
 */
#include "vonelo/codesign/codesign.hpp"
#include "vonelo/protocol/identity.hpp"

#include "temp_dir.hpp"
#include "test_pki.hpp"

#include <functional>
#include <random>

#include <malloc.h>
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/pem.h>
#include <openssl/sha.h>

namespace vonelo::codesign {
namespace {

using testing::Credential;
using testing::TempDir;

// Has to be the identifier that coreRequirement() names, since check() verifies against that.
constexpr std::string_view kId = "us.moltenreed.Vonelo.mihomo";

std::string randomBody(std::size_t size, unsigned seed = 7) {
    std::mt19937 rng(seed);
    std::string body(size, '\0');
    for (auto& c : body)
        c = static_cast<char>(rng());
    return body;
}

SigningIdentity identityOf(const Credential& leaf, const std::string& chain = {}) {
    auto id = SigningIdentity::fromPem(leaf.keyPem, leaf.certPem, chain);
    EXPECT_TRUE(id.has_value()) << id.error();
    return std::move(*id);
}

// The length is a parameter of its own, so a test can sign a directory that misstates it while the
// hash stays right.
std::vector<std::uint8_t> codeDirectoryFor(std::string_view body, std::string_view identifier,
                                           std::uint64_t length) {
    format::CodeDirectory cd{std::string(identifier), length, {}};
    SHA256(reinterpret_cast<const unsigned char*>(body.data()), body.size(), cd.bodyHash.data());
    return format::encodeCodeDirectory(cd);
}

std::string assemble(std::string_view body, const std::vector<std::uint8_t>& cms,
                     const std::vector<std::uint8_t>& cd) {
    auto block = format::encodeSignatureBlock(cms, cd);
    return std::string(body) + std::string(block.begin(), block.end());
}

// A CMS over `content` made directly with OpenSSL, for shapes our signer never makes.
std::vector<std::uint8_t> rawCms(const std::vector<std::uint8_t>& content,
                                 const std::vector<Credential>& signers, bool detached) {
    // Without CMS_DETACHED the content is embedded in the CMS, which gives the attached shape; the
    // other flags match those of signCodeDirectory().
    unsigned flags = CMS_BINARY | CMS_PARTIAL | CMS_NOSMIMECAP | (detached ? CMS_DETACHED : 0);
    CMS_ContentInfo* cms = CMS_sign(nullptr, nullptr, nullptr, nullptr, flags);
    for (const auto& s : signers) {
        BIO* kb = BIO_new_mem_buf(s.keyPem.data(), static_cast<int>(s.keyPem.size()));
        BIO* cb = BIO_new_mem_buf(s.certPem.data(), static_cast<int>(s.certPem.size()));
        EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
        X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
        EXPECT_TRUE(CMS_add1_signer(cms, cert, key, EVP_sha256(), flags));
        // CMS_add1_signer took its own references, so key and certificate can be released before
        // the CMS is finished.
        EVP_PKEY_free(key);
        X509_free(cert);
        BIO_free(kb);
        BIO_free(cb);
    }
    BIO* in = BIO_new_mem_buf(content.data(), static_cast<int>(content.size()));
    EXPECT_EQ(CMS_final(cms, in, nullptr, flags), 1);
    BIO_free(in);
    int n = i2d_CMS_ContentInfo(cms, nullptr);
    std::vector<std::uint8_t> der(static_cast<std::size_t>(n));
    unsigned char* p = der.data();
    i2d_CMS_ContentInfo(cms, &p);
    CMS_ContentInfo_free(cms);
    return der;
}

// GoogleTest builds a new fixture for each test, so directory, keys and files are not shared. The
// members depend on their order: leaf and anchors are both made from maker.
class CodeSignature : public ::testing::Test {
  public:
    TempDir dir{"vonelo-codesign"};
    Credential maker = testing::makeCa(testing::named("Maker Root", "Moltenreed"));
    Credential leaf = testing::makeCert(maker, testing::teamLeaf());
    AnchorStore anchors = std::move(*AnchorStore::fromPem(maker.certPem));
    // Longer than one 64 KiB read of verify(), so hashing takes two rounds: 65,536 and 34,464
    // bytes.
    std::string body = randomBody(100'000);

    std::filesystem::path write(const std::string& name, std::string_view content) {
        auto path = dir / name;
        testing::writeFile(path, content);
        return path;
    }
    // Signs whatever body holds at the time, so a test that wants another body has to change it
    // first. The chain is PEM text to embed beside the signer's certificate.
    std::filesystem::path signedFile(const std::string& name, const Credential& signer,
                                     std::string_view identifier = kId, const std::string& chain = {}) {
        auto path = write(name, body);
        auto ok = sign(path, identifier, identityOf(signer, chain));
        EXPECT_TRUE(ok.has_value()) << ok.error();
        return path;
    }
    Verdict check(const std::filesystem::path& path) {
        return verify(path, protocol::coreRequirement(), anchors);
    }
};

// make builds the file in the fixture's directory and returns its path. Satisfied cases leave the
// reason empty, as it is not looked at for them.
struct Case {
    std::string name;
    std::function<std::filesystem::path(CodeSignature&)> make;
    bool satisfied;
    std::string reason; // substring of the refusal
};

// Each refused case is built to get past the checks before the one it aims at, and the expected
// reason shows which check stopped it.
TEST_F(CodeSignature, VerdictsForSignedAndTamperedFiles) {
    const std::vector<Case> cases = {
        {"valid", [](auto& t) { return t.signedFile("valid", t.leaf); }, true, ""},
        {"body changed by one byte",
         [](auto& t) {
             // Offset 500 lies in the 100,000-byte body, so the signature itself still verifies
             // and the body hash is what fails.
             auto p = t.signedFile("body", t.leaf);
             auto content = testing::readFile(p);
             content[500] ^= 0x01;
             return t.write("body", content);
         },
         false, "file contents do not match"},
        {"code directory changed",
         [](auto& t) {
             auto p = t.signedFile("cd", t.leaf);
             auto content = testing::readFile(p);
             // The last byte of the code directory is the identifier's last letter.
             content[content.size() - format::kTrailerSize - 1] = 'X';
             // The identifier stays well formed and the length is the same, so the directory still
             // decodes; the CMS check then refuses it before the identifiers are compared.
             return t.write("cd", content);
         },
         false, "signature does not verify"},
        {"code directory of another length, validly signed",
         [](auto& t) {
             // The directory claims 100,001 bytes for a body of 100,000. Its signature is genuine,
             // so the length comparison has to catch it.
             auto cd = codeDirectoryFor(t.body, kId, t.body.size() + 1);
             auto cms = format::signCodeDirectory(cd, identityOf(t.leaf));
             return t.write("cdlen", assemble(t.body, *cms, cd));
         },
         false, "does not describe this file"},
        {"other identifier", [](auto& t) { return t.signedFile("otherid", t.leaf, "us.moltenreed.Vonelo"); },
         false, "identifier \"us.moltenreed.Vonelo\" does not match"},
        {"other team",
         [](auto& t) {
             return t.signedFile("team", testing::makeCert(t.maker, testing::teamLeaf("AAAAAAAAAA")));
         },
         false, "team \"AAAAAAAAAA\" does not match"},
        {"two OUs",
         [](auto& t) {
             auto o = testing::teamLeaf();
             // The count is checked before the value, so the file is refused even with the right
             // team among the OUs.
             o.organizationalUnits.push_back("K2TQ9ZB4WR");
             return t.signedFile("twoou", testing::makeCert(t.maker, o));
         },
         false, "2 subject OUs"},
        {"no OU",
         [](auto& t) {
             auto o = testing::teamLeaf();
             o.organizationalUnits.clear();
             return t.signedFile("noou", testing::makeCert(t.maker, o));
         },
         false, "0 subject OUs"},
        {"impostor CA with the same names",
         [](auto& t) {
             // The names match the maker's, but the leaf was signed with another key, so the chain
             // must not reach the anchor.
             auto impostor = testing::makeCa(testing::named("Maker Root", "Moltenreed"));
             return t.signedFile("impostor", testing::makeCert(impostor, testing::teamLeaf()));
         },
         false, "signature does not verify"},
        {"impostor CA shipped inside the signature",
         [](auto& t) {
             // Certificates found in the CMS can help to build a chain, but a root among them does
             // not become an anchor.
             auto impostor = testing::makeCa(testing::named("Maker Root", "Moltenreed"));
             return t.signedFile("impostor2", testing::makeCert(impostor, testing::teamLeaf()), kId,
                                 impostor.certPem);
         },
         false, "signature does not verify"},
        {"leaf without code-signing usage",
         [](auto& t) {
             // The store accepts any purpose, so the chain verifies and mayCodeSign() is what
             // refuses the leaf.
             auto o = testing::teamLeaf();
             o.codeSigning = false;
             return t.signedFile("eku", testing::makeCert(t.maker, o));
         },
         false, "not allowed to sign code"},
        {"attached CMS",
         [](auto& t) {
             auto cd = codeDirectoryFor(t.body, kId, t.body.size());
             return t.write("attached", assemble(t.body, rawCms(cd, {t.leaf}, false), cd));
         },
         false, "not detached"},
        {"two signers",
         [](auto& t) {
             auto cd = codeDirectoryFor(t.body, kId, t.body.size());
             auto second = testing::makeCert(t.maker, testing::teamLeaf());
             return t.write("twosigners", assemble(t.body, rawCms(cd, {t.leaf, second}, true), cd));
         },
         false, "exactly one signer"},
        {"bytes after the CMS",
         [](auto& t) {
             auto cd = codeDirectoryFor(t.body, kId, t.body.size());
             auto cms = rawCms(cd, {t.leaf}, true);
             // The footer is made from the lengthened CMS, so its lengths are consistent; the
             // decoder stops one byte before the end of the range.
             cms.push_back(0);
             return t.write("cmstrail", assemble(t.body, cms, cd));
         },
         false, "trailing bytes after the CMS"},
        {"truncated footer",
         [](auto& t) {
             auto content = testing::readFile(t.signedFile("trunc", t.leaf));
             content.pop_back();
             return t.write("trunc", content);
         },
         false, "not signed"},
        {"garbled footer length",
         [](auto& t) {
             auto content = testing::readFile(t.signedFile("garbled", t.leaf));
             // The footer opens with the CMS length, high byte first: 0x7f on top gives at least
             // 2,130,706,432 bytes, far more than the file holds.
             content[content.size() - format::kTrailerSize] = '\x7f'; // CMS length ~2 GiB
             return t.write("garbled", content);
         },
         false, "not signed"},
        {"footer lengths shifted by one",
         [](auto& t) {
             auto content = testing::readFile(t.signedFile("shift", t.leaf));
             // Bytes 4 to 7 of the footer hold the code directory length, low byte last. One more
             // makes the directory seem to start a byte early, on the last byte of the CMS, so its
             // leading tag is wrong.
             content[content.size() - format::kTrailerSize + 7] += 1; // code directory one byte longer
             return t.write("shift", content);
         },
         false, "malformed"},
        {"bytes after the footer",
         [](auto& t) { return t.write("after", testing::readFile(t.signedFile("after", t.leaf)) + "\n"); },
         false, "not signed"},
        {"unsigned file", [](auto& t) { return t.write("unsigned", t.body); }, false, "not signed"},
        {"empty file", [](auto& t) { return t.write("empty", ""); }, false, "not signed"},
        {"expired leaf (expiry is not enforced)",
         [](auto& t) {
             auto o = testing::teamLeaf();
             // Valid from 800 to 400 days ago. The anchor store switches time checks off, so the
             // file still passes.
             o.notBeforeDays = -800;
             o.notAfterDays = -400;
             return t.signedFile("expired", testing::makeCert(t.maker, o));
         },
         true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto path = c.make(*this);
        Verdict v = check(path);
        EXPECT_EQ(v.satisfied, c.satisfied) << v.reason;
        if (c.satisfied) {
            EXPECT_EQ(v.codeHash, codeHash(path));
        } else {
            EXPECT_NE(v.reason.find(c.reason), std::string::npos) << v.reason;
            EXPECT_FALSE(v.codeHash.has_value());
        }
    }
}

// The helper verifies every new client executable: what a verify reads the file through
// must not stay with the process afterwards. Signing has freed a large block already, so
// glibc serves blocks of that size from the heap, where a freed one stays resident.
TEST_F(CodeSignature, VerifyingKeepsNoReadBufferInTheHeap) {
    // 3,158,073 bytes: signing goes through its 1 MiB buffer, and each verify needs 48 full reads
    // of 64 KiB and one of 12,345 bytes.
    body = randomBody(3 * (1 << 20) + 12'345);
    auto path = signedFile("big", leaf);
    const auto heapBytes = [] {
        // arena counts the heap proper and hblkhd the blocks malloc has mapped. A mapping made
        // directly with mmap, as in hashBody(), is in neither.
        struct mallinfo2 info = ::mallinfo2();
        return info.arena + info.hblkhd;
    };
    // Taken after signing, so that what signing left in the heap is part of the baseline.
    const std::size_t before = heapBytes();
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(check(path));
    // The margin is one read buffer: growth of 65,536 bytes or more fails, while smaller leftovers
    // pass.
    EXPECT_LT(heapBytes(), before + 64 * 1024);
}

TEST_F(CodeSignature, ChainThroughAnIntermediateNeedsTheChainEmbedded) {
    auto intermediate = testing::makeCert(maker, testing::named("Maker Signing CA", "Moltenreed", true));
    // The store holds the root alone and verify() supplies no other certificates, so the leaf's
    // issuer is found just when the signature carries it.
    auto issued = testing::makeCert(intermediate, testing::teamLeaf());
    EXPECT_TRUE(check(signedFile("with-chain", issued, kId, intermediate.certPem)));
    Verdict without = check(signedFile("without-chain", issued));
    EXPECT_FALSE(without);
    EXPECT_NE(without.reason.find("signature does not verify"), std::string::npos) << without.reason;
}

TEST_F(CodeSignature, AnIntermediateWithoutCaRightsCannotIssue) {
    // An ordinary leaf serves as issuer. It is embedded, so the chain can be put together and must
    // fail because notCa is no CA.
    auto notCa = testing::makeCert(maker, testing::teamLeaf());
    auto issued = testing::makeCert(notCa, testing::teamLeaf());
    EXPECT_FALSE(check(signedFile("leaf-issued", issued, kId, notCa.certPem)));
}

TEST_F(CodeSignature, CodeHashReadsOnlyTheSignature) {
    auto unsignedPath = write("plain", body);
    EXPECT_FALSE(codeHash(unsignedPath).has_value());
    EXPECT_FALSE(codeHash(dir / "missing").has_value());
    EXPECT_FALSE(codeHash(dir.path()).has_value()); // a directory
    // A FIFO in place of a file answers at once instead of waiting for a writer.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    EXPECT_FALSE(codeHash(dir / "fifo").has_value());
    EXPECT_FALSE(check(dir / "fifo"));

    auto a = signedFile("a", leaf);
    auto b = signedFile("b", leaf);
    ASSERT_TRUE(codeHash(a).has_value());
    // Same identifier and body: same hash, though the CMS bytes differ.
    EXPECT_EQ(codeHash(a), codeHash(b));
    EXPECT_EQ(toHex(*codeHash(a)).size(), 64u);

    // A changed body leaves the code directory, and so the hash, as it was:
    // the hash identifies what was signed; only verification looks at the body.
    auto content = testing::readFile(a);
    content[10] ^= 1;
    testing::writeFile(a, content);
    EXPECT_EQ(codeHash(a), codeHash(b));

    auto other = signedFile("other", leaf, "us.moltenreed.Vonelo");
    EXPECT_NE(codeHash(other), codeHash(b));
}

TEST_F(CodeSignature, ResigningReplacesTheOldSignature) {
    auto path = signedFile("resign", leaf, "us.moltenreed.Vonelo");
    auto first = codeHash(path);
    auto identity = identityOf(leaf);
    ASSERT_TRUE(sign(path, kId, identity).has_value());
    ASSERT_TRUE(sign(path, kId, identity).has_value());
    EXPECT_TRUE(check(path));
    EXPECT_NE(codeHash(path), first);
    EXPECT_FALSE(verify(path, protocol::clientRequirement(), anchors));

    // Only one signature block is left: stripping it gives the body back.
    auto content = testing::readFile(path);
    ASSERT_GT(content.size(), body.size());
    EXPECT_EQ(content.substr(0, body.size()), body);
    // Signed once from the bare body, this gives the size to expect of the file signed three
    // times.
    auto again = write("fresh", body);
    ASSERT_TRUE(sign(again, kId, identity).has_value());
    // ECDSA signatures vary by a byte or two in DER; a nested signature would add hundreds.
    EXPECT_NEAR(static_cast<double>(content.size()), static_cast<double>(testing::readFile(again).size()),
                4.0);
}

TEST_F(CodeSignature, SigningKeepsModeAndRefusesBadInput) {
    auto path = write("exe", body);
    // 0751 differs from the 0600 that mkostemp creates, so the check below fails if the mode is
    // not copied over.
    std::filesystem::permissions(path, std::filesystem::perms(0751));
    ASSERT_TRUE(sign(path, kId, identityOf(leaf)).has_value());
    EXPECT_EQ(std::filesystem::status(path).permissions(), std::filesystem::perms(0751));

    EXPECT_FALSE(sign(path, "bad identifier", identityOf(leaf)).has_value());
    EXPECT_FALSE(sign(path, "", identityOf(leaf)).has_value());
    EXPECT_FALSE(sign(dir / "missing", kId, identityOf(leaf)).has_value());
    auto otherKey = testing::makeCert(maker, testing::teamLeaf());
    EXPECT_FALSE(SigningIdentity::fromPem(otherKey.keyPem, leaf.certPem).has_value());
    // Nothing is left behind beside the file.
    std::size_t entries = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.path()))
        ++entries;
    // The successful call renamed its temporary to exe, and the refused calls returned before
    // creating one, which leaves exe alone.
    EXPECT_EQ(entries, 1u);
}

TEST(Requirement, OnlyTheOneFormIsUnderstood) {
    EXPECT_TRUE(parseRequirement(protocol::coreRequirement()).has_value());
    auto parsed = parseRequirement(protocol::clientRequirement());
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->identifier, "us.moltenreed.Vonelo");
    EXPECT_EQ(parsed->team, "K2TQ9ZB4WR");
    const std::string good = protocol::coreRequirement();
    // Each text departs from the fixed sentence in some way: words missing, added at either end,
    // reordered or unquoted, a value empty, or a quote inside the identifier. With "a"b" the
    // identifier ends at a, and what follows no longer matches the middle part.
    const std::vector<std::string> texts = {
        std::string(),
        std::string("anchor apple"),
        "anchor apple generic",
        "identifier \"us.moltenreed.Vonelo.mihomo\"",
        good + " ",
        " " + good,
        good + " or anchor apple",
        "anchor apple generic and identifier us.moltenreed.Vonelo.mihomo and certificate "
        "leaf[subject.OU] = K2TQ9ZB4WR",
        "anchor apple generic and certificate leaf[subject.OU] = \"K2TQ9ZB4WR\" and identifier "
        "\"us.moltenreed.Vonelo.mihomo\"",
        "anchor apple generic and identifier \"us.moltenreed.Vonelo.mihomo\" and certificate "
        "leaf[subject.OU] = \"\"",
        "anchor apple generic and identifier \"a\"b\" and certificate leaf[subject.OU] = \"K2TQ9ZB4WR\"",
        "anchor apple generic and identifier \"\" and certificate leaf[subject.OU] = \"K2TQ9ZB4WR\"",
    };
    for (const auto& text : texts) {
        EXPECT_FALSE(parseRequirement(text).has_value()) << text;
    }
}

TEST_F(CodeSignature, ARequirementOfAnotherFormIsNotSatisfied) {
    auto path = signedFile("form", leaf);
    // True of the file as far as it goes, but it names no team. Text that cannot be parsed in full
    // refuses the file.
    Verdict v = verify(path, "anchor apple generic and identifier \"us.moltenreed.Vonelo.mihomo\"", anchors);
    EXPECT_FALSE(v);
    EXPECT_EQ(v.reason, "unsupported requirement text");
    EXPECT_FALSE(verify(path, "anchor trusted", anchors));
}

TEST(AnchorStoreTest, RejectsTextWithoutCertificates) {
    EXPECT_FALSE(AnchorStore::fromPem("").has_value());
    // A certificate that cannot be decoded ends the loop with a count of zero, as empty text does.
    EXPECT_FALSE(
        AnchorStore::fromPem("-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n"));
}

TEST(CodeDirectoryFormat, RoundTripsAndRejectsStrayBytes) {
    format::CodeDirectory cd{"us.moltenreed.Vonelo", 1234, {}};
    cd.bodyHash[0] = 0xab;
    auto encoded = format::encodeCodeDirectory(cd);
    auto decoded = format::decodeCodeDirectory(encoded);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->identifier, cd.identifier);
    EXPECT_EQ(decoded->bodyLength, 1234u);
    EXPECT_EQ(decoded->bodyHash, cd.bodyHash);
    auto longer = encoded;
    // The stray byte is a plain letter, so the decoder must know where the identifier ends and not
    // take whatever is left.
    longer.push_back('x');
    EXPECT_FALSE(format::decodeCodeDirectory(longer));
    auto shorter = encoded;
    shorter.pop_back();
    EXPECT_FALSE(format::decodeCodeDirectory(shorter));
    auto wrongTag = encoded;
    wrongTag[0] = 'X';
    EXPECT_FALSE(format::decodeCodeDirectory(wrongTag));
    EXPECT_FALSE(format::decodeCodeDirectory({}));
}

} // namespace
} // namespace vonelo::codesign
