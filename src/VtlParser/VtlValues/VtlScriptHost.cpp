#include "VtlParser/VtlValues/VtlScriptHost.h"

#include "VtlParser/VtlValues/VtlOMScope.h"

namespace Vtl {

namespace {

IScriptHost* fInstalledHost = nullptr;

// The base class's answers, which know their scopes to be plain.
class PlainScriptHost : public IScriptHost {
public:
    bool isScopeFactoryPlain() override { return true; }
};

} // namespace

IScriptHost& IScriptHost::get()
{
    // Never deleted: the layers may still ask while the process exits.
    static IScriptHost* fPlainHost = new PlainScriptHost();
    return fInstalledHost ? *fInstalledHost : *fPlainHost;
}

void IScriptHost::install(IScriptHost* host)
{
    fInstalledHost = host;
}

OMScopePtr IScriptHost::scopeFactory(const OMScopePtr& parent, ScopeRelationType relation)
{
    return parent ? OMScope::factory(parent, relation) : OMScope::factory();
}

OMScopePtr IScriptHost::scopeFactory()
{
    return scopeFactory(nullptr, SCOPE_RELATION_NONE);
}

bool IScriptHost::isScopeFactoryPlain()
{
    // (A subclass may make its own scopes.)
    return false;
}

bool IScriptHost::isScopeFactoryDeferrable()
{
    return isScopeFactoryPlain();
}

InputStreamPtr IScriptHost::inputStreamFactory()
{
    return nullptr;
}

OutputStreamPtr IScriptHost::outputStreamFactory()
{
    return nullptr;
}

bool IScriptHost::canPrompt()
{
    return false;
}

const std::string& IScriptHost::getPrompt(uint64_t level)
{
    return Utils::EMPTY_STR;
}

bool IScriptHost::getReadStdIn()
{
    return false;
}

bool IScriptHost::getIsInteractive()
{
    return false;
}

const std::string& IScriptHost::getScriptFilePath()
{
    return Utils::EMPTY_STR;
}

// As the coordinator answers when there is none.
bool IScriptHost::isTerminating()
{
    return true;
}

// Without a coordinator there is no configuration: the default settings hold.
OMInt IScriptHost::getDefaultTimeoutMicroseconds()
{
    return 10000000;
}

OMInt IScriptHost::getInternalCoordinatorTimesliceMicroseconds()
{
    return 10000;
}

OMInt IScriptHost::getEventLoopSleepMicroseconds()
{
    return 9000;
}

std::string IScriptHost::getCoordinatorKey(const std::shared_ptr<const IObject>& addressObj)
{
    return std::string();
}

void IScriptHost::retireRemoteRequestOnCompletion(OMInt clientSequenceNr, const Task* task)
{
}

} // namespace Vtl
