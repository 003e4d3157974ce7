// The call frames of a bytecode run and their stack: how a script call starts, runs as a frame of
// the run and ends. Included by VtlVM.cpp alone: the interpreter loop inlines them (hence the
// anonymous namespace).

#ifndef VTL_VM_CALLS_H
#define VTL_VM_CALLS_H

#include "VtlParser/VtlEvaluation/VtlVM.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>
#include <typeinfo>
#include <unordered_set>
#include <utility>

#include "VtlLogger/VtlLogger.h"
#include "VtlParser/VtlEvaluation/VtlOMCall.h"
#include "VtlParser/VtlEvaluation/VtlOMExpressionBinary.h"
#include "VtlParser/VtlEvaluation/VtlOMExpressionKeyword.h"
#include "VtlParser/VtlEvaluation/VtlOMExpressionLValue.h"
#include "VtlParser/VtlEvaluation/VtlOMExpressionSequence.h"
#include "VtlParser/VtlEvaluation/VtlOMExpressionTernary.h"
#include "VtlParser/VtlEvaluation/VtlOMExpressionUnary.h"
#include "VtlParser/VtlEvaluation/VtlVMRegisters.h"
#include "VtlParser/VtlValues/VtlOMScope.h"
#include "VtlParser/VtlValues/VtlOMStored.h"
#include "VtlParser/VtlValues/VtlScriptHost.h"

namespace Vtl {

namespace {

// ---------------------------------------------------------------------------------------------
// Calls run as frames of the run
// ---------------------------------------------------------------------------------------------

uint64_t boundNameBits(const FunctionSignature& functionSignature);

// A script call that runs as a frame of the run (CALL): what the tree walk's call
// (OMStored::callNodeAsFunction_yielding) keeps until it ends, and where the caller goes on.
struct VMCallFrame {
    const VMProgram* program = nullptr;
    // The function and its body, which holds the program (the body and the signature held here
    // only when the run keeps no entry of the function, VMCallStack::Callee, which holds them).
    IOMNodePtr function;
    OMExpressionPtr body;
    OMScopePtr scope;
    FunctionSignaturePtr functionSignature;
    IOMNodePtr setRetVal;
    IOMNodePtr currentArgument;
    OMStoredPtr argumentsArray;
    uint32_t callerPc = 0;
    uint32_t registerBase = 0;
    uint32_t listBase = 0;
    // Where the body's names were found; made when one of its loops repeats.
    std::unique_ptr<ScopeNameCache[]> nameCaches;
    // The call scope's map as the bindings left it (none when they made none), and whether the
    // scope's parent is the caller's frame's scope, read and written through: while the map is
    // unchanged its names are the bound ones, which a lookup of a callee passes without a search.
    const IOMNodeMap* boundMap = nullptr;
    uint64_t boundIdentity = 0;
    uint64_t boundVersion = 0;
    bool isChildOfCaller = false;
    // The scope, while it is not made, is to be the host's factory's (a deferrable one, see
    // IScriptHost::isScopeFactoryDeferrable), not OMScope::factory's.
    bool isHostScopeLate = false;

    // A bit for each name that the bindings may have stored (the parameters, the locals, "this",
    // "arguments"; see nameBit): a name whose bit is not set is none of them.
    uint64_t boundNames = 0;
    // For each name of the program (VMProgram::fNames), the position of its slot (slots.count and
    // above: none), while the slots hold the bindings; null when not known.
    const uint8_t* slotOfName = nullptr;
    // For each call of the program (VMProgram::fCalls), where the root's scope chain held its
    // callee (the run's entry of the function keeps them); null when the run keeps none.
    ScopeNameCache* calleeCaches = nullptr;

    // While the call's scope is not made (scope null: nothing but the run's own instructions has
    // needed it), the bindings it would hold; the scope is made from them when first needed
    // (VMCallStack::makeScopes), and is the truth from then on.
    OMCall::BoundSlots slots;
    // The frames without a scope follow one another up to the innermost (scopes are made for all
    // of them at once): the first of them, and the bound names' bits of those from it to this one.
    size_t firstInSlots = 0;
    uint64_t boundNamesInSlots = 0;

