/*
 * Walks a tree of nodes along a path kept as a chain of matchers, gathering the nodes it reaches
 * and, on a SET, writing to them. setParent links the chain: fChild owns the following segment,
 * fParent looks back. traverse_yielding runs down the chain as a resumable step machine, and the
 * last segment hands its node to registerMatch. That call climbs to the first matcher, or stops at
 * a MatchNodeFunction, which gathers for itself and passes up one computed node. Matchers keep
 * counters and matches in members, so a chain serves one traversal at a time.
 */
#include "VtlParser/VtlValues/VtlMatchNode.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

// pcre2.h reads this macro while it is being included, so the definition has to stand above that
// include. The value 8 maps the unsuffixed pcre2 names to the byte-string functions, which suits
// the std::string patterns and keys used below.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "VtlLogger/VtlLogger.h"
#include "VtlUtils/VtlLimits.h"
#include "VtlParser/VtlValues/VtlOMExpression.h"

namespace Vtl {

namespace {

// Each comparison with the one that holds where it does not.
constexpr std::pair<BinOp, BinOp> NEGATED_COMPARISONS[] = {
    {BinOp::LT, BinOp::GE},
    {BinOp::LE, BinOp::GT},
    {BinOp::EQ, BinOp::NE},
    {BinOp::IDENTICAL, BinOp::NOT_IDENTICAL},
};

// Turns the comparison into its negation; false, and the operator kept, for any other operator.
bool negateComparison(BinOp& op)
{
    // A pair is read from either side, so four pairs cover eight operators: LT is found as a first
    // half and becomes GE, while GT is found as the second half of the LE pair and becomes LE.
    // Returning right after the swap ends the search.
    for (const auto& [comparison, negation] : NEGATED_COMPARISONS) {
        if (op == comparison || op == negation) {
            op = op == comparison ? negation : comparison;
            return true;
        }
    }
    return false;
}

// Orders String nodes by their text, byte-wise.
bool CompareOMNodeString(const IOMNodePtr& a, const IOMNodePtr& b)
{
    // A strict less-than, as std::sort requires: two equal texts compare false both ways, and
    // their order after the sort is unspecified.
    return a->getString() < b->getString();
}

} // namespace

// ---------------------------------------------------------------------------------------------
// MatchNode
// ---------------------------------------------------------------------------------------------

MatchNode::MatchNode(size_t minMatchCount, size_t maxMatchCount)
    : fMinMatchCount(minMatchCount), fMaxMatchCount(maxMatchCount)
{
}

MatchNode::~MatchNode() = default;

// The base matcher accepts whatever entry the iterator stands on. Subclasses that test a key or an
// index override this, while the walk in traverse_yielding stays the same.
bool MatchNode::isIterMatch(const IOMNodeIteratorPtr& it) const
{
    return true;
}

// Undefined and Null hold no entries but count as walkable, because a write that reaches them may
// turn them into a map or an array in MatchNodeExactMatch. The other types end a path here.
bool MatchNode::isTraversable(OMType type)
{
    return type == OMType::Undefined || type == OMType::Null || type == OMType::Array || type == OMType::Map;
}

// Links both directions in one call. The parent holds its child strongly and the child looks back
// through a pointer that must be locked, so the two do not keep each other alive. A null parent
// makes thisNode the first matcher of a chain; a parent that already had a child loses it to
// thisNode.
void MatchNode::setParent(const MatchNodePtr& thisNode, const MatchNodePtr& parent)
{
    VTL_TRY
        SANITY_CHECK(thisNode);
        if (parent) {
            parent->fChild = thisNode;
        }
        thisNode->fParent = parent;
    VTL_CATCH
}

// Charges the elements that one write adds to an array against a total kept in the first matcher
// of the chain. Keeping it there lets a pattern that reaches many arrays share one budget. Returns
// false, with the total unchanged and a script error logged, when the budget does not suffice.
bool MatchNode::takeArrayGrowth(size_t gap)
{
    MatchNode* first = this;
    for (MatchNodePtr parent = fParent.lock(); parent; parent = parent->fParent.lock()) {
        first = parent.get();
    }
    // The gap is refused as the store refuses it; what the store would add is the gap and one.
    const uint64_t limit = static_cast<uint64_t>(Limits::get(Limit::MAX_ARRAY_GROWTH));
    // The first test also protects the second: with gap below limit, limit - gap - 1 cannot wrap.
    // With a limit of 100 and nothing charged yet, a gap of 99 passes and charges 100, while a gap
    // of 100 is refused.
    if (gap >= limit || first->fArrayGrowth > limit - gap - 1) {
        OMNode::logScriptError(Utils::stringWithFormat("one write grows arrays by more than it may: %s",
                                                       Limits::exceededText(Limit::MAX_ARRAY_GROWTH).c_str())
                                   .c_str());
        return false;
    }
    first->fArrayGrowth += gap + 1;
    return true;
}

// Stores a match in this matcher, creating the list and the set on first use. fMatches keeps the
// order of arrival and fMatchSet filters repeats. A repeated node still returns true, since
// reaching a node twice is no error.
bool MatchNode::keepMatch(const IOMNodePtr& omNode)
{
    bool retVal = false;
    VTL_TRY
        if (! fMatches) {
            fMatches = std::make_shared<IOMNodeArray>();
        }
        SANITY_CHECK(fMatches);
        if (! fMatchSet) {
            fMatchSet = std::make_shared<MatchSet>();
        }
        SANITY_CHECK(fMatchSet);
        if (fMatchSet->insert(omNode).second) {
            fMatches->push_back(omNode);
        }
        retVal = true;
    VTL_CATCH
    return retVal;
}

// Passes a match up the chain by calling the parent's registerMatch until a matcher without a
// parent keeps it. The call is virtual, so a MatchNodeFunction on the way takes the match for
// itself and the climb stops there.
bool MatchNode::registerMatch(const IOMNodePtr& omNode)
{
    bool retVal = false;
    VTL_TRY
        SANITY_CHECK(omNode);
        MatchNodePtr parent = fParent.lock();
        if (parent) {
            SANITY_CHECK(parent->registerMatch(omNode));
            retVal = true;
            // Leaves the VTL_TRY block, so that a matcher in mid-chain keeps no copy of what it
            // has passed up.
            break;
        }
        retVal = keepMatch(omNode);
    VTL_CATCH
    return retVal;
}

// Visits the entries of omNode and recurses into the same matcher while more levels are allowed,
// then hands qualifying entries to fChild or registers them. fMatchCount is the current depth,
// shared by the nested calls. With minimum and maximum both 2, entries of depth 1 are only
// descended into and those of depth 2 match. A step that ends without goTo leaves ok false.
void MatchNode::traverse_yielding(const TaskPtr& task, bool& ok, const OMScopePtr& scope, IOMNode& omNode,
                                  AccessType accessType, IOMNode& setOMNode)
{
    // Whatever is needed after a nested call lives here, because the function may be left and
    // entered again between steps. childOMNode also keeps the entry alive while a nested call
    // works on it by reference.
    struct LocalVariableState : public virtual OMFunctionState {
        IOMNodeIteratorPtr it;
        IOMNodePtr childOMNode;
        OMType childType = OMType::Undefined;
        bool childOk = false;
    };
    VTL_TRY
        // Trees may hold themselves and paths may repeat without bound: the nesting bound ends both.
        OMNode::NestingGuard guard;
        ResumableFrame<LocalVariableState> frame(task);
        if (frame.isFresh()) {
            ok = false;
        }
        while (frame.nextStep()) {
            switch (frame.resumePoint()) {
            case 0:
                frame.done();
                VERIFY(! OMNode::NestingGuard::isTooDeep());
                frame->it = omNode.getNodeIterator();
                frame.goTo(1);
                break;
            case 1: {
                // One entry per pass.
                frame.done();
                if (! frame->it || frame->it->atEnd()) {
                    frame.goTo(10);
                    break;
                }
                // A rejected entry is skipped before fMatchCount is raised, so step 6, which
                // lowers it again, must not be used for it.
                if (! isIterMatch(frame->it)) {
                    ++(*frame->it);
                    frame.goTo(1);
                    break;
                }
                ++fMatchCount;
                // Cleared because the previous entry's node may still be here; step 3 takes a null
                // as the sign that no descent has fetched the node yet.
                frame->childOMNode = nullptr;
                IOMNodePtr value = **frame->it;
                frame->childType = value ? value->getType() : OMType::Error;
                // The descent comes before the entry's own match, so deeper matches are registered
                // first. On a SET this also means that an entry is overwritten only after the
                // entries below it have been walked.
                if (fMatchCount < fMaxMatchCount && isTraversable(frame->childType)) {
                    frame->childOMNode = value;
                    frame.goTo(2);
                    break;
                }
                frame.goTo(3);
                break;
            }
            case 2:
                traverse_yielding(task, frame->childOk, scope, *frame->childOMNode, accessType, setOMNode);
                frame.returnedFrom(2);
                break;
            case OMFunctionState::finished(2):
                frame.done();
                if (! frame->childOk) {
                    break;
                }
                frame.goTo(3);
                break;
            case 3: {
                frame.done();
                // Levels above the minimum depth were passed through just to get deeper. With a
                // minimum of 2, an entry at depth 1 goes straight to step 6 and is neither matched
                // nor handed to fChild.
                if (fMatchCount < fMinMatchCount) {
                    frame.goTo(6);
                    break;
                }
                if (! frame->childOMNode) {
                    frame->childOMNode = **frame->it;
                }
                if (fChild) {
                    // More path follows, so a number or a text here cannot lead to a match. Such
                    // an entry is skipped without failing the walk, and its siblings still get
                    // their turn.
                    frame.goTo(isTraversable(frame->childType) && frame->childOMNode ? 4 : 6);
                    break;
                }
                IOMNodePtr childOMNode = frame->childOMNode;
                SANITY_CHECK(childOMNode);
                if (accessType == AccessType::SET) {
                    SANITY_CHECK(childOMNode->set(setOMNode));
                }
                SANITY_CHECK(registerMatch(childOMNode));
                frame.goTo(6);
                break;
            }
            case 4:
                fChild->traverse_yielding(task, frame->childOk, scope, *frame->childOMNode, accessType, setOMNode);
                frame.returnedFrom(4);
                break;
            case OMFunctionState::finished(4):
                frame.done();
                if (! frame->childOk) {
                    break;
                }
                frame.goTo(6);
                break;
            case 6:
                // Undoes the increment of step 1 for this entry, so that its siblings are counted
                // at the same depth and the count is back at 0 when the outermost loop ends.
                --fMatchCount;
                ++(*frame->it);
                frame.goTo(1);
                break;
            case 10:
                // The zero-level case: the node itself qualifies, without a key test.
                frame.done();
                // A nested call sees a count of at least 1 here, so this holds only for the node
                // the walk started from. With a minimum of 0 that node is matched after its
                // descendants, as they are handled by the loop before.
                if (fMinMatchCount == 0 && fMatchCount == 0) {
                    if (fChild) {
                        frame.goTo(isTraversable(omNode.getType()) ? 11 : 12);
                        break;
                    }
                    if (accessType == AccessType::SET) {
                        SANITY_CHECK(omNode.set(setOMNode));
                    }
                    SANITY_CHECK(registerMatch(omNode.shared_from_this()));
                }
                frame.goTo(12);
                break;
            case 11:
                fChild->traverse_yielding(task, frame->childOk, scope, omNode, accessType, setOMNode);
                frame.returnedFrom(11);
                break;
            case OMFunctionState::finished(11):
                frame.done();
                if (! frame->childOk) {
                    break;
                }
                frame.goTo(12);
                break;
            case 12:
                ok = true;
                frame.done();
                break;
            }
        }
    VTL_CATCH
}

// ---------------------------------------------------------------------------------------------
// MatchNodeRegExp
// ---------------------------------------------------------------------------------------------

MatchNodeRegExp::MatchNodeRegExp(bool inverted, const std::string& regExpStr, size_t minMatchCount,
                                 size_t maxMatchCount)
    : MatchNode(minMatchCount, maxMatchCount), fInverted(inverted), fRegExpStr(regExpStr)
{
    // Tells a MatchNodeExactMatch that follows that it is being offered entries picked by a
    // pattern, so that a container of the other kind is passed over instead of failing the path.
    fSelectsEntries = true;
    // Declared outside the VTL_TRY block because the release after VTL_CATCH needs it, on the
    // early break for a bad pattern as well as on success.
    pcre2_compile_context* compileContext = nullptr;
    VTL_TRY
        compileContext = pcre2_compile_context_create(nullptr);
        SANITY_CHECK(compileContext);
        pcre2_set_parens_nest_limit(compileContext,
                                    static_cast<uint32_t>(Limits::get(Limit::MAX_REGEXP_PARENS_NESTING)));
        // The ECMAScript forms: \u and \x escapes, $ only at the very end, an unset group's
        // back reference matching the empty text.
        const uint32_t options = PCRE2_ALT_BSUX | PCRE2_DOLLAR_ENDONLY | PCRE2_MATCH_UNSET_BACKREF;
        int errorCode = 0;
        PCRE2_SIZE errorOffset = 0;
        // Pointer and length are passed together, so a zero byte does not end the pattern.
        // PCRE2_UTF is not among the options: matching is byte by byte unless the pattern itself
        // asks for UTF.
        fRegExp = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(fRegExpStr.data()), fRegExpStr.size(), options,
                                &errorCode, &errorOffset, compileContext);
        if (! fRegExp) {
            PCRE2_UCHAR message[256];
            pcre2_get_error_message(errorCode, message, sizeof(message));
            const std::string reason = errorCode == PCRE2_ERROR_PARENTHESES_NEST_TOO_DEEP
                                           ? Limits::exceededSettingText(Limit::MAX_REGEXP_PARENS_NESTING)
                                           : reinterpret_cast<const char*>(message);
            const std::string text = Utils::stringWithFormat("invalid regular expression '%s' at %llu: %s",
                                                             fRegExpStr.c_str(), (unsigned long long)errorOffset,
                                                             reason.c_str());
            // The pattern is the script's: its mistake is a script error; the matcher stays invalid.
            OMNode::logScriptError(text.c_str());
            break;
        }
        fMatchContext = pcre2_match_context_create(nullptr);
        SANITY_CHECK(fMatchContext);
        // The match limit bounds the work a backtracking pattern may do on one key, and the depth
        // limit bounds how deeply it may nest. Reaching either makes pcre2_match return an error
        // code, which isIterMatch turns into a failed traversal.
        pcre2_set_match_limit(fMatchContext, static_cast<uint32_t>(Limits::get(Limit::MAX_REGEXP_MATCH_STEPS)));
        pcre2_set_depth_limit(fMatchContext, static_cast<uint32_t>(Limits::get(Limit::MAX_REGEXP_DEPTH)));
        // Set last, so it vouches for both the compiled pattern and the match context. isIterMatch
        // and traverse_yielding rely on it before they use either.
        fValid = true;
    VTL_CATCH
    if (compileContext) {
        pcre2_compile_context_free(compileContext);
    }
}

