/*
 * Runs the registry checks that concrete object tests build on: one over the registered type
 * names, one over a single object. Each marks its bit in fTestType before checking, so the mark
 * stays even on failure, and sets retVal to true only as its last step, so leaving the VTL_TRY
 * block early yields false.
 */
#include "VtlTest/VtlObjectTest_abstract.h"

#include "VtlLogger/VtlLogger.h"

namespace Vtl {

bool ObjectTest_abstract::classTest()
{
    bool retVal = false;
    VTL_TRY
        fTestType |= REPORT_CLASS_TEST;
        bool allOK = true;
        for (const std::string& typeName : Object::getRegisteredTypeNames()) {
            if (!ClassTest::getClassTest(typeName)) {
                LOG_ERROR("no classTest");
                // The break below leaves only the for loop, so allOK must carry the failure to the
                // check after it.
                allOK = false;
                break;
            }
        }
        SANITY_CHECK(allOK);
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool ObjectTest_abstract::objectTest(ConstIObjectPtr obj)
{
    bool retVal = false;
    VTL_TRY
        fTestType |= REPORT_OBJECT_TEST;
        if (!obj) {
            LOG_ERROR("no obj");
            break;
        }
        const std::string& objTypeName = obj->typeName();
        if (objTypeName.empty()) {
            LOG_ERROR("no objTypeName");
            break;
        }
        if (!obj->isObjectIDRegistered()) {
            LOG_ERROR("ID not registered");
            break;
        }
        // An object with no registered GUID skips the lookup and can still pass.
        if (obj->isObjectGUIDRegistered()) {
            GUID guid = obj->getGUID();
            if (!guid) {
                LOG_ERROR("no guid");
                break;
            }
            ConstIObjectPtr found = Object::getRegisteredObject(guid);
            if (!found) {
                LOG_ERROR("cannot find via guid");
                break;
            }
            // Compares pointers, so an equal copy registered under the same GUID fails.
            if (found != obj) {
                LOG_ERROR("should be same pointer");
                break;
            }
        }
        // One factory is enough: a class with only a deserialization factory passes.
        if (Object::getFactory(objTypeName).wrappedFactoryIsNull() &&
            Object::getByNameFactory(objTypeName).wrappedFactoryIsNull() &&
            Object::getDeserializationFactory(objTypeName).wrappedFactoryIsNull()) {
            LOG_ERROR("object class should have least one registered factory");
            break;
        }
        retVal = true;
    VTL_CATCH
    return retVal;
}

} // namespace Vtl
