// Text read as data: plain data text is read straight into nodes, everything else by the parser,
// and either way the result is the parser's. Each input is read both ways; so is its stringified
// value when it holds only data, which is the text the direct reading is for.
#include <cstddef>
#include <cstdint>
#include <string>

#include "DataTextSupport.h"
#include "FuzzSupport.h"
#include "VtlParser/VtlValues/VtlOMAccessor.h"

namespace {

void readBothWays(const std::string& text)
{
    using Vtl::ParseTask;
    const VtlTest::TextReading parsed = VtlTest::readText(text, ParseTask::DataText::PARSE);
    const VtlTest::TextReading direct = VtlTest::readText(text, ParseTask::DataText::READ_DIRECTLY);
    if (parsed.isParsed != direct.isParsed || parsed.value != direct.value) {
        VtlFuzz::fail("a text read directly as data differs from the parser's reading");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    VtlFuzz::initOnce();
    const std::string text(reinterpret_cast<const char*>(data), size);
    readBothWays(text);
    Vtl::OMStoredPtr node = Vtl::OMStored::undefinedFactory();
    if (Vtl::ParseTask::call(node, text, Vtl::ParseTask::DataText::PARSE) && VtlFuzz::holdsOnlyData(node)) {
        readBothWays(Vtl::OMAccessor(node).stringify());
    }
    return 0;
}
