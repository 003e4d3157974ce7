#ifndef VTL_OM_EXPRESSION_LVALUE_H
#define VTL_OM_EXPRESSION_LVALUE_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <unordered_map>

#include "VtlParser/VtlValues/VtlOMExpression.h"
#include "VtlParser/VtlValues/VtlOMStored.h"
#include "VtlObject/VtlObject.h"

namespace Vtl {

class OutputStream;
typedef std::shared_ptr<OutputStream> OutputStreamPtr;

// How a script file is opened: read ("r"), write ("w", creates or truncates), append ("a").
enum FileMode : int32_t { FILE_MODE_NONE = 0, FILE_MODE_READ = 1, FILE_MODE_WRITE = 2, FILE_MODE_APPEND = 3 };

class OpenedFile;
typedef std::shared_ptr<OpenedFile> OpenedFilePtr;

// A file that a script opened with fileOpen. The table is process-wide: an id stays valid for
// every script until the file is closed, and ids are never reused. Runtime thread only.
class OpenedFile {
public:
    OpenedFile(const std::string& filePath, FileMode mode, FILE* stdFile, int64_t fileId)
        : fFileId(fileId), fFilePath(filePath), fMode(mode), fStdFile(stdFile)
    {
    }
    virtual ~OpenedFile();
    OpenedFile(const OpenedFile&) = delete;
    OpenedFile& operator=(const OpenedFile&) = delete;

    // Null with the reason when the mode is invalid or the stream cannot be opened; no id is used
    // then. Nothing blocks on a named pipe, and a write follows a link only as Dirs::openOutputFile
    // does.
    static OpenedFilePtr open(const std::string& path, FileMode mode, std::string& problem);
    // Null, and nothing logged, when the id is not open.
    static OpenedFilePtr getFile(int64_t fileId);
    static void closeAll();

    // Closes the stream and drops the id; false with the reason when the close failed.
    virtual bool close(std::string& problem);
    virtual int64_t getFileId() const { return fFileId; }
    virtual const std::string& getFilePath() const { return fFilePath; }
    virtual FileMode getMode() const { return fMode; }
    virtual FILE* getStdFile() const { return fStdFile; }

private:
    static std::unordered_map<int64_t, OpenedFilePtr>& openedFiles();

    int64_t fFileId;
    std::string fFilePath;
    FileMode fMode;
    FILE* fStdFile;
    static int64_t fLastFileId;
};

class OMExpressionLValue;
typedef std::shared_ptr<OMExpressionLValue> OMExpressionLValuePtr;

// The evaluated receiver and arguments of an lvalue. Argument 0 is the receiver when there is
// one and the call is not a method call; the written arguments follow.
class OMExpressionLValueResolution {
public:
    virtual ~OMExpressionLValueResolution() = default;

    // A position past the written arguments gives a new undefined node; without an argument list
    // every position but the receiver gives null.
    virtual IOMNodePtr getArgNode(size_t i) const;
    // The arguments a built-in call received: the written ones plus the receiver.
    size_t getArgumentCount() const;
    virtual bool getIsMethod() const { return fIsMethod; }
    virtual IOMNodePtr getThisNode() const { return fThisNode; }
    virtual void setIsMethod(bool isMethod) { fIsMethod = isMethod; }
    virtual void setThisNode(const IOMNodePtr& thisNode);

    bool fIsMethod = false;
    ResolvedArgumentListPtr fResolvedArgumentList;
    IOMNodePtr fThisNode;
};

// Every node that names a value that can be read, written or called: an identifier (alone, below
// a receiver, with or without arguments), an element by constant or computed index, the call of
// a computed function value, and the call of a built-in function. The receiver and the written
// arguments are kept unevaluated; resolve_yielding evaluates them at run time.
class OMExpressionLValue : public virtual OMExpression {
public:
    static OMExpressionLValuePtr factory(const IOMNodePtr& parent, const UnresolvedArgumentListPtr& arguments);
    static OMExpressionLValuePtr factory(const IOMNodePtr& parent, size_t index,
                                         const UnresolvedArgumentListPtr& arguments);
    // Null (logged) when the index expression is null.
    static OMExpressionLValuePtr factory(const IOMNodePtr& parent, IOMNodePtr indexExpression,
                                         const UnresolvedArgumentListPtr& arguments);
    static OMExpressionLValuePtr factory(const IOMNodePtr& parent, const std::string& identifier,
                                         const UnresolvedArgumentListPtr& arguments);
    static OMExpressionLValuePtr factory(const IOMNodePtr& parent, Token token,
                                         const UnresolvedArgumentListPtr& arguments);

