#include "VtlParser/VtlParsing/VtlOutputStreamString.h"

#include "VtlLogger/VtlLogger.h"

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

std::string OutputStreamString::getAndClearBuffer()
{
    std::string retVal;
    VTL_TRY
        retVal = fText.substr(fHeldFrom);
        if (!fText.empty()) {
            fText.clear();
            // What was read of it still counts for positions, and text written next is read
            // from its first character.
            fDiscardedCount += fPos;
            fPos = 0;
            fHeldFrom = 0;
        }
    VTL_CATCH
    return retVal;
}

int OutputStreamString::getChar()
{
    int retVal = -1;
    VTL_TRY
        if (fPos < fText.size()) {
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
            fHeldFrom = 0;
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
        if (textPos >= fHeldFrom && textPos <= fText.size()) {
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
        if (fPos >= fText.size()) {
            fDiscardedCount += fPos;
            fText.clear();
            fPos = 0;
            fHeldFrom = 0;
        } else {
            fHeldFrom = fPos;
            // Shortened only once the discarded part is at least as long as what remains: a text
            // read statement by statement is then copied a bounded number of times in all.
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

} // namespace Vtl
