/*
 * Times Base64 and salted AES as Crypto does them, each beside a counterpart built here on EVP.
 * The direct encoders also make the input of the decoding benchmarks, so both members of a pair
 * read text of the same form. For the salted pair that form is Base64 over the encrypted salt
 * followed by the encrypted text. Input is made before the timed loop, and rates count plain text
 * bytes.
 */
#include <benchmark/benchmark.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <random>
#include <string>

#include "VtlOutfitter/VtlCrypto.h"

using Vtl::Crypto;

// Each operation next to the same work done by direct EVP calls, for 1 KiB and 1 MiB of text:
// the direct figure is the bound that the utilities' own checks and copies are measured against.

namespace {

const std::string KEY = "a key string of twenty-two";

std::string makeText(size_t size)
{
    // The fixed seed gives the same bytes in each run and to both benchmarks of a pair, so their
    // figures can be compared. The cast below keeps the low eight bits of each number, so zero and
    // high bytes occur too.
    std::mt19937 generator(42);
    std::string text(size, '\0');
    for (char& byte : text) {
        byte = static_cast<char>(generator());
    }
    return text;
}

std::string directBase64Encode(const std::string& bytes)
{
    // Each started group of 3 bytes becomes 4 characters: 1024 bytes give (1024 + 2) / 3 * 4 =
    // 1368. EVP_EncodeBlock also writes a zero byte after its output, which lands on the string's
    // own terminator.
    std::string encoded((bytes.size() + 2) / 3 * 4, '\0');
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&encoded[0]), reinterpret_cast<const unsigned char*>(bytes.data()),
                    static_cast<int>(bytes.size()));
    return encoded;
}

std::string directBase64Decode(const std::string& encoded)
{
    // EVP_DecodeBlock writes 3 bytes for each 4 characters and counts padding as zero bytes, so
    // the surplus is cut off below. For 1024 bytes of text, 1368 characters decode to 1026 bytes,
    // and the two '=' at the end take off 2.
    std::string decoded(encoded.size() / 4 * 3, '\0');
    EVP_DecodeBlock(reinterpret_cast<unsigned char*>(&decoded[0]), reinterpret_cast<const unsigned char*>(encoded.data()),
                    static_cast<int>(encoded.size()));
    // Looks at the last two characters, so the text must not be empty; the callers here pass
    // encodings of at least 1 KiB.
    size_t padding = encoded.back() == '=' ? (encoded[encoded.size() - 2] == '=' ? 2 : 1) : 0;
    decoded.erase(decoded.size() - padding);
    return decoded;
}

void keyAndIV(unsigned char* key, unsigned char* iv)
{
    // KEY has 26 bytes, so six zero bytes fill it up to the 32 of an AES-256 key; a longer string
    // would be cut. The IV is the first 16 of the same bytes. No lengths are passed, so the
    // caller's buffers must hold 32 and 16 bytes.
    std::string material = KEY;
    material.resize(32, '\0');
    std::copy(material.begin(), material.end(), key);
    std::copy(material.begin(), material.begin() + 16, iv);
}

// Random salt, one cipher pass over salt and text into one buffer, Base64.
std::string directSaltedEncrypt(const std::string& text)
{
    static const char digits[] = "0123456789abcdef";
    unsigned char random[16];
    RAND_bytes(random, sizeof random);
    char salt[32];
    // Each random byte becomes two hex digits, high half first, so 0xA7 gives "a7". The 16 bytes
    // fill the 32 characters with no terminator, which is why the length is passed explicitly
    // below.
    for (int i = 0; i < 16; ++i) {
        salt[2 * i] = digits[random[i] >> 4];
        salt[2 * i + 1] = digits[random[i] & 0x0F];
    }
    unsigned char key[32];
    unsigned char iv[16];
    keyAndIV(key, iv);
    // CFB adds no padding, so the output is exactly as long as salt and text together.
    std::string encrypted(32 + text.size(), '\0');
    unsigned char* out = reinterpret_cast<unsigned char*>(&encrypted[0]);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int length = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_256_cfb128(), nullptr, key, iv);
    // Both updates use one context, so the text continues the cipher chain that the salt began.
    // Key and IV are the same in each call; the random salt in front is what makes two encryptions
    // of one text differ.
    EVP_EncryptUpdate(ctx, out, &length, reinterpret_cast<const unsigned char*>(salt), 32);
    EVP_EncryptUpdate(ctx, out + 32, &length, reinterpret_cast<const unsigned char*>(text.data()),
                      static_cast<int>(text.size()));
    EVP_EncryptFinal_ex(ctx, out + 32 + text.size(), &length);
    EVP_CIPHER_CTX_free(ctx);
    return directBase64Encode(encrypted);
}