MatchNodeRegExp::~MatchNodeRegExp()
{
    // Either pointer may be null: a pattern that did not compile leaves both unset, and a failed
    // context creation leaves the compiled pattern alone to be freed.
    if (fMatchContext) {
        pcre2_match_context_free(fMatchContext);
    }
    if (fRegExp) {
        pcre2_code_free(fRegExp);
    }
}

MatchNodePtr MatchNodeRegExp::factory(const MatchNodePtr& parent, bool inverted, const std::string& regExpStr,
                                      size_t minMatchCount, size_t maxMatchCount)
{
    MatchNodePtr retVal;
    VTL_TRY
        MatchNodePtr matchNode(new MatchNodeRegExp(inverted, regExpStr, minMatchCount, maxMatchCount));
        setParent(matchNode, parent);
        retVal = matchNode;
    VTL_CATCH
    return retVal;
}

// Tests the entry's key against the pattern. A false result can mean either no match or a failed
// engine; fHasFailed tells them apart, and traverse_yielding reads it after the walk.
bool MatchNodeRegExp::isIterMatch(const IOMNodeIteratorPtr& it) const
{
    bool retVal = false;
    pcre2_match_data* matchData = nullptr;
    VTL_TRY
        SANITY_CHECK(fValid && it);
        if (fHasFailed) {
            // The traversal has failed: its error was told once, at the key that failed.
            break;
        }
        matchData = pcre2_match_data_create_from_pattern(fRegExp, nullptr);
        SANITY_CHECK(matchData);
        const std::string key = it->getKey();
        // The search is not anchored, so the pattern b matches the key abc; a pattern for whole
        // keys needs its own ^ and $.
        const int rc = pcre2_match(fRegExp, reinterpret_cast<PCRE2_SPTR>(key.data()), key.size(), 0, 0, matchData,
                                   fMatchContext);
        // PCRE2_ERROR_NOMATCH is negative too but is an ordinary answer, so it is kept out of the
        // failure branch.
        if (rc < 0 && rc != PCRE2_ERROR_NOMATCH) {
            // A bound reached (or any other failure of the engine) fails the whole traversal.
            fHasFailed = true;
            PCRE2_UCHAR message[256];
            pcre2_get_error_message(rc, message, sizeof(message));
            const std::string reason = rc == PCRE2_ERROR_MATCHLIMIT ? Limits::exceededSettingText(Limit::MAX_REGEXP_MATCH_STEPS)
                                       : rc == PCRE2_ERROR_DEPTHLIMIT ? Limits::exceededSettingText(Limit::MAX_REGEXP_DEPTH)
                                                                      : reinterpret_cast<const char*>(message);
            const std::string text = Utils::stringWithFormat("regular expression '%s' not matched: %s",
                                                             fRegExpStr.c_str(), reason.c_str());
            OMNode::logScriptError(text.c_str());
            break;
        }
        // Comparing with fInverted flips the answer when it is set: a key without a match gives
        // false != true, which is true. A failure has left the block earlier with retVal false, so
        // inversion cannot turn it into a match.
        retVal = (rc >= 0) != fInverted;
    VTL_CATCH
    if (matchData) {
        pcre2_match_data_free(matchData);
    }
    return retVal;
}

