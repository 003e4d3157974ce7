#ifndef VTL_OM_STORED_H
#define VTL_OM_STORED_H

#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <unordered_map>
#include <vector>

#include "VtlParser/VtlValues/VtlOMNode.h"
#include "VtlParser/VtlValues/VtlRunningTask.h"

// The keywords and built-in function names of the script language, numbered in case-insensitive
// alphabetical order of their texts. The numbers are fixed: the built-in dispatch and the
// expression nodes compare them. 45 stands for no token; 27, 28, 30 to 32, 37, 48, 50, 65, 66,
// 74 and 77 have no text.
enum class Token : int32_t {
    _abs = 0,
    _base64decode = 1,
    _base64encode = 2,
    _break = 3,
    _createSelfSignedCodeSignCertificate = 4,
    _debugger = 5,
    _decrypt = 6,
    _dirCreate = 7,
    _dirDelete = 8,
    _dirExists = 9,
    _dirScan = 10,
    _do = 11,
    _else = 12,
    _encrypt = 13,
    _enquote = 14,
    _eval = 15,
    _evalScript = 16,
    _exit = 17,
    _false = 18,
    _fileClose = 19,
    _fileDelete = 20,
    _fileExists = 21,
    _fileOpen = 22,
    _fileRead = 23,
    _fileWrite = 24,
    _for = 25,
    _function = 26,
    _getEnv = 29,
    _if = 33,
    _indexOf = 34,
    _isNaN = 35,
    _keys = 36,
    _length = 38,
    _logError = 39,
    _logMessage = 40,
    _logNote = 41,
    _logTrace = 42,
    _logWarning = 43,
    _NaN = 44,
    _none = 45,
    _null = 46,
    _output = 47,
    _parentPath = 49,
    _parseFloat = 51,
    _parseInt = 52,
    _parseScript = 53,
    _pathSegmentFromLeft = 54,
    _pathSegmentFromRight = 55,
    _pop = 56,
    _push = 57,
    _quit = 58,
    _readFile = 59,
    _reference = 60,
    _return = 61,
    _scriptFilePath = 62,
    _sendData = 63,
    _setDataRequestCallBack = 64,
    _size = 67,
    _sqr = 68,
    _sqrt = 69,
    _stdErr = 70,
    _stdIn = 71,
    _stdOut = 72,
    _stringify = 73,
    _substr = 75,
    _sysInfo = 76,
    _toLowerCase = 78,
    _toString = 79,
    _toUpperCase = 80,
    _true = 81,
    _typeof = 82,
    _undefined = 83,
    _var = 84,
    _while = 85,
    _writeFile = 86,
    _yield = 87,
};

namespace Vtl {

// Where an item of a nested parse ends: the construct that asks for the item passes its kind.
enum class ParseType : int32_t {
    EXPRESSION = 0,      // a statement or a parenthesised subexpression
    MAP_VALUE = 1,       // ends at , }
    ARRAY_ELEMENT = 2,   // ends at , ]
    ARGUMENT = 3,        // ends at , )
    PARAMETER = 4,       // ends at , )
    BRANCH = 5,          // if, else and while bodies: ; ends and is consumed
    FOR_HEADER = 6,      // ends at ; ) with the comma operator
    FOR_BODY = 7,        // ; ends and is consumed
    ITEM = 8,            // conditions, indexes, the second option of ?:, items inside braces
    BODY = 9,            // the body of do, the first statement of a function body
    FIRST_OPTION = 10,   // the first option of ?: ends at :
    COMMA_OPERATOR = 11, // , is the comma operator
    RETURN_VALUE = 12,   // ; ends and is consumed
};

// The concrete value: every script value that is not an expression-tree node lives in one, and
// arrays and maps of them make up every data structure of the language. Containers are held
// through shared pointers and may be shared by several nodes (a copy at depth 0 shares them).
// Runtime thread only.
class OMStored : public virtual OMNode {
protected:
    // Only the factories, and the classes built on stored nodes, construct nodes.
    struct ConstructionKey {
        explicit ConstructionKey() = default;
    };
    // The members of a map node (null for any other type), read in place: a scope chain's lookup
    // reads every scope of a deep recursion and must not pay a resumable call for each.
    const IOMNodeMap* getOwnMap() const { return ownMap(); }

public:
    // Permission bits of a member; a member without an entry has all of them.
    static constexpr int PERMISSION_READ = 1;
    static constexpr int PERMISSION_WRITE = 2;
    static constexpr int PERMISSION_ALL = 7;

    explicit OMStored(ConstructionKey);
    ~OMStored() override;
    OMStored(const OMStored&) = delete;
    OMStored& operator=(const OMStored&) = delete;

    // Factories. A setter that fails is logged and the node comes back as it left it.
    static OMStoredPtr undefinedFactory();
    static OMStoredPtr nullFactory();
    static OMStoredPtr nanFactory();
    static OMStoredPtr errorFactory();
    static OMStoredPtr arrayFactory();
    static OMStoredPtr mapFactory();
    static OMStoredPtr dateFactory(OMDate d);
    static OMStoredPtr factory(bool b);
    static OMStoredPtr factory(OMInt i);
    // A NaN gives the NaN value.
    static OMStoredPtr factory(OMFloat d);
    static OMStoredPtr factory(const std::string& str);
    static OMStoredPtr factory(const char* str);
    static OMStoredPtr factory(const OMExpressionPtr& expression);
    static OMStoredPtr factory(const FunctionSignaturePtr& functionSignature, const OMExpressionPtr& expression);
    // The container is held, not copied.
    static OMStoredPtr factory(const IOMNodeArrayPtr& array);
    static OMStoredPtr factory(const IOMNodeMapPtr& map);
    // A copy at depth 0.
    static OMStoredPtr factory(const IOMNode& fromOMNode);
    // A copy down to the given depth: 0 shares the containers of a plain node, n copies n levels
    // of containers, SIZE_MAX copies all; data-structure members are always rebuilt.
    static OMStoredPtr cloneFactory(const IOMNode& fromOMNode, size_t cloneNestLevel);
    static OMStoredPtr cloneFactory(const IOMNodePtr& fromOMNode, size_t cloneNestLevel);
    // The node itself when it is a stored node, else a new stored node holding a copy.
    static OMStoredPtr rewrapFactory(IOMNode& fromOMNode);
    static ConstOMStoredPtr rewrapFactory(const IOMNode& fromOMNode);

