/*
 * Joins a nested input stream and a nested output stream into one console object: reads go to the
 * first, writes to the second. A position is the length of all earlier lines plus the place in the
 * current line.
 */
#include "VtlParser/VtlIOStreamPrompted.h"

#include "VtlLogger/VtlLogger.h"

namespace Vtl {

IOStreamPrompted::IOStreamPrompted(InputStreamPtr input, OutputStreamPtr output)
    : fNestedInputStream(std::move(input)), fNestedOutputStream(std::move(output))
{
}

IOStreamPrompted::~IOStreamPrompted() = default;

InputStreamPtr IOStreamPrompted::factory(InputStreamPtr input, OutputStreamPtr output)
{
    InputStreamPtr retVal;
    VTL_TRY
        retVal = InputStreamPtr(new IOStreamPrompted(std::move(input), std::move(output)));
    VTL_CATCH
    return retVal;
}

bool IOStreamPrompted::flush()
{
    bool retVal = false;
    VTL_TRY
        if (fNestedInputStream) {
            // A stream that is not there is skipped, and the flush still counts as done.
            fNestedInputStream->discardOldBufferData();
        }
        if (fNestedOutputStream) {
            fNestedOutputStream->flush();
        }
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool IOStreamPrompted::write(const std::string& text)
{
    bool retVal = false;
    VTL_TRY
        SANITY_CHECK(fNestedOutputStream);
        retVal = fNestedOutputStream->write(text);
    VTL_CATCH
    return retVal;
}

bool IOStreamPrompted::advance()
{
    bool retVal = false;
    VTL_TRY
        if (fLinePos < fLine.size()) {
            ++fLinePos;
            retVal = true;
            break;
        }
        SANITY_CHECK(fNestedInputStream);
        fNestedInputStream->advance();
    VTL_CATCH
    return retVal;
}

bool IOStreamPrompted::atEOF()
{
    bool retVal = false;
    VTL_TRY
        SANITY_CHECK(fNestedInputStream);
        // The current line has to be used up too: with 5 characters in fLine and fLinePos 3 the
        // answer is still false.
        retVal = fNestedInputStream->atEOF() && (fLine.empty() || fLinePos >= fLine.size());
    VTL_CATCH
    return retVal;
}

int IOStreamPrompted::getChar()
{
    int retVal = -1;
    VTL_TRY
        if (fIsAtEOF) {
            break;
        }
        SANITY_CHECK(fNestedInputStream);
        retVal = fNestedInputStream->getChar();
        // Only -1 is remembered, and later calls then return it without reading; -2 passes through
        // and can be asked again.
        if (retVal == -1) {
            fIsAtEOF = true;
        }
    VTL_CATCH
    return retVal;
}

size_t IOStreamPrompted::getPos()
{
    size_t retVal = 0;
    VTL_TRY
        SANITY_CHECK(fNestedInputStream);
        retVal = fEarlierLinesLength + fLinePos;
    VTL_CATCH
    return retVal;
}

bool IOStreamPrompted::setPos(size_t pos)
{
    bool retVal = false;
    VTL_TRY
        // Only within the current line, and not to the position just after its last character.
        size_t linePos = pos - fEarlierLinesLength;
        // A position before the current line wraps to a huge unsigned value, so this one test
        // refuses it too: with 100 earlier characters, 99 is refused and 103 becomes 3.
        if (linePos < fLine.size()) {
            fLinePos = linePos;
            retVal = true;
        }
    VTL_CATCH
    return retVal;
}

} // namespace Vtl
