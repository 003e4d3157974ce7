#ifndef VTL_SIMPLE_SERIALIZER_H
#define VTL_SIMPLE_SERIALIZER_H

#include <string>

#include "VtlSerializer/VtlSerializer_abstract.h"

namespace Vtl {

// One item per line: the item escaped so that it never holds a line feed, then a line feed.
// A serializer serves one serialization or one deserialization.
class SimpleSerializer : public virtual Serializer_abstract {
public:
    static const std::string TYPENAME;

    static IObjectPtr factory();
    static void deleter(SimpleSerializer* serializer);
    static bool registerDeregisterClass(RegisterDeregister registerDeregister);

    const std::string& typeName() const override { return TYPENAME; }

    bool startSerialize(std::ostream* outputStream) override;
    bool endSerialize() override;
    bool putGUID(GUID guid) override;
    bool putString(const std::string& str) override;
    bool startDeserialize(std::istream* inputStream) override;
    bool endDeserialize() override;
    using Object::getGUID;
    GUID getGUID() override;
    std::string getString() override;
    bool isStringAvailable() override;
    bool atEnd() override;

    // The text as it is, then a line feed.
    bool putRawString(const std::string& str);
    // The line held back by isStringAvailable, not unescaped; reads nothing from the stream.
    std::string getRawString();

private:
    SimpleSerializer() = default;

    std::ostream* fpOutputStream = nullptr;
    std::istream* fpInputStream = nullptr;
    // The characters read so far of the current input line, without its line feed.
    std::string fPendingLine;
    // A complete line (its line feed consumed) waits in fPendingLine.
    bool fHasPendingLine = false;
};

} // namespace Vtl

#endif