    ~OMExpressionLValue() override;

    using OMExpression::get_yielding;
    // A read; the node that the lvalue names is dropped.
    void get_yielding(const TaskPtr& task, IOMNodePtr& result, AccessType accessType, const OMScopePtr& scope,
                      ScriptPhase scriptPhase) const override;
    // With a node in optionalNewValue that node is stored into the place the lvalue names; after a
    // write (and after reading an element or a call result) it holds the node named.
    virtual void get_yielding(const TaskPtr& task, IOMNodePtr& result, AccessType accessType, const OMScopePtr& scope,
                              ScriptPhase scriptPhase, IOMNodePtr& optionalNewValue) const = 0;
    virtual IOMNodePtr getParent() const { return fParent; }
    bool hasArgumentList() const { return fUnresolvedArgumentList != nullptr; }
    const UnresolvedArgumentListPtr& getArgumentList() const { return fUnresolvedArgumentList; }
    size_t hash() const override = 0;
    virtual bool isBuiltinFunctionToken() const = 0;
    // Evaluates the written arguments (left to right), then the receiver, which becomes the this
    // node; a named member holding a script function makes the call a method call.
    virtual void resolve_yielding(const TaskPtr& task, bool& resolved, AccessType accessType, const OMScopePtr& scope,
                                  ScriptPhase scriptPhase, OMExpressionLValueResolution& resolution) const;
    // The resolution's last steps, shared with the bytecode, which evaluates the receiver itself:
    // the evaluated receiver taken (false when that leaves the lvalue unresolved; a missing one is
    // a fault, logged); memberName set when the lvalue is a call by a name that the receiver, a
    // map, holds: that member, read next, tells a method call (takeMethodMember). `isTested`: the
    // bytecode tested it resolved already (isReceiverResolved; a second test, past the nesting
    // bound that the first one passed, would answer otherwise).
    bool takeReceiver(const IOMNodePtr& parent, ScriptPhase scriptPhase, OMExpressionLValueResolution& resolution,
                      const std::string*& memberName, bool isTested = false) const;
    static void takeMethodMember(bool isFound, const IOMNodePtr& member, OMExpressionLValueResolution& resolution);
    // The checks that both evaluators make at the same point, and log alike (the bytecode asks
    // these rather than logging a line of its own): an evaluated receiver there (a missing one is a
    // fault, logged) and resolved; the node that an assignment's access gave its target there.
    static bool isReceiverResolved(const IOMNodePtr& parent, ScriptPhase scriptPhase);
    static bool isTargetAccessed(const IOMNodePtr& targetedNode);
    // A name or key as a failed access's error shows it after the fixed text: the script's or a
    // peer's text, escaped, and cut with "..." where it is long.
    static std::string shownName(const std::string& name);
    bool scanForLocalVariables(const FunctionSignaturePtr& functionSignature, bool& inLocalSequence) const override;
    // Assignment: the value travels through the get as its new value; afterwards `value` holds the
    // node that now holds it.
    void set_yielding(const TaskPtr& task, bool& success, IOMNodePtr& value, const OMScopePtr& scope,
                      ScriptPhase scriptPhase) override;
    virtual bool setArgumentList(const UnresolvedArgumentListPtr& unresolvedArgumentList);
    // Argument lists compare by node identity (order: by address).
    virtual bool compareArgumentListEqual(const OMExpression& other) const;
    virtual bool compareArgumentListLess(const OMExpression& other) const;

protected:
    OMExpressionLValue(const IOMNodePtr& parent, const UnresolvedArgumentListPtr& arguments)
        : fParent(parent), fUnresolvedArgumentList(arguments)
    {
    }

