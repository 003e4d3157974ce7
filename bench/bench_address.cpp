/*
 * Measures how fast address URLs become address objects and are printed back, and how fast a
 * message goes to serialized text and is rebuilt. Each benchmark calls setUp first, then prepares
 * its input outside the timed loop. The argument of a run is an index: it picks an entry of URLS,
 * or one of two payloads for the message.
 */
#include <benchmark/benchmark.h>

#include <string>

#include "VtlAddress/VtlAddress_abstract.h"
#include "VtlAddress/VtlInternalAddress.h"
#include "VtlAddress/VtlLocalResolvedAddress.h"
#include "VtlAddress/VtlLocalUnresolvedAddress.h"
#include "VtlAddress/VtlRemoteResolvedAddress.h"
#include "VtlAddress/VtlRemoteUnresolvedAddress.h"
#include "VtlCoordinator/VtlInternalCoordinator.h"
#include "VtlData/VtlDataNull.h"
#include "VtlMessage/VtlMessage.h"
#include "VtlSerializer/VtlSimpleSerializer.h"

using namespace Vtl;

namespace {

void setUp()
{
    // The benchmark library may call a benchmark function several times while it settles on an
    // iteration count, and three benchmarks come through here. The flag keeps the registrations
    // and the coordinator to one per process.
    static bool done = false;
    if (done) {
        return;
    }
    done = true;
    SimpleSerializer::registerDeregisterClass(RegisterDeregister::REGISTER);
    DataNull::registerDeregisterClass(RegisterDeregister::REGISTER);
    Message::registerDeregisterClass(RegisterDeregister::REGISTER);
    InternalAddress::registerDeregisterClass(RegisterDeregister::REGISTER);
    LocalUnresolvedAddress::registerDeregisterClass(RegisterDeregister::REGISTER);
    LocalResolvedAddress::registerDeregisterClass(RegisterDeregister::REGISTER);
    RemoteUnresolvedAddress::registerDeregisterClass(RegisterDeregister::REGISTER);
    RemoteResolvedAddress::registerDeregisterClass(RegisterDeregister::REGISTER);
    for (const char* name : {"127.0.0.1", "::1", "localhost"}) {
        InternalCoordinator::registerLocalHostName(name);
    }
    InternalCoordinator::factory();
}

// Indexed directly by state.range(0), so the DenseRange(0, 2) registrations at the end must change
// along with the number of entries.
const char* const URLS[] = {
    "vtl:////net.vantrel.service.null/0//tail",
    "vtl://localhost/net.vantrel.coordinator.alpha/net.vantrel.service.objectmodel/0//a/b",
    "vtl://buildhost/net.vantrel.coordinator.gateway/default/1",
};

void BM_URLParse(benchmark::State& state)
{
    setUp();
    const std::string url = URLS[state.range(0)];
    std::string tail;
    for (auto _ : state) {
        benchmark::DoNotOptimize(Address_abstract::factoryFromURL(url, tail));
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_URLPrint(benchmark::State& state)
{
    setUp();
    std::string tail;
    // The cast yields null for anything that is not an IAddress, and the loop dereferences the
    // result, so each entry of URLS has to parse to one.
    auto address = std::dynamic_pointer_cast<IAddress>(Address_abstract::factoryFromURL(URLS[state.range(0)], tail));
    for (auto _ : state) {
        benchmark::DoNotOptimize(address->getAsURL());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// A ping between two coordinators of this machine, and an evaluation request with a script.
void BM_MessageSerializeAndRebuild(benchmark::State& state)
{
    setUp();
    IObjectPtr sender = LocalUnresolvedAddress::factoryFromCoordinatorNameIndices("net.vantrel.coordinator.alpha", "");
    IObjectPtr receiver = LocalUnresolvedAddress::factoryFromCoordinatorNameIndices(
        "net.vantrel.coordinator.main", "net.vantrel.service.objectmodel/0");
    // Only the payload depends on the argument, empty for 0 and a script request for 1; the op
    // code is EVAL in both cases.
    std::string payload = state.range(0) == 0 ? std::string()
                                              : "{clientSequenceNr: 17, script: \"var a = 'x';\\n a + 1\"}";
    IObjectPtr message = Message::factoryFromSenderDestinationAddressOpCodePayloadStr(sender, receiver, OpCode::EVAL,
                                                                                      payload);
    for (auto _ : state) {
        std::string serialized = Data_abstract::serializeToStr(message);
        benchmark::DoNotOptimize(Data_abstract::deserializeFromStr(serialized));
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

} // namespace

BENCHMARK(BM_URLParse)->DenseRange(0, 2);
BENCHMARK(BM_URLPrint)->DenseRange(0, 2);
BENCHMARK(BM_MessageSerializeAndRebuild)->Arg(0)->Arg(1);
