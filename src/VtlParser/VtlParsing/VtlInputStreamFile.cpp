/*
 * Reads a stdio file one character at a time, with fPos as the logical position and fCurChar as
 * the character peeked there. getChar looks in that cache, then in the replay buffer, then in the
 * file. While the buffer holds characters, the file stands just after the last one, so going back
 * among them needs no seek.
 */
#include "VtlParser/VtlParsing/VtlInputStreamFile.h"

#include "VtlLogger/VtlLogger.h"

namespace Vtl {

// fPos starts at 0 while setPos seeks from the file's start, so the two agree only for a file
// handed over at its beginning.
InputStreamFile::InputStreamFile(FILE* file) : fFile(file)
{
}

InputStreamFile::~InputStreamFile() = default;

InputStreamFilePtr InputStreamFile::factory(FILE* file)
{
    InputStreamFilePtr retVal;
    VTL_TRY
        // A file that could not be opened fails here, not at the first read.
        SANITY_CHECK(file);
        retVal = InputStreamFilePtr(new InputStreamFile(file));
    VTL_CATCH
    return retVal;
}

bool InputStreamFile::isInBuffer(size_t pos) const
{
    return fBufferActive > 0 && pos >= fBufferStartPos && pos < fBufferStartPos + fBuffer.size();
}

int InputStreamFile::getChar()
{
    int retVal = -1;
    VTL_TRY
        if (fCurChar >= 0) {
            retVal = fCurChar;
            break;
        }
        if (isInBuffer(fPos)) {
            fCurChar = (unsigned char)fBuffer[fPos - fBufferStartPos];
            retVal = fCurChar;
            break;
        }
        if (fIsAtEOF) {
            fCurChar = -1;
            break;
        }
        SANITY_CHECK(fFile);
        int c = getc(fFile);
        if (c < 0) {
            fCurChar = -1;
            fIsAtEOF = true;
            break;
        }
        if (fBufferActive > 0) {
            // The start is fixed by the first character read, not at activation; one already
            // peeked in fCurChar stays outside the buffer.
            if (fBuffer.empty()) {
                fBufferStartPos = fPos;
            }
            fBuffer += (char)c;
        }
        fCurChar = c;
        retVal = c;
    VTL_CATCH
    return retVal;
}

bool InputStreamFile::advance()
{
    bool retVal = false;
    VTL_TRY
        SANITY_CHECK(fFile);
        if (fIsAtEOF) {
            break;
        }
        // Nothing is read here: without a getChar before it, fPos would run ahead of the file.
        ++fPos;
        fCurChar = -2;
        retVal = true;
    VTL_CATCH
    return retVal;
}

size_t InputStreamFile::getPos()
{
    return fPos;
}

bool InputStreamFile::setBufferActive(bool active)
{
    bool retVal = false;
    VTL_TRY
        if (active) {
            ++fBufferActive;
            retVal = true;
            break;
        }
        SANITY_CHECK(fBufferActive > 0);
        --fBufferActive;
        if (fBufferActive == 0) {
            // flush() looks at the counter: move to the end of the buffer as while it was active.
            fBufferActive = 1;
            flush();
        }
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool InputStreamFile::flush()
{
    bool retVal = false;
    VTL_TRY
        fCurChar = -2;
        if (fBufferActive > 0) {
            // With start 10 and 4 characters fPos becomes 14, where the file stands, even if the
            // reader had gone back to 11.
            fPos = fBufferStartPos + fBuffer.size();
            fBuffer.clear();
            fBufferStartPos = 0;
            fBufferActive = 0;
        }
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool InputStreamFile::setPos(size_t pos)
{
    bool retVal = false;
    VTL_TRY
        if (pos == fPos) {
            retVal = true;
            break;
        }
        if (fBufferActive != 0 && isInBuffer(pos)) {
            fPos = pos;
            fCurChar = -2;
            retVal = true;
            break;
        }
        if ((long)pos < 0) {
            break;
        }
        // This may move fPos and ends buffering at every nesting level, so the new position is
        // stored only after the seek.
        flush();
        SANITY_CHECK(fFile);
        SANITY_CHECK(fseek(fFile, (long) pos, 0) == 0);
        fPos = pos;
        retVal = true;
    VTL_CATCH
    return retVal;
}

} // namespace Vtl
