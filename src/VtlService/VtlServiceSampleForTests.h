#ifndef VTL_SERVICE_SAMPLE_FOR_TESTS_H
#define VTL_SERVICE_SAMPLE_FOR_TESTS_H

#include "VtlService/VtlService_abstract.h"

namespace Vtl {

// A service for tests: any number, under any parent, with any name. Answers every message like
// the ping service, with the operation code ping.
class ServiceSampleForTests : public virtual Service_abstract {
public:
    static const std::string TYPENAME;

    // A new instance attached to the parent (returned without a parent when that is no service).
    static IObjectPtr factoryFromParentName(IObjectPtr parentObj, const std::string& name);
    static void deleter(ServiceSampleForTests* service);
    // Registers nothing: the factory needs a parent and a name.
    static bool registerDeregisterClass(RegisterDeregister registerDeregister);

    explicit ServiceSampleForTests(const std::string& name);
    ~ServiceSampleForTests() override;

    bool receiveMessage(ConstIObjectPtr messageObj) override;
    const std::string& getName() const override;
    const std::string& getServiceName() const override;
    const std::string& typeName() const override;

private:
    std::string fName;
};

} // namespace Vtl

#endif