    // The number of stored nodes alive. Counted on the runtime thread only: the count is read and
    // written atomically (any thread may read it), but its updates are plain increments, exact
    // while one thread at a time makes and releases nodes (tests that make nodes on threads of
    // their own run one such thread at a time).
    static OMInt getOMStoredCount() { return fOMStoredCount.load(std::memory_order_relaxed); }

    // Containers that hold one another (a tree whose nodes link to their parent, an array that
    // holds itself) are reclaimed by trial deletion over the containers that had a container
    // stored into them: what only the candidates' own members hold is garbage. Runs at once;
    // runtime thread only, where no caller holds a bare pointer into a container (between
    // timeslices).
    static size_t collectCycles();
    // Runs the collection when the candidates grew by a factor since the last run, or, at the
    // end of a task, when any was added since. Between timeslices only.
    static void collectCyclesIfDue(bool isTaskEnd);
    // The containers the collector looks at (live or not yet swept).
    static size_t getCycleCandidateCount();
    // While one lives, stores note no candidates on this thread: a tree read from text (the
    // parser's literals) holds no cycle.
    class AcyclicStores {
    public:
        AcyclicStores();
        ~AcyclicStores();
        AcyclicStores(const AcyclicStores&) = delete;
        AcyclicStores& operator=(const AcyclicStores&) = delete;
    };

    // Whoever stores a node into a container's array or map directly (not through the node's own
    // operations) calls this with the stored node: it keeps the cached resolved state exact.
    static void noteMemberStored(const IOMNodePtr& member);
    // As above, knowing the container: a container known to be plain (see fPlainEpoch) can then
    // be stored without making every other container check its members again.
    static void noteMemberStored(const IOMNodePtr& member, OMStored& container);
    // A scope (its map holds variables), for the stores that may close a cycle of containers.
    virtual bool holdsVariables() const { return false; }

    // IOMNode
    bool atEnd(const IOMNodeArray::const_iterator& position) const override;
    bool atEnd(const IOMNodeMap::const_iterator& position) const override;
    IOMNodePtr clone(size_t cloneNestLevel) const override;
    bool getBool() const override;
    OMDate getDate() const override;
    OMFloat getFloat() const override;
    OMExpressionPtr getExpression() const override;
    // As the general test, reading the expression in place (every evaluated value is asked).
    bool isWrappedReturnValue() const override;
    bool isKeywordToken(Token token) const override;
    // A returned value passing out of a statement list keeps the wrapper its return made: when
    // nothing else holds this wrapped return value or its expression, it wraps a copy of `value`
    // (what it wraps, unwrapped) in place of `value`; a number or truth value that only `value`
    // and this wrapper hold is its own copy. False, and nothing changed, when the wrapper may be
    // seen elsewhere (a parsed `return` is held by its tree).
    bool carryReturnedCopy(const IOMNodePtr& value);
    // What `folds` statement lists that a return ends carry out of `value`, its value (resolved,
    // no return itself), as each list's fold does with the wrapper that the return made (see
    // carryReturnedCopy): a number or truth value that only `value` holds stays itself, anything
    // else is copied; null when a copy failed twice. The bytecode's calls end so without a wrapper.
    static IOMNodePtr returnedCopy(IOMNodePtr value, uint32_t folds);
    FunctionSignaturePtr getFunctionSignature() const override
    {
        return fHasExtras ? extrasIfAny()->functionSignature : nullptr;
    }
    // A function's code and signature as it holds them (no count taken; null where getExpression
    // or getFunctionSignature would give none), for a caller that holds them by other means.
    const OMExpression* functionExpressionAsIs() const
    {
        return fType == OMType::Function && fHasExtras ? extrasIfAny()->expression.get() : nullptr;
    }
    const FunctionSignature* functionSignatureAsIs() const
    {
        return fHasExtras ? extrasIfAny()->functionSignature.get() : nullptr;
    }
    GUID getGUID() const override;
    OMInt getInt() const override;
    StringList getMapKeys() const override;
    IOMNodeIteratorPtr getNodeIterator() const override;
    OMStoredPtr getOMStoredPtr() override;
    const OMStored* asStored() const override { return this; }
    bool isDataStructure() const override { return dataStructureFlag(); }
    size_t getSize() const override;
    std::string getString() const override;
    OMType getType() const override { return fType; }
    bool isResolved(ScriptPhase scriptPhase) const override;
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
    bool setDate(OMDate d) override;
    bool setEmptyArray() override;
    bool setEmptyMap() override;
    bool setError() override;
    bool setNaN() override;
    bool setNull() override;
    bool setTo(const IOMNode& fromOMNode, size_t cloneNestLevel) override;
    bool setUndefined() override;

