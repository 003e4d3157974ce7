/*
 * Implements a text buffer between a writer and a reader: write appends to fText, while getChar
 * looks at the character at fPos and advance steps past it. Read text is dropped from time to
 * time, and fDiscardedCount takes over its length, so getPos keeps growing as if nothing had been
 * dropped. Writing text and emptying the buffer both call Task::noteReadied, since a task may be
 * waiting for either.
 */
#include "VtlParser/VtlParsing/VtlOutputStreamString.h"

#include "VtlLogger/VtlLogger.h"
#include "VtlParser/VtlValues/VtlRunningTask.h"

namespace Vtl {

OutputStreamString::~OutputStreamString() = default;

OutputStreamPtr OutputStreamString::factory()
{
    OutputStreamPtr retVal;
    VTL_TRY
        retVal = OutputStreamPtr(new OutputStreamString());
    VTL_CATCH
    return retVal;
}

bool OutputStreamString::write(const std::string& text)
{
    bool retVal = false;
    VTL_TRY
        fText += text;
        // A task may read what is written here (it waits for it).
        if (!text.empty()) {
            Task::noteReadied();
        }
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool OutputStreamString::flush()
{
    bool retVal = false;
    VTL_TRY
        retVal = discardOldBufferData();
    VTL_CATCH
    return retVal;
}

// Returns the whole buffer, including characters already read. With 10 characters of which 4 were
// read, getPos gives 4 before and after; the 6 unread ones are not counted.
std::string OutputStreamString::getAndClearBuffer()
{
    std::string retVal;
    VTL_TRY
        retVal = fText;
        if (!fText.empty()) {
            fText.clear();
            // What was read of it still counts for positions, and text written next is read
            // from its first character.
            fDiscardedCount += fPos;
            fPos = 0;
            // Its writer may wait for the reader to have taken what it wrote.
            Task::noteReadied();
        }
    VTL_CATCH
    return retVal;
}

// Looks without stepping on: gives the character as 0 to 255, -1 at the final end, or -2 when more
// may still be written.
int OutputStreamString::getChar()
{
    int retVal = -1;
    VTL_TRY
        if (fPos < fText.size()) {
            // Without the cast, a byte of 0xFF could become -1 and pass for the end.
            retVal = (unsigned char)fText[fPos];
            break;
        }
        if (fIsAtEOF) {
            break;
        }
        if (!fText.empty()) {
            fText.clear();
            fDiscardedCount += fPos;
            fPos = 0;
        }
        retVal = -2;
    VTL_CATCH
    return retVal;
}

bool OutputStreamString::advance()
{
    bool retVal = false;
    VTL_TRY
        if (fPos < fText.size()) {
            ++fPos;
            retVal = true;
        }
    VTL_CATCH
    return retVal;
}

bool OutputStreamString::atEOF()
{
    return fPos >= fText.size() && fIsAtEOF;
}

bool OutputStreamString::setInputAtEOF()
{
    fIsAtEOF = true;
    return true;
}

bool OutputStreamString::isDrained() const
{
    return fText.empty() || fPos >= fText.size();
}

size_t OutputStreamString::getPos()
{
    return fDiscardedCount + fPos;
}

bool OutputStreamString::setPos(size_t pos)
{
    bool retVal = false;
    VTL_TRY
        size_t textPos = pos - fDiscardedCount;
        // A position already dropped fails here too: with 10 characters discarded, position 7
        // wraps around to a huge unsigned value. The position just behind the last character is
        // allowed.
        if (textPos <= fText.size()) {
            fPos = textPos;
            retVal = true;
        }
    VTL_CATCH
    return retVal;
}

bool OutputStreamString::discardOldBufferData()
{
    bool retVal = false;
    VTL_TRY
        fDiscardedCount += fPos;
        if (fPos >= fText.size()) {
            fText.clear();
        } else {
            fText.erase(0, fPos);
        }
        fPos = 0;
        retVal = true;
    VTL_CATCH
    return retVal;
}

} // namespace Vtl
