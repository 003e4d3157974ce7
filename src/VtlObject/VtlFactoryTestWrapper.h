#ifndef VTL_FACTORY_TEST_WRAPPER_H
#define VTL_FACTORY_TEST_WRAPPER_H

#include <memory>
#include <string>

namespace Vtl {

class IObject;
typedef std::shared_ptr<IObject> IObjectPtr;

// The three kinds of class factory kept by type name in the Object registries.
typedef IObjectPtr (*FactoryFtnPtr)();
typedef IObjectPtr (*DeserializationFactoryFtnPtr)(const IObjectPtr& serializer);
typedef IObjectPtr (*ByNameFactoryFtnPtr)(IObjectPtr parent, const std::string& name);

// What a registry lookup returns: the registered function, or null when the type name has none.
// Test wrappedFactoryIsNull() before calling.
class FactoryWrapperClass {
public:
    FactoryWrapperClass() = default;
    explicit FactoryWrapperClass(FactoryFtnPtr factory) : fFactory(factory) {}

    bool wrappedFactoryIsNull() const { return fFactory == nullptr; }
    FactoryFtnPtr getWrappedFactory() const { return fFactory; }
    // The new object; null (with the error "no object") when the factory gives none.
    IObjectPtr call() const;

private:
    FactoryFtnPtr fFactory = nullptr;
};

class DeserializationFactoryWrapperClass {
public:
    DeserializationFactoryWrapperClass() = default;
    explicit DeserializationFactoryWrapperClass(DeserializationFactoryFtnPtr factory) : fFactory(factory) {}

    bool wrappedFactoryIsNull() const { return fFactory == nullptr; }
    DeserializationFactoryFtnPtr getWrappedFactory() const { return fFactory; }
    // The rebuilt object; null (with the error "no object") when the factory gives none.
    // Rebuilds nest (an event's payload, a message's addresses): a rebuild nested deeper than
    // the limit of serialized nesting fails, and a failure is logged once, by the level that detects it.
    IObjectPtr call(IObjectPtr serializer) const;

    // Whether a failure of a rebuild running on this thread has been logged already: the levels
    // above it then pass the failure on without a line of their own.
    static bool isRebuildFailureReported();
    static void setRebuildFailureReported();

private:
    DeserializationFactoryFtnPtr fFactory = nullptr;
};

class ByNameFactoryWrapperClass {
public:
    ByNameFactoryWrapperClass() = default;
    explicit ByNameFactoryWrapperClass(ByNameFactoryFtnPtr factory) : fFactory(factory) {}

    bool wrappedFactoryIsNull() const { return fFactory == nullptr; }
    ByNameFactoryFtnPtr getWrappedFactory() const { return fFactory; }

private:
    ByNameFactoryFtnPtr fFactory = nullptr;
};

} // namespace Vtl

#endif