    // Member access: arrays by index (a numeric key serves too), maps by key. GET never changes
    // the node; SET and GET_CREATE store, filling the gap when an array is too short; a data
    // structure links what it stores. Any argument list is refused.
    using OMNode::accessOMNodeResolved;
    void accessOMNodeResolved_yielding(const TaskPtr& task, bool& success, const OMScopePtr& scope,
                                       const ResolvedArgumentListPtr& resolvedArgumentList, AccessType accessType,
                                       size_t idx, IOMNodePtr& omNode) override;
    void accessOMNodeResolved_yielding(const TaskPtr& task, bool& success, const OMScopePtr& scope,
                                       const ResolvedArgumentListPtr& resolvedArgumentList, AccessType accessType,
                                       const std::string& attr, IOMNodePtr& omNode) override;
    using OMNode::accessOMNodeReadOnlyResolved;
    void accessOMNodeReadOnlyResolved_yielding(const TaskPtr& task, bool& success, const OMScopePtr& scope,
                                               const ResolvedArgumentListPtr& resolvedArgumentList,
                                               const std::string& attr, IOMNodePtr& omNode) const override;
    void accessOMNodeReadOnlyResolved_yielding(const TaskPtr& task, bool& success, const OMScopePtr& scope,
                                               const ResolvedArgumentListPtr& resolvedArgumentList, size_t idx,
                                               IOMNodePtr& omNode) const override;
    bool deleteOMNode(size_t idx) const override;
    bool deleteOMNode(const std::string& attr) const override;
    IOMNodePtr pop() override;
    bool push(const IOMNodePtr& omNode) override;
    // Whether the container holding `size` elements (entries) may take one more: false, with the
    // script error, once it holds maxContainerElements. Input never decides a container's memory.
    static bool hasRoomForElement(size_t size);
    // Store the value itself (no copy, no link); omNode receives it.
    void set_yielding(const TaskPtr& task, IOMNodePtr& omNode, const std::string& attr,
                      const IOMNodePtr& value) override;
    void set_yielding(const TaskPtr& task, IOMNodePtr& omNode, size_t idx, const IOMNodePtr& value) override;
    void setAndAccess_yielding(const TaskPtr& task, bool& success, IOMNodePtr& omNode) override;
    void setAndAccess_yielding(const TaskPtr& task, bool& success, const std::string& attr,
                               IOMNodePtr& fromOMNode) override;
    void setAndAccess_yielding(const TaskPtr& task, bool& success, size_t idx, IOMNodePtr& fromOMNode) override;

    // Evaluation and calls.
    // The node's value in the scope: containers are rebuilt from their members' values (members
    // without a value are dropped), an expression is evaluated at run time, a named function
    // defines itself in the scope, every other value is its own. Without a scope the node itself.
    void eval_yielding(const TaskPtr& task, IOMNodePtr& result, const OMScopePtr& scope,
                       HandleReturnValue handleReturnValue) override;
    // Reads and parses the script file, then evaluates it with the file as the scope's current
    // script file; a missing file gives no result.
    static void evalScript_yielding(const TaskPtr& task, IOMNodePtr& result, const OMScopePtr& scope,
                                    const std::string& scriptFilePath, HandleReturnValue handleReturnValue);
    // Calls this Function value in a new scope below the caller's: the parameters bind the
    // receiver (when it is not the function's owner) and the arguments, missing ones are
    // Undefined; the local variables start Undefined; "this" and "arguments" are defined when
    // there is something to put in them. Scalars are bound as copies, containers and functions
    // are shared with the caller. A call deeper than the running thread's stack allows gives the
    // script error "call stack too deep" and no value. retVal stays null for a node that is not
    // a function.
    virtual void callNodeAsFunction_yielding(const TaskPtr& task, IOMNodePtr& retVal, bool isMethod,
                                             const IOMNodePtr& thisNode,
                                             const ResolvedArgumentListPtr& resolvedArgumentList,
                                             const OMScopePtr& scope);
    // Calls the function of that name: a member of the receiver for a method call, else the
    // scope chain's variable. No value when the name holds no function.
    static void functionOperation_yielding(const TaskPtr& task, IOMNodePtr& retVal, const std::string& functionName,
                                           bool isMethod, const IOMNodePtr& thisNode,
                                           const ResolvedArgumentListPtr& resolvedArgumentList,
                                           const OMScopePtr& scope);
    // The lookup of functionOperation_yielding, done at once where it cannot suspend (no receiver
    // to ask, a chain of plain scopes): true when that decided it, with `function` the function
    // to call, or null when the name holds none (the script error logged as by the call); false
    // leaves the lookup to functionOperation_yielding.
    static bool findFunctionAtOnce(const std::string& functionName, bool isMethod, const IOMNodePtr& thisNode,
                                   const OMScopePtr& scope, OMStoredPtr& function);
    static void functionOperation_yielding(const TaskPtr& task, IOMNodePtr& retVal, Token token, bool isMethod,
                                           const IOMNodePtr& thisNode,
                                           const ResolvedArgumentListPtr& resolvedArgumentList,
                                           const OMScopePtr& scope);

    // Scanners: the character-level work of the parser and the number conversions.
    // After optional blanks the stream must continue with exactly `chars`; else it is set back.
    virtual void parseChars_yielding(const TaskPtr& task, bool& matched, const InputStreamPtr& stream,
                                     const std::string& chars);
    // As parseChars_yielding, and no identifier character may follow the keyword.
    virtual void parseKeyword_yielding(const TaskPtr& task, bool& matched, const InputStreamPtr& stream,
                                       const std::string& keyword);
    // One number from the stream into this node (radix: see the number scanner).
    virtual bool parseNum(const InputStreamPtr& stream, int radix);
    virtual void parseNum_yielding(const TaskPtr& task, bool& done, const InputStreamPtr& stream, int radix);
    // The number literal that starts at text[position] (a digit) into this node, read as the
    // parser reads one (negative: after a minus sign); position moves past it.
    bool scanNumberLiteral(const std::string& text, size_t& position, bool isNegative);
    // Plain data text (literals, arrays, maps with quoted keys, nested) read straight into this
    // node, giving what the parser gives; false, with the node untouched, for any other text
    // (malformed data included), which is then the parser's to read. Nested deeper than the limit
    // of parse nesting (or the given bound), it is the parser's too.
    bool parseDataText(const std::string& text);
    bool parseDataText(const std::string& text, uint64_t maxNesting);

