#ifndef VTL_PIPE_TEST_STRINGS_H
#define VTL_PIPE_TEST_STRINGS_H

// The strings the pipe tests send, made alike on both sides of a pipe from a size and a seed:
// every byte value occurs, zero bytes included.

#include <cstdint>
#include <string>

namespace VtlWinTest {

inline std::string pipeTestString(size_t size, unsigned seed)
{
    std::string text(size, '\0');
    for (size_t i = 0; i < size; ++i) {
        text[i] = static_cast<char>((i * 7 + seed * 13 + i / 251) & 0xFF);
    }
    return text;
}

// A string given on a command line as "<size>:<seed>".
inline std::string pipeTestString(const std::string& sizeAndSeed)
{
    const size_t colon = sizeAndSeed.find(':');
    return pipeTestString(std::stoul(sizeAndSeed.substr(0, colon)),
                          colon == std::string::npos ? 0 : static_cast<unsigned>(std::stoul(sizeAndSeed.substr(colon + 1))));
}

} // namespace VtlWinTest

#endif
