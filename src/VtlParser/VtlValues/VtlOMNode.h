#ifndef VTL_OM_NODE_H
#define VTL_OM_NODE_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "VtlParser/VtlValues/VtlIOMNode.h"
#include "VtlUtils/VtlLimits.h"

namespace Vtl {

// The operator codes of expression nodes. A binary operator's code is also its precedence in the
// parser; 27 is not used.
enum class BinOp : int32_t {
    INDEX = 2,
    MULTIPLY = 3,
    DIVIDE = 4,
    MODULO = 5,
    ADD = 6,
    SUBTRACT = 7,
    SHIFT_LEFT = 8,
    SHIFT_RIGHT = 9,
    LT = 10,
    LE = 11,
    GT = 12,
    GE = 13,
    EQ = 14,
    IDENTICAL = 15,
    NOT_IDENTICAL = 16,
    NE = 17,
    BIT_AND = 18,
    BIT_XOR = 19,
    BIT_OR = 20,
    BOOL_AND = 21,
    BOOL_OR = 22,
    CONDITIONAL = 23,
    ASSIGN = 24,
    COMMA = 25,
    SEMICOLON = 26,
    WHILE = 28,
    DO_WHILE = 29,
};

// A comparison operator's answer for two values of one order, from "less" and "equal" (the
// operators that are no ordering answer "not equal").
inline bool comparisonAnswer(BinOp binOp, bool isLess, bool isEqual)
{
    switch (binOp) {
    case BinOp::LT:
        return isLess;
    case BinOp::LE:
        return isLess || isEqual;
    case BinOp::GT:
        return ! isLess && ! isEqual;
    case BinOp::GE:
        return ! isLess;
    case BinOp::EQ:
    case BinOp::IDENTICAL:
        return isEqual;
    default:
        return ! isEqual;
    }
}

enum class UnOp : int32_t {
    PRE_DECREMENT = 2,
    PRE_INCREMENT = 3,
    POST_DECREMENT = 4,
    POST_INCREMENT = 5,
    NEGATIVE = 6,
    POSITIVE = 7,
    BOOL_NOT = 8,
    BIT_NOT = 9,
    TYPEOF = 10,
    RETURN = 11,
};

// 2: the conditional operator a ? b : c; 3: if (a) {b} else {c}.
enum class TernOp : int32_t { CONDITIONAL = 2, IF_ELSE = 3 };

// The default implementation of IOMNode: every operation answers neutrally, so that a node kind
// overrides only what it stores. The conversions, the text forms and the hash are written against
// the typed getters and serve every node kind unchanged.
class OMNode : public virtual IOMNode {
public:
    // Peers may send deeply nested data: the recursive operations stop past this many nested
    // values on one thread (the limit of nesting depth). Its default is chosen so that the
    // deepest recursion (a copy, two frames per level) fits a 512 KiB host stack with room for
    // the evaluation above it, also in instrumented builds; a larger setting still stops at the
    // end of the stack.
    static unsigned maxNestingDepth() { return static_cast<unsigned>(Limits::get(Limit::MAX_NESTING_DEPTH)); }

private:
    // The nesting bound's state and the thread's stack bounds in one thread-local block: a guard,
    // made on every step of evaluation, then finds them all with one thread-local address lookup.
    // Declared here so that the questions asked on every step of the bytecode read it in line.
    struct NestingState {
        enum class Known { NOT_READ, YES, NO };
        unsigned depth = 0;
        bool isTooDeep = false;
        // A run of the bytecode holds the mark past the guards of its operands (see Hold).
        bool isHeld = false;
        Known stackKnown = Known::NOT_READ;
        uintptr_t stackLow = 0;
        size_t stackSize = 0;
    };
    static constinit thread_local NestingState tNesting;

public:
    // Counts the nesting of the recursive value operations on this thread. Past the bound the
    // first to see it reports the script error "value nested too deeply" and marks the whole
    // operation as failed; every level then stops, and the outermost gives its empty result.
    class NestingGuard {
    public:
        NestingGuard();
        ~NestingGuard();
        NestingGuard(const NestingGuard&) = delete;
        NestingGuard& operator=(const NestingGuard&) = delete;