    // The script parser. Deeper nesting of brackets, braces, calls and statements than the limit
    // of parse nesting is a parse error: each level is a nested resumable call, re-made on the C++
    // stack at every resume, and parse plus evaluation of the deepest script must fit a 512 KiB
    // host stack. The tree is bounded by the same limit: each link of a chain (a prefix or postfix
    // operator, a member, an index, a call, an operator such as `=` or `-` folded onto another)
    // is a level, since releasing, printing, compiling and evaluating a tree recurse once per level.
    // One expression or statement from the stream into this node; success only for a complete
    // parse (a failed one leaves the node as it was or undefined). Callers outside the parser
    // pass nest level 0 and ParseType::EXPRESSION; the parser passes a nested parse the tree level
    // it starts at and learns the deepest level it reached.
    virtual void parseExpression_yielding(const TaskPtr& task, bool& success, const InputStreamPtr& stream,
                                          size_t nestLevel, ParseType parseType, size_t treeLevel = 0,
                                          size_t* reachedTreeLevel = nullptr);
    // A whole script, statement after statement, into this node (a ; sequence of them).
    virtual void parseExpressionList_yielding(const TaskPtr& task, bool& success, const InputStreamPtr& stream);
    // As parseExpressionList_yielding (the same statements, the same script errors), keeping no
    // statement's tree: statementCount is raised by the number of statements the sequence would
    // hold (the first and every later one that is not empty).
    virtual void checkExpressionList_yielding(const TaskPtr& task, bool& success, const InputStreamPtr& stream,
                                              size_t& statementCount);
    // What parsing the script into this node and evaluating it (HandleReturnValue::UNWRAP) gives,
    // for a script whose check found more than one statement: the statements are parsed and run
    // one after the other, so that only one statement's tree lives at a time. Run only after a
    // successful check: the script's statements all parse.
    virtual void evalStatements_yielding(const TaskPtr& task, IOMNodePtr& result, const OMScopePtr& scope,
                                         const std::string& script);
    // Whether an eval text runs statement by statement (evalStatements_yielding): a long text of
    // more than one statement; a short one is parsed whole as before. isParsed: false when a long
    // text does not parse (its script errors logged as a parse logs them); true otherwise.
    static bool isEvaluatedStatementWise(const std::string& script, bool& isParsed);
    // Applies the waiting prefix operators (last read first) to the operand and appends it to
    // operands; operand receives the node stored.
    virtual void pushOperandOnStack_yielding(const TaskPtr& task, bool& success, IOMNodePtr& operand,
                                             std::vector<UnOp>& unOps, std::vector<IOMNodePtr>& operands);
    // Parses and evaluates the statements of the task's input stream as they arrive; a prompted
    // stream gets each result echoed. done: the input ended normally.
    virtual void parseAndEvalStream_yielding(const TaskPtr& task, bool& done, const OMScopePtr& scope,
                                             IOMNodePtr* result);

    // A String left operand that is its own result appends in place.
    bool binop_add(const IOMNodePtr& result, IOMNode& other) override;

    // Room for the digits of an Int.
    struct Digits {
        char text[24];
    };
    // The text that getAsString gives of a plain String or Int value, where that call's guard
    // would pass: true, `text` viewing it (an Int's digits written into `digits`), valid while the
    // value and `digits` stay as they are; false for any other value. Keys and concatenations
    // read it without building a string.
    bool viewPlainText(std::string_view& text, Digits& digits) const;
    // What binop_add appends in place when `target` is a String that only its pointer holds
    // (copyInto made it) and `other` a plain String or Int (viewPlainText) that keeps the text
    // within its bound: true, appended; else false, nothing changed.
    static bool appendPlainText(const IOMNodePtr& target, const IOMNode& other);

    // A scalar that only this pointer holds and that carries nothing beyond its value (no
    // extras, never stored into a container): a copy of it would be the same in every respect,
    // so it may stand for its own copy.
    // (Inline, and the count read first: the operators ask it of every value they might reuse.)
    static bool isOwnCopy(const IOMNodePtr& value)
    {
        if (! value || value.use_count() != 1) {
            return false;
        }
        const OMStored* stored = value->asStored();
        return stored && isScalarType(stored->fType) && ! stored->fHasExtras && ! stored->fIsMember &&
               typeid(*stored) == typeid(OMStored);
    }
    // What cloneFactory(source, 0) gives for a plain scalar where its guard passes, made in `spare`
    // (a value for which isOwnCopy holds) instead of a new node: true; else false, nothing changed.
    static bool copyInto(const IOMNodePtr& spare, const IOMNode& source);
    // A scalar's value as plain data, for a binding made later (a call scope's "this" and
    // "arguments" in the bytecode's calls): what a copy of the value holds, and no node.
    struct ScalarCopy {
        OMType type = OMType::Undefined;
        uint8_t shortLength = 0;
        unsigned char value[11] = {};
    };
    // What value->clone(SIZE_MAX) would make of the value now, kept as plain data when the copy
    // holds nothing apart from its node (a plain scalar without extras, shared text or GUID):
    // true; else false.
    static bool takeScalarCopy(const IOMNodePtr& value, ScalarCopy& copy);
    // That copy made a node.
    static OMStoredPtr scalarCopyFactory(const ScalarCopy& copy);
    // Neither a container nor code.
    static bool isScalarType(OMType type)
    {
        return type != OMType::Array && type != OMType::Map && type != OMType::Expression && type != OMType::Function;
    }
    // When `variable` is a plain scalar and `value` a plain number (no extras, no subclass),
    // the variable's node takes the number, as the store of a copy of it would leave the variable
    // holding (the caller knows no one else sees the node): true; else false, nothing changed.
    static bool takesNumberInPlace(const IOMNodePtr& variable, const IOMNodePtr& value);
    // A scalar that the parsed code holds as an operand (a literal, or a value folded while
    // parsing): ++ and -- give what they would give on a copy of it and leave it as written, so
    // that the code gives the same on every run. Copies never carry the mark.
    static void markCodeLiteral(const IOMNodePtr& node)
    {
        const OMStored* stored = node ? node->asStored() : nullptr;
        if (stored && isScalarType(stored->fType)) {
            const_cast<OMStored*>(stored)->fIsCodeLiteral = true;
        }
    }
    bool isCodeLiteral() const { return fIsCodeLiteral; }

