#include "VtlTask/VtlParseTask.h"

#include "VtlData/VtlOMText.h"
#include "VtlLogger/VtlLogger.h"
#include "VtlParser/VtlParsing/VtlInputStreamString.h"
#include "VtlParser/VtlValues/VtlOMAccessor.h"
#include "VtlParser/VtlValues/VtlOMStored.h"

namespace Vtl {

ParseTask::ParseTask(const OMStoredPtr& wrapped_this, const std::string& script)
    : Task("ParseTask", -2, nullptr), fWrapped_this(wrapped_this), fScript(script)
{
}

ParseTask::~ParseTask() = default;

TaskPtr ParseTask::factory(const OMStoredPtr& wrapped_this, const std::string& script)
{
    TaskPtr retVal;
    VTL_TRY
        SANITY_CHECK(wrapped_this);
        retVal = TaskPtr(new ParseTask(wrapped_this, script));
        Task::registerTask(retVal);
    VTL_CATCH
    return retVal;
}

bool ParseTask::call(const OMStoredPtr& wrapped_this, const std::string& script)
{
    bool retVal = false;
    VTL_TRY
        TaskPtr task = factory(wrapped_this, script);
        SANITY_CHECK(task);
        TaskPtr parse = task;
        SANITY_CHECK(parse->runToCompletion());
        retVal = parse->getRetValBool();
    VTL_CATCH
    return retVal;
}

void ParseTask::timeslice()
{
    VTL_TRY
        // One stream for the whole parse: a parse that spans several timeslices goes on where it
        // stopped, so a fresh stream at each timeslice would read the text again from its start.
        if (!fStream) {
            fStream = InputStreamString::factory(fScript);
        }
        SANITY_CHECK(fStream);
        // The literals of a text form a tree: no store of the parse can close a cycle.
        OMStored::AcyclicStores acyclic;
        fWrapped_this->parseExpressionList_yielding(shared_from_this(), fRetValBool, fStream);
    VTL_CATCH
}

namespace {

// Data and messages read and write their object-model payloads through this.
class OMText : public IOMText {
public:
    OMText() { IOMText::install(this); }
    OMStoredPtr undefinedFactory() override { return OMStored::undefinedFactory(); }
    bool parseInto(const OMStoredPtr& omNode, const std::string& text) override
    {
        return ParseTask::call(omNode, text);
    }
    IOMNodePtr asNode(const OMStoredPtr& omNode) override { return omNode; }
    std::string stringify(const IOMNodePtr& omNode) override { return OMAccessor(omNode).stringify(); }
    size_t hash(const IOMNodePtr& omNode) override { return OMAccessor(omNode).hash(); }
    bool areEqual(const IOMNodePtr& omNode, const IOMNodePtr& otherOMNode) override
    {
        return OMAccessor(omNode) == OMAccessor(otherOMNode);
    }
    std::string toString(const IOMNodePtr& omNode) override { return OMAccessor(omNode).toString(); }
};

OMText fOMText;

} // namespace

} // namespace Vtl