        // True once the bound was passed, until the outermost operation has ended.
        static bool isTooDeep() { return tNesting.isTooDeep; }
        // The nesting levels entered on this thread.
        static unsigned getDepth() { return tNesting.depth; }
        // True when guards made here, up to `levels` nested, would each pass without effect
        // (not too deep, within the bound by count and with stack to spare): a fast path may then
        // leave them out. False near the bound, where the guards must run and report.
        static bool isClear(unsigned levels);

        // A called script function counts its own nesting from 0 (its depth is bounded by the
        // call guard); the caller's count comes back when the body has ended or suspended. A
        // body that the bytecode runs holds the mark as Hold does.
        class Restart {
        public:
            explicit Restart(bool isHeld = false);
            ~Restart();
            Restart(const Restart&) = delete;
            Restart& operator=(const Restart&) = delete;

        private:
            unsigned fSavedDepth;
            bool fSavedIsTooDeep;
            bool fSavedIsHeld;
        };

        // The bytecode runs the levels of an operand of the root without a guard that spans
        // them: while it holds, the mark of a nesting too deep outlives the guards that end at
        // level 0 (as the tree walk's guard of that operand would keep it), until endOutermost
        // at the next operand or the hold's end.
        class Hold {
        public:
            Hold();
            ~Hold();
            Hold(const Hold&) = delete;
            Hold& operator=(const Hold&) = delete;

        private:
            bool fSavedIsHeld;
        };
        // The mark ends when no level is entered.
        static void endOutermost();
        // The mark set again where a frame suspended under it resumes (OMFunctionState).
        static void resumeTooDeep();

        // Levels that a caller has entered without a guard of its own each (the bytecode runs
        // the levels of a tree in one loop) counted for what runs inside, as the guards would.
        class Shift {
        public:
            explicit Shift(unsigned levels);
            ~Shift();
            Shift(const Shift&) = delete;
            Shift& operator=(const Shift&) = delete;

        private:
            unsigned fLevels;
        };
    };

    // Below this much stack left on the thread, nesting counts as too deep whatever its count.
    static constexpr size_t NESTING_STACK_RESERVE = 32 * 1024;

    // The bytes of stack left below the caller's frame on this thread, and the size of the whole
    // stack; false when the thread's stack cannot be read.
    static bool getStackRemaining(size_t& remaining, size_t& stackSize);

    ~OMNode() override;

    bool atEnd(const IOMNodeArray::const_iterator& position) const override;
    bool atEnd(const IOMNodeMap::const_iterator& position) const override;
    IOMNodePtr clone(size_t cloneNestLevel) const override;
    OMInt getAsBits() const override;
    bool getAsBool() const override;
    GUID getAsGUID() const override;
    OMFloat getAsNum() const override;
    std::string getAsString() const override;
    std::string getAsIdentifier() const override;
    bool getBool() const override { return false; }
    IOMNodePtr getDataStructureParent() const override;
    OMDate getDate() const override { return 0; }
    OMFloat getFloat() const override { return 0.0; }
    OMExpressionPtr getExpression() const override;
    const std::string& getFunctionName() const override;
    FunctionSignaturePtr getFunctionSignature() const override;
    GUID getGUID() const override;
    OMInt getInt() const override { return 0; }
    StringList getMapKeys() const override;
    OMStoredPtr getOMStoredPtr() override;
    const OMStored* asStored() const override { return nullptr; }
    // "/" and the key of each level from the root container down ("/other/val5/1"); a node
    // without parent gives just its own key. A chain of parents longer than the nesting limit
    // (a structure that holds itself) gives "" and a script error.
    std::string getSelector() const override;
    size_t getSize() const override { return 0; }
    std::string getString() const override;
    OMType getType() const override { return OMType::Undefined; }
    size_t hash() const override;
    bool isDataStructure() const override { return dataStructureFlag(); }
    // An Expression node holding a keyword node, or an lvalue node (identifier, member, index,
    // call, built-in).
    bool isKeyword() const override;
    bool isLValue() const override;
    // A finished value: containers when all their members are; a function at run time; an
    // expression at run time when it is a keyword or an lvalue.
    bool isResolved(ScriptPhase scriptPhase) const override;
    bool isScalar() const override;
    bool set(bool b) override;
    bool set(OMFloat d) override;
    bool set(OMInt i) override;
    bool set(const std::string& str) override;
    bool set(const char* str) override;
    bool set(const IOMNodeArrayPtr& array) override;
    bool set(const IOMNodeMapPtr& map) override;
    bool set(const OMExpressionPtr& expression) override;
    bool set(const FunctionSignaturePtr& functionSignature, const OMExpressionPtr& expression) override;
    IOMNodePtr set(const IOMNode& other) override;
    IOMNodePtr set(const IOMNodePtr& other) override;
    bool setDataStructureParent(const IOMNodePtr& parent, const std::string& key) override;
    bool setDate(OMDate d) override;
    bool setEmptyArray() override;
    bool setEmptyMap() override;
    bool setError() override;
    bool setIsDataStructure(bool isDataStructure) override;
    bool setNaN() override;
    bool setNull() override;
    bool setNum(OMFloat d) override;
    bool setTo(const IOMNode& fromOMNode, size_t cloneNestLevel) override;
    bool setUndefined() override;
    std::string toString() const override;

