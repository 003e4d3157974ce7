#ifndef VTL_IO_STREAM_PROMPTED_H
#define VTL_IO_STREAM_PROMPTED_H

#include <string>

#include "VtlParser/VtlParsing/VtlInputStream.h"
#include "VtlParser/VtlParsing/VtlOutputStream.h"

namespace Vtl {

class IOMNode;
typedef std::shared_ptr<IOMNode> IOMNodePtr;

// The console over a raw input stream and an output stream: it takes the input a whole line at a
// time, shows a prompt on the output before the user types, does the line editing that a raw
// terminal does not (backspace, delete), and hands the line to its reader character by character,
// who may go back within it. A task that reads through one of these reads asynchronously.
class IOStreamPrompted : public OutputStream, public virtual InputStream {
public:
    // A null output is the coordinator's output stream, a null input its input stream.
    static InputStreamPtr factory(InputStreamPtr input, OutputStreamPtr output);

    ~IOStreamPrompted() override;

    bool flush() override;
    bool write(const std::string& text) override;
    bool advance() override;
    bool atEOF() override;
    // The nested stream's character, bypassing the line and the prompts.
    int getChar() override;
    // The next character of the current line, reading a new line when it is used up.
    void getChar_yielding(const TaskPtr& task, int& c) override;
    virtual InputStreamPtr getNestedInputStream() const { return fNestedInputStream; }
    virtual OutputStreamPtr getNestedOutputStream() const { return fNestedOutputStream; }
    size_t getPos() override;
    // The prompt override for level 0, the continuation-prompt override for deeper levels.
    virtual IOMNodePtr getPromptOverride(size_t level) const;
    virtual bool hasBeenPrompted() const { return fIsPrompted; }
    // Reads one line, end-of-line character included (none when the input ended).
    virtual void readLine_yielding(const TaskPtr& task, std::string& line);
    // Shows the prompt of the task's parsing level: on standard output with toStdOut, else on the
    // nested output stream.
    virtual bool sendPromptToOutput(const TaskPtr& task, bool toStdOut);
    // Anywhere within the text kept (the current line and, while a statement is being parsed, the
    // earlier lines of that statement), but not to the position just after its last character.
    bool setPos(size_t pos) override;
    // Drops the kept text before the read position (the parser calls it when a statement is over).
    bool discardOldBufferData() override;
    // The line and column (both from 1) of the read position, counted over all the text read.
    virtual void getLineAndColumn(size_t& line, size_t& column) const;
    // The text of the current line from the read position on (the line end not included).
    std::string getRestOfLine() const;
    // A stream that carries a script file is no one's console: a script's stdIn() then reads
    // the process's own input (see isUserInput).
    virtual void setIsUserInput(bool isUserInput) { fIsUserInput = isUserInput; }
    virtual bool isUserInput() const { return fIsUserInput; }
    // A String override replaces the configured prompt; null removes it.
    virtual bool setPromptOverride(const IOMNodePtr& promptOverride);
    virtual bool setPromptContinuationOverride(const IOMNodePtr& promptContinuationOverride);

protected:
    IOStreamPrompted(InputStreamPtr input, OutputStreamPtr output);

    // True from the start of a line until its first character arrives.
    bool fIsLineStart = false;
    // A prompt has been shown for the current line.
    bool fIsPrompted = false;
    // The text kept for reading and going back: the current line, preceded by the earlier lines of
    // the statement being parsed (a parse may go back into them, e.g. to re-read a map).
    std::string fLine;
    // Where the current line starts in fLine, and the read position in fLine.
    size_t fLineStart = 0;
    size_t fLinePos = 0;
    // The characters dropped before fLine.
    size_t fEarlierLinesLength = 0;
    // Lines read whole, and the characters of fLine's first line dropped before it.
    size_t fLinesRead = 0;
    size_t fDroppedInLine = 0;
    bool fIsUserInput = true;
    InputStreamPtr fNestedInputStream;
    OutputStreamPtr fNestedOutputStream;
    IOMNodePtr fPromptOverride;
    IOMNodePtr fPromptContinuationOverride;
};

typedef std::shared_ptr<IOStreamPrompted> IOStreamPromptedPtr;

} // namespace Vtl

#endif
