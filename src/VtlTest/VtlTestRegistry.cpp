// The suite's factory table and its registration at coordinator start-up. The table holds the
// tests that exist; each further one takes its place in this order when it is built.

#include "VtlAddress/VtlAddressTest.h"
#include "VtlAddress/VtlInternalAddressTest.h"
#include "VtlAddress/VtlLocalResolvedAddressTest.h"
#include "VtlAddress/VtlLocalUnresolvedAddressTest.h"
#include "VtlAddress/VtlRemoteResolvedAddressTest.h"
#include "VtlAddress/VtlRemoteUnresolvedAddressTest.h"
#include "VtlCoordinator/VtlInternalCoordinator.h"
#include "VtlCoordinator/VtlInternalCoordinatorTest.h"
#include "VtlCoordinator/VtlSiblingCoordinatorTest.h"
#include "VtlData/VtlDataNullTest.h"
#include "VtlData/VtlDataOMTest.h"
#include "VtlData/VtlDataStringTest.h"
#include "VtlData/VtlIniTest.h"
#include "VtlEvent/VtlEventTest.h"
#include "VtlMessage/VtlMessageTest.h"
#include "VtlObject/VtlGUIDClassTest.h"
#include "VtlOutfitter/VtlCryptoTest.h"
#include "VtlSerializer/VtlSimpleSerializerTest.h"
#include "VtlService/VtlServiceLogTest.h"
#include "VtlService/VtlServiceNullTest.h"
#include "VtlService/VtlServiceOMTest.h"
#include "VtlService/VtlServicePingTest.h"
#include "VtlService/VtlServiceSampleForTestsTest.h"
#include "VtlTest/VtlBoilerplateTest.h"
#include "VtlTest/VtlOMFileSystemTest.h"
#include "VtlTest/VtlOMTest.h"
#include "VtlTest/VtlTest.h"
#include "VtlUtils/VtlDirsTest.h"
#include "VtlUtils/VtlUtilsTest.h"

namespace Vtl {

// Registration calls the factories from top to bottom, so this is also the order in which the
// tests run and their outcomes are listed. A null entry would end registration and leave out the
// tests after it. The extern declaration in VtlTest.h gives the constant external linkage; without
// it, const would keep the name private to this source.
const std::vector<TestFactoryFtnPtr> gTestFactoryFtnList = {
    &CryptoTest::factory,
    &AddressTest::factory,
    &BoilerplateTest::factory,
    &BoilerplateClassTest::factory,
    &DataNullTest::factory,
    &DataOMTest::factory,
    &DataStringTest::factory,
    &EventTest::factory,
    &DirsTest::factory,
    &GUIDTest::factory,
    &IniTest::factory,
    &InternalAddressTest::factory,
    &InternalCoordinatorTest::factory,
    &MessageTest::factory,
    &LocalResolvedAddressTest::factory,
    &LocalUnresolvedAddressTest::factory,
    &OMFileSystemTest::factory,
    &OMTest::factory,
    &ServiceLogTest::factory,
    &ServiceNullTest::factory,
    &ServiceOMTest::factory,
    &ServicePingTest::factory,
    &ServiceSampleForTestsTest::factory,
    &RemoteResolvedAddressTest::factory,
    &RemoteUnresolvedAddressTest::factory,
    &SiblingCoordinatorTest::factory,
    &SimpleSerializerTest::factory,
    &UtilsTest::factory,
};

namespace {

std::vector<TestFactoryFtnPtr>& factoryListForTesting()
{
    // Made on first use, so a program may set its list from its own static initialisation,
    // whatever order the sources are initialised in.
    static std::vector<TestFactoryFtnPtr>* fList = new std::vector<TestFactoryFtnPtr>();
    return *fList;
}

} // namespace

const std::vector<TestFactoryFtnPtr>& getTestFactoryFtnList()
{
    const std::vector<TestFactoryFtnPtr>& replacement = factoryListForTesting();
    // An empty replacement means none was set. The caller gets a reference to one of two
    // long-lived vectors, and a later set changes the content of the replacement under it.
    return replacement.empty() ? gTestFactoryFtnList : replacement;
}

void setTestFactoryFtnListForTesting(const std::vector<TestFactoryFtnPtr>& factories)
{
    // Copies the list, so the caller's vector may go away afterwards. Tests registered earlier
    // stay registered; Test::clearRegistry takes them out.
    factoryListForTesting() = factories;
}

bool InternalCoordinator::registerTests()
{
    // Adds to the suite and does not replace it: a second call without Test::clearRegistry in
    // between enters each test twice.
    return Test::registerTests(getTestFactoryFtnList());
}

} // namespace Vtl