    // Member access and assignment: the defaults of every node kind.
    bool accessOMNodeResolved(const OMScopePtr& scope, const ResolvedArgumentListPtr& resolvedArgumentList,
                              AccessType accessType, size_t idx, IOMNodePtr& omNode) override;
    bool accessOMNodeResolved(const OMScopePtr& scope, const ResolvedArgumentListPtr& resolvedArgumentList,
                              AccessType accessType, const std::string& attr, IOMNodePtr& omNode) override;
    // GET: the read-only access; GET_CREATE: a new Error node, success false; SET: nothing.
    void accessOMNodeResolved_yielding(const TaskPtr& task, bool& success, const OMScopePtr& scope,
                                       const ResolvedArgumentListPtr& resolvedArgumentList, AccessType accessType,
                                       size_t idx, IOMNodePtr& omNode) override;
    void accessOMNodeResolved_yielding(const TaskPtr& task, bool& success, const OMScopePtr& scope,
                                       const ResolvedArgumentListPtr& resolvedArgumentList, AccessType accessType,
                                       const std::string& attr, IOMNodePtr& omNode) override;
    // Resolves the arguments at run time first; when one does not resolve, nothing is accessed.
    void accessOMNodeUnresolved_yielding(const TaskPtr& task, bool& success, const OMScopePtr& scope,
                                         const UnresolvedArgumentListPtr& unresolvedArgumentList,
                                         AccessType accessType, size_t idx, IOMNodePtr& omNode) override;
    void accessOMNodeUnresolved_yielding(const TaskPtr& task, bool& success, const OMScopePtr& scope,
                                         const UnresolvedArgumentListPtr& unresolvedArgumentList,
                                         AccessType accessType, const std::string& attr, IOMNodePtr& omNode) override;
    bool accessOMNodeReadOnlyResolved(const OMScopePtr& scope, const ResolvedArgumentListPtr& resolvedArgumentList,
                                      const std::string& attr, IOMNodePtr& omNode) const override;
    bool accessOMNodeReadOnlyResolved(const OMScopePtr& scope, const ResolvedArgumentListPtr& resolvedArgumentList,
                                      size_t idx, IOMNodePtr& omNode) const override;
    // A new Error node, success false.
    void accessOMNodeReadOnlyResolved_yielding(const TaskPtr& task, bool& success, const OMScopePtr& scope,
                                               const ResolvedArgumentListPtr& resolvedArgumentList,
                                               const std::string& attr, IOMNodePtr& omNode) const override;
    void accessOMNodeReadOnlyResolved_yielding(const TaskPtr& task, bool& success, const OMScopePtr& scope,
                                               const ResolvedArgumentListPtr& resolvedArgumentList, size_t idx,
                                               IOMNodePtr& omNode) const override;
    // Refuses any argument list, even an empty one.
    void accessOMNodeReadOnlyUnresolved_yielding(const TaskPtr& task, bool& success, const OMScopePtr& scope,
                                                 const UnresolvedArgumentListPtr& unresolvedArgumentList, size_t idx,
                                                 IOMNodePtr& omNode) const override;
    void accessOMNodeReadOnlyUnresolved_yielding(const TaskPtr& task, bool& success, const OMScopePtr& scope,
                                                 const UnresolvedArgumentListPtr& unresolvedArgumentList,
                                                 const std::string& attr, IOMNodePtr& omNode) const override;
    // Undefined, outside any structure; members still linked here find out when they check.
    bool clear() override;
    bool containsKey(const std::string& attr) const override;
    bool containsKey(size_t idx) const override;
    bool deleteOMNode(size_t idx) const override;
    bool deleteOMNode(const std::string& attr) const override;
    // A plain value evaluates to itself.
    void eval_yielding(const TaskPtr& task, IOMNodePtr& result, const OMScopePtr& scope,
                       HandleReturnValue handleReturnValue) override;
    // The position in the containing array (SIZE_MAX when none), and the key in the containing map
    // or that position as text. The cached key is checked and repaired; a node that its container
    // no longer holds loses its link.
    size_t getDataStructureIdx() const override;
    std::string getDataStructureKey() const override;
    // The member; a new Error node (and a script error) when the access fails.
    IOMNodePtr getOMNode(size_t idx) const override;
    IOMNodePtr getOMNode(const std::string& attr) const override;
    IOMNodePtr pop() override;
    bool push(const IOMNodePtr& omNode) override;
    // Store the value as the member (the holder then holds the member) and give this node; null on
    // failure.
    IOMNodePtr setSync(const std::string& attr, IOMNodePtr& fromOMNode) override;
    IOMNodePtr setSync(size_t idx, IOMNodePtr& fromOMNode) override;
    // Store a depth-0 copy of the value and give the member; null on failure.
    IOMNodePtr setSyncToCloned(const std::string& attr, const IOMNodePtr& fromOMNode) override;
    IOMNodePtr setSyncToCloned(size_t idx, const IOMNodePtr& fromOMNode) override;
    // Store a depth-0 copy of the value as the member; the result holds the member.
    void set_yielding(const TaskPtr& task, IOMNodePtr& result, const std::string& attr,
                      const IOMNodePtr& fromOMNode) override;
    void set_yielding(const TaskPtr& task, IOMNodePtr& result, size_t idx, const IOMNodePtr& fromOMNode) override;
    // Copies the node into this one (depth 0); the holder then holds this node.
    void setAndAccess_yielding(const TaskPtr& task, bool& success, IOMNodePtr& omNode) override;
    // Stores the node as the member with SET; the holder then holds the member.
    void setAndAccess_yielding(const TaskPtr& task, bool& success, const std::string& attr,
                               IOMNodePtr& fromOMNode) override;
    void setAndAccess_yielding(const TaskPtr& task, bool& success, size_t idx, IOMNodePtr& fromOMNode) override;

