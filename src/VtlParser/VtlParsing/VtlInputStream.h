#ifndef VTL_INPUT_STREAM_H
#define VTL_INPUT_STREAM_H

#include <cstddef>
#include <memory>

namespace Vtl {

class Task;
typedef std::shared_ptr<Task> TaskPtr;

// A character source for the parser and the console. getChar gives the current character without
// consuming it: 0 to 255, -1 at the end of the input, -2 when nothing is there yet; advance
// consumes it. A position is the count of characters consumed since the stream began.
// Used as a virtual base, so that a stream that is also an output stream holds one input part.
class InputStream {
public:
    virtual ~InputStream();

    virtual bool advance() = 0;
    virtual bool atEOF();
    virtual bool discardOldBufferData();
    virtual bool flush() = 0;
    virtual int getChar() = 0;
    // Resumable getChar: when nothing is there yet, the task gives up its timeslice. A task that
    // reads asynchronously then gets -2 and asks again; any other task takes it as the end of
    // the input (-1, and the stream is at its end from then on).
    virtual void getChar_yielding(const TaskPtr& task, int& c);
    virtual size_t getPos() = 0;
    virtual bool isEndOfLineChar(int c);
    virtual bool setPos(size_t pos) = 0;
    virtual bool setAtEOF();
    // The line (from 1) of the read position, for a message that names where something opened;
    // 0 when the stream does not know it.
    virtual size_t getLine();

protected:
    // Once set, never cleared.
    bool fIsAtEOF = false;
};

typedef std::shared_ptr<InputStream> InputStreamPtr;

// A source read once from its start to its end (a keyboard, standard input): it holds the
// character getChar read until advance consumes it, and cannot go back.
class InputStreamForward : public virtual InputStream {
public:
    bool advance() override;
    bool flush() override;
    size_t getPos() override;
    // Only the current position is accepted.
    bool setPos(size_t pos) override;

protected:
    size_t fCount = 0;
    // -2 when none is held, -1 once the end was seen.
    int fHeldChar = -2;
};

} // namespace Vtl

#endif