// Wraps the base walk with checks for an unusable pattern before and an engine failure after. The
// base recurses through the virtual call, so deeper levels pass through these checks too, and a
// failure below stops the levels above through childOk.
void MatchNodeRegExp::traverse_yielding(const TaskPtr& task, bool& ok, const OMScopePtr& scope, IOMNode& omNode,
                                        AccessType accessType, IOMNode& setOMNode)
{
    struct LocalVariableState : public virtual OMFunctionState {};
    VTL_TRY
        ResumableFrame<LocalVariableState> frame(task);
        if (frame.isFresh()) {
            ok = false;
        }
        while (frame.nextStep()) {
            switch (frame.resumePoint()) {
            case 0:
                frame.done();
                // Leaving without goTo ends the frame with ok still false. A matcher that failed
                // once therefore refuses later walks as well, without logging its error again.
                if (! fValid || fHasFailed) {
                    break;
                }
                frame.goTo(1);
                break;
            case 1:
                MatchNode::traverse_yielding(task, ok, scope, omNode, accessType, setOMNode);
                frame.returnedFrom(1);
                break;
            case OMFunctionState::finished(1):
                // The base walk sees a failed key as a mere mismatch and may report success, so ok
                // is corrected here. Matches registered before the failing key are not taken back.
                if (fHasFailed) {
                    ok = false;
                }
                frame.done();
                break;
            }
        }
    VTL_CATCH
}