    // New empty argument lists; null only when the allocation fails.
    static ResolvedArgumentListPtr resolvedArgumentListFactory();
    static UnresolvedArgumentListPtr unresolvedArgumentListFactory();

    // Resolves a node in a scope: containers are rebuilt from their resolved members, a named
    // function is defined in the scope, an expression is evaluated (run time, GET or SET) or
    // folded when it can be (parse time, or GET_CREATE). Without a scope the node itself.
    static void getResolvedNode_yielding(const TaskPtr& task, IOMNodePtr& resolved, AccessType accessType,
                                         const IOMNodePtr& node, const OMScopePtr& scope, ScriptPhase scriptPhase,
                                         HandleReturnValue handleReturnValue);
    // What a rebuilt container (an array or map literal resolved) holds of a member's resolved
    // value, which it takes over: scalars are its own, containers, functions and expressions shared.
    static IOMNodePtr rebuiltMember(IOMNodePtr& value);
    // Resolves each argument in order; a null list leaves the resolved list as it was.
    static void resolveArgumentList_yielding(const TaskPtr& task, ResolvedArgumentListPtr& resolvedArgumentList,
                                             AccessType accessType,
                                             const UnresolvedArgumentListPtr& unresolvedArgumentList,
                                             bool& isAllResolved, const OMScopePtr& scope, ScriptPhase scriptPhase);
    bool cmpOp_EQ(IOMNode& other, NodeReuse reuse = NodeReuse::KEEP) override;
    bool cmpOp_GT(IOMNode& other, NodeReuse reuse = NodeReuse::KEEP) override;
    bool cmpOp_LT(IOMNode& other, NodeReuse reuse = NodeReuse::KEEP) override;
    bool cmpOp_NE(IOMNode& other, NodeReuse reuse = NodeReuse::KEEP) override;
    bool isKeywordToken(Token token) const override;
    bool isWrappedReturnValue() const override;
    OMStoredPtr wrapReturnValue() override;
    IOMNodePtr unwrapReturnValue() override;