    // The operators' fast paths over numbers read and write these directly.
    bool isNumber() const { return fType == OMType::Int || fType == OMType::Float; }
    // Nothing beyond the type and the value: no permissions, code or data-structure link.
    bool isPlainValue() const { return ! fHasExtras; }
    // getAsNum of an Int or Float.
    OMFloat getNumber() const { return fType == OMType::Int ? static_cast<OMFloat>(fUnion.fInt) : fUnion.fFloat; }
    // As setNum: NaN, a whole number as Int, else Float.
    void setNumber(OMFloat d);
    // This node becomes a copy of the number `source` holds (as a copy of a plain value does).
    void copyNumber(const OMStored& source)
    {
        changeValue(source.fType);
        if (source.fType == OMType::Int) {
            fUnion.fInt = source.fUnion.fInt;
        }
        else {
            fUnion.fFloat = source.fUnion.fFloat;
        }
    }
    // As set(bool), without the virtual call.
    void setBool(bool b)
    {
        changeValue(OMType::Bool);
        fUnion.fBool = b;
    }
    // An arithmetic operator (+ - * /) or a comparison over two Int, Float or Bool values, the left
    // one plain, as the general path gives it, where the caller knows that path's nesting guards
    // would pass: the result made in `result`'s node when only `result` holds it (isOwnCopy), else
    // in a new node that `result` takes. True when done; false, nothing changed, for anything else.
    // (Inline: the bytecode runs it for every operator over numbers.)
    static bool scalarOperationInto(BinOp binOp, const IOMNodePtr& node1, const IOMNodePtr& node2,
                                    IOMNodePtr& result);
    // A Bool, Int, Float or NaN value held as plain data, without a node (the bytecode's
    // registers): its type and the bits of its value as a node holds them; or a String of up to
    // SHORT_TEXT_MAX bytes (as a node keeps one inline), its characters from `head` on into `bits`.
    // (The text's bytes are set only for a String: the many numbers pay no stores for them.)
    struct Scalar {
        OMType type = OMType::Undefined;
        uint8_t shortLength;
        char head[3];
        uint64_t bits = 0;

        Scalar() = default;
        constexpr Scalar(OMType scalarType, uint64_t scalarBits)
            : type(scalarType), shortLength(0), head{}, bits(scalarBits)
        {
        }
        // A String's characters (the 11 bytes from `head` on, read through the whole value).
        char* text() { return reinterpret_cast<char*>(this) + offsetof(Scalar, head); }
        const char* text() const { return reinterpret_cast<const char*>(this) + offsetof(Scalar, head); }
        std::string_view shortText() const { return std::string_view(text(), shortLength); }
    };
    static_assert(sizeof(Scalar) == 16 && offsetof(Scalar, bits) == offsetof(Scalar, head) + sizeof Scalar::head,
                  "a Scalar's text runs on from head into bits");
    // The longest text a node keeps inline, and a Scalar holds.
    static constexpr size_t SHORT_TEXT_MAX = 11;
    // A value that scalarOperation takes: a Bool, Int or Float.
    static bool isOperandScalar(const Scalar& value)
    {
        constexpr uint32_t SCALAR_OPERANDS =
            (1u << static_cast<int>(OMType::Bool)) | (1u << static_cast<int>(OMType::Int)) |
            (1u << static_cast<int>(OMType::Float));
        return ((SCALAR_OPERANDS >> static_cast<int>(value.type)) & 1u) != 0;
    }
    // A String kept in this plain node (no extras, no shared text) as plain data, what a copy of
    // it holds: true, `scalar` holding it; else false.
    bool shortTextScalar(Scalar& scalar) const
    {
        if (fType != OMType::String || fSlot) {
            return false;
        }
        scalar.type = OMType::String;
        scalar.shortLength = fShortLength;
        std::memcpy(scalar.text(), fUnion.fShortText, SHORT_TEXT_MAX);
        return true;
    }
    // `text`, a short String held as plain data, takes the text that viewPlainText gives of this
    // node (or of `value`, held as plain data) appended, where the whole is still a short text (no
    // longer than SHORT_TEXT_MAX, nor than the bound of a string's length): true; else false,
    // `text` then holding no value (the node path gives the value, or the error).
    bool appendPlainTextTo(Scalar& text) const;
    static bool appendPlainTextTo(Scalar& text, const Scalar& value);
    // viewPlainText of a String or Int held as plain data (where the node's guard would pass).
    static bool viewPlainText(const Scalar& value, std::string_view& text, Digits& digits);
    // The type of a Scalar that holds no value (no type of a value has it).
    static constexpr OMType NO_SCALAR_TYPE = static_cast<OMType>(0);
    // takesNumberInPlace for an Int or Float held as plain data.
    static bool takesNumberInPlace(const IOMNodePtr& variable, const Scalar& value);
    // takeScalarCopy of a value held as plain data (no node).
    static bool takeScalarCopy(const Scalar& value, ScalarCopy& copy);
    // Whether a Scalar holds a value (one without a type stands for none: the node is the value).
    static bool isHeld(const Scalar& value) { return value.type != NO_SCALAR_TYPE; }
    // This value as an operand of scalarOperation: a plain Bool, Int or Float (the left operand
    // also without extras): true, `scalar` holding it; else false.
    bool scalarOperand(Scalar& scalar, bool isLeft) const
    {
        constexpr uint32_t SCALAR_OPERANDS =
            (1u << static_cast<int>(OMType::Bool)) | (1u << static_cast<int>(OMType::Int)) |
            (1u << static_cast<int>(OMType::Float));
        if (((SCALAR_OPERANDS >> static_cast<int>(fType)) & 1u) == 0 || (isLeft && fHasExtras)) {
            return false;
        }
        scalar.type = fType;
        scalar.bits = fUnion.fBits;
        return true;
    }
    // scalarOperand of a left operand that scalarUnaryOn may step in place: also no literal of
    // the code (see markCodeLiteral).
    bool steppableOperand(Scalar& scalar) const
    {
        return ! (fHasExtras | fIsCodeLiteral) && scalarOperand(scalar, false);
    }
    // getAsNum of a Bool, Int or Float held as plain data.
    static OMFloat numberOf(const Scalar& value)
    {
        if (value.type == OMType::Int) {
            OMInt whole = 0;
            std::memcpy(&whole, &value.bits, sizeof whole);
            return static_cast<OMFloat>(whole);
        }
        if (value.type == OMType::Float) {
            OMFloat d = 0.0;
            std::memcpy(&d, &value.bits, sizeof d);
            return d;
        }
        return (value.bits & 0xffu) != 0 ? 1.0 : 0.0;
    }
    // The operation of scalarOperationInto over two such operands: true, `result` its value;
    // false, nothing changed, for an operator it does not take.
    [[gnu::always_inline]] static bool scalarOperation(BinOp binOp, const Scalar& left, const Scalar& right,
                                                       Scalar& result);
    // getAsBool of the value.
    static bool isTrue(const Scalar& scalar);
    // A new node holding the value (as the operators make their results); null when none could be made.
    static OMStoredPtr scalarFactory(const Scalar& scalar);
    // This node takes the value (as the operators write their results).
    void setScalar(const Scalar& scalar)
    {
        changeValue(scalar.type);
        if (scalar.type == OMType::String) [[unlikely]] {
            setShortText(scalar);
            return;
        }
        fUnion.fBits = scalar.bits;
    }
    // setScalar of a Bool, Int, Float or NaN (an operator's result over numbers): no text.
    void setNumberScalar(const Scalar& number)
    {
        changeValue(number.type);
        fUnion.fBits = number.bits;
    }
    // As setNumber, as plain data.
    [[gnu::always_inline]] static Scalar numberScalar(OMFloat d)
    {
        Scalar scalar;
        if (d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
            const OMInt whole = static_cast<OMInt>(d);
            if (static_cast<OMFloat>(whole) == d) {
                scalar.type = OMType::Int;
                std::memcpy(&scalar.bits, &whole, sizeof whole);
                return scalar;
            }
        }
        return numberScalarOtherwise(d);
    }
    static Scalar numberScalarOtherwise(OMFloat d);
    // The unary operators that scalarUnaryOn and scalarUnary take.
    static bool isScalarUnary(UnOp unOp)
    {
        return unOp == UnOp::PRE_INCREMENT || unOp == UnOp::PRE_DECREMENT || unOp == UnOp::POST_INCREMENT ||
               unOp == UnOp::POST_DECREMENT || unOp == UnOp::NEGATIVE || unOp == UnOp::POSITIVE ||
               unOp == UnOp::BOOL_NOT;
    }
    // Its operation on this value, a scalarOperand (++ and -- step this node, a steppableOperand):
    // `result` its value.
    bool scalarUnaryOn(UnOp unOp, Scalar& result);
    // - + ! over such an operand held as plain data: true, `result` its value; false for any other.
    static bool scalarUnary(UnOp unOp, const Scalar& operand, Scalar& result);
    // ++ and -- over such an operand held as plain data (a steppableOperand's value), which they
    // step: true, `result` their value; false for any other.
    static bool scalarStep(UnOp unOp, Scalar& operand, Scalar& result);

