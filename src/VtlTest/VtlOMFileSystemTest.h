#ifndef VTL_OM_FILE_SYSTEM_TEST_H
#define VTL_OM_FILE_SYSTEM_TEST_H

#include <string>

#include "VtlTest/VtlTest.h"

namespace Vtl {

// Checks the read-only file-system node on the folders of the user who runs the runtime: member
// names and reference paths go down the folder tree to the runtime's log folder, the entries of
// the home folder read their members, and every node made is released again.
class OMFileSystemTest : public virtual Test {
public:
    static const std::string TEST_NAME;
    static TestPtr factory();

    ~OMFileSystemTest() override = default;
    const std::string& name() const override { return TEST_NAME; }
    bool test() override;

    bool test_factory();
    bool test_functionality();

private:
    OMFileSystemTest() = default;

    static TestPtr fSingleton;
};

} // namespace Vtl

#endif