// ---------------------------------------------------------------------------------------------
// MatchNodeRange
// ---------------------------------------------------------------------------------------------

MatchNodeRange::MatchNodeRange(bool inverted, size_t firstIdx, size_t lastIdx, size_t minMatchCount,
                               size_t maxMatchCount)
    : MatchNode(minMatchCount, maxMatchCount), fInverted(inverted), fFirstIdx(firstIdx), fLastIdx(lastIdx)
{
    fSelectsEntries = true;
}

MatchNodeRange::~MatchNodeRange() = default;

// Chooses the matcher from the text between the brackets: nothing means all indices, a number one
// index, two bounds a range, and other text a member name.
MatchNodePtr MatchNodeRange::factory(const MatchNodePtr& parent, bool inverted, const std::string& rangeStr,
                                     size_t minMatchCount, size_t maxMatchCount)
{
    MatchNodePtr retVal;
    VTL_TRY
        if (rangeStr.empty()) {
            // SIZE_MAX as the upper bound leaves the range open, so an empty text takes in each
            // index; inverted, it takes in none.
            MatchNodePtr matchNode(new MatchNodeRange(inverted, 0, SIZE_MAX, minMatchCount, maxMatchCount));
            setParent(matchNode, parent);
            retVal = matchNode;
            break;
        }
        if (Utils::isNumeric(rangeStr)) {
            retVal = MatchNodeExactMatch::factory(parent, rangeStr, minMatchCount, maxMatchCount);
            break;
        }
        const StringList parts = Utils::strSplit(rangeStr, '-', false);
        if (parts.size() == 2) {
            const std::string& lo = parts[0];
            const std::string& hi = parts[1];
            // An empty bound is valid and opens that side. The parts \"\" and \"5\" give 0 to 5,
            // and \"3\" and \"\" give 3 to SIZE_MAX. Text such as a-b fails the test and falls
            // through to the member name below.
            const bool isLoValid = lo.empty() || Utils::isNumeric(lo);
            const bool isHiValid = hi.empty() || Utils::isNumeric(hi);
            if (isLoValid && isHiValid) {
                const size_t first = lo.empty() ? 0 : Utils::toSize_t(lo);
                const size_t last = hi.empty() ? SIZE_MAX : Utils::toSize_t(hi);
                // Equal or descending bounds, as in 5-5 or 7-3, make no range; the whole text is
                // then handed on as a single name.
                if (first < last) {
                    MatchNodePtr matchNode(new MatchNodeRange(inverted, first, last, minMatchCount, maxMatchCount));
                    setParent(matchNode, parent);
                    retVal = matchNode;
                }
                else {
                    retVal = MatchNodeExactMatch::factory(parent, rangeStr, minMatchCount, maxMatchCount);
                }
                break;
            }
        }
        std::string name = rangeStr;
        // One pair of equal quotes is taken off, so 'x-y' names the member x-y. The size test
        // keeps a lone quote character, which is its own first and last character, from being
        // taken as a pair.
        if (name.size() >= 2 && (name[0] == '"' || name[0] == '\'') && name.back() == name[0]) {
            name = name.substr(1, name.size() - 2);
        }
        retVal = MatchNodeExactMatch::factory(parent, name, minMatchCount, maxMatchCount);
    VTL_CATCH
    return retVal;
}