    // Own operations.
    virtual IOMNodeArrayPtr getArray() const
    {
        return fType == OMType::Array ? std::static_pointer_cast<IOMNodeArray>(payload()) : nullptr;
    }
    virtual bool getArrayIterator(IOMNodeArray::const_iterator& position) const;
    virtual IOMNodeMapPtr getMap() const
    {
        return ownMap() ? std::static_pointer_cast<IOMNodeMap>(payload()) : nullptr;
    }
    virtual bool getMapIterator(IOMNodeMap::const_iterator& position) const;
    virtual int getPermission(const std::string& key) const;
    virtual bool parseNum(const std::string& text, int radix);
    virtual bool setGUID(GUID guid);
    virtual bool setPermission(const std::string& key, int permission);

    // The token table, built on first use. A text is looked up exactly ("NaN" is a token, "nan"
    // is not); an unknown text gives Token::_none, a number without text the empty string.
    static bool defineToken(Token token, const std::string& tokenStr);
    static bool initTokens();
    static Token strToToken(const std::string& tokenStr);
    static const std::string& tokenToStr(Token token);

    // x to the power n by repeated squaring; 0 to a power of 0 or below is NaN.
    static OMFloat pow(OMFloat x, int n);

protected:
    DataStructureLink* findDataStructureLink() const override { return fHasExtras ? &extrasIfAny()->link : nullptr; }
    DataStructureLink& dataStructureLink() const override { return extras().link; }
    void forgetDataStructureLink() override
    {
        if (fHasExtras) {
            extrasIfAny()->link = DataStructureLink();
        }
    }

private:
    // The body of parseExpressionList_yielding and checkExpressionList_yielding (keptCount set).
    void parseStatements_yielding(const TaskPtr& task, bool& success, const InputStreamPtr& stream,
                                  size_t* keptCount);
    // The characters of a String value (valid until the node or a copy sharing its text changes).
    std::string_view stringView() const;
    // setScalar of a short String.
    void setShortText(const Scalar& scalar);
    // Appends to this String value: in place when no copy sees the end of its text, so that a
    // string built by appending costs amortised O(1) per step.
    void appendString(std::string_view tail);
    void releaseSharedText();
    // Reads its variables' map directly on the hot path of identifier reads.
    friend class OMScope;

    // SET and GET_CREATE on a map member and on an array element.
    bool storeMember(AccessType accessType, const std::string& attr, IOMNodePtr& omNode);
    bool storeElement(AccessType accessType, size_t idx, IOMNodePtr& omNode);
    // Appends fill nodes until the index exists; refuses to grow by more than the limit of array
    // growth per store.
    bool fillArrayUpTo(size_t idx);

    // isResolved past its test of a scalar: the general test, or the scan of a container.
    bool isResolvedByScan(ScriptPhase scriptPhase) const;
    // setTo of a scalar source without permissions into a scalar node.
    void copyScalar(const OMStored& source);
    bool rebuildArray(const IOMNode& fromOMNode, size_t childNestLevel);
    bool rebuildMap(const IOMNode& fromOMNode, size_t childNestLevel);

    typedef std::unordered_map<std::string, int> PermissionMap;

    // What only some values carry: permissions, the code of an Expression or Function value, and
    // a data structure's link. Made on first use, so that the many plain values (every container
    // member) pay one pointer for all of it.
    struct Extras {
        // Entries only for members whose bits differ from PERMISSION_ALL.
        PermissionMap permissions;
        FunctionSignaturePtr functionSignature;
        OMExpressionPtr expression;
        DataStructureLink link;
        // The value's payload while the node has extras (see fSlot).
        std::shared_ptr<void> payload;
    };
    Extras& extras() const;

