#ifndef VTL_OPENSSL_OWNERS_H
#define VTL_OPENSSL_OWNERS_H

// Owners of OpenSSL's objects: each is freed by its own free function when its owner goes.

#include <memory>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

namespace Vtl {

struct OpenSSLFree {
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
    void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
    void operator()(BIO* bio) const { BIO_free(bio); }
    void operator()(X509* cert) const { X509_free(cert); }
    void operator()(PKCS12* p12) const { PKCS12_free(p12); }
};

typedef std::unique_ptr<EVP_CIPHER_CTX, OpenSSLFree> CipherCtxOwner;
typedef std::unique_ptr<EVP_PKEY, OpenSSLFree> PKeyOwner;
typedef std::unique_ptr<EVP_PKEY_CTX, OpenSSLFree> PKeyCtxOwner;
typedef std::unique_ptr<BIO, OpenSSLFree> BIOOwner;
typedef std::unique_ptr<X509, OpenSSLFree> X509Owner;
typedef std::unique_ptr<PKCS12, OpenSSLFree> PKCS12Owner;

} // namespace Vtl

#endif
