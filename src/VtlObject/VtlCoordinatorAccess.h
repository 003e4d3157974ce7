#ifndef VTL_COORDINATOR_ACCESS_H
#define VTL_COORDINATOR_ACCESS_H

#include <memory>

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
    template <typename Interface>
    static std::shared_ptr<Interface> as()
    {
        return std::dynamic_pointer_cast<Interface>(object());
    }

private:
    static inline FactoryFtn fFactory = nullptr;
};

} // namespace Vtl

#endif