    // The scalar's value. Packed, so that the type and flags below fill the bytes after the
    // longest member: with the slot and the node's own pointers, a node takes 48 bytes (64 with
    // its count block), as an array holds one node per element.
    union __attribute__((packed)) {
        bool fBool;
        OMInt fInt;
        OMFloat fFloat;
        OMDate fDate;
        // A GUID value: its entry, which the payload holds.
        const GUIDClass* fGUID;
        uint64_t fBits;
        // A String value in a shared text: its length there.
        size_t fSharedLength;
        // An Array or Map value: the shape epoch its plain record saw (see below).
        mutable uint64_t fPlainEpoch;
        // A short String value: its characters (see fShortLength).
        char fShortText[11];
    } fUnion;
    OMType fType : 8 = OMType::Undefined;
    // Set once the node was stored into a container (see the shape epoch below).
    bool fIsMember : 1 = false;
    // The slot below holds the extras (which hold the payload).
    mutable bool fHasExtras : 1 = false;
    // A scope whose map still lacks bindings it keeps aside (OMScope::deferThisAndArguments):
    // any read of the map's entries (ownMap, getMap) stores them first; a new value drops them
    // with the map.
    mutable bool fHasDeferredMembers : 1 = false;
    // See markCodeLiteral.
    bool fIsCodeLiteral : 1 = false;
    // A String value kept in the node: its length in fUnion.fShortText.
    uint8_t fShortLength = 0;
    // The levels of a plain container's record.
    mutable uint16_t fPlainLevels = 0;
    // The one place where the type and what the node holds beside its scalar change together:
    // the old payload (container or shared text) and function signature are released, the
    // scalar is zero; the caller then writes the new scalar.
    void changeValue(OMType type, std::shared_ptr<void> newPayload);
    // As above, to a value without payload: inline where nothing is to be released.
    void changeValue(OMType type)
    {
        if (fSlot) {
            changeValue(type, nullptr);
            return;
        }
        fShortLength = 0;
        std::memset(&fUnion, 0, sizeof fUnion);
        fType = type;
    }
    // setNumber, its whole numbers without the call.
    void setNumberAtOnce(OMFloat d) { setNumberScalar(numberScalar(d)); }
    // The node an operator's result is written in (see scalarOperationInto): `result`'s, else
    // `spare`'s (moved into `result`), else a new one; null when none could be made.
    static OMStored* resultNode(IOMNodePtr& result, IOMNodePtr* spare)
    {
        if (isOwnCopy(result)) {
            return const_cast<OMStored*>(result->asStored());
        }
        if (spare && isOwnCopy(*spare)) {
            result = std::move(*spare);
            return const_cast<OMStored*>(result->asStored());
        }
        OMStoredPtr made = undefinedFactory();
        OMStored* node = made.get();
        result = std::move(made);
        return node;
    }
    // A String value: up to sizeof fShortText characters in the node; a longer one is the first
    // fSharedLength bytes of a text that its copies share (see SharedText).
    struct SharedText;
    void setText(std::string_view text);
    // What the value holds apart from the node: an Array's elements, a Map's entries, a String's
    // shared text or a GUID's holder (a GUID); the type tells which (one payload, as a value is
    // only ever one of them, to keep every node small: an array holds one node per element).
    // The slot is null for a value without payload or extras (every number, short text and the
    // like); else it points to the payload's shared pointer, which the node owns alone, or, while
    // the node has extras (fHasExtras), to them, and they hold the payload. One pointer for both
    // keeps the node small; the values that hold something apart from the node pay the
    // indirection.
    mutable void* fSlot = nullptr;
    static const std::shared_ptr<void> fNoPayload;
    const std::shared_ptr<void>& payload() const
    {
        if (! fSlot) {
            return fNoPayload;
        }
        return fHasExtras ? static_cast<Extras*>(fSlot)->payload : *static_cast<std::shared_ptr<void>*>(fSlot);
    }
    // The payload to store into: the slot is made when there is none.
    std::shared_ptr<void>& payloadToStore() const;
    // A slot without extras whose payload is empty goes (so that a null slot means nothing held).
    void dropEmptySlot() const;
    // Stores the deferred members (clearing fHasDeferredMembers first).
    virtual void storeDeferredMembers() const { fHasDeferredMembers = false; }
    Extras* extrasIfAny() const { return fHasExtras ? static_cast<Extras*>(fSlot) : nullptr; }
    IOMNodeArray* ownArray() const
    {
        return fType == OMType::Array ? static_cast<IOMNodeArray*>(payload().get()) : nullptr;
    }
    // Every read of a map's entries goes through here (or getMap), which first stores the
    // members that a scope keeps aside.
    IOMNodeMap* ownMap() const
    {
        if (fType != OMType::Map) {
            return nullptr;
        }
        if (fHasDeferredMembers) [[unlikely]] {
            storeDeferredMembers();
        }
        return static_cast<IOMNodeMap*>(payload().get());
    }
    // The map as it is, deferred members or not: for the lookups of a scope that know the name
    // they look for is none of them.
    IOMNodeMap* ownMapAsIs() const
    {
        return fType == OMType::Map ? static_cast<IOMNodeMap*>(payload().get()) : nullptr;
    }
    SharedText* sharedText() const
    {
        return fType == OMType::String ? static_cast<SharedText*>(payload().get()) : nullptr;
    }
    // The link kept here, read without a virtual call on the paths of every store and copy.
    bool dataStructureFlag() const { return fHasExtras && extrasIfAny()->link.isDataStructure; }
    void setDataStructureFlag(bool isDataStructure)
    {
        if (isDataStructure || fHasExtras) {
            extras().link.isDataStructure = isDataStructure;
        }
    }

    // A plain container (its members all stored scalars or plain containers) is resolved in every
    // phase. Its scan records the shape epoch it saw and how many nesting levels a scan enters;
    // any change that could put something else into some container (a node turning into a
    // container, function or expression; such a node or one of another kind stored as a member;
    // a plain container stored where it could deepen a container already checked) starts a new
    // epoch, so that a recorded epoch still current means the container is still plain, no
    // deeper than recorded, and the scan need not run again.
    // Only a change of a node that some container holds (or held) can change a container's shape.
    static void noteShapeChange();
    void noteTypeChange() const;
    // Records the plain state from the members' own records; false when a member is not known
    // plain or the container is too large or deep to record.
    bool recordPlain(uint64_t epoch, size_t maxMembers) const;
    // The container's array or map is held by this node alone.
    bool isContainerUnshared() const;
    // A container node stored into a container (or a member turned into a container): its
    // container may now be part of a cycle, which the collector looks at.
    static void noteCycleCandidate(const OMStored& member);

