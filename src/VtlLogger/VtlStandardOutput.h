#ifndef VTL_STANDARD_OUTPUT_H
#define VTL_STANDARD_OUTPUT_H

#include <string>
#include <string_view>

namespace Vtl {

// Standard output and error as the runtime writes them: past stdio, with writeOutput, so that a
// termination signal ends any wait for their readers (stopOutputWaits).
//
// Standard output is written at once by default: a host's own writes to it keep their order with
// the runtime's. A program that owns its standard output (Vantrel) turns holding on, from the one
// thread that writes script output: texts are then held and handed to the reader a line at a time
// on a terminal, otherwise once HELD_OUTPUT_BYTES are held, and whenever flushStandardOutput is
// called (the program calls it before it reads input or waits, at a script's end and at exit).
// Whatever else writes descriptor 1 writes through here or calls flushStandardOutput first.
constexpr size_t HELD_OUTPUT_BYTES = 64 * 1024;
void setStandardOutputHeld();

// Whether standard output, or error, is a terminal, learnt at the first ask.
bool isStandardOutputTerminal();
bool isStandardErrorTerminal();

// Writes the text to standard output, or holds it. False, with errno, when it or what was held
// with it could not be written; once its reader has gone (EPIPE), every later write and flush
// fails so, and drops its text.
bool writeStandardOutput(std::string_view text);

// Hands what stdio and the runtime hold for standard output to its reader. Once stopOutputWaits
// was called, what the reader does not take at once goes with the process: stdio's part is dropped
// (its retries would wait), the runtime's written as far as it goes without a wait. False, with
// errno, when the flush failed.
bool flushStandardOutput();

// Whether this thread holds standard output that flushStandardOutput would hand over.
bool isStandardOutputPending();

// Writes the text to standard error as writeOutput does. What standard output holds goes first
// where the user sees both in one place (standard output a terminal, or the file of standard
// error), and only from the thread that holds it: a line logged by another thread may pass a
// held text.
bool writeStandardError(std::string_view text, std::string& problem);

} // namespace Vtl

#endif
