#ifndef VTL_COORDINATOR_ACCESS_H
#define VTL_COORDINATOR_ACCESS_H

#include <memory>

#include "VtlLogger/VtlLogger.h"
#include "VtlObject/VtlObject.h"

namespace Vtl {

// The process's coordinator as the layers below it see it. Each of them declares the narrow
// interface it needs at its own level (IAddressRouting, ICoordinatorMessaging, ...) and asks for
// the running coordinator as that interface; the coordinator installs the factory that makes it
// (on first use) when the runtime is loaded. Without one, and while it cannot be made, the answer
// is null.
class CoordinatorAccess {
public:
    typedef IObjectPtr (*FactoryFtn)();

    static void install(FactoryFtn factory) { fFactory = factory; }
    static IObjectPtr object() { return fFactory ? fFactory() : IObjectPtr(); }
    // The cast is remembered for the object it was made for (a weak pointer to the same owner is
    // the same object): the coordinator is asked for on every cycle, and a cast through its
    // virtual bases cost more than the rest of an idle cycle.
    template <typename Interface>
    static std::shared_ptr<Interface> as()
    {
        IObjectPtr obj = object();
        if (!obj) {
            return nullptr;
        }
        thread_local std::weak_ptr<IObject> castObj;
        thread_local std::weak_ptr<Interface> castResult;
        if (!castObj.owner_before(obj) && !obj.owner_before(castObj)) {
            if (std::shared_ptr<Interface> cached = castResult.lock()) {
                return cached;
            }
        }
        std::shared_ptr<Interface> retVal = std::dynamic_pointer_cast<Interface>(obj);
        castObj = obj;
        castResult = retVal;
        return retVal;
    }

private:
    static inline FactoryFtn fFactory = nullptr;
};

} // namespace Vtl

// What a missing coordinator logs, in every layer: it names the coordinator as the layers have
// always looked it up, whatever interface a lower layer asks for.
#define VTL_INTERNAL_COORDINATOR_TEXT                                                                      \
    "internalCoordinator = std::dynamic_pointer_cast<Vtl::InternalCoordinator>("                           \
    "Vtl::InternalCoordinator::factory());"
// `internalCoordinator = CoordinatorAccess::as<Interface>();`, failing the operation when there
// is none.
#define ASSIGN_INTERNAL_COORDINATOR(Interface)                                                             \
    ASSIGN_AS(VTL_INTERNAL_COORDINATOR_TEXT, internalCoordinator, ::Vtl::CoordinatorAccess::as<Interface>())

#endif
