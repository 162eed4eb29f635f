#pragma once

// Owning handles for the OpenSSL objects this library uses, and error text.

#include <memory>
#include <string>

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

namespace vonelo::codesign::ossl {

template <auto Fn>
struct Deleter {
    template <typename T>
    void operator()(T* p) const {
        Fn(p);
    }
};

using Bio = std::unique_ptr<BIO, Deleter<BIO_free_all>>;
using Cms = std::unique_ptr<CMS_ContentInfo, Deleter<CMS_ContentInfo_free>>;
using Pkey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;
using Store = std::unique_ptr<X509_STORE, Deleter<X509_STORE_free>>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX_free>>;

inline void freeCertStack(STACK_OF(X509) * s) {
    sk_X509_pop_free(s, X509_free);
}
using CertStack = std::unique_ptr<STACK_OF(X509), Deleter<freeCertStack>>;

// A stack whose certificates belong to someone else: only the stack is freed.
inline void freeStackOnly(STACK_OF(X509) * s) {
    sk_X509_free(s);
}
using BorrowedCertStack = std::unique_ptr<STACK_OF(X509), Deleter<freeStackOnly>>;

// Drains OpenSSL's error queue of this thread into one line.
inline std::string drainErrors() {
    std::string text;
    unsigned long code;
    while ((code = ERR_get_error()) != 0) {
        char buf[256];
        ERR_error_string_n(code, buf, sizeof buf);
        if (!text.empty())
            text += "; ";
        text += buf;
    }
    return text.empty() ? std::string("unknown OpenSSL error") : text;
}

} // namespace vonelo::codesign::ossl