    // Value operations, called on the left operand's stored node: each reads both operands
    // completely, then stores into the result (which may be either operand) and answers success.
    virtual bool binop_add(const IOMNodePtr& result, IOMNode& other);
    virtual bool binop_bit_and(const IOMNodePtr& result, IOMNode& other);
    virtual bool binop_bit_or(const IOMNodePtr& result, IOMNode& other);
    virtual bool binop_bit_xor(const IOMNodePtr& result, IOMNode& other);
    virtual bool binop_bool_and(const IOMNodePtr& result, IOMNode& other);
    virtual bool binop_bool_or(const IOMNodePtr& result, IOMNode& other);
    virtual bool binop_divide(const IOMNodePtr& result, IOMNode& other);
    virtual bool binop_compare_identical(const IOMNodePtr& result, IOMNode& other);
    virtual bool binop_compare_ne(const IOMNodePtr& result, IOMNode& other);
    virtual bool binop_compare_not_identical(const IOMNodePtr& result, IOMNode& other);
    virtual bool binop_compare_eq(const IOMNodePtr& result, IOMNode& other);
    virtual bool binop_compare_gt(const IOMNodePtr& result, IOMNode& other);
    virtual bool binop_compare_ge(const IOMNodePtr& result, IOMNode& other);
    virtual bool binop_compare_lt(const IOMNodePtr& result, IOMNode& other);
    virtual bool binop_compare_le(const IOMNodePtr& result, IOMNode& other);
    virtual bool binop_index(const IOMNodePtr& result, IOMNode& other);
    virtual bool binop_multiply(const IOMNodePtr& result, IOMNode& other);
    virtual bool binop_subtract(const IOMNodePtr& result, IOMNode& other);
    virtual bool unop_bit_not(const OMStoredPtr& result);
    virtual bool unop_bool_not(const OMStoredPtr& result);
    virtual bool unop_negative(const OMStoredPtr& result);
    virtual bool unop_positive(const OMStoredPtr& result);
    // The increments and decrements change this node in place; the result receives the value
    // after the change (pre) or before it (post).
    virtual bool unop_post_decrement(const OMStoredPtr& result);
    virtual bool unop_post_increment(const OMStoredPtr& result);
    virtual bool unop_pre_decrement(const OMStoredPtr& result);
    virtual bool unop_pre_increment(const OMStoredPtr& result);
    virtual bool unop_typeof(const OMStoredPtr& result);

