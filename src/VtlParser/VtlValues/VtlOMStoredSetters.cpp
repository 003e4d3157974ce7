// The setters and getters of a stored value, and its permissions.

#include "VtlParser/VtlValues/VtlOMStored.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <typeinfo>

#include "VtlLogger/VtlLogger.h"
#include "VtlParser/VtlValues/VtlOMExpression.h"

namespace Vtl {

// ---------------------------------------------------------------------------------------------
// Setters
// ---------------------------------------------------------------------------------------------

bool OMStored::setUndefined()
{
    bool retVal = false;
    VTL_TRY
        if (fType == OMType::Map) {
            SANITY_CHECK(ownMap());
            fPayload.reset();
        }
        else if (fType == OMType::Array) {
            SANITY_CHECK(ownArray());
            fPayload.reset();
        }
        if (fExtras) {
            fExtras->functionSignature.reset();
        }
        fShortLength = 0;
        releaseSharedText();
        fUnion.fBits = 0;
        fType = OMType::Undefined;
        // A container made later has other members.
        fUnion.fPlainEpoch = 0;
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool OMStored::set(bool b)
{
    bool retVal = false;
    VTL_TRY
        SANITY_CHECK(setUndefined());
        fUnion.fBool = b;
        fType = OMType::Bool;
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool OMStored::set(OMFloat d)
{
    bool retVal = false;
    VTL_TRY
        SANITY_CHECK(setUndefined());
        fUnion.fFloat = d;
        fType = OMType::Float;
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool OMStored::set(OMInt i)
{
    bool retVal = false;
    VTL_TRY
        SANITY_CHECK(setUndefined());
        fUnion.fInt = i;
        fType = OMType::Int;
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool OMStored::setDate(OMDate d)
{
    bool retVal = false;
    VTL_TRY
        SANITY_CHECK(setUndefined());
        fUnion.fDate = d;
        fType = OMType::Date;
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool OMStored::set(const std::string& str)
{
    bool retVal = false;
    VTL_TRY
        SANITY_CHECK(setUndefined());
        setText(str);
        fType = OMType::String;
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool OMStored::set(const char* str)
{
    bool retVal = false;
    VTL_TRY
        SANITY_CHECK(setUndefined());
        setText(str ? std::string_view(str) : std::string_view());
        fType = OMType::String;
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool OMStored::set(const OMExpressionPtr& expression)
{
    bool retVal = false;
    VTL_TRY
        SANITY_CHECK(setUndefined());
        extras().expression = expression;
        fType = OMType::Expression;
        noteTypeChange();
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool OMStored::set(const FunctionSignaturePtr& functionSignature, const OMExpressionPtr& expression)
{
    bool retVal = false;
    VTL_TRY
        SANITY_CHECK(setUndefined());
        Extras& code = extras();
        code.functionSignature = functionSignature;
        code.expression = expression;
        fType = OMType::Function;
        noteTypeChange();
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool OMStored::set(const IOMNodeArrayPtr& array)
{
    bool retVal = false;
    VTL_TRY
        SANITY_CHECK(array);
        SANITY_CHECK(setUndefined());
        fPayload = array;
        fType = OMType::Array;
        noteShapeChange();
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
        SANITY_CHECK(setUndefined());
        fPayload = map;
        fType = OMType::Map;
        noteShapeChange();
        for (const auto& entry : *ownMap()) {
            noteMemberStored(entry.second);
        }
        retVal = true;
    VTL_CATCH
    return retVal;
}

IOMNodePtr OMStored::set(const IOMNode& other)
{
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
        SANITY_CHECK(setUndefined());
        fPayload = std::make_shared<IOMNodeArray>();
        fType = OMType::Array;
        noteTypeChange();
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool OMStored::setEmptyMap()
{
    bool retVal = false;
    VTL_TRY
        SANITY_CHECK(setUndefined());
        fPayload = std::make_shared<IOMNodeMap>();
        fType = OMType::Map;
        noteTypeChange();
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool OMStored::setError()
{
    bool retVal = false;
    VTL_TRY
        SANITY_CHECK(setUndefined());
        fType = OMType::Error;
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool OMStored::setNaN()
{
    bool retVal = false;
    VTL_TRY
        SANITY_CHECK(setUndefined());
        fType = OMType::NaN;
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool OMStored::setNull()
{
    bool retVal = false;
    VTL_TRY
        SANITY_CHECK(setUndefined());
        fType = OMType::Null;
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool OMStored::setGUID(GUID guid)
{
    bool retVal = false;
    VTL_TRY
        // The other payload members stay as they are; a GUID value never reads them.
        fUnion.fGUID = guid ? guid : &GUIDClass::GUID_NULL;
        fType = OMType::GUID;
        retVal = true;
    VTL_CATCH
    return retVal;
}

// ---------------------------------------------------------------------------------------------
// Getters
// ---------------------------------------------------------------------------------------------

bool OMStored::getBool() const
{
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
            break;
        }
        SANITY_CHECK(fExtras && fExtras->expression);
        retVal = fExtras->expression;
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
        std::sort(keys.begin(), keys.end());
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
    if (! fExtras || fExtras->permissions.empty()) {
        return PERMISSION_ALL;
    }
    auto found = fExtras->permissions.find(key);
    return found == fExtras->permissions.end() ? PERMISSION_ALL : found->second;
}

bool OMStored::setPermission(const std::string& key, int permission)
{
    bool retVal = false;
    VTL_TRY
        if (permission == PERMISSION_ALL) {
            if (fExtras) {
                fExtras->permissions.erase(key);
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