    // A frame taken again for a new call: as a fresh one.
    void reuse()
    {
        program = nullptr;
        callerPc = 0;
        registerBase = 0;
        listBase = 0;
        boundMap = nullptr;
        boundIdentity = 0;
        boundVersion = 0;
        isChildOfCaller = false;
        isHostScopeLate = false;
        boundNames = 0;
        slotOfName = nullptr;
        calleeCaches = nullptr;
        slots.hasThis = false;
        slots.argumentCount = 0;
        firstInSlots = 0;
        boundNamesInSlots = 0;
    }
    // A frame's end: what it holds let go of, in the order its destruction would.
    void release()
    {
        slots.clear();
        nameCaches.reset();
        argumentsArray.reset();
        currentArgument.reset();
        setRetVal.reset();
        functionSignature.reset();
        scope.reset();
        body.reset();
        function.reset();
    }
};

// The call frames of a run, innermost last, as a vector holds them; a frame that ends stays in
// storage for the next call (released, see VMCallFrame::release), which a fresh frame would
// otherwise build and destroy each time.
class VMCallFrames {
public:
    size_t size() const { return fCount; }
    bool empty() const { return fCount == 0; }
    // Frames pushed up to this many stay where they are.
    size_t capacity() const { return fFrames.size(); }
    void reserve(size_t count)
    {
        if (count > fFrames.size()) {
            fFrames.resize(count);
        }
    }
    VMCallFrame& operator[](size_t at) { return fFrames[at]; }
    const VMCallFrame& operator[](size_t at) const { return fFrames[at]; }
    VMCallFrame& back() { return fFrames[fCount - 1]; }
    const VMCallFrame& back() const { return fFrames[fCount - 1]; }
    VMCallFrame& emplace_back()
    {
        if (fCount == fFrames.size()) [[unlikely]] {
            grow();
        }
        VMCallFrame& frame = fFrames[fCount++];
        frame.reuse();
        return frame;
    }
    void pop_back() { fFrames[--fCount].release(); }

private:
    [[gnu::noinline]] void grow() { fFrames.emplace_back(); }

    std::vector<VMCallFrame> fFrames;
    size_t fCount = 0;
};

// The call frames of a run, innermost last. Their registers and lists follow one another in
// storage that stays for the next calls (a call allocates none of its own).
struct VMCallStack {
    VMCallFrames frames;
    std::vector<IOMNodePtr> registers;
    std::vector<OMStored::Scalar> scalars;
    std::vector<IOMNodeArray> lists;
    std::unique_ptr<bool[]> isListFailed;
    size_t isListFailedSize = 0;
    uint32_t registerTop = 0;
    uint32_t listTop = 0;
    // The frames below this one store no bindings kept aside any more (see settle).
    size_t settledFrames = 0;
    // The run suspended while its calls unwound from a refused one (see CallFramesGuard).
    bool isUnwinding = false;
    // The root's operation was past the nesting bound when the frames' bodies started: they count
    // afresh, and a suspension inside one must not lose the root's mark.
    bool isRootTooDeep = false;
    // The maps that call scopes left for the next ones (see OMScope::MapReuse).
    std::vector<IOMNodeMapPtr> spareMaps;
    // A CALL that takes the tree walk's steps (while they suspend): its arguments as they hand them
    // on, and whether the steps start after a call that gave no value.
    bool isContinuing = false;
    bool isAfterCall = false;
    bool isAllResolved = false;
    ResolvedArgumentListPtr arguments;
    // A CALL_VALUE's callee as the tree walk calls it (OMStored::rewrapFactory).
    OMStoredPtr callee;
    // The stack's room for the bound of the call depth, read by the step's first call (every
    // call of a step starts at the same depth of the stack: startCallFrame's).
    OMCall::StackRoom stackRoom;
    bool isStackRoomRead = false;
    // Where the root's scope chain held the callees called by name (a few names).
    static constexpr size_t MAX_ROOT_CALLEES = 8;
    std::vector<std::pair<std::string, ScopeNameCache>> rootCallees;
    // What the run's calls of a function with this signature and body keep for each call: the
    // body's program, the bound names' bits, and the position of each name's slot (the bindings
    // put the same names in the same slots each time). Both held, so that neither is freed and
    // another made in its place while the run lasts.
    struct Callee {
        FunctionSignaturePtr signature;
        OMExpressionPtr body;
        const VMProgram* program = nullptr;
        uint64_t boundNames = 0;
        // The slots' names as the first binding into slots kept them (once isSlotsKnown), and
        // each of the program's names' position among them.
        uint8_t count = 0;
        const std::string* names[OMCall::BoundSlots::MAX_VARIABLES] = {};
        bool isSlotsKnown = false;
        std::vector<uint8_t> slotOfName;
        // The function binds its parameters alone (no local variables), this many.
        bool isParametersOnly = false;
        size_t parameterCount = 0;
        // Where the root's scope chain held the callee of each of the program's calls (a call
        // names the same callee each time: its cache needs no search by name).
        std::vector<ScopeNameCache> calleeCaches;
    };
    static constexpr size_t MAX_CALLEES = 8;
    std::vector<Callee> callees;

