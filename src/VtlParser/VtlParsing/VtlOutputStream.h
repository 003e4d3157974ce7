#ifndef VTL_OUTPUT_STREAM_H
#define VTL_OUTPUT_STREAM_H

#include <memory>
#include <string>

namespace Vtl {

class Task;
typedef std::shared_ptr<Task> TaskPtr;

// A sink for script output and console prompts.
class OutputStream {
public:
    virtual ~OutputStream();

    virtual bool flush();
    virtual bool write(const std::string& text) = 0;
    // write, then flush when it succeeded; ok tells whether both did. It never suspends by itself:
    // it lets resumable code write like it takes any other step.
    virtual void write_yielding(const TaskPtr& task, bool& ok, const std::string& text);
};

typedef std::shared_ptr<OutputStream> OutputStreamPtr;

} // namespace Vtl

#endif
