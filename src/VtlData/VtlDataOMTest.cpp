/*
 * Tests that relaxed JSON text becomes a script value whose members can be read back with their
 * types. classTest checks the type names first and then the factory, which passes its object
 * through objectTest before it reads the members "a" and "b" through an OMAccessor on the shared
 * node.
 */
#include "VtlData/VtlDataOMTest.h"

#include "VtlData/VtlDataOM.h"
#include "VtlLogger/VtlLogger.h"
#include "VtlParser/VtlValues/VtlIOMNode.h"
#include "VtlParser/VtlValues/VtlOMAccessor.h"

namespace Vtl {

VTL_CLASS_TEST_FACTORY(DataOMTest, DataOM)

bool DataOMTest::classTest()
{
    bool retVal = false;
    VTL_TRY
        fTestType |= REPORT_CLASS_TEST;
        SANITY_CHECK(classTest_verifyTypeNames());
        SANITY_CHECK(classTest_factory());
        retVal = true;
    VTL_CATCH
    return retVal;
}

VTL_CLASS_TEST_VERIFY_TYPE_NAMES(DataOMTest, DataOM)

bool DataOMTest::classTest_factory()
{
    bool retVal = false;
    VTL_TRY
        // Relaxed JSON: the keys are not quoted.
        ASSIGN_TYPED(DataOM, dataOMStored, DataOM::factoryFromJSONStr("{a:123,b:\"x\"}"));
        ConstIObjectPtr dataOMStoredObj = dataOMStored;
        SANITY_CHECK(objectTest(dataOMStoredObj));
        IOMNodePtr omNode = dataOMStored->getOMNode();
        // A DataOM may hold a null node, so this is checked before the node is dereferenced.
        SANITY_CHECK(omNode);
        omNode->setIsDataStructure(true);
        OMAccessor accessor(omNode);
        SANITY_CHECK(accessor.getString("b") == "x");
        SANITY_CHECK(accessor.getInt("a") == 123);
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool DataOMTest::objectTest(ConstIObjectPtr dataOMStoredObj)
{
    bool retVal = false;
    VTL_TRY
        fTestType |= REPORT_OBJECT_TEST;
        // The general data and object checks run first; the type name specific to this class is
        // compared after them.
        SANITY_CHECK(DataTest_abstract::objectTest(dataOMStoredObj));
        SANITY_CHECK(ObjectTest_abstract::objectTest(dataOMStoredObj));
        ASSIGN_CONST_TYPED(DataOM, dataOMStored, dataOMStoredObj);
        SANITY_CHECK(dataOMStored->typeName() == DataOM::TYPENAME);
        retVal = true;
    VTL_CATCH
    return retVal;
}

} // namespace Vtl