    // The entry of the function's signature and body (null when the run keeps no more of them).
    // (An entry holds both: while it lasts, no other one takes either's address.)
    Callee* calleeOf(const IOMNode& function, const FunctionSignature* signature, const OMExpression* body)
    {
        for (Callee& callee : callees) {
            if (callee.signature.get() == signature && callee.body.get() == body) {
                return &callee;
            }
        }
        if (callees.size() >= MAX_CALLEES) {
            return nullptr;
        }
        Callee& callee = callees.emplace_back();
        callee.signature = function.getFunctionSignature();
        callee.body = function.getExpression();
        callee.program = programOf(*body);
        callee.boundNames = boundNameBits(*signature);
        const StringList& parameters = signature->getParameterList();
        // (Entry 0 is the function's own name.)
        callee.parameterCount = parameters.empty() ? 0 : parameters.size() - 1;
        callee.isParametersOnly = signature->getLocalVariables().empty();
        callee.calleeCaches.resize(callee.program->fCalls.size());
        return &callee;
    }
    // The positions of the program's names among the frame's slots, when its slots hold the
    // names the entry knows; else null.
    static const uint8_t* slotsOf(Callee& known, const VMCallFrame& frame)
    {
        const OMCall::BoundSlots& slots = frame.slots;
        if (! known.isSlotsKnown) {
            known.isSlotsKnown = true;
            known.count = slots.count;
            std::copy(slots.names, slots.names + slots.count, known.names);
            const std::vector<const std::string*>& names = frame.program->fNames;
            const std::vector<const std::string*>& storedNames = frame.program->fStoredNames;
            // (After the names, an assignment's stored name at nameCacheOfAssignment's index.)
            known.slotOfName.resize(names.size() + frame.program->fBinaries.size(), slots.count);
            for (size_t at = 0; at < names.size(); ++at) {
                known.slotOfName[at] = static_cast<uint8_t>(slots.position(*names[at]));
            }
            for (size_t at = 0; at < storedNames.size(); ++at) {
                if (storedNames[at]) {
                    known.slotOfName[names.size() + at] = static_cast<uint8_t>(slots.position(*storedNames[at]));
                }
            }
        }
        if (known.count != slots.count || ! std::equal(slots.names, slots.names + slots.count, known.names)) {
            return nullptr;
        }
        return known.slotOfName.data();
    }
    // The run's task and root scope, while a step runs (for the scopes made in it).
    const TaskPtr* task = nullptr;
    const OMScopePtr* rootScope = nullptr;

    // A scope of the class the host's deferrable factory makes, for the questions a frame in slots
    // answers as its scope would (made once: the factory has no other effect).
    OMScopePtr hostScopeSample;
    [[gnu::noinline]] const OMScope* getHostScopeSample(const OMScopePtr& parent)
    {
        if (! hostScopeSample) {
            hostScopeSample = IScriptHost::get().scopeFactory(parent, SCOPE_RELATION_READ_WRITE);
        }
        return hostScopeSample.get();
    }

    // The scopes of the frames that have none, made from the lowest of them on (each the parent of
    // the next, the first's the caller's scope) as the host's factory made them when the calls
    // began (a plain factory's stay plain though one be installed since then), each holding the
    // bindings its slots kept.
    [[gnu::noinline]] void makeScopes()
    {
        const size_t last = frames.size() - 1;
        for (size_t at = frames[last].firstInSlots; at <= last; ++at) {
            VMCallFrame& frame = frames[at];
            const OMScopePtr& parent = at == 0 ? *rootScope : frames[at - 1].scope;
            OMScopePtr callScope = frame.isHostScopeLate
                                       ? IScriptHost::get().scopeFactory(parent, SCOPE_RELATION_READ_WRITE)
                                       : OMScope::factory(parent, SCOPE_RELATION_READ_WRITE);
            if (! callScope) {
                // (Out of memory: the frame goes on in its caller's scope rather than in none.)
                SANITY_CHECK_FAILED("callScope");
                frame.slots.clear();
                frame.scope = parent;
                continue;
            }
            OMCall::storeSlots(*task, callScope, frame.slots);
            frame.isChildOfCaller = callScope->getParentScope() == parent &&
                                    callScope->getParentScopeRelationType() == SCOPE_RELATION_READ_WRITE;
            frame.scope = std::move(callScope);
            if (const IOMNodeMap* map = frame.scope->getVariablesAsIs()) {
                frame.boundMap = map;
                frame.boundIdentity = map->getIdentity();
                frame.boundVersion = map->getVersion();
            }
        }
    }

    // Before other code runs (the step ends with frames left: the task suspends or yields), each
    // call scope stores the bindings it kept aside (OMScope::deferThisAndArguments), so that
    // whatever runs meanwhile finds them as the tree walk's call leaves them. (The frames still
    // in slots have no scope that anything could find: only the frames know them, and a scope
    // knows its parent, not its children.)
    [[gnu::noinline]] void settle()
    {
        const size_t withScopes = frames.back().scope ? frames.size() : frames.back().firstInSlots;
        for (size_t at = settledFrames; at < withScopes; ++at) {
            frames[at].scope->storeDeferredBindings();
        }
        settledFrames = withScopes;
    }