    // "(a, b)" after a node with an argument list, "()" for an empty one, nothing without one.
    std::string argumentListToString() const;
    // An operand as written: an expression as its own text, any other value as its literal form.
    static std::string writtenText(const IOMNodePtr& node);
    // The sum of the argument nodes' hashes.
    size_t argumentListHash() const;
    // Reads the element named by position or key (blocking, read-only); null when there is none.
    static IOMNodePtr readElement(const IOMNodePtr& container, const OMScopePtr& scope, bool isPosition,
                                  size_t position, const std::string& key);

    const IOMNodePtr fParent;
    UnresolvedArgumentListPtr fUnresolvedArgumentList;
};

// The call of a computed function value: f(x)(y), a[1](x).
class OMExpressionLValueCall : public virtual OMExpressionLValue {
    struct ConstructionKey {
        explicit ConstructionKey() = default;
    };

public:
    OMExpressionLValueCall(ConstructionKey, const IOMNodePtr& parent, const UnresolvedArgumentListPtr& arguments)
        : OMExpressionLValue(parent, arguments)
    {
    }
    static OMExpressionLValuePtr make(const IOMNodePtr& parent, const UnresolvedArgumentListPtr& arguments);
    ~OMExpressionLValueCall() override;

    using OMExpressionLValue::get_yielding;
    void get_yielding(const TaskPtr& task, IOMNodePtr& result, AccessType accessType, const OMScopePtr& scope,
                      ScriptPhase scriptPhase, IOMNodePtr& optionalNewValue) const override;
    int getExpressionType() const override { return 2; }
    size_t hash() const override;
    bool isBuiltinFunctionToken() const override { return false; }
    bool operator<(const OMExpression& other) const override;
    bool operator==(const OMExpression& other) const override;
    std::string toString() const override;
};

// An element by constant index: a[2].
class OMExpressionLValueIndex : public virtual OMExpressionLValue {
    struct ConstructionKey {
        explicit ConstructionKey() = default;
    };

public:
    OMExpressionLValueIndex(ConstructionKey, const IOMNodePtr& parent, size_t index,
                            const UnresolvedArgumentListPtr& arguments)
        : OMExpressionLValue(parent, arguments), fIndex(index)
    {
    }
    static OMExpressionLValuePtr make(const IOMNodePtr& parent, size_t index,
                                      const UnresolvedArgumentListPtr& arguments);
    ~OMExpressionLValueIndex() override;

    using OMExpressionLValue::get_yielding;
    void get_yielding(const TaskPtr& task, IOMNodePtr& result, AccessType accessType, const OMScopePtr& scope,
                      ScriptPhase scriptPhase, IOMNodePtr& optionalNewValue) const override;
    int getExpressionType() const override { return 3; }
    virtual size_t getIndex() const { return fIndex; }
    // The read of the element at the index of an evaluated container; a missing one is the script
    // error "cannot access index <position or key>" and an Error node.
    IOMNodePtr readAt(const IOMNodePtr& container, const OMScopePtr& scope) const;
    // The access of that element for writing (made when missing), as the steps make it: a callee
    // that suspends keeps its frame, and the same call resumes it.
    void accessAt_yielding(const TaskPtr& task, bool& success, const IOMNodePtr& container, const OMScopePtr& scope,
                           AccessType accessType, IOMNodePtr& element) const;
    size_t hash() const override;
    bool isBuiltinFunctionToken() const override { return false; }
    bool operator<(const OMExpression& other) const override;
    bool operator==(const OMExpression& other) const override;
    std::string toString() const override;

private:
    const size_t fIndex;
};

// An element by computed index or key: a[i], a["k" + n]. An Int of 0 or more selects by
// position; every other value by its text as key.
class OMExpressionLValueIndexByExpression : public virtual OMExpressionLValue {
    struct ConstructionKey {
        explicit ConstructionKey() = default;
    };

public:
    OMExpressionLValueIndexByExpression(ConstructionKey, const IOMNodePtr& parent, const IOMNodePtr& indexExpression,
                                        const UnresolvedArgumentListPtr& arguments)
        : OMExpressionLValue(parent, arguments), fIndexExpression(indexExpression)
    {
    }
    static OMExpressionLValuePtr make(const IOMNodePtr& parent, const IOMNodePtr& indexExpression,
                                      const UnresolvedArgumentListPtr& arguments);
    ~OMExpressionLValueIndexByExpression() override;