bool MatchNodeRange::isIterMatch(const IOMNodeIteratorPtr& it) const
{
    bool retVal = false;
    VTL_TRY
        SANITY_CHECK(it);
        const size_t idx = it->getIdx();
        // SIZE_MAX stands for an entry without an index. It is rejected before the comparison,
        // since an open range would otherwise include it and an inverted closed range would accept
        // it.
        if (idx == SIZE_MAX) {
            break;
        }
        // Both bounds belong to the range. For 2 to 5, index 5 matches and 6 does not; inverted, 6
        // matches and 5 does not.
        retVal = (fFirstIdx <= idx && idx <= fLastIdx) != fInverted;
    VTL_CATCH
    return retVal;
}

// ---------------------------------------------------------------------------------------------
// MatchNodeCompareMatch
// ---------------------------------------------------------------------------------------------

MatchNodeCompareMatch::MatchNodeCompareMatch(BinOp op, const std::string& compareStr)
    : MatchNode(1, 1), fOp(op), fCompareStr(compareStr)
{
    fSelectsEntries = true;
}

MatchNodeCompareMatch::~MatchNodeCompareMatch() = default;

// Folds inversion into the operator, so the matcher itself needs no inverted flag: an inverted LT
// is stored as GE, and an inverted NE becomes EQ.
MatchNodePtr MatchNodeCompareMatch::factory(const MatchNodePtr& parent, bool inverted, BinOp op,
                                            const std::string& compareStr, size_t minMatchCount,
                                            size_t maxMatchCount)
{
    MatchNodePtr retVal;
    VTL_TRY
        if (inverted && !negateComparison(op)) {
            LOG_ERROR("unexpected comparison");
        }
        // Tested after the negation, so that an inverted NE takes this way too. Equality names one
        // member, which MatchNodeExactMatch fetches directly instead of testing the key of each
        // entry.
        if (op == BinOp::EQ) {
            retVal = MatchNodeExactMatch::factory(parent, compareStr, minMatchCount, maxMatchCount);
            break;
        }
        MatchNodePtr matchNode(new MatchNodeCompareMatch(op, compareStr));
        setParent(matchNode, parent);
        retVal = matchNode;
    VTL_CATCH
    return retVal;
}

// Compares keys as text, even where both sides look like numbers: the key 10 against 9 gives a
// negative order, because the byte 1 sorts before 9, so LT matches.
bool MatchNodeCompareMatch::isIterMatch(const IOMNodeIteratorPtr& it) const
{
    bool retVal = false;
    VTL_TRY
        SANITY_CHECK(it);
        // Byte-wise: the character traits compare as unsigned bytes.
        const int order = it->getKey().compare(fCompareStr);
        switch (fOp) {
        case BinOp::LT:
            retVal = order < 0;
            break;
        case BinOp::LE:
            retVal = order <= 0;
            break;
        case BinOp::GT:
            retVal = order > 0;
            break;
        case BinOp::GE:
            retVal = order >= 0;
            break;
        case BinOp::EQ:
            LOG_WARNING("unexpected comparison");
            retVal = order == 0;
            break;
        // Both sides are plain text with no type to tell apart, so the strict and the loose
        // inequality are the same test.
        case BinOp::NOT_IDENTICAL:
        case BinOp::NE:
            retVal = order != 0;
            break;
        default:
            LOG_ERROR("unexpected comparison");
            break;
        }
    VTL_CATCH
    return retVal;
}

// ---------------------------------------------------------------------------------------------
// MatchNodeExactMatch
// ---------------------------------------------------------------------------------------------

MatchNodeExactMatch::MatchNodeExactMatch(const std::string& indexOrAttrName, size_t minMatchCount,
                                         size_t maxMatchCount)
    : MatchNode(minMatchCount, maxMatchCount), fIndexOrAttrName(indexOrAttrName)
{
}

MatchNodeExactMatch::~MatchNodeExactMatch() = default;

MatchNodePtr MatchNodeExactMatch::factory(const MatchNodePtr& parent, const std::string& indexOrAttrName,
                                          size_t minMatchCount, size_t maxMatchCount)
{
    MatchNodePtr retVal;
    VTL_TRY
        MatchNodePtr matchNode(new MatchNodeExactMatch(indexOrAttrName, minMatchCount, maxMatchCount));
        setParent(matchNode, parent);
        retVal = matchNode;
    VTL_CATCH
    return retVal;
}

