#include "VtlParser/VtlParsing/VtlInputStreamString.h"

#include <algorithm>

#include "VtlLogger/VtlLogger.h"
#include "VtlParser/VtlValues/VtlRunningTask.h"

namespace Vtl {

InputStreamString::InputStreamString(const std::string& text) : fText(text)
{
}

InputStreamString::~InputStreamString() = default;

InputStreamPtr InputStreamString::factory(const std::string& text)
{
    InputStreamPtr retVal;
    VTL_TRY
        retVal = InputStreamPtr(new InputStreamString(text));
    VTL_CATCH
    return retVal;
}

InputStreamPtr InputStreamString::wholeTextFactory(const std::string& text)
{
    InputStreamPtr retVal;
    VTL_TRY
        auto stream = new InputStreamString(text);
        stream->fIsWholeText = true;
        retVal = InputStreamPtr(stream);
    VTL_CATCH
    return retVal;
}

bool InputStreamString::advance()
{
    bool retVal = false;
    VTL_TRY
        if (fPos < fText.size()) {
            if (fText[fPos] == '\n') {
                ++fLine;
            }
            ++fPos;
            retVal = true;
        }
    VTL_CATCH
    return retVal;
}

bool InputStreamString::discardOldBufferData()
{
    bool retVal = false;
    VTL_TRY
        if (fPos < fText.size()) {
            fHeldFrom = fPos;
            // The text is shortened only once the discarded part is at least as long as what
            // remains, so that a script parsed statement by statement is copied a bounded number
            // of times in all.
            if (fHeldFrom >= fText.size() - fHeldFrom) {
                fText.erase(0, fHeldFrom);
                fDiscardedCount += fHeldFrom;
                fPos -= fHeldFrom;
                fHeldFrom = 0;
            }
        }
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool InputStreamString::feed(std::string text)
{
    bool retVal = false;
    VTL_TRY
        fText += text;
        // The task that reads the stream waits for this text.
        if (!text.empty()) {
            Task::noteReadied();
        }
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool InputStreamString::flush()
{
    bool retVal = false;
    VTL_TRY
        // The consumed characters still count for positions.
        fDiscardedCount += fPos;
        fText.clear();
        fPos = 0;
        fHeldFrom = 0;
        retVal = true;
    VTL_CATCH
    return retVal;
}

int InputStreamString::getChar()
{
    int retVal = -1;
    VTL_TRY
        if (fIsAtEOF) {
            break;
        }
        if (fPos < fText.size()) {
            retVal = (unsigned char)fText[fPos];
            break;
        }
        if (fIsWholeText) {
            setAtEOF();
            break;
        }
        // Used up: drop the text, but keep counting its characters, so that a position taken
        // before the drop never names a character fed after it.
        fDiscardedCount += fPos;
        fText.clear();
        fPos = 0;
        fHeldFrom = 0;
        retVal = -2;
    VTL_CATCH
    return retVal;
}

size_t InputStreamString::getPos()
{
    return fDiscardedCount + fPos;
}

bool InputStreamString::setPos(size_t pos)
{
    bool retVal = false;
    VTL_TRY
        // Before the first held character the difference wraps round and is refused.
        size_t textPos = pos - fDiscardedCount;
        if (textPos >= fHeldFrom && textPos <= fText.size()) {
            const auto from = fText.begin() + static_cast<std::ptrdiff_t>(std::min(fPos, textPos));
            const auto to = fText.begin() + static_cast<std::ptrdiff_t>(std::max(fPos, textPos));
            const auto lineEnds = static_cast<size_t>(std::count(from, to, '\n'));
            fLine = textPos < fPos ? fLine - lineEnds : fLine + lineEnds;
            fPos = textPos;
            retVal = true;
        }
    VTL_CATCH
    return retVal;
}

size_t InputStreamString::getLine()
{
    return fLine;
}

} // namespace Vtl