    using OMExpressionLValue::get_yielding;
    void get_yielding(const TaskPtr& task, IOMNodePtr& result, AccessType accessType, const OMScopePtr& scope,
                      ScriptPhase scriptPhase, IOMNodePtr& optionalNewValue) const override;
    int getExpressionType() const override { return 4; }
    virtual IOMNodePtr getIndexExpression() const { return fIndexExpression; }
    // What an evaluated index selects: an Int of 0 or more a position, any other value its text
    // as key.
    struct Selection {
        bool isPosition = false;
        size_t position = 0;
        std::string key;
        // A constant index's selection, as its failed access names it.
        static Selection atPosition(size_t position) { return Selection{true, position, std::string()}; }
    };
    static void select(const IOMNode& indexValue, Selection& selection);
    // The read of the selected element of an evaluated container; a missing one is the script
    // error "cannot access index <position or key>" and an Error node.
    static IOMNodePtr readSelected(const IOMNodePtr& container, const OMScopePtr& scope, const Selection& selection);
    // The access of the selected element for writing (made when missing), as the steps make it:
    // a callee that suspends keeps its frame, and the same call resumes it.
    void accessSelected_yielding(const TaskPtr& task, bool& success, const IOMNodePtr& container,
                                 const OMScopePtr& scope, AccessType accessType, const Selection& selection,
                                 IOMNodePtr& element) const;
    // A failed access of the selected element: the script error "cannot access index" with the
    // position or the key after it, and the Error node that the access then names.
    static IOMNodePtr accessFailed(const Selection& selection);
    size_t hash() const override;
    bool isBuiltinFunctionToken() const override { return false; }
    bool operator<(const OMExpression& other) const override;
    bool operator==(const OMExpression& other) const override;
    std::string toString() const override;

private:
    const IOMNodePtr fIndexExpression;
};

// The call of a built-in function, with or without receiver: length(s), s.length, abs(-1).
class OMExpressionLValueToken : public virtual OMExpressionLValue {
    struct ConstructionKey {
        explicit ConstructionKey() = default;
    };

public:
    OMExpressionLValueToken(ConstructionKey, const IOMNodePtr& parent, Token token,
                            const UnresolvedArgumentListPtr& arguments)
        : OMExpressionLValue(parent, arguments), fToken(token)
    {
    }
    static OMExpressionLValuePtr make(const IOMNodePtr& parent, Token token,
                                      const UnresolvedArgumentListPtr& arguments);
    ~OMExpressionLValueToken() override;

    using OMExpressionLValue::get_yielding;
    void get_yielding(const TaskPtr& task, IOMNodePtr& result, AccessType accessType, const OMScopePtr& scope,
                      ScriptPhase scriptPhase, IOMNodePtr& optionalNewValue) const override;
    virtual Token getToken() const { return fToken; }
    int getExpressionType() const override { return 5; }
    size_t hash() const override;
    bool isBuiltinFunctionToken() const override { return true; }
    bool operator<(const OMExpression& other) const override;
    bool operator==(const OMExpression& other) const override;
    std::string toString() const override;

    // What the call gives once its receiver and arguments are evaluated (the steps of get_yielding
    // after resolve_yielding): true when done; false when a built-in that yields is to run, by
    // callBuiltin_yielding (called the same way again while it suspends).
    bool callResolved(const TaskPtr& task, IOMNodePtr& result, AccessType accessType, const OMScopePtr& scope,
                      OMExpressionLValueResolution& resolution, const IOMNodePtr& optionalNewValue) const;
    void callBuiltin_yielding(const TaskPtr& task, IOMNodePtr& result, AccessType accessType, const OMScopePtr& scope,
                              OMExpressionLValueResolution& resolution, IOMNodePtr& optionalNewValue) const;
    // length's value for an array or a string (false, nothing set, for any other value).
    static bool lengthOf(const IOMNode& value, IOMNodePtr& result);