// Fetches one named member or one index instead of iterating, then continues with fChild or
// registers the member. ok separates a path that fails from one that merely finds nothing: a
// missing member on a read ends with ok true and no match.
void MatchNodeExactMatch::traverse_yielding(const TaskPtr& task, bool& ok, const OMScopePtr& scope, IOMNode& omNode,
                                            AccessType accessType, IOMNode& setOMNode)
{
    struct LocalVariableState : public virtual OMFunctionState {
        bool memberOk = false;
        bool childOk = false;
        IOMNodePtr childOMNode;
        AccessType memberAccess = AccessType::GET;
        size_t idx = 0;
    };
    VTL_TRY
        OMNode::NestingGuard guard;
        ResumableFrame<LocalVariableState> frame(task);
        if (frame.isFresh()) {
            ok = false;
        }
        while (frame.nextStep()) {
            switch (frame.resumePoint()) {
            case 0: {
                frame.done();
                VERIFY(! OMNode::NestingGuard::isTooDeep());
                // A SET first needs the member to exist, so it is fetched with GET_CREATE; the
                // value goes in later, by set on the last segment's member. The other access types
                // are used as they are.
                frame->memberAccess = accessType == AccessType::SET ? AccessType::GET_CREATE : accessType;
                const bool isCreating = accessType == AccessType::SET || accessType == AccessType::GET_CREATE;
                OMType type = omNode.getType();
                const bool isCreatable = isCreating && (type == OMType::Undefined || type == OMType::Null);
                // A pattern before this segment hands on every container it passes, of either
                // kind: one of the other kind simply holds no such member (as a map holds no
                // index), so the read or write goes on with the rest. Named directly, the other
                // kind fails the path.
                const auto isOtherKindSkipped = [this] {
                    const MatchNodePtr parent = fParent.lock();
                    return parent && parent->selectsEntries();
                };
                // The segment's text decides which container it needs: a name wants a map, a
                // number an array. On a write, an undefined or null node is made into that
                // container first, and type is updated by hand because it was read before the
                // change.
                if (! Utils::isNumeric(fIndexOrAttrName)) {
                    if (isCreatable) {
                        SANITY_CHECK(omNode.setEmptyMap());
                        type = OMType::Map;
                    }
                    if (type != OMType::Map) {
                        // Undefined and null hold nothing (they are walked only so that a write
                        // can build on them): a read finds no member there and goes on, as it
                        // does past a number.
                        ok = (! isCreating && (type == OMType::Undefined || type == OMType::Null)) ||
                             (type == OMType::Array && isOtherKindSkipped());
                        break;
                    }
                    frame.goTo(1);
                    break;
                }
                if (isCreatable) {
                    SANITY_CHECK(omNode.setEmptyArray());
                    type = OMType::Array;
                }
                if (type != OMType::Array) {
                    ok = (! isCreating && (type == OMType::Undefined || type == OMType::Null)) ||
                         (type == OMType::Map && isOtherKindSkipped());
                    break;
                }
                // An index past what an array may grow by is refused by the member access; what
                // the whole write adds, over every array its patterns reach, is bounded here.
                frame->idx = Utils::toSize_t(fIndexOrAttrName);
                // The order of the tests matters: the subtraction runs only when idx is at or past
                // the size and so cannot wrap. In an array of 3, writing index 5 has a gap of 2
                // and is charged 3 elements, while index 2 or a plain read is charged nothing.
                if (isCreating && frame->idx >= omNode.getSize() && ! takeArrayGrowth(frame->idx - omNode.getSize())) {
                    break;
                }
                frame.goTo(2);
                break;
            }
            case 1:
                omNode.accessOMNodeResolved_yielding(task, frame->memberOk, scope, nullptr, frame->memberAccess,
                                                     fIndexOrAttrName, frame->childOMNode);
                frame.returnedFrom(1);
                break;
            case 2:
                omNode.accessOMNodeResolved_yielding(task, frame->memberOk, scope, nullptr, frame->memberAccess,
                                                     frame->idx, frame->childOMNode);
                frame.returnedFrom(2);
                break;
            case OMFunctionState::finished(1):
            case OMFunctionState::finished(2): {
                frame.done();
                if (! frame->memberOk) {
                    // A member that a write could not create (an index past what an array may
                    // grow by, a member without write permission) fails the write; a missing
                    // member only ends a read.
                    if (frame->memberAccess == AccessType::GET_CREATE) {
                        break;
                    }
                    // Cleared so that the tests below recognise a missing member by null, whatever
                    // the access left in the field.
                    frame->childOMNode = nullptr;
                }
                IOMNodePtr childOMNode = frame->childOMNode;
                if (! fChild) {
                    if (childOMNode) {
                        if (accessType == AccessType::SET) {
                            SANITY_CHECK(childOMNode->set(setOMNode));
                        }
                        SANITY_CHECK(registerMatch(childOMNode));
                    }
                    ok = true;
                    break;
                }
                // A missing member, or one that cannot be walked into, ends this branch with ok
                // true and no match, so a pattern further up goes on with its other entries.
                if (! childOMNode || ! isTraversable(childOMNode->getType())) {
                    ok = true;
                    break;
                }
                frame.goTo(3);
                break;
            }
            case 3:
                fChild->traverse_yielding(task, frame->childOk, scope, *frame->childOMNode, accessType, setOMNode);
                frame.returnedFrom(3);
                break;
            case OMFunctionState::finished(3):
                // The rest of the path decides the outcome, so a failure there travels up to the
                // matchers before this one.
                ok = frame->childOk;
                frame.done();
                break;
            }
        }
    VTL_CATCH
}

// ---------------------------------------------------------------------------------------------
// MatchNodeFunction
// ---------------------------------------------------------------------------------------------

MatchNodeFunction::MatchNodeFunction(const std::string& functionName) : MatchNode(1, 1), fFunctionName(functionName)
{
}

MatchNodeFunction::~MatchNodeFunction() = default;

MatchNodePtr MatchNodeFunction::factory(const MatchNodePtr& parent, const std::string& functionName)
{
    MatchNodePtr retVal;
    VTL_TRY
        MatchNodePtr matchNode(new MatchNodeFunction(functionName));
        setParent(matchNode, parent);
        retVal = matchNode;
    VTL_CATCH
    return retVal;
}

// These names are computed in step 20 of traverse_yielding without a script function. Another name
// needs a script function, which is asked once before descending and, if there are matches, once
// more to process them.
bool MatchNodeFunction::isBuiltinName(const std::string& functionName)
{
    return functionName == "name" || functionName == "count" || functionName == "select";
}

