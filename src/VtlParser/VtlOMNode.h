#ifndef VTL_OM_NODE_H
#define VTL_OM_NODE_H

#include <cstddef>
#include <memory>
#include <string>

#include "VtlParser/VtlIOMNode.h"

namespace Vtl {

// The default implementation of IOMNode: every operation answers neutrally, so that a node kind
// overrides only what it stores. The conversions, the text forms and the hash are written against
// the typed getters and serve every node kind unchanged.
class OMNode : public virtual IOMNode {
public:
    // Values may hold themselves (containers are shared) and peers may send deeply nested data:
    // the recursive operations stop past this many nested values on one thread. Chosen so that
    // the deepest recursion (a copy, two frames per level) fits a 512 KiB host stack with room
    // for the evaluation above it, also in instrumented builds.
    static constexpr unsigned MAX_NESTING_DEPTH = 256;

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
        static bool isTooDeep();
    };

    ~OMNode() override;

    bool atEnd(const IOMNodeArray::const_iterator& position) const override;
    bool atEnd(const IOMNodeMap::const_iterator& position) const override;
    IOMNodePtr clone(size_t cloneNestLevel) const override;
    OMInt getAsBits() const override;
    bool getAsBool() const override;
    GUID getAsGUID() const override;
    OMFloat getAsNum() const override;
    std::string getAsString() const override;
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
    size_t getSize() const override { return 0; }
    std::string getString() const override;
    OMType getType() const override { return OMType::Undefined; }
    size_t hash() const override;
    bool isDataStructure() const override { return fIsDataStructure; }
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

    // The `typeof` text of a type code; "error" for a code outside 1 to 14.
    static const char* getTypeOfStr(OMType type);

    // One script-level error: written only while the script-error log is on, to its file (opened
    // for each message) or, without a path, to standard error; never fails visibly.
    static void logScriptError(const char* message);
    static void setLogScriptErrors(bool isLogScriptErrors) { fLogScriptErrors = isLogScriptErrors; }
    static bool getLogScriptErrors() { return fLogScriptErrors; }
    static void setScriptErrorLogFile(const std::string& path);
    static const std::string& getScriptErrorLogFile();

    // A double as a signed 64-bit integer when it is a whole number that the integer holds
    // exactly; false for fractions, NaN, infinities and values outside the range (never UB).
    static bool toExactOMInt(OMFloat d, OMInt& i);

protected:
    OMNode() = default;

    // The text of a Function value: function name(a, b){body}; empty after a failed check.
    std::string functionText() const;

    bool fIsDataStructure = false;
    std::string fDataStructureKey;
    WeakIOMNodePtr fDataStructureParent;

    static bool fLogScriptErrors;

private:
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
