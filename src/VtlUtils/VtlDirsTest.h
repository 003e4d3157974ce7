#ifndef VTL_DIRS_TEST_H
#define VTL_DIRS_TEST_H

#include <chrono>
#include <string>

#include "VtlTest/VtlTest.h"

namespace Vtl {

// Checks the path algebra with both separators, the platform folders, making, scanning and
// removing folders, the program's own path, and one text sent through a FIFO and read back.
class DirsTest : public virtual Test {
public:
    static const std::string TEST_NAME;
    static TestPtr factory();

    const std::string& name() const override { return TEST_NAME; }
    bool test() override;

    // How long the text may take through the FIFO (1 s unless a test of this test shortens it).
    static void setFifoReadTimeLimit(std::chrono::milliseconds timeLimit) { fFifoReadTimeLimit = timeLimit; }

private:
    DirsTest() = default;

    static TestPtr fSingleton;
    static std::chrono::milliseconds fFifoReadTimeLimit;
};

} // namespace Vtl

#endif