// Ends the climb of matches coming from the segments below: they are kept here as input for the
// calculation instead of going on to the parent. The computed node is what the parent gets, in
// step 30.
bool MatchNodeFunction::registerMatch(const IOMNodePtr& omNode)
{
    bool retVal = false;
    VTL_TRY
        SANITY_CHECK(omNode);
        // The size before and after shows whether keepMatch really added the node. A repeat adds
        // no key, which keeps fMatchKeys in step with fMatches, index for index, as the name
        // calculation requires.
        const size_t matchCount = fMatches ? fMatches->size() : 0;
        retVal = keepMatch(omNode);
        if (retVal && fFunctionName == "name" && fMatches && fMatches->size() > matchCount) {
            // The key is read now, while the traversal still holds the match's container: a
            // container made for the read (a folder's file list) is gone by the calculation.
            fMatchKeys.push_back(omNode->getDataStructureKey());
        }
    VTL_CATCH
    return retVal;
}

// Runs in three stages: ask whether to descend, let fChild gather matches into this matcher, then
// compute one node from them and hand it up. The ways that gather nothing also lead to step 20, so
// count still yields 0 for a node that was vetoed or cannot be walked.
void MatchNodeFunction::traverse_yielding(const TaskPtr& task, bool& ok, const OMScopePtr& scope, IOMNode& omNode,
                                          AccessType accessType, IOMNode& setOMNode)
{
    struct LocalVariableState : public virtual OMFunctionState {
        bool childOk = false;
        bool descend = true;
        IOMNodePtr calculatedNode;
        IOMNodePtr functionPhaseNode;
        IOMNodePtr result;
        ResolvedArgumentListPtr resolvedArgumentList;
        bool isFound = false;
        IOMNodePtr found;
    };
    // The steps of the lookup that decides whether a built-in segment asks a script function.
    enum { LOOKUP_HOOK = 4, HOOK_LOOKED_UP = OMFunctionState::finished(LOOKUP_HOOK) };
    VTL_TRY
        OMNode::NestingGuard guard;
        ResumableFrame<LocalVariableState> frame(task);
        if (frame.isFresh()) {
            ok = false;
        }
        while (frame.nextStep()) {
            switch (frame.resumePoint()) {
            case 0: {
                frame.done();
                VERIFY(! OMNode::NestingGuard::isTooDeep());
                if (! fChild) {
                    // The collection is the node itself.
                    if (accessType == AccessType::SET) {
                        SANITY_CHECK(omNode.set(setOMNode));
                    }
                    SANITY_CHECK(registerMatch(omNode.shared_from_this()));
                    frame.goTo(20);
                    break;
                }
                if (! isTraversable(omNode.getType())) {
                    frame.goTo(20);
                    break;
                }
                frame->descend = true;
                if (! scope) {
                    frame.goTo(3);
                    break;
                }
                // The "ignore" phase: the script function may veto descending into this node.
                IOMNodePtr functionPhaseNode = OMStored::factory(OMAccessor::functionPhaseToStr(FunctionPhase::IGNORE));
                // The function is called with the phase, the container holding the node and the
                // node's key there. A node without a container passes an undefined node, so the
                // argument positions stay the same.
                SANITY_CHECK(functionPhaseNode);
                IOMNodePtr dataStructureParent = omNode.getDataStructureParent();
                if (! dataStructureParent) {
                    dataStructureParent = OMStored::undefinedFactory();
                }
                SANITY_CHECK(dataStructureParent);
                IOMNodePtr dataStructureKeyNode = OMStored::factory(omNode.getDataStructureKey());
                SANITY_CHECK(dataStructureKeyNode);
                ResolvedArgumentListPtr resolvedArgumentList = OMNode::resolvedArgumentListFactory();
                SANITY_CHECK(resolvedArgumentList);
                resolvedArgumentList->push_back(dataStructureParent);
                resolvedArgumentList->push_back(dataStructureKeyNode);
                frame->functionPhaseNode = functionPhaseNode;
                frame->resolvedArgumentList = resolvedArgumentList;
                // A function that is not built in must exist for the path to make sense, so it is
                // called without a lookup; a null result fails the check after the call.
                if (! isBuiltinName(fFunctionName)) {
                    frame.goTo(1);
                    break;
                }
                // "name", "count" and "select" compute their node themselves: a script function
                // of that name is only a hook that may veto descending, and without one the rest
                // of the path runs (a script's reference path always has a scope).
                IOMNodePtr found;
                // Tries a lookup that needs no suspension first. A variable of that name that is
                // not a function is no hook, so the walk goes on to fChild; when no answer comes
                // at once, the resumable lookup follows.
                if (scope->readVariableAtOnce(fFunctionName, found)) {
                    frame.goTo(found && found->getType() == OMType::Function ? 1 : 3);
                    break;
                }
                frame.goTo(LOOKUP_HOOK);
                break;
            }
            case LOOKUP_HOOK:
                scope->accessOMNodeReadOnlyResolved_yielding(task, frame->isFound, nullptr, nullptr, fFunctionName,
                                                             frame->found);
                frame.returnedFrom(LOOKUP_HOOK);
                break;
            case HOOK_LOOKED_UP: {
                const bool isHook = frame->isFound && frame->found && frame->found->getType() == OMType::Function;
                // Only the yes or no is needed from here on, so the frame gives up its hold on the
                // node that was found.
                frame->found = nullptr;
                frame.goTo(isHook ? 1 : 3);
                break;
            }
            case 1:
                OMStored::functionOperation_yielding(task, frame->result, fFunctionName, false, frame->functionPhaseNode,
                                                     frame->resolvedArgumentList, scope);
                frame.returnedFrom(1);
                break;
            case OMFunctionState::finished(1): {
                frame.done();
                IOMNodePtr result = frame->result;
                SANITY_CHECK(result);
                // Only a Bool that is true stops the descent. Another type, or false, lets the
                // walk go on, so a hook that returns something unrelated vetoes nothing.
                if (result->getType() == OMType::Bool && result->getBool()) {
                    frame->descend = false;
                }
                frame.goTo(frame->descend ? 3 : 20);
                break;
            }
            case 3:
                fChild->traverse_yielding(task, frame->childOk, scope, omNode, accessType, setOMNode);
                frame.returnedFrom(3);
                break;
            case OMFunctionState::finished(3):
                frame.done();
                if (! frame->childOk) {
                    break;
                }
                frame.goTo(20);
                break;
            case 20: {
                // The calculation from what was gathered.
                frame.done();
                // A copy of the list, so the calculation does not depend on fMatches, which step
                // 30 drops.
                const IOMNodeArray gathered = fMatches ? *fMatches : IOMNodeArray();
                IOMNodePtr calculatedNode;
                if (fFunctionName == "name") {
                    // A name is computed rather than stored, so a SET ends here with ok false;
                    // count does the same.
                    if (accessType == AccessType::SET) {
                        break;
                    }
                    IOMNodeArrayPtr names = std::make_shared<IOMNodeArray>();
                    bool isNamed = fMatchKeys.size() == gathered.size();
                    for (size_t idx = 0; isNamed && idx < gathered.size(); ++idx) {
                        IOMNodePtr nameNode = OMStored::factory(fMatchKeys[idx]);
                        if (! nameNode) {
                            isNamed = false;
                            break;
                        }
                        names->push_back(nameNode);
                    }
                    SANITY_CHECK_AS("nameNode", isNamed);
                    // The shape follows the number of matches: none gives an undefined node, one
                    // gives the name itself, and several give a sorted list. The keys b and a thus
                    // become the list a, b, whatever order the walk met them in.
                    if (names->size() == 1) {
                        calculatedNode = names->front();
                    }
                    else if (names->empty()) {
                        calculatedNode = OMStored::undefinedFactory();
                    }
                    else {
                        std::sort(names->begin(), names->end(), CompareOMNodeString);
                        calculatedNode = OMStored::factory(names);
                    }
                }
                else if (fFunctionName == "count") {
                    if (accessType == AccessType::SET) {
                        break;
                    }
                    // Repeats were dropped by keepMatch, so a node reached along two ways counts
                    // once. No matches give 0, which is a node like any other and is handed up.
                    calculatedNode = OMStored::factory((OMInt)gathered.size());
                }
                else if (fFunctionName == "select") {
                    // Without matches calculatedNode stays null and step 30 registers nothing,
                    // while ok still becomes true. A single match is still wrapped in a list,
                    // unlike with name.
                    if (! gathered.empty()) {
                        calculatedNode = OMStored::undefinedFactory();
                        SANITY_CHECK(calculatedNode);
                        calculatedNode->set(std::make_shared<IOMNodeArray>(gathered));
                        if (accessType == AccessType::SET) {
                            for (const IOMNodePtr& match : gathered) {
                                match->set(setOMNode);
                            }
                        }
                    }
                }
                else if (! gathered.empty() && scope) {
                    // The "process" phase: the script function computes the node from the matches.
                    ResolvedArgumentListPtr resolvedArgumentList = OMNode::resolvedArgumentListFactory();
                    // The script function gets one argument, a list of the gathered nodes. With no
                    // matches or no scope this branch is not entered, and the segment yields no
                    // node.
                    SANITY_CHECK(resolvedArgumentList);
                    IOMNodePtr functionPhaseNode =
                        OMStored::factory(OMAccessor::functionPhaseToStr(FunctionPhase::PROCESS));
                    SANITY_CHECK(functionPhaseNode);
                    calculatedNode = OMStored::undefinedFactory();
                    SANITY_CHECK(calculatedNode);
                    calculatedNode->set(std::make_shared<IOMNodeArray>(gathered));
                    resolvedArgumentList->push_back(calculatedNode);
                    frame->resolvedArgumentList = resolvedArgumentList;
                    frame->functionPhaseNode = functionPhaseNode;
                    frame.goTo(21);
                    break;
                }
                frame->calculatedNode = calculatedNode;
                frame.goTo(30);
                break;
            }
            case 21:
                OMStored::functionOperation_yielding(task, frame->result, fFunctionName, false, frame->functionPhaseNode,
                                                     frame->resolvedArgumentList, scope);
                frame.returnedFrom(21);
                break;
            case OMFunctionState::finished(21):
                // Goes on to step 30 without a check, since a null result is handled there as
                // nothing to register.
                frame->calculatedNode = frame->result;
                frame.goTo(30);
                break;
            case 30: {
                // Hand-over. Each call gathers anew: both the list and the set of what it has seen go.
                frame.done();
                // Cleared before the hand-over, not after: without a parent the computed node is
                // kept in this matcher's own fMatches, and a later reset would throw the result
                // away. With a parent, a pattern above may run this segment for several nodes, and
                // a match left over would leak into the next calculation.
                fMatches = nullptr;
                fMatchSet = nullptr;
                fMatchKeys.clear();
                IOMNodePtr calculatedNode = frame->calculatedNode;
                if (calculatedNode) {
                    // With a parent the computed node climbs on like an ordinary match, up to the
                    // first matcher or the next function segment, which then gathers it as its own
                    // input.
                    MatchNodePtr parent = fParent.lock();
                    if (parent) {
                        SANITY_CHECK(parent->registerMatch(calculatedNode));
                    }
                    else {
                        SANITY_CHECK(registerMatch(calculatedNode));
                    }
                }
                ok = true;
                break;
            }
            }
        }
    VTL_CATCH
}

} // namespace Vtl
