// The setters and getters of a stored value, and its permissions.

#include "VtlParser/VtlValues/VtlOMStored.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <typeinfo>

#include "VtlLogger/VtlLogger.h"
#include "VtlParser/VtlValues/VtlBlockPool.h"
#include "VtlParser/VtlValues/VtlOMExpression.h"

namespace Vtl {

// ---------------------------------------------------------------------------------------------
// Setters
// ---------------------------------------------------------------------------------------------

void OMStored::changeValue(OMType type, std::shared_ptr<void> newPayload)
{
    // The old payload goes last: releasing it may release nodes, and this node is in its new
    // state by then.
    // Members a scope kept aside go with its map.
    fHasDeferredMembers = false;
    std::shared_ptr<void> released;
    if (fSlot) {
        released = std::move(payloadToStore());
    }
    if (newPayload) {
        payloadToStore() = std::move(newPayload);
    }
    else {
        dropEmptySlot();
    }
    if (fHasExtras) {
        // Only the signature goes. The extras keep their expression, which getExpression won't
        // hand out under another type, and their permissions, which therefore outlast a change of
        // value.
        extrasIfAny()->functionSignature.reset();
    }
    fShortLength = 0;
    // Wipes the old value's bytes, so a setter must write fUnion after calling changeValue, never
    // before. A bool, which may fill only part of the union, then has zeros around it.
    std::memset(&fUnion, 0, sizeof fUnion);
    fType = type;
    // Runs last because noteCycleCandidate reads the type and the payload from the node itself. It
    // matters for a node already flagged as a member that is given an array or map afterwards: no
    // new store of the node would report that container.
    if (fIsMember && payload() && (type == OMType::Array || type == OMType::Map)) {
        noteCycleCandidate(*this);
    }
}

bool OMStored::setUndefined()
{
    changeValue(OMType::Undefined);
    return true;
}

bool OMStored::set(bool b)
{
    changeValue(OMType::Bool);
    fUnion.fBool = b;
    return true;
}

bool OMStored::set(OMFloat d)
{
    changeValue(OMType::Float);
    fUnion.fFloat = d;
    return true;
}

bool OMStored::set(OMInt i)
{
    changeValue(OMType::Int);
    fUnion.fInt = i;
    return true;
}

// Picks the type by the value, where set(OMFloat) keeps Float whatever it is given, a NaN
// included.
void OMStored::setNumber(OMFloat d)
{
    setNumberScalar(numberScalarOtherwise(d));
}

OMStored::Scalar OMStored::numberScalarOtherwise(OMFloat d)
{
    Scalar scalar;
    OMInt i = 0;
    // NaN is sorted out first and gets a type of its own, so toExactOMInt never sees one and no
    // number is written to the bits.
    if (std::isnan(d)) {
        scalar.type = OMType::NaN;
    }
    else if (toExactOMInt(d, i)) {
        scalar.type = OMType::Int;
        std::memcpy(&scalar.bits, &i, sizeof i);
    }
    else {
        scalar.type = OMType::Float;
        // Copies the representation instead of converting: 2.5 stays 2.5 and isn't cut to 2.
        // Whoever reads the bits must copy them back into an OMFloat, as isTrue does.
        std::memcpy(&scalar.bits, &d, sizeof d);
    }
    return scalar;
}

// Judges a scalar without making a node for it. Types without a case, such as Null, Undefined and
// NaN, count as false.
bool OMStored::isTrue(const Scalar& scalar)
{
    switch (scalar.type) {
    case OMType::Bool:
        // Only the low byte carries the bool; whatever the higher bits hold is ignored.
        return (scalar.bits & 0xffu) != 0;
    case OMType::Int:
        return scalar.bits != 0;
    case OMType::Float: {
        // As getAsBool: a NaN held in a Float counts as true.
        OMFloat d = 0.0;
        std::memcpy(&d, &scalar.bits, sizeof d);
        // Compared as a number and not by its bits as an Int is: -0.0 has its sign bit set, yet
        // equals 0.0 and so is false.
        return d != 0.0;
    }
    case OMType::String:
        // The length alone decides: the text "0" has length 1 and is true, the empty text is
        // false.
        return scalar.shortLength != 0;
    default:
        return false;
    }
}

OMStoredPtr OMStored::scalarFactory(const Scalar& scalar)
{
    OMStoredPtr retVal = undefinedFactory();
    if (retVal) {
        retVal->setScalar(scalar);
    }
    return retVal;
}

bool OMStored::setDate(OMDate d)
{
    changeValue(OMType::Date);
    fUnion.fDate = d;
    return true;
}

bool OMStored::set(const std::string& str)
{
    bool retVal = false;
    VTL_TRY
        changeValue(OMType::String);
        // By now the old value is gone. If setText doesn't complete, the result stays false and
        // the node doesn't get its former value back.
        setText(str);
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool OMStored::set(const char* str)
{
    bool retVal = false;
    VTL_TRY
        changeValue(OMType::String);
        // A null pointer becomes the empty text, since a string_view can't be built from null. The
        // pointer must not lead into this node's own text: changeValue has already wiped the union
        // and let go of the payload.
        setText(str ? std::string_view(str) : std::string_view());
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool OMStored::set(const OMExpressionPtr& expression)
{
    bool retVal = false;
    VTL_TRY
        changeValue(OMType::Expression);
        extras().expression = expression;
        noteTypeChange();
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool OMStored::set(const FunctionSignaturePtr& functionSignature, const OMExpressionPtr& expression)
{
    bool retVal = false;
    VTL_TRY
        changeValue(OMType::Function);
        Extras& code = extras();
        // Has to follow changeValue, which resets the signature in these same extras.
        code.functionSignature = functionSignature;
        code.expression = expression;
        noteTypeChange();
        retVal = true;
    VTL_CATCH
    return retVal;
}

// The node shares the caller's array and copies no elements, so a later change made through either
// is seen by both. A null array is refused before the old value is touched.
bool OMStored::set(const IOMNodeArrayPtr& array)
{
    bool retVal = false;
    VTL_TRY
        SANITY_CHECK(array);
        changeValue(OMType::Array, array);
        noteShapeChange();
        // The array arrives filled, its elements not having been stored through this node, so each
        // is reported here.
        for (const IOMNodePtr& element : *ownArray()) {
            noteMemberStored(element);
        }
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool OMStored::set(const IOMNodeMapPtr& map)
{
    bool retVal = false;
    VTL_TRY
        SANITY_CHECK(map);
        changeValue(OMType::Map, map);
        noteShapeChange();
        // As for arrays, but only the values are nodes that need reporting; the keys are not.
        for (const auto& entry : *ownMap()) {
            noteMemberStored(entry.second);
        }
        retVal = true;
    VTL_CATCH
    return retVal;
}

IOMNodePtr OMStored::set(const IOMNode& other)
{
    // The qualified name is needed: a plain set(other) would choose this same overload and recurse
    // without end.
    return OMNode::set(other);
}

IOMNodePtr OMStored::set(const IOMNodePtr& other)
{
    return OMNode::set(other);
}

bool OMStored::setEmptyArray()
{
    bool retVal = false;
    VTL_TRY
        // (From the pool of its size, as the nodes: every array or map literal makes one.)
        changeValue(OMType::Array, std::allocate_shared<IOMNodeArray>(SmallObjectAllocator<IOMNodeArray>()));
        // The new array has no members, so there are none to report, unlike in set with a filled
        // array.
        noteTypeChange();
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool OMStored::setEmptyMap()
{
    bool retVal = false;
    VTL_TRY
        changeValue(OMType::Map, std::allocate_shared<IOMNodeMap>(SmallObjectAllocator<IOMNodeMap>()));
        noteTypeChange();
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool OMStored::setError()
{
    changeValue(OMType::Error);
    return true;
}

bool OMStored::setNaN()
{
    changeValue(OMType::NaN);
    return true;
}

bool OMStored::setNull()
{
    changeValue(OMType::Null);
    return true;
}

// A null argument is stored as a pointer to GUID_NULL, so the node still has type GUID and a
// readable value.
bool OMStored::setGUID(GUID guid)
{
    bool retVal = false;
    VTL_TRY
        // The payload holds the GUID; the node reads it through the raw pointer beside it.
        auto holder = std::make_shared<GUID>(guid ? std::move(guid) : GUID(&GUIDClass::GUID_NULL));
        // Taken before the holder is moved away, and written to the union only after changeValue
        // has zeroed it. It stays valid as long as the payload keeps the holder alive.
        const GUIDClass* raw = holder->get();
        changeValue(OMType::GUID, std::move(holder));
        fUnion.fGUID = raw;
        retVal = true;
    VTL_CATCH
    return retVal;
}

// ---------------------------------------------------------------------------------------------
// Getters
// ---------------------------------------------------------------------------------------------

bool OMStored::getBool() const
{
    // These getters don't convert: a node holding Int 5 gives false here and 0.0 from getFloat.
    // The type test also keeps the union from being read as a member it doesn't hold.
    return fType == OMType::Bool ? fUnion.fBool : false;
}

OMInt OMStored::getInt() const
{
    return fType == OMType::Int ? fUnion.fInt : 0;
}

OMFloat OMStored::getFloat() const
{
    return fType == OMType::Float ? fUnion.fFloat : 0.0;
}

OMDate OMStored::getDate() const
{
    return fType == OMType::Date ? fUnion.fDate : 0;
}

std::string OMStored::getString() const
{
    return fType == OMType::String ? std::string(stringView()) : std::string();
}

GUID OMStored::getGUID() const
{
    GUID retVal = nullptr;
    VTL_TRY
        if (fType != OMType::GUID) {
            // Other types are left to the base class, where the getters above return a fixed empty
            // value.
            retVal = OMNode::getGUID();
            break;
        }
        EXPECTED(fUnion.fGUID);
        retVal = fUnion.fGUID ? fUnion.fGUID : &GUIDClass::GUID_NULL;
    VTL_CATCH
    return retVal;
}

OMExpressionPtr OMStored::getExpression() const
{
    OMExpressionPtr retVal;
    VTL_TRY
        if (fType != OMType::Expression && fType != OMType::Function) {
            // The break leaves only the block opened by VTL_TRY, so the return below still runs
            // and gives a null pointer.
            break;
        }
        SANITY_CHECK_AS("fExpression", fHasExtras && extrasIfAny()->expression);
        retVal = extrasIfAny()->expression;
    VTL_CATCH
    return retVal;
}

size_t OMStored::getSize() const
{
    if (ownArray()) {
        return ownArray()->size();
    }
    if (ownMap()) {
        return ownMap()->size();
    }
    // Neither an array nor a map: a scalar has no members, and a string's length isn't reported
    // here.
    return 0;
}

StringList OMStored::getMapKeys() const
{
    StringList retVal;
    VTL_TRY
        if (fType != OMType::Map || ! ownMap()) {
            break;
        }
        StringList keys;
        keys.reserve(ownMap()->size());
        for (const auto& entry : *ownMap()) {
            keys.push_back(entry.first);
        }
        // Gives callers an order that doesn't depend on the map's own. It compares text, not
        // numbers: "10" comes before "9".
        std::sort(keys.begin(), keys.end());
        // The list is handed over only when complete and sorted, so a failure on the way yields an
        // empty list, not a partial one.
        retVal = std::move(keys);
    VTL_CATCH
    return retVal;
}

OMStoredPtr OMStored::getOMStoredPtr()
{
    OMStoredPtr retVal;
    VTL_TRY
        retVal = OMStoredPtr(shared_from_this(), this);
        SANITY_CHECK(retVal);
    VTL_CATCH
    return retVal;
}

// ---------------------------------------------------------------------------------------------
// Permissions
// ---------------------------------------------------------------------------------------------

int OMStored::getPermission(const std::string& key) const
{
    if (! fHasExtras || extrasIfAny()->permissions.empty()) {
        return PERMISSION_ALL;
    }
    auto found = extrasIfAny()->permissions.find(key);
    return found == extrasIfAny()->permissions.end() ? PERMISSION_ALL : found->second;
}

bool OMStored::setPermission(const std::string& key, int permission)
{
    bool retVal = false;
    VTL_TRY
        if (permission == PERMISSION_ALL) {
            if (fHasExtras) {
                extrasIfAny()->permissions.erase(key);
            }
        }
        else {
            extras().permissions[key] = permission;
        }
        retVal = true;
    VTL_CATCH
    return retVal;
}

} // namespace Vtl