    // The built-in functions: argument 0 is the receiver (or the first written argument), read with
    // getArgNode; misuse is a script error with the default result.
    virtual IOMNodePtr ftn_abs(AccessType accessType, const OMScopePtr& scope,
                                OMExpressionLValueResolution& resolution) const;
    virtual IOMNodePtr ftn_base64decode(AccessType accessType, const OMScopePtr& scope,
                                OMExpressionLValueResolution& resolution) const;
    virtual IOMNodePtr ftn_base64encode(AccessType accessType, const OMScopePtr& scope,
                                OMExpressionLValueResolution& resolution) const;
    virtual IOMNodePtr ftn_createSelfSignedCodeSignCertificate(AccessType accessType, const OMScopePtr& scope,
                                OMExpressionLValueResolution& resolution) const;
    virtual IOMNodePtr ftn_decrypt(AccessType accessType, const OMScopePtr& scope,
                                OMExpressionLValueResolution& resolution) const;
    virtual IOMNodePtr ftn_dirCreate(AccessType accessType, const OMScopePtr& scope,
                                OMExpressionLValueResolution& resolution) const;
    virtual IOMNodePtr ftn_dirDelete(AccessType accessType, const OMScopePtr& scope,
                                OMExpressionLValueResolution& resolution) const;
    virtual IOMNodePtr ftn_dirExists(AccessType accessType, const OMScopePtr& scope,
                                OMExpressionLValueResolution& resolution) const;
    virtual IOMNodePtr ftn_dirScan(AccessType accessType, const OMScopePtr& scope,
                                OMExpressionLValueResolution& resolution) const;
    virtual IOMNodePtr ftn_encrypt(AccessType accessType, const OMScopePtr& scope,
                                OMExpressionLValueResolution& resolution) const;
    virtual IOMNodePtr ftn_enquote(AccessType accessType, const OMScopePtr& scope,
                                OMExpressionLValueResolution& resolution) const;
    virtual void ftn_eval_yielding(const TaskPtr& task, IOMNodePtr& result, AccessType accessType,
                                  const OMScopePtr& scope, OMExpressionLValueResolution& resolution) const;
    virtual void ftn_evalScript_yielding(const TaskPtr& task, IOMNodePtr& result, AccessType accessType,
                                  const OMScopePtr& scope, OMExpressionLValueResolution& resolution) const;
    virtual void ftn_exit_yielding(const TaskPtr& task, IOMNodePtr& result, AccessType accessType,
                                  const OMScopePtr& scope, OMExpressionLValueResolution& resolution) const;
    virtual IOMNodePtr ftn_fileClose(AccessType accessType, const OMScopePtr& scope,
                                OMExpressionLValueResolution& resolution) const;
    virtual IOMNodePtr ftn_fileDelete(AccessType accessType, const OMScopePtr& scope,
                                OMExpressionLValueResolution& resolution) const;
    virtual IOMNodePtr ftn_fileExists(AccessType accessType, const OMScopePtr& scope,
                                OMExpressionLValueResolution& resolution) const;
    virtual IOMNodePtr ftn_fileOpen(AccessType accessType, const OMScopePtr& scope,
                                OMExpressionLValueResolution& resolution) const;
    virtual IOMNodePtr ftn_fileRead(AccessType accessType, const OMScopePtr& scope,
                                OMExpressionLValueResolution& resolution) const;
    virtual IOMNodePtr ftn_fileWrite(AccessType accessType, const OMScopePtr& scope,
                                OMExpressionLValueResolution& resolution) const;
    virtual IOMNodePtr ftn_getEnv(AccessType accessType, const OMScopePtr& scope,
                                OMExpressionLValueResolution& resolution) const;
    virtual IOMNodePtr ftn_indexOf(AccessType accessType, const OMScopePtr& scope,
                                OMExpressionLValueResolution& resolution) const;
    virtual IOMNodePtr ftn_isNaN(AccessType accessType, const OMScopePtr& scope,
                                OMExpressionLValueResolution& resolution) const;
    virtual IOMNodePtr ftn_keys(AccessType accessType, const OMScopePtr& scope,
                                OMExpressionLValueResolution& resolution) const;
    virtual void ftn_length_yielding(const TaskPtr& task, IOMNodePtr& result, AccessType accessType,
                                  const OMScopePtr& scope, OMExpressionLValueResolution& resolution) const;
    virtual IOMNodePtr ftn_logError(AccessType accessType, const OMScopePtr& scope,
                                OMExpressionLValueResolution& resolution) const;
    virtual IOMNodePtr ftn_logMessage(AccessType accessType, const OMScopePtr& scope,
                                OMExpressionLValueResolution& resolution) const;
    virtual IOMNodePtr ftn_logNote(AccessType accessType, const OMScopePtr& scope,
                                OMExpressionLValueResolution& resolution) const;
    virtual IOMNodePtr ftn_logTrace(AccessType accessType, const OMScopePtr& scope,
                                OMExpressionLValueResolution& resolution) const;
    virtual IOMNodePtr ftn_logWarning(AccessType accessType, const OMScopePtr& scope,
                                OMExpressionLValueResolution& resolution) const;
    virtual void ftn_output_yielding(const TaskPtr& task, IOMNodePtr& result, AccessType accessType,
                                     const OMScopePtr& scope, OMExpressionLValueResolution& resolution,
                                     OutputStreamPtr stream) const;
    virtual IOMNodePtr ftn_parentPath(AccessType accessType, const OMScopePtr& scope,
                                OMExpressionLValueResolution& resolution) const;
    virtual IOMNodePtr ftn_parseFloat(AccessType accessType, const OMScopePtr& scope,
                                OMExpressionLValueResolution& resolution) const;
    virtual IOMNodePtr ftn_parseInt(AccessType accessType, const OMScopePtr& scope,
                                OMExpressionLValueResolution& resolution) const;
    virtual void ftn_parseScript_yielding(const TaskPtr& task, IOMNodePtr& result, AccessType accessType,
                                  const OMScopePtr& scope, OMExpressionLValueResolution& resolution) const;
    virtual IOMNodePtr ftn_pathSegmentFromLeft(AccessType accessType, const OMScopePtr& scope,
                                OMExpressionLValueResolution& resolution) const;
    virtual IOMNodePtr ftn_pathSegmentFromRight(AccessType accessType, const OMScopePtr& scope,
                                OMExpressionLValueResolution& resolution) const;
    virtual IOMNodePtr ftn_pop(AccessType accessType, const OMScopePtr& scope,
                                OMExpressionLValueResolution& resolution) const;
    virtual IOMNodePtr ftn_push(AccessType accessType, const OMScopePtr& scope,
                                OMExpressionLValueResolution& resolution) const;
    // push's work on its evaluated receiver and value: a scalar is pushed as a copy, a container
    // shared; the node pushed, or the script error "push failed" and an Error node.
    static IOMNodePtr pushValue(const IOMNodePtr& thisNode, IOMNodePtr value);
    virtual IOMNodePtr ftn_quit(AccessType accessType, const OMScopePtr& scope,
                                OMExpressionLValueResolution& resolution) const;
    virtual IOMNodePtr ftn_readFile(AccessType accessType, const OMScopePtr& scope,
                                OMExpressionLValueResolution& resolution) const;
    virtual void ftn_reference_yielding(const TaskPtr& task, IOMNodePtr& result, AccessType accessType,
                                        const OMScopePtr& scope, OMExpressionLValueResolution& resolution,
                                        IOMNodePtr& optionalNewValue) const;
    virtual IOMNodePtr ftn_scriptFilePath(AccessType accessType, const OMScopePtr& scope,
                                OMExpressionLValueResolution& resolution) const;
    virtual void ftn_sendData_yielding(const TaskPtr& task, IOMNodePtr& result, AccessType accessType,
                                  const OMScopePtr& scope, OMExpressionLValueResolution& resolution) const;
    virtual IOMNodePtr ftn_setDataRequestCallBack(AccessType accessType, const OMScopePtr& scope,
                                OMExpressionLValueResolution& resolution) const;
    virtual IOMNodePtr ftn_size(AccessType accessType, const OMScopePtr& scope,
                                OMExpressionLValueResolution& resolution) const;
    virtual IOMNodePtr ftn_sqr(AccessType accessType, const OMScopePtr& scope,
                                OMExpressionLValueResolution& resolution) const;
    virtual IOMNodePtr ftn_sqrt(AccessType accessType, const OMScopePtr& scope,
                                OMExpressionLValueResolution& resolution) const;
    virtual void ftn_stdErr_yielding(const TaskPtr& task, IOMNodePtr& result, AccessType accessType,
                                  const OMScopePtr& scope, OMExpressionLValueResolution& resolution) const;
    // The shared body of stdErr and stdOut; never dispatched directly.
    virtual void ftn_stdErrOrOut_yielding(const TaskPtr& task, IOMNodePtr& result, AccessType accessType,
                                          const OMScopePtr& scope, OpCode opCode,
                                          OMExpressionLValueResolution& resolution) const;
    virtual void ftn_stdIn_yielding(const TaskPtr& task, IOMNodePtr& result, AccessType accessType,
                                  const OMScopePtr& scope, OMExpressionLValueResolution& resolution) const;
    virtual void ftn_stdOut_yielding(const TaskPtr& task, IOMNodePtr& result, AccessType accessType,
                                  const OMScopePtr& scope, OMExpressionLValueResolution& resolution) const;
    virtual IOMNodePtr ftn_stringify(AccessType accessType, const OMScopePtr& scope,
                                OMExpressionLValueResolution& resolution) const;
    virtual IOMNodePtr ftn_substr(AccessType accessType, const OMScopePtr& scope,
                                OMExpressionLValueResolution& resolution) const;
    virtual IOMNodePtr ftn_sysInfo(AccessType accessType, const OMScopePtr& scope,
                                OMExpressionLValueResolution& resolution) const;
    virtual IOMNodePtr ftn_toLowerCase(AccessType accessType, const OMScopePtr& scope,
                                OMExpressionLValueResolution& resolution) const;
    virtual IOMNodePtr ftn_toString(AccessType accessType, const OMScopePtr& scope,
                                OMExpressionLValueResolution& resolution) const;
    virtual IOMNodePtr ftn_toUpperCase(AccessType accessType, const OMScopePtr& scope,
                                OMExpressionLValueResolution& resolution) const;
    virtual IOMNodePtr ftn_writeFile(AccessType accessType, const OMScopePtr& scope,
                                OMExpressionLValueResolution& resolution) const;
    virtual void ftn_yield_yielding(const TaskPtr& task, IOMNodePtr& result, AccessType accessType,
                                  const OMScopePtr& scope, OMExpressionLValueResolution& resolution) const;

private:
    // The shared body of encrypt and decrypt.
    IOMNodePtr cryptAESSalted(OMExpressionLValueResolution& resolution, bool isEncrypt) const;
    // The built-in of the token, in get_yielding: a plain one runs within the step (false for one
    // that yields, which the next step calls through callBuiltin_yielding).
    bool callPlainBuiltin(IOMNodePtr& result, AccessType accessType, const OMScopePtr& scope,
                          OMExpressionLValueResolution& resolution) const;