    // The operators over evaluated operands. NodeReuse REUSE lets that operand's node become the
    // result (only for temporaries the caller owns); KEEP never changes it. The forms with a
    // scope are the ones the expression nodes call; the forms over const nodes work on copies.
    static IOMNodePtr binaryOperation(BinOp binOp, IOMNode& node1, NodeReuse reuse1, IOMNode& node2,
                                      NodeReuse reuse2);
    static IOMNodePtr binaryOperation(BinOp binOp, const IOMNodePtr& node1, NodeReuse reuse1, const IOMNodePtr& node2,
                                      NodeReuse reuse2, const OMScopePtr& scope);
    static IOMNodePtr binaryOperation(BinOp binOp, const IOMNode& node1, const IOMNode& node2);
    // The scope form with both operands kept, made in result's own node when only result holds
    // that node and it is a plain scalar (a temporary of its caller); result is the value after.
    static void binaryOperationInto(BinOp binOp, const IOMNodePtr& node1, const IOMNodePtr& node2,
                                    const OMScopePtr& scope, IOMNodePtr& result);
    static OMStoredPtr unaryOperation(UnOp unOp, IOMNode& node, NodeReuse reuse);
    static IOMNodePtr unaryOperation(UnOp unOp, const IOMNodePtr& node, const OMScopePtr& scope, NodeReuse reuse);
    static OMStoredPtr unaryOperation(UnOp unOp, const IOMNode& node);
    // The chosen operand itself (not a copy).
    static IOMNodePtr ternaryOperation(TernOp ternOp, const IOMNodePtr& node1, const IOMNodePtr& node2,
                                       const IOMNodePtr& node3, const OMScopePtr& scope);

    // Parse-time node builders: the node that stands for an operator with its operands, a
    // keyword or a call. Each wraps the new expression in an Expression node and evaluates it once
    // at parse time in a throwaway scope; a resolved value replaces the expression (constant
    // folding). ",", ";" and "+" chains become one sequence (a left sequence of the same operator
    // is extended in place). A null result is a failed build: an assignment to a left operand
    // that is not an lvalue fails silently, the parser reports it.
    static void registerBinaryOperation_yielding(const TaskPtr& task, IOMNodePtr& result, BinOp binOp,
                                                 IOMNodePtr& node1, const IOMNodePtr& node2);
    // Keeps any value the trial gives (a constant `return` becomes a wrapped return value).
    static void registerUnaryOperation_yielding(const TaskPtr& task, IOMNodePtr& result, UnOp unOp,
                                                const IOMNodePtr& node);
    static void registerTernaryOperation_yielding(const TaskPtr& task, IOMNodePtr& result, TernOp ternOp,
                                                  const IOMNodePtr& node1, const IOMNodePtr& node2,
                                                  const IOMNodePtr& node3);
    // Never folded.
    static void registerKeywordOperation_yielding(const TaskPtr& task, IOMNodePtr& result, Token token);
    static void registerFunctionOperation_yielding(const TaskPtr& task, IOMNodePtr& result, const IOMNodePtr& parent,
                                                   const std::string& functionName,
                                                   const UnresolvedArgumentListPtr& unresolvedArgumentList);
    static void registerFunctionOperation_yielding(const TaskPtr& task, IOMNodePtr& result, const IOMNodePtr& parent,
                                                   Token token,
                                                   const UnresolvedArgumentListPtr& unresolvedArgumentList);

    // The `typeof` text of a type code; "error" for a code outside 1 to 14.
    static const char* getTypeOfStr(OMType type);

    // One script-level error: written only while the script-error log is on, to its file (opened
    // for each message) or, without a path, to standard error; never fails visibly. An error of
    // work done for a requester (ScriptErrors::current) is kept for its reply instead.
    static void logScriptError(const char* message);
    // The same for an error of a statement that has already ended (a data request's refusal that
    // comes later): where the process's own errors go, it is placed where that statement was
    // (place, "name:line" as getScriptPlace gave it then) instead of where the script stands now.
    static void logScriptErrorAt(const std::string& place, const char* message);
    static void setLogScriptErrors(bool isLogScriptErrors) { fLogScriptErrors = isLogScriptErrors; }
    static bool getLogScriptErrors() { return fLogScriptErrors; }
    // Whether the side table of links holds memory (only while a node has a link there).
    static bool isSideLinkTableAllocated();
    static void setScriptErrorLogFile(const std::string& path);
    static const std::string& getScriptErrorLogFile();
    // Where the script that is running now stands ("name:line" or "name:line:column"), asked
    // for each script error and written before it; installed by a program that runs a named
    // script, none by default (nothing is written before the message then). It is given the
    // error's message (null when only the place is asked) and may word the whole line for its
    // user instead: a result that ends with a line end is the line written.
    typedef std::string (*ScriptErrorPlaceFtn)(const char* message);
    static void setScriptErrorPlace(ScriptErrorPlaceFtn placeFtn);
    // That place now; empty when none is installed.
    static std::string getScriptPlace();
    // Script errors reported so far in this process, written or not.
    static uint64_t getScriptErrorCount();
    // Given every script error's message, whether the log is on or not, on the thread that
    // reports it: the host library hands its host the errors of the host's evaluations so.
    // None by default.
    typedef void (*ScriptErrorHookFtn)(const char* message);
    static void setScriptErrorHook(ScriptErrorHookFtn hookFtn);