    // The same for each call of the root's program.
    std::vector<ScopeNameCache> rootCalleeCaches;
    // Where the root's scope chain held the callee of the call `at` of the frame that runs (its
    // program `program`), if the run keeps that.
    ScopeNameCache* calleeCacheOf(const VMProgram& program, uint32_t at, const std::string& name)
    {
        if (! frames.empty()) {
            ScopeNameCache* caches = frames.back().calleeCaches;
            return caches ? &caches[at] : rootCalleeCache(name);
        }
        if (rootCalleeCaches.size() != program.fCalls.size()) {
            rootCalleeCaches.resize(program.fCalls.size());
        }
        return &rootCalleeCaches[at];
    }
    ScopeNameCache* rootCalleeCache(const std::string& name)
    {
        for (auto& callee : rootCallees) {
            if (callee.first == name) {
                return &callee.second;
            }
        }
        if (rootCallees.size() >= MAX_ROOT_CALLEES) {
            return nullptr;
        }
        rootCallees.emplace_back(name, ScopeNameCache());
        return &rootCallees.back().second;
    }
};

// Counts the run's call frames into the task's calls on the stack while a step of the run runs.
class CallFramesGuard {
public:
    CallFramesGuard(Task& task, VMCallStack& calls) : fTask(task), fCalls(calls)
    {
        fTask.fCallDepth += static_cast<uint32_t>(fCalls.frames.size());
        fTask.fVMCallFrames += static_cast<uint32_t>(fCalls.frames.size());
        if (fCalls.isUnwinding) [[unlikely]] {
            fTask.fIsCallTooDeep = true;
            fCalls.isUnwinding = false;
        }
    }
    ~CallFramesGuard()
    {
        const auto count = static_cast<uint32_t>(fCalls.frames.size());
        fTask.fVMCallFrames -= count;
        fTask.fCallDepth -= count;
        // A suspension leaves the stack, which ends the count of its calls: frames still on the
        // run go on unwinding when it resumes, rather than each going on with its body.
        if (count > 0 && fTask.fIsCallTooDeep) [[unlikely]] {
            fCalls.isUnwinding = true;
        }
        if (fTask.fCallDepth == 0) {
            fTask.fIsCallTooDeep = false;
        }
    }
    CallFramesGuard(const CallFramesGuard&) = delete;
    CallFramesGuard& operator=(const CallFramesGuard&) = delete;

private:
    Task& fTask;
    VMCallStack& fCalls;
};

bool findInFramesAtOnce(VMCallStack& calls, size_t from, const OMScopePtr& rootScope, const std::string& name,
                        IOMNodePtr& node, ScopeNameCache* rootCache);

// The scope of the frame that runs, used as the scope itself (no count of references taken per
// step). A call frame without a scope yet gets it when anything takes the scope; the reads and
// stores below, and the operators that only check that they have a scope, do without.
struct ScopeOfFrame {
    const OMScopePtr* current;
    VMCallStack* calls;

    [[gnu::always_inline]] const OMScopePtr& get() const
    {
        if (! *current) [[unlikely]] {
            calls->makeScopes();
        }
        return *current;
    }
    operator const OMScopePtr&() const { return get(); }
    OMScope* operator->() const { return get().get(); }
    OMScope& operator*() const { return *get(); }
    // A frame whose variables are in its slots.
    bool isInSlots() const { return ! *current; }
    // A scope for the operators, which only check that they have one.
    const OMScopePtr& any() const { return *calls->rootScope; }
    // As the scope's own (a map, once made).
    bool isMap() const { return ! *current || (*current)->getType() == OMType::Map; }