    const Token fToken;
};

// An identifier: a variable of the scope chain, a member of a receiver, or a function called by
// name.
class OMExpressionLValueStr : public virtual OMExpressionLValue {
    struct ConstructionKey {
        explicit ConstructionKey() = default;
    };

public:
    OMExpressionLValueStr(ConstructionKey, const IOMNodePtr& parent, const std::string& identifier,
                          const UnresolvedArgumentListPtr& arguments)
        : OMExpressionLValue(parent, arguments), fIdentifier(identifier)
    {
    }
    static OMExpressionLValuePtr make(const IOMNodePtr& parent, const std::string& identifier,
                                      const UnresolvedArgumentListPtr& arguments);
    ~OMExpressionLValueStr() override;

    using OMExpressionLValue::get_yielding;
    void get_yielding(const TaskPtr& task, IOMNodePtr& result, AccessType accessType, const OMScopePtr& scope,
                      ScriptPhase scriptPhase, IOMNodePtr& optionalNewValue) const override;
    int getExpressionType() const override { return 6; }
    virtual const std::string& getIdentifier() const { return fIdentifier; }
    // A name read: the base's member, else the scope chain's variable, else the script error
    // "cannot access identifier <name>" and an Error node.
    IOMNodePtr readIdentifier(const IOMNodePtr& base, const OMScopePtr& scope) const;
    // The access for writing of the base's member of that name (made when missing; `member` holds
    // the new value to store, if any, and then the member), as the steps make it: a callee that
    // suspends keeps its frame, and the same call resumes it. The steps ask the base, then the
    // scope.
    void accessIdentifier_yielding(const TaskPtr& task, bool& success, const IOMNodePtr& base,
                                   const OMScopePtr& scope, AccessType accessType, IOMNodePtr& member) const;
    // A failed access of the name: the script error "cannot access identifier <name>", and the
    // Error node that the access then names.
    static IOMNodePtr accessFailed(const std::string& name);
    // Whether the scope is asked for the name when the base refuses to write it: only for a name
    // without receiver. A receiver that has no such member (undefined, a number) is not the
    // scope: the value stored would be lost, or land in a variable of that name.
    static bool isScopeAskedAfter(const IOMNodePtr& base, const OMScopePtr& scope);
    const std::string* getPlainIdentifier() const override
    {
        return fParent || fUnresolvedArgumentList ? nullptr : &fIdentifier;
    }
    // Whether a store of the variable into the scope is the scope's own store at once: it holds
    // the variable itself, permits writing it, and the variable is no member of a container.
    static bool isStoredAtOnce(const OMScope& scope, const std::string& name);
    // The steps' write of a variable whose base is the scope, at once: the scope's store of
    // newValue (null: none, the lookup for writing), asked a second time if it fails, as the
    // steps ask the base and then the scope; the variable's node, or an Error node.
    static IOMNodePtr storeAtOnce(const TaskPtr& task, const OMScopePtr& scope, const std::string& name,
                                  AccessType accessType, const IOMNodePtr& newValue);
    // A call (a name and arguments) whose arguments its caller evaluated (the bytecode, into
    // resolvedArgumentList; isAllResolved as the resolution gives it), and its receiver, if it has
    // one (then evaluated after all arguments resolved, and resolved itself): the steps of
    // get_yielding after that (read, or for writing with GET_CREATE); with isAfterCall, after a
    // call of the function of that name that gave no value.
    void callResolved_yielding(const TaskPtr& task, IOMNodePtr& result, const OMScopePtr& scope,
                               const ResolvedArgumentListPtr& resolvedArgumentList, bool isAllResolved,
                               bool isAfterCall, const IOMNodePtr& receiver = nullptr,
                               AccessType accessType = AccessType::GET) const;
    size_t hash() const override;
    bool isBuiltinFunctionToken() const override { return false; }
    // Registers the identifier as a local variable inside a declaration.
    bool scanForLocalVariables(const FunctionSignaturePtr& functionSignature, bool& inLocalSequence) const override;
    bool operator<(const OMExpression& other) const override;
    bool operator==(const OMExpression& other) const override;
    std::string toString() const override;

private:
    // The longer steps of get_yielding; each is true when the next step runs on in the same step.
    struct GetState;
    // The first step: nothing at parse time, the scope checked, the resolution next.
    bool startGet(ResumableFrame<GetState>& frame, const OMScopePtr& scope, ScriptPhase scriptPhase,
                  bool isCallWithoutReceiver) const;
    // After the resolution: the base, then a read, a write or the lookup of a member to call.
    bool takeResolution(ResumableFrame<GetState>& frame, IOMNodePtr& result, AccessType accessType,
                        const OMScopePtr& scope, IOMNodePtr& optionalNewValue, bool isCallWithoutReceiver) const;
    // After the member lookup: a plain value is the result, a built-in or a function is called.
    bool takeMember(ResumableFrame<GetState>& frame, IOMNodePtr& result) const;
    // The steps of get_yielding from the frame's resume point on.
    void runSteps(const TaskPtr& task, ResumableFrame<GetState>& frame, IOMNodePtr& result, AccessType accessType,
                  const OMScopePtr& scope, ScriptPhase scriptPhase, IOMNodePtr& optionalNewValue,
                  bool isCallWithoutReceiver) const;

    const std::string fIdentifier;
};

} // namespace Vtl

#endif
