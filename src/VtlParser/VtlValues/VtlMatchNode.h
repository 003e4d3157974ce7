#ifndef VTL_MATCH_NODE_H
#define VTL_MATCH_NODE_H

#include <cstddef>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "VtlParser/VtlValues/VtlOMAccessor.h"

struct pcre2_real_code_8;
struct pcre2_real_match_context_8;

namespace Vtl {

typedef std::weak_ptr<MatchNode> WeakMatchNodePtr;
typedef std::shared_ptr<IOMNodeArray> MatchListPtr;
typedef std::unordered_set<IOMNodePtr> MatchSet;
typedef std::shared_ptr<MatchSet> MatchSetPtr;

// One segment of a reference path. The matchers of a path form a chain, each the only child of
// the one before; a matcher examines the entries of the node it is given, hands the values of
// the entries it keeps to its child or, being last, registers them. Matches climb to the root (or
// to the nearest function segment) and are kept there once each, in registration order. One
// chain serves one access.
class MatchNode : public virtual std::enable_shared_from_this<MatchNode> {
public:
    virtual bool isIterMatch(const IOMNodeIteratorPtr& it) const;
    virtual ~MatchNode();
    virtual MatchNodePtr getChild() const { return fChild; }
    virtual MatchListPtr getMatches() const { return fMatches; }
    virtual bool registerMatch(const IOMNodePtr& omNode);
    // The generic traversal: ok says whether it ran without error, matched or not.
    virtual void traverse_yielding(const TaskPtr& task, bool& ok, const OMScopePtr& scope, IOMNode& omNode,
                                   AccessType accessType, IOMNode& setOMNode);

    static void setParent(const MatchNodePtr& thisNode, const MatchNodePtr& parent);

    // Values that are descended into or handed to a child matcher.
    static bool isTraversable(OMType type);

    // Whether this matcher hands on whatever entries pass its test (a pattern, a range, a
    // comparison), rather than one named member.
    bool selectsEntries() const { return fSelectsEntries; }

protected:
    MatchNode(size_t minMatchCount, size_t maxMatchCount);
    // Keeps the match in this matcher's own list and set.
    bool keepMatch(const IOMNodePtr& omNode);
    // Counts the elements that the chain's write adds to an array whose end is `gap` elements
    // before the index, at the chain's first matcher: one write, however many arrays its patterns
    // reach, adds at most maxArrayGrowth. False (a script error said) past that.
    bool takeArrayGrowth(size_t gap);

    WeakMatchNodePtr fParent;
    MatchNodePtr fChild;
    MatchListPtr fMatches;
    MatchSetPtr fMatchSet;
    size_t fMinMatchCount;
    size_t fMaxMatchCount;
    size_t fMatchCount = 0;
    bool fSelectsEntries = false;
    size_t fArrayGrowth = 0;
};

// A regular expression searched in each key, applied over a range of consecutive levels. The
// expression has the ECMAScript syntax of the paths; matching is bounded in steps and depth and
// the pattern in its nesting (limits of the table), so a pattern from a script or a peer cannot
// run without end: a pattern that does not compile, or a match that hits a bound, is one script
// error and fails the traversal.
class MatchNodeRegExp : public virtual MatchNode {
public:
    static MatchNodePtr factory(const MatchNodePtr& parent, bool inverted, const std::string& regExpStr,
                                size_t minMatchCount, size_t maxMatchCount);
    ~MatchNodeRegExp() override;
    // False when the pattern did not compile (told as a script error).
    bool isValid() const { return fValid; }
    bool isIterMatch(const IOMNodeIteratorPtr& it) const override;
    void traverse_yielding(const TaskPtr& task, bool& ok, const OMScopePtr& scope, IOMNode& omNode,
                           AccessType accessType, IOMNode& setOMNode) override;

protected:
    MatchNodeRegExp(bool inverted, const std::string& regExpStr, size_t minMatchCount, size_t maxMatchCount);

    bool fInverted;
    bool fValid = false;
    std::string fRegExpStr;
    pcre2_real_code_8* fRegExp = nullptr;
    pcre2_real_match_context_8* fMatchContext = nullptr;
    // Set when a match hit a bound: the traversal then fails.
    mutable bool fHasFailed = false;
};

// An array index range, both ends included; never a map member.
class MatchNodeRange : public virtual MatchNode {
public:
    // A range, or an exact match when the text names one index or member.
    static MatchNodePtr factory(const MatchNodePtr& parent, bool inverted, const std::string& rangeStr,
                                size_t minMatchCount, size_t maxMatchCount);
    ~MatchNodeRange() override;
    bool isIterMatch(const IOMNodeIteratorPtr& it) const override;

protected:
    MatchNodeRange(bool inverted, size_t firstIdx, size_t lastIdx, size_t minMatchCount, size_t maxMatchCount);

    bool fInverted;
    size_t fFirstIdx;
    size_t fLastIdx;
};

// The key compared byte-wise with a text.
class MatchNodeCompareMatch : public virtual MatchNode {
public:
    // A comparison, or an exact match for == (and for != inverted).
    static MatchNodePtr factory(const MatchNodePtr& parent, bool inverted, BinOp op, const std::string& compareStr,
                                size_t minMatchCount, size_t maxMatchCount);
    ~MatchNodeCompareMatch() override;
    bool isIterMatch(const IOMNodeIteratorPtr& it) const override;

protected:
    MatchNodeCompareMatch(BinOp op, const std::string& compareStr);

    BinOp fOp;
    std::string fCompareStr;
};

// One member by name or one element by index (decimal digits); creates members and containers
// for SET and GET_CREATE.
class MatchNodeExactMatch : public virtual MatchNode {
public:
    static MatchNodePtr factory(const MatchNodePtr& parent, const std::string& indexOrAttrName,
                                size_t minMatchCount, size_t maxMatchCount);
    ~MatchNodeExactMatch() override;
    void traverse_yielding(const TaskPtr& task, bool& ok, const OMScopePtr& scope, IOMNode& omNode,
                           AccessType accessType, IOMNode& setOMNode) override;

protected:
    MatchNodeExactMatch(const std::string& indexOrAttrName, size_t minMatchCount, size_t maxMatchCount);

    std::string fIndexOrAttrName;
};

// A function segment: lets the rest of the path run on the node it is given, gathers the matches
// itself and passes up one node computed from them ("name", "count", "select", or a script
// function of the accessor scope).
class MatchNodeFunction : public virtual MatchNode {
public:
    static MatchNodePtr factory(const MatchNodePtr& parent, const std::string& functionName);
    bool registerMatch(const IOMNodePtr& omNode) override;
    ~MatchNodeFunction() override;
    void traverse_yielding(const TaskPtr& task, bool& ok, const OMScopePtr& scope, IOMNode& omNode,
                           AccessType accessType, IOMNode& setOMNode) override;

protected:
    explicit MatchNodeFunction(const std::string& functionName);
    // The segments that compute their node themselves.
    static bool isBuiltinName(const std::string& functionName);

    std::string fFunctionName;
    // For "name": the key of each gathered match, beside it in fMatches.
    std::vector<std::string> fMatchKeys;
};

} // namespace Vtl

#endif
