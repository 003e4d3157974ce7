#ifndef VTL_INPUT_STREAM_FILE_H
#define VTL_INPUT_STREAM_FILE_H

#include <cstdio>
#include <string>

#include "VtlParser/VtlParsing/VtlInputStream.h"

namespace Vtl {

// Reads an open stdio file (not owned: never closed here). While the replay buffer is active, the
// characters read stay in it, so that a reader may go back to any of them; otherwise going back
// means seeking.
class InputStreamFile : public virtual InputStream {
public:
    static std::shared_ptr<InputStreamFile> factory(FILE* file);

    ~InputStreamFile() override;

    bool advance() override;
    bool flush() override;
    int getChar() override;
    size_t getPos() override;
    // Raises (true) or lowers (false) the nesting counter of the replay buffer; lowering it to 0
    // flushes the buffer.
    virtual bool setBufferActive(bool active);
    bool setPos(size_t pos) override;

protected:
    explicit InputStreamFile(FILE* file);

    bool isInBuffer(size_t pos) const;

    FILE* fFile = nullptr;
    size_t fPos = 0;
    // -2 when not read yet.
    int fCurChar = -2;
    int fBufferActive = 0;
    std::string fBuffer;
    size_t fBufferStartPos = 0;
};

typedef std::shared_ptr<InputStreamFile> InputStreamFilePtr;

} // namespace Vtl

#endif