    static std::atomic<OMInt> fOMStoredCount;
    static std::map<Token, std::string> fTokenToStrMap;
    static std::unordered_map<std::string, Token> fStrToTokenMap;
};

inline bool OMStored::scalarOperationInto(BinOp binOp, const IOMNodePtr& node1, const IOMNodePtr& node2,
                                          IOMNodePtr& result)
{
    const OMStored* left = node1 ? node1->asStored() : nullptr;
    const OMStored* right = node2 ? node2->asStored() : nullptr;
    Scalar leftValue;
    Scalar rightValue;
    Scalar answer;
    if (! left || ! right || ! left->scalarOperand(leftValue, true) || ! right->scalarOperand(rightValue, false) ||
        ! scalarOperation(binOp, leftValue, rightValue, answer)) {
        return false;
    }
    OMStored* target = resultNode(result, nullptr);
    if (! target) {
        return false;
    }
    target->setNumberScalar(answer);
    return true;
}

inline bool OMStored::scalarOperation(BinOp binOp, const Scalar& left, const Scalar& right, Scalar& result)
{
    switch (binOp) {
    case BinOp::ADD:
        result = numberScalar(numberOf(left) + numberOf(right));
        return true;
    case BinOp::SUBTRACT:
        result = numberScalar(numberOf(left) - numberOf(right));
        return true;
    case BinOp::MULTIPLY:
        result = numberScalar(numberOf(left) * numberOf(right));
        return true;
    case BinOp::DIVIDE: {
        const OMFloat divisor = numberOf(right);
        result = numberScalar(divisor == 0.0 ? NAN : numberOf(left) / divisor);
        return true;
    }
    case BinOp::LT:
    case BinOp::LE:
    case BinOp::GT:
    case BinOp::GE:
    case BinOp::EQ:
    case BinOp::NE:
    case BinOp::IDENTICAL:
    case BinOp::NOT_IDENTICAL: {
        // As the general comparisons compose them: two numbers by value, two Bools false before
        // true, else by the order of the types; equal only within one type.
        const bool isNumbers = left.type != OMType::Bool && right.type != OMType::Bool;
        const bool leftBool = (left.bits & 0xffu) != 0;
        const bool rightBool = (right.bits & 0xffu) != 0;
        const bool isLess = isNumbers                  ? numberOf(left) < numberOf(right)
                            : left.type != right.type ? left.type < right.type
                                                      : ! leftBool && rightBool;
        bool isEqual = false;
        if (left.type == right.type) {
            if (left.type == OMType::Float) {
                // (By value: 0.0 equals -0.0, a NaN held in a Float equals nothing.)
                isEqual = numberOf(left) == numberOf(right);
            }
            else {
                isEqual = left.type == OMType::Int ? left.bits == right.bits : leftBool == rightBool;
            }
        }
        result.type = OMType::Bool;
        result.bits = comparisonAnswer(binOp, isLess, isEqual) ? 1u : 0u;
        return true;
    }
    default:
        return false;
    }
}

inline bool OMStored::scalarUnaryOn(UnOp unOp, Scalar& result)
{
    // (A number: no text to copy.)
    Scalar value;
    value.type = fType;
    value.bits = fUnion.fBits;
    if (scalarStep(unOp, value, result)) {
        setNumberScalar(value);
        return true;
    }
    return scalarUnary(unOp, value, result);
}

inline bool OMStored::scalarStep(UnOp unOp, Scalar& operand, Scalar& result)
{
    const bool isIncrement = unOp == UnOp::PRE_INCREMENT || unOp == UnOp::POST_INCREMENT;
    if (! isIncrement && unOp != UnOp::PRE_DECREMENT && unOp != UnOp::POST_DECREMENT) {
        return false;
    }
    // The result is a copy of the operand after the step (pre) or before it (post).
    const Scalar before = operand;
    const OMFloat number = numberOf(before);
    operand = numberScalar(isIncrement ? number + 1.0 : number - 1.0);
    const bool isPre = unOp == UnOp::PRE_INCREMENT || unOp == UnOp::PRE_DECREMENT;
    result = isPre ? operand : before;
    return true;
}

inline bool OMStored::scalarUnary(UnOp unOp, const Scalar& operand, Scalar& result)
{
    const OMFloat number = numberOf(operand);
    switch (unOp) {
    case UnOp::NEGATIVE:
    case UnOp::POSITIVE:
        result = numberScalar(unOp == UnOp::NEGATIVE ? - number : number);
        return true;
    case UnOp::BOOL_NOT:
        // Not getAsBool (a NaN held in a Float counts as true: it equals no 0).
        result.type = OMType::Bool;
        result.bits = number == 0.0 ? 1u : 0u;
        return true;
    default:
        return false;
    }
}

// Walks the elements of an Array or the entries of a Map node; at its end at once otherwise.
// A map member without PERMISSION_READ reads as a new Error node.
class OMStoredNodeIterator : public IOMNodeIterator {
public:
    explicit OMStoredNodeIterator(const ConstOMStoredPtr& node);

    bool atEnd() const override;
    size_t getIdx() const override;
    std::string getKey() const override;
    IOMNodeIterator& operator++() override;
    IOMNodePtr operator*() const override;
    IOMNodeIteratorPtr operator++(int) override;

private:
    ConstOMStoredPtr fOMStoredNode;
    // The container walked, held so that it lives as long as the walk. An array is walked by
    // index and a map over the keys it had at the start (looked up at each step): a container
    // that grows or loses members while a suspended frame keeps this iterator leaves it valid.
    IOMNodeArrayPtr fArray;
    IOMNodeMapPtr fMap;
    size_t fIdx = 0;
    std::vector<std::string> fKeys;
};

} // namespace Vtl

#endif