// Base64, one cipher pass, the text after the salt.
std::string directSaltedDecrypt(const std::string& encoded)
{
    std::string encrypted = directBase64Decode(encoded);
    unsigned char key[32];
    unsigned char iv[16];
    keyAndIV(key, iv);
    unsigned char* data = reinterpret_cast<unsigned char*>(&encrypted[0]);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int length = 0;
    EVP_DecryptInit_ex(ctx, EVP_aes_256_cfb128(), nullptr, key, iv);
    // Decrypts in place, which EVP allows when input and output start at the same address.
    EVP_DecryptUpdate(ctx, data, &length, data, static_cast<int>(encrypted.size()));
    EVP_DecryptFinal_ex(ctx, data + length, &length);
    EVP_CIPHER_CTX_free(ctx);
    // Drops the salt; 32 must match the salt length in directSaltedEncrypt. A shorter buffer would
    // make substr throw.
    return encrypted.substr(32);
}

void setBytes(benchmark::State& state)
{
    // The argument is the plain text length in the decoding benchmarks too, so 1368 Base64
    // characters count as 1024 bytes there and the rates of both directions compare.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_Base64Encode(benchmark::State& state)
{
    const std::string text = makeText(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(Crypto::base64Encode(text));
    }
    setBytes(state);
}
BENCHMARK(BM_Base64Encode)->Arg(1 << 10)->Arg(1 << 20);

void BM_Base64EncodeDirectEVP(benchmark::State& state)
{
    const std::string text = makeText(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(directBase64Encode(text));
    }
    setBytes(state);
}
BENCHMARK(BM_Base64EncodeDirectEVP)->Arg(1 << 10)->Arg(1 << 20);

void BM_Base64Decode(benchmark::State& state)
{
    const std::string encoded = directBase64Encode(makeText(static_cast<size_t>(state.range(0))));
    for (auto _ : state) {
        benchmark::DoNotOptimize(Crypto::base64Decode(encoded));
    }
    setBytes(state);
}
BENCHMARK(BM_Base64Decode)->Arg(1 << 10)->Arg(1 << 20);

void BM_Base64DecodeDirectEVP(benchmark::State& state)
{
    const std::string encoded = directBase64Encode(makeText(static_cast<size_t>(state.range(0))));
    for (auto _ : state) {
        benchmark::DoNotOptimize(directBase64Decode(encoded));
    }
    setBytes(state);
}
BENCHMARK(BM_Base64DecodeDirectEVP)->Arg(1 << 10)->Arg(1 << 20);

void BM_SaltedEncrypt(benchmark::State& state)
{
    const std::string text = makeText(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(Crypto::encryptAESSalted(text, KEY));
    }
    setBytes(state);
}
BENCHMARK(BM_SaltedEncrypt)->Arg(1 << 10)->Arg(1 << 20);

void BM_SaltedEncryptDirectEVP(benchmark::State& state)
{
    const std::string text = makeText(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        // The salt is drawn anew in each call, so its cost is part of the measured time.
        benchmark::DoNotOptimize(directSaltedEncrypt(text));
    }
    setBytes(state);
}
BENCHMARK(BM_SaltedEncryptDirectEVP)->Arg(1 << 10)->Arg(1 << 20);

void BM_SaltedDecrypt(benchmark::State& state)
{
    // The input comes from the direct code, so its salt length, key padding and cipher mode have
    // to stay those that decryptAESSalted reads.
    const std::string encrypted = directSaltedEncrypt(makeText(static_cast<size_t>(state.range(0))));
    for (auto _ : state) {
        benchmark::DoNotOptimize(Crypto::decryptAESSalted(encrypted, KEY));
    }
    setBytes(state);
}
BENCHMARK(BM_SaltedDecrypt)->Arg(1 << 10)->Arg(1 << 20);

void BM_SaltedDecryptDirectEVP(benchmark::State& state)
{
    const std::string encrypted = directSaltedEncrypt(makeText(static_cast<size_t>(state.range(0))));
    for (auto _ : state) {
        // Each call decodes into a string of its own and decrypts that, so the input stays
        // unchanged for the next iteration.
        benchmark::DoNotOptimize(directSaltedDecrypt(encrypted));
    }
    setBytes(state);
}
BENCHMARK(BM_SaltedDecryptDirectEVP)->Arg(1 << 10)->Arg(1 << 20);

} // namespace