    // As OMScope::readVariableAtOnce, ownVariableStoredAtOnce and storeOwnVariableAtOnce of the
    // scope, which the slots answer while there is none.
    [[gnu::always_inline]] bool readVariableAtOnce(const std::string& name, IOMNodePtr& node,
                                                   ScopeNameCache* cache) const
    {
        if (*current) [[likely]] {
            return (*current)->readVariableAtOnce(name, node, cache);
        }
        // (Its own variables first, in line: most reads of a call's body are of its parameters.)
        if (const IOMNodePtr* variable = calls->frames.back().slots.find(name)) {
            node = *variable;
            return true;
        }
        return findInFramesAtOnce(*calls, calls->frames.size(), *calls->rootScope, name, node, nullptr);
    }
    // As OMScope::rememberedVariable of the scope (none while the slots hold the variables).
    const IOMNodePtr* rememberedVariable(const ScopeNameCache* cache) const
    {
        return *current ? (*current)->rememberedVariable(cache) : nullptr;
    }
    // The value of the frame's own variable of that name while its slot holds it without a node:
    // true, `value` holding it (a snapshot, for a read consumed at once); else false.
    // (The running program's name of that index: its slot is known without a search.)
    // (An undefined value, which registers do not hold without a node, is read from its node.)
    [[gnu::always_inline]] bool readScalarAtOnce(const VMProgram& program, uint32_t nameIndex,
                                                 OMStored::Scalar& value) const
    {
        if (*current) {
            return false;
        }
        // (No bit is set at the position past the slots, which a name not among them has.)
        OMCall::BoundSlots& slots = calls->frames.back().slots;
        const size_t at = slotPosition(program, nameIndex, *program.fNames[nameIndex]);
        if (! (slots.scalarBits & (1u << at))) {
            return false;
        }
        value = slots.scalars[at];
        return true;
    }
    // The frame's slots while they hold its own variable of the name `name`, `at` its position;
    // else null. `nameIndex` is the name's index among the running program's slot positions (see
    // VMCallStack::slotsOf).
    [[gnu::always_inline]] OMCall::BoundSlots* ownSlots(const VMProgram& program, size_t nameIndex,
                                                        const std::string& name, size_t& at) const
    {
        if (*current) {
            return nullptr;
        }
        at = slotPosition(program, nameIndex, name);
        OMCall::BoundSlots& slots = calls->frames.back().slots;
        return at < slots.count ? &slots : nullptr;
    }
    // The position of the frame's slot of that name (see ownSlots), the slots' count when none.
    [[gnu::always_inline]] size_t slotPosition(const VMProgram& program, size_t nameIndex,
                                               const std::string& name) const
    {
        const VMCallFrame& frame = calls->frames.back();
        return frame.slotOfName && frame.program == &program ? frame.slotOfName[nameIndex] : frame.slots.position(name);
    }
    [[gnu::always_inline]] const IOMNodePtr* ownVariableStoredAtOnce(const std::string& name,
                                                                      ScopeNameCache* cache) const
    {
        if (*current) [[likely]] {
            return (*current)->ownVariableStoredAtOnce(name, cache);
        }
        const IOMNodePtr* variable = calls->frames.back().slots.find(name);
        return variable && *variable && ! (*variable)->getDataStructureParent() ? variable : nullptr;
    }
    bool storeOwnVariableAtOnce(const std::string& name, const IOMNodePtr& value, ScopeNameCache& cache) const
    {
        if (! *current) {
            IOMNodePtr* variable = const_cast<IOMNodePtr*>(ownVariableStoredAtOnce(name, &cache));
            if (! variable || ! value) {
                return false;
            }
            // A scalar is noted stored as the scope's store notes it; anything else is stored by
            // the scope itself.
            if (value->asStored() && OMStored::isScalarType(value->getType())) {
                if (*variable != value) {
                    *variable = value;
                    OMStored::noteMemberStored(value);
                }
                return true;
            }
        }
        return get()->storeOwnVariableAtOnce(name, value, cache);
    }
};

// A name's bit among 64, for a quick test of whether it may be one of a few names.
uint64_t nameBit(const std::string& name)
{
    const size_t size = name.size();
    const unsigned mix = size == 0 ? 0 : static_cast<unsigned char>(name[0]) + 3u * static_cast<unsigned char>(name[size - 1]);
    return uint64_t(1) << ((mix + 7u * static_cast<unsigned>(size)) & 63u);
}

// The bits of the names that a call's bindings may store (OMCall::bindAtOnce).
uint64_t boundNameBits(const FunctionSignature& functionSignature)
{
    static const uint64_t always = nameBit("this") | nameBit("arguments");
    uint64_t bits = always;
    const StringList& parameters = functionSignature.getParameterList();
    // Entry 0 is the function's own name, which is not bound.
    for (size_t position = 1; position < parameters.size(); ++position) {
        bits |= nameBit(parameters[position]);
    }
    for (const std::string& local : functionSignature.getLocalVariables()) {
        bits |= nameBit(local);
    }
    return bits;
}

// The callee's lookup by name from the scope of the frame that runs, as
// scope->readVariableAtOnce(name, function) gives it: the call frames' scopes from the innermost
// on (a scope whose names are still the bound ones passed without a search, when they cannot
// hold the name), then the root's scope chain.
bool findInFramesAtOnce(VMCallStack& calls, size_t from, const OMScopePtr& rootScope, const std::string& name,
                        IOMNodePtr& function, ScopeNameCache* rootCache)
{
    const uint64_t bit = nameBit(name);
    for (size_t at = from; at-- > 0;) {
        VMCallFrame& frame = calls.frames[at];
        if (! frame.scope) {
            // Its bindings, in its slots ("this" and "arguments" are left to the full resolution).
            if ((frame.boundNamesInSlots & bit) == 0) {
                // None of the frames in slots from here down binds the name.
                at = frame.firstInSlots;
                continue;
            }
            if ((frame.boundNames & bit) == 0) {
                continue;
            }
            if (IOMNodePtr* variable = frame.slots.find(name)) {
                function = *variable;
                return true;
            }
            if (frame.slots.hasThis && (name == "this" || name == "arguments")) {
                function = nullptr;
                return false;
            }
            continue;
        }
        if (! frame.isChildOfCaller) {
            return frame.scope->readVariableAtOnce(name, function);
        }
        const IOMNodeMap* map = frame.scope->getVariables(name);
        if (! map) {
            function = nullptr;
            return false;
        }
        if (map == frame.boundMap && map->getIdentity() == frame.boundIdentity &&
            map->getVersion() == frame.boundVersion && (frame.boundNames & bit) == 0) {
            continue;
        }
        const auto found = map->find(name);
        if (found != map->end()) {
            // A null entry is a fault that the full resolution reports.
            function = found->second;
            return function != nullptr;
        }
    }
    return rootScope->readVariableAtOnce(name, function, rootCache);
}

bool findCalleeAtOnce(VMCallStack& calls, const OMScopePtr& rootScope, const std::string& name,
                      IOMNodePtr& function, ScopeNameCache* rootCache)
{
    return findInFramesAtOnce(calls, calls.frames.size(), rootScope, name, function, rootCache) &&
           function != nullptr;
}

// Whether the innermost scope of the caller answers a call of the name itself (a host's
// function), which the steps then ask it for. (A frame still in slots answers as the scope it will
// get: a plain one as the scope its chain starts from, a host's as any of the host's.)
bool answersCallItself(VMCallStack& calls, const ScopeOfFrame& scope, const OMScopePtr& rootScope,
                       const std::string& name)
{
    const OMScope* innermost = scope.current->get();
    if (! innermost) {
        const VMCallFrame& frame = calls.frames.back();
        if (frame.isHostScopeLate) [[unlikely]] {
            innermost = calls.getHostScopeSample(rootScope);
        }
        else {
            const size_t first = frame.firstInSlots;
            innermost = first > 0 ? calls.frames[first - 1].scope.get() : rootScope.get();
        }
    }
    return innermost && innermost->answersCallItself(name);
}

// How a CALL goes on.
enum class CallStart {
    PUSHED,           // the callee's frame runs next
    STEPS,            // the tree walk's steps after the evaluation of the arguments
    STEPS_AFTER_CALL, // the same, after a call that gave no value
};

// The arguments of a call as the tree walk's resolution hands them on: each value up to one that
// is missing, and whether all are resolved. A call with receiver checked them before it (ARGUMENT,
// which logged a missing one). The first `tested` were tested when they were taken, as the
// resolution tests each after its evaluation (`isTestedResolved` what that gave): a test again
// now, after a later one passed the nesting bound, would answer otherwise.
ResolvedArgumentListPtr argumentList(const IOMNodePtr* arguments, const VMInstruction& call, bool& isAllResolved,
                                     uint32_t tested = 0, bool isTestedResolved = true)
{
    const uint32_t count = call.d;
    const bool isChecked = call.e != 0;
    ResolvedArgumentListPtr list = OMNode::resolvedArgumentListFactory();
    isAllResolved = isTestedResolved;
    if (! list) {
        return list;
    }
    list->reserve(count);
    // Each value's test under the guards of the call's levels, as the tree walk asks it.
    OMNode::NestingGuard::Shift shift(call.levels);
    for (uint32_t position = 0; position < count; ++position) {
        if (! arguments[position]) {
            if (! isChecked) {
                SANITY_CHECK_FAILED("value");
            }
            break;
        }
        if (position >= tested) {
            isAllResolved = isAllResolved && arguments[position]->isResolved(ScriptPhase::RUN);
        }
        list->push_back(arguments[position]);
    }
    return list;
}

// A fresh CALL: the tree walk's steps where they do no more than find a script function and call
// it in a plain scope: the base that the function's name is first looked up in with the arguments
// (the receiver, else the first argument, else an undefined value) a plain value, which answers no
// such lookup; the function the receiver's member when it holds one of that name (a method call),
// else the scope chain's variable; or a computed callee (CALL_VALUE's), which needs no lookup. Then
// the call's checks and bindings as its first step takes them, and the body's frame pushed.
CallStart startCallFrame(Task& task, const TaskPtr& taskPtr, VMCallStack& calls, const VMProgram& program,
                         const VMInstruction& instruction, uint32_t pc, const VMRegisters& registers,
                         ScopeOfFrame& scope, const OMScopePtr& rootScope,
                         const IOMNodePtr* computedCallee = nullptr)
{
    // (An argument held without a node is a scalar, resolved: the run is clear here.)
    const IOMNodePtr* arguments = registers.nodes + instruction.c;
    const OMStored::Scalar* scalarArguments = registers.scalars + instruction.c;
    const uint32_t count = instruction.d;
    // (Whether each is held without a node, for the binding below.)
    bool areAllScalars = true;
    for (uint32_t position = 0; position < count; ++position) {
        const bool isHeld = OMStored::isHeld(scalarArguments[position]);
        // (A scalar's test does not depend on the levels above it, which a run keeps within the
        // bound: only a container's scan is asked under them.)
        if (! isHeld &&
            (! arguments[position] ||
             (OMStored::isScalarType(arguments[position]->getType())
                  ? ! arguments[position]->isResolved(ScriptPhase::RUN)
                  : ! isResolvedInRun(*arguments[position], false, instruction.levels)))) {
            return CallStart::STEPS;
        }
        areAllScalars = areAllScalars && isHeld && ! arguments[position];
    }
    const VMCall& call = program.fCalls[instruction.b];
    const IOMNodePtr* receiver = instruction.e && ! computedCallee ? &registers[instruction.e - 1] : nullptr;
    const IOMNode* base = receiver ? receiver->get() : count > 0 ? arguments[0].get() : nullptr;
    if ((base && typeid(*base) != typeid(OMStored)) || call.isScopeNotPlain.load(std::memory_order_relaxed)) {
        return CallStart::STEPS;
    }
    static const std::string noName;
    const std::string& name = computedCallee ? noName : call.expression->getIdentifier();
    IOMNodePtr function = computedCallee ? *computedCallee : nullptr;
    bool isMethod = false;
    if (receiver && base->getType() == OMType::Map && base->containsKey(name)) {
        // The member of a plain map is read at once.
        if (base->accessOMNodeReadOnlyResolved(nullptr, nullptr, name, function) && function &&
            function->getType() == OMType::Function) {
            isMethod = true;
        }
        else {
            function = nullptr;
        }
    }
    if (! computedCallee && ! isMethod &&
        (answersCallItself(calls, scope, rootScope, name) || ! findCalleeAtOnce(calls, rootScope, name, function,
                                                                 calls.calleeCacheOf(program, instruction.b, name)))) {
        return CallStart::STEPS;
    }
    if (! function || ! isExactly<OMStored>(*function) || function->getType() != OMType::Function) {
        return CallStart::STEPS;
    }
    // (Read in place: the run's entry of the function holds them, or else the frame.)
    const OMStored& stored = *function->asStored();
    const OMExpression* body = stored.functionExpressionAsIs();
    const FunctionSignature* functionSignature = stored.functionSignatureAsIs();
    if (! body || ! functionSignature) {
        // (As the full read, which reports a function without code.)
        function->getExpression();
        return CallStart::STEPS;
    }
    ++task.fCallDepth;
    if (! calls.isStackRoomRead) {
        calls.stackRoom = OMCall::readStackRoom();
        calls.isStackRoomRead = true;
    }
    const OMCall::StackRoom& room = calls.stackRoom;
    if (! (! task.fIsCallTooDeep && room.admits(task.fCallDepth)) && ! OMCall::admitsNewCall(task, room)) {
        OMCall::endCall(task);
        return CallStart::STEPS_AFTER_CALL;
    }
    // Where the host's scopes are plain ones, or its factory makes them plain for variables with
    // no other effect, the bindings wait in the frame's slots for the scope that is made when
    // something needs it (often never). (The frame pushed first, into storage
    // that does not move: the caller's scope may live in it.)
    if (calls.frames.size() == calls.frames.capacity()) {
        calls.frames.reserve(2 * calls.frames.size() + 8);
        if (! calls.frames.empty()) {
            scope.current = &calls.frames.back().scope;
        }
    }
    VMCallFrame& pushed = calls.frames.emplace_back();
    IScriptHost& host = IScriptHost::get();
    const bool isPlain = host.isScopeFactoryPlain();
    if (! isPlain) [[unlikely]] {
        pushed.isHostScopeLate = host.isScopeFactoryDeferrable();
    }
    VMCallStack::Callee* known = calls.calleeOf(*function, functionSignature, body);
    // A function of parameters alone, as many as the arguments, each held without a node: their
    // slots are the ones its earlier calls had (no name to check again).
    const bool isAllScalars = known && known->isSlotsKnown && known->isParametersOnly && ! receiver &&
                              known->count == count && known->parameterCount == count && areAllScalars;
    const bool isInSlots =
        (isPlain || pushed.isHostScopeLate) &&
        (isAllScalars ? OMCall::bindScalarsIntoSlots(pushed.slots, known->names, scalarArguments, count)
                      : OMCall::bindIntoSlots(pushed.slots, *functionSignature,
                                              functionSignature->getLocalVariables(), isMethod,
                                              receiver ? *receiver : nullptr, arguments, count, scalarArguments));
    OMScopePtr callScope;
    bool isChildOfCaller = true;
    if (! isInSlots) {
        // A scope binds nodes.
        registers.nodesFrom(instruction.c, count);
        calls.frames.pop_back();
        callScope = host.scopeFactory(scope, SCOPE_RELATION_READ_WRITE);
        if (! callScope) {
            OMCall::endCall(task);
            SANITY_CHECK_FAILED("callScope");
            return CallStart::STEPS_AFTER_CALL;
        }
        if (! callScope->isPlainForVariables()) {
            // The steps make their own scope: this call site leaves its calls to them from now on.
            call.isScopeNotPlain.store(true, std::memory_order_relaxed);
            OMCall::endCall(task);
            return CallStart::STEPS;
        }
        isChildOfCaller = callScope->getParentScope() == scope.get() &&
                          callScope->getParentScopeRelationType() == SCOPE_RELATION_READ_WRITE;
        calls.frames.emplace_back();
    }
    VMCallFrame& callee = calls.frames.back();
    if (! known) {
        callee.body = function->getExpression();
        callee.functionSignature = function->getFunctionSignature();
    }
    if (! isInSlots && ! OMCall::bindAtOnce(taskPtr, callScope, known ? known->signature : callee.functionSignature,
                                  functionSignature->getLocalVariables(), isMethod,
                                  receiver ? *receiver : nullptr, arguments, count, callee.setRetVal,
                                  callee.currentArgument, callee.argumentsArray, true, true)) {
        calls.frames.pop_back();
        OMCall::endCall(task);
        return CallStart::STEPS_AFTER_CALL;
    }
    callee.program = known ? known->program : programOf(*body);
    callee.calleeCaches = known ? known->calleeCaches.data() : nullptr;
    callee.function = std::move(function);
    callee.scope = std::move(callScope);
    callee.callerPc = pc;
    if (! callee.scope) {
        if (known) {
            callee.boundNames = known->boundNames;
            callee.slotOfName = isAllScalars ? known->slotOfName.data() : VMCallStack::slotsOf(*known, callee);
        }
        else {
            callee.boundNames = boundNameBits(*functionSignature);
        }
        const size_t at = calls.frames.size() - 1;
        const bool isAfterSlots = at > 0 && ! calls.frames[at - 1].scope;
        callee.firstInSlots = isAfterSlots ? calls.frames[at - 1].firstInSlots : at;
        callee.boundNamesInSlots =
            callee.boundNames | (isAfterSlots ? calls.frames[at - 1].boundNamesInSlots : uint64_t(0));
    }
    else if (const IOMNodeMap* map = callee.scope->getVariablesAsIs()) {
        callee.boundMap = map;
        callee.boundIdentity = map->getIdentity();
        callee.boundVersion = map->getVersion();
        callee.boundNames = known ? known->boundNames : boundNameBits(*functionSignature);
    }
    callee.isChildOfCaller = isChildOfCaller;
    // The callee's registers and lists after the caller's (its arguments were bound first: the
    // storage may move).
    callee.registerBase = calls.registerTop;
    calls.registerTop += callee.program->fRegisterCount;
    if (calls.registers.size() < calls.registerTop) {
        calls.registers.resize(std::max<size_t>(calls.registerTop, 2 * calls.registers.size()));
        calls.scalars.resize(calls.registers.size(), NO_SCALAR_VALUE);
    }
    callee.listBase = calls.listTop;
    calls.listTop += callee.program->fListCount;
    if (calls.lists.size() < calls.listTop) {
        calls.lists.resize(std::max<size_t>(calls.listTop, 2 * calls.lists.size()));
    }
    if (calls.isListFailedSize < calls.listTop) {
        const size_t size = std::max<size_t>(calls.listTop, 2 * calls.isListFailedSize);
        auto grown = std::make_unique<bool[]>(size);
        std::copy(calls.isListFailed.get(), calls.isListFailed.get() + calls.isListFailedSize, grown.get());
        calls.isListFailed = std::move(grown);
        calls.isListFailedSize = size;
    }
    ++task.fVMCallFrames;
    return CallStart::PUSHED;
}

// The end of the innermost call frame with the body's value: the call's value as the tree walk's
// call ends it (none while the calls unwind after one went too deep, a return unwrapped); the
// frame is dropped and the caller's counter returned.
// (The first part: the frame's registers and lists emptied, the caller's counter returned.)
void emptyCallFrame(VMCallStack& calls, uint32_t& callerPc, VMSpareNodes& spares)
{
    VMCallFrame& callee = calls.frames.back();
    callerPc = callee.callerPc;
    // (The arrays read once: a node kept among the spares does not move them.)
    IOMNodePtr* const nodes = calls.registers.data();
    OMStored::Scalar* const scalars = calls.scalars.data();
    for (uint32_t at = callee.registerBase, top = calls.registerTop; at < top; ++at) {
        if (nodes[at]) {
            spares.keep(nodes[at]);
        }
        scalars[at].type = NO_SCALAR;
    }
    for (uint32_t at = callee.listBase; at < calls.listTop; ++at) {
        calls.lists[at].clear();
    }
    calls.registerTop = callee.registerBase;
    calls.listTop = callee.listBase;
}

// (The last part: the frame dropped.)
void dropCallFrame(Task& task, VMCallStack& calls)
{
    calls.frames.pop_back();
    calls.settledFrames = std::min(calls.settledFrames, calls.frames.size());
    --task.fVMCallFrames;
    OMCall::endCall(task);
}

IOMNodePtr endCallFrame(Task& task, VMCallStack& calls, IOMNodePtr value, uint32_t& callerPc, VMSpareNodes& spares)
{
    emptyCallFrame(calls, callerPc, spares);
    // (A body that failed ends without value: its script error was reported where it happened.)
    if (task.fIsCallTooDeep) {
        value = nullptr;
    }
    else if (value && value->isWrappedReturnValue()) {
        // A `return` inside the function ends here.
        value = value->unwrapReturnValue();
        if (! value) {
            SANITY_CHECK_FAILED("retVal");
        }
    }
    dropCallFrame(task, calls);
    return value;
}

} // namespace

} // namespace Vtl

#endif