    // A double as a signed 64-bit integer when it is a whole number that the integer holds
    // exactly; false for fractions, NaN, infinities and values outside the range (never UB).
    static bool toExactOMInt(OMFloat d, OMInt& i);

protected:
    OMNode() = default;

    // The text of a Function value: function name(a, b){body}; empty after a failed check.
    std::string functionText() const;

    // A data-structure member's link to its container and its cached key there, and whether the
    // node is part of a data structure at all. Made when the node is first linked or marked, so
    // that the many values outside data structures carry one null pointer for all of it.
    struct DataStructureLink {
        std::string key;
        WeakIOMNodePtr parent;
        bool isDataStructure = false;
    };
    // Where the node keeps its link: the link if the node has one, the link made on first use,
    // and forgetting it. The classes built on OMNode keep it themselves, so that OMNode holds no
    // data: it then shares the node's first vtable pointer, and calls made through it need no
    // adjusting thunk. A class that keeps none gets its link from a side table.
    virtual DataStructureLink* findDataStructureLink() const;
    virtual DataStructureLink& dataStructureLink() const;
    virtual void forgetDataStructureLink();
    bool dataStructureFlag() const
    {
        const DataStructureLink* link = findDataStructureLink();
        return link && link->isDataStructure;
    }
    void setDataStructureFlag(bool isDataStructure)
    {
        if (isDataStructure || findDataStructureLink()) {
            dataStructureLink().isDataStructure = isDataStructure;
        }
    }

    static bool fLogScriptErrors;

private:
    // logScriptError's work; givenPlace (null: none) stands for the place function's answer.
    static void logScriptErrorPlaced(const char* message, const std::string* givenPlace);
    struct SideLinks;
    static SideLinks& sideLinks();
    template <typename Key>
    void accessResolvedDefault_yielding(const TaskPtr& task, bool& success, const OMScopePtr& scope,
                                        const ResolvedArgumentListPtr& resolvedArgumentList, AccessType accessType,
                                        const Key& key, IOMNodePtr& omNode);
    template <typename Key>
    void accessUnresolved_yielding(const TaskPtr& task, bool& success, const OMScopePtr& scope,
                                   const UnresolvedArgumentListPtr& unresolvedArgumentList, AccessType accessType,
                                   const Key& key, IOMNodePtr& omNode);
    template <typename Key>
    void accessReadOnlyUnresolved_yielding(const TaskPtr& task, bool& success, const OMScopePtr& scope,
                                           const UnresolvedArgumentListPtr& unresolvedArgumentList, const Key& key,
                                           IOMNodePtr& omNode) const;
    template <typename Key>
    void setAndAccessMember_yielding(const TaskPtr& task, bool& success, const Key& key, IOMNodePtr& fromOMNode);
    template <typename Key>
    void setMember_yielding(const TaskPtr& task, IOMNodePtr& result, const Key& key, const IOMNodePtr& fromOMNode);
    // Searches the parent for this node: caches its key and gives its position (SIZE_MAX for a map
    // member); drops the link when it is not there.
    size_t findInParent(const IOMNodePtr& parent) const;

    std::string scalarAsString() const;
    std::string scalarToString() const;
    size_t scalarHash() const;
    std::string arrayAsString() const;
    std::string arrayToString() const;
    std::string mapToString() const;
    std::string dateToString() const;
    size_t containerHash() const;
};

} // namespace Vtl

#endif
