#ifndef VTL_SERIALIZER_ABSTRACT_H
#define VTL_SERIALIZER_ABSTRACT_H

#include <istream>
#include <memory>
#include <ostream>
#include <streambuf>
#include <string>

#include "VtlObject/VtlObject.h"

namespace Vtl {

// Writes items to an output stream and reads them back from an input stream. The streams are
// borrowed: the caller keeps them alive between the start and the end call.
class ISerializer : public virtual IObject {
public:
    virtual bool startSerialize(std::ostream* outputStream) = 0;
    virtual bool endSerialize() = 0;
    virtual bool putGUID(GUID guid) = 0;
    virtual bool putString(const std::string& str) = 0;
    virtual bool startDeserialize(std::istream* inputStream) = 0;
    // True when the input stream is used up.
    virtual bool endDeserialize() = 0;
    // Reads a GUID item; the object's own GUID stays reachable beside it.
    using IObject::getGUID;
    virtual GUID getGUID() = 0;
    virtual std::string getString() = 0;
    // Whether a complete item can be read.
    virtual bool isStringAvailable() = 0;
    // Whether the input stream has nothing left (a line already held back is not counted).
    virtual bool atEnd() = 0;
};

typedef std::shared_ptr<ISerializer> ISerializerPtr;

// The output of serializing into a string: the string grows by at least half its size, and a
// serializer that knows how long an item will be makes room for it at once (a string stream grows
// and copies in small steps, which made long texts slow).
class SerializerStringOutputBuffer : public std::streambuf {
public:
    explicit SerializerStringOutputBuffer(std::string& text) : fText(text) {}
    // Room for `count` more bytes.
    void makeRoom(size_t count);

protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char_type* s, std::streamsize count) override;

private:
    std::string& fText;
};

// Reads a string in place, where a string stream would first copy it. The string must outlive the
// buffer and stay unchanged.
class SerializerStringInputBuffer : public std::streambuf {
public:
    explicit SerializerStringInputBuffer(const std::string& text);
};

// The common base of the serializers; picks a serializer class by its type name.
class Serializer_abstract : public virtual Object, public virtual ISerializer {
public:
    // The serializer registered under the type name (not checked to be one); null when none is.
    static IObjectPtr serializerFactory(const std::string& typeName);
    // A "SimpleSerializer"; null before the class registrations have run.
    static IObjectPtr defaultSerializerFactory();

protected:
    Serializer_abstract() = default;
};

} // namespace Vtl

#endif
