#ifndef VTL_OM_TEXT_H
#define VTL_OM_TEXT_H

#include <cstddef>
#include <memory>
#include <string>

namespace Vtl {

class IOMNode;
class OMStored;
typedef std::shared_ptr<IOMNode> IOMNodePtr;
typedef std::shared_ptr<OMStored> OMStoredPtr;

// What data and messages need of the object model, which sits above them: reading a value from
// its text, and the value's text. The object model installs the implementation when the runtime
// is loaded.
class IOMText {
public:
    virtual ~IOMText() = default;

    // The installed implementation; null when there is none.
    static IOMText* get() { return fInstalled; }
    static void install(IOMText* omText) { fInstalled = omText; }

    // A new undefined value.
    virtual OMStoredPtr undefinedFactory() = 0;
    // Reads the script text into the value (as ParseTask::call); false, logged, on failure.
    virtual bool parseInto(const OMStoredPtr& omNode, const std::string& text) = 0;
    virtual IOMNodePtr asNode(const OMStoredPtr& omNode) = 0;
    // The value's data text; empty when it has none (logged).
    virtual std::string stringify(const IOMNodePtr& omNode) = 0;
    virtual std::string toString(const IOMNodePtr& omNode) = 0;

private:
    static inline IOMText* fInstalled = nullptr;
};

} // namespace Vtl

#endif
