#include "VtlTask/VtlParseTask.h"

#include "VtlData/VtlOMText.h"
#include "VtlLogger/VtlLogger.h"
#include "VtlParser/VtlParsing/VtlInputStreamString.h"
#include "VtlParser/VtlValues/VtlOMAccessor.h"
#include "VtlParser/VtlValues/VtlOMStored.h"
#include "VtlUtils/VtlLimits.h"

namespace Vtl {

ParseTask::ParseTask(const OMStoredPtr& wrapped_this, const std::string& script, DataText dataText)
    : Task("ParseTask", -2, nullptr), fWrapped_this(wrapped_this), fScript(script), fDataText(dataText)
{
}

ParseTask::~ParseTask() = default;

TaskPtr ParseTask::factory(const OMStoredPtr& wrapped_this, const std::string& script, DataText dataText)
{
    TaskPtr retVal;
    VTL_TRY
        SANITY_CHECK(wrapped_this);
        retVal = TaskPtr(new ParseTask(wrapped_this, script, dataText));
        Task::registerTask(retVal);
    VTL_CATCH
    return retVal;
}

bool ParseTask::call(const OMStoredPtr& wrapped_this, const std::string& script, DataText dataText)
{
    bool retVal = false;
    VTL_TRY
        if (wrapped_this && dataText == DataText::READ_DIRECTLY) {
            // Plain data is read at once, as the task's first timeslice would read it, without
            // the task's copy of the text (a payload may be large). The task parses anything else.
            OMStored::AcyclicStores acyclic;
            if (wrapped_this->parseDataText(script)) {
                retVal = true;
                break;
            }
            dataText = DataText::PARSE;
        }
        TaskPtr task = factory(wrapped_this, script, dataText);
        SANITY_CHECK(task);
        TaskPtr parse = task;
        SANITY_CHECK(parse->runToCompletion());
        retVal = parse->getRetValBool();
    VTL_CATCH
    return retVal;
}

bool ParseTask::check(const std::string& script, size_t& statementCount)
{
    bool retVal = false;
    VTL_TRY
        statementCount = 0;
        OMStoredPtr node = OMStored::undefinedFactory();
        SANITY_CHECK(node);
        auto parse = std::shared_ptr<ParseTask>(new ParseTask(node, script, DataText::PARSE));
        parse->fStatementCount = &statementCount;
        TaskPtr task = parse;
        Task::registerTask(task);
        SANITY_CHECK(task->runToCompletion());
        retVal = task->getRetValBool();
    VTL_CATCH
    return retVal;
}

void ParseTask::timeslice()
{
    VTL_TRY
        // One stream for the whole parse: a parse that spans several timeslices goes on where it
        // stopped, so a fresh stream at each timeslice would read the text again from its start.
        // The literals of a text form a tree: no store of the parse can close a cycle.
        OMStored::AcyclicStores acyclic;
        if (!fStream) {
            // Plain data (what stringify writes, the payloads of data and messages) needs no
            // expression tree: it is read straight into the node unless it is anything else.
            if (fDataText == DataText::READ_DIRECTLY && fWrapped_this->parseDataText(fScript)) {
                fRetValBool = true;
                break;
            }
            fStream = InputStreamString::factory(fScript);
        }
        SANITY_CHECK(fStream);
        if (fStatementCount) {
            fWrapped_this->checkExpressionList_yielding(shared_from_this(), fRetValBool, fStream, *fStatementCount);
        } else {
            fWrapped_this->parseExpressionList_yielding(shared_from_this(), fRetValBool, fStream);
        }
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
        // A payload is data as deep as data may be (a peer's answer up to maxDataDepth, in the
        // reply's map and the message's): a bound of scripts' parse nesting below that would make
        // an answer that came unreadable.
        const uint64_t dataNesting = static_cast<uint64_t>(Limits::get(Limit::MAX_DATA_DEPTH)) + 2;
        if (omNode && dataNesting > static_cast<uint64_t>(Limits::get(Limit::MAX_PARSE_NESTING))) {
            OMStored::AcyclicStores acyclic;
            if (omNode->parseDataText(text, dataNesting)) {
                return true;
            }
        }
        return ParseTask::call(omNode, text);
    }
    IOMNodePtr asNode(const OMStoredPtr& omNode) override { return omNode; }
    std::string stringify(const IOMNodePtr& omNode) override { return OMAccessor(omNode).stringify(); }
    std::string toString(const IOMNodePtr& omNode) override { return OMAccessor(omNode).toString(); }
};

OMText fOMText;

} // namespace

} // namespace Vtl
