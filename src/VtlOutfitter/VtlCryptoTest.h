#ifndef VTL_CRYPTO_TEST_H
#define VTL_CRYPTO_TEST_H

#include <string>

#include "VtlTest/VtlTest.h"

namespace Vtl {

// Checks the crypto utilities: the hybrid RSA/AES format in both key directions, and the salted
// AES format both fresh and against a ciphertext made once, so that its layout stays the same from
// build to build.
class CryptoTest : public virtual Test {
public:
    static const std::string TEST_NAME;
    static TestPtr factory();

    const std::string& name() const override { return TEST_NAME; }
    bool test() override;

private:
    CryptoTest() = default;

    static TestPtr fSingleton;
};

} // namespace Vtl

#endif
