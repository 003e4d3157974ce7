/*
 * Creates serializers by registered type name and gives them stream buffers that work directly on
 * a std::string. The output buffer appends to the caller's string, and the input buffer exposes
 * the caller's string as its read area. Neither owns the text.
 */
#include "VtlSerializer/VtlSerializer_abstract.h"

#include <algorithm>

#include "VtlLogger/VtlLogger.h"

namespace Vtl {

IObjectPtr Serializer_abstract::serializerFactory(const std::string& typeName)
{
    IObjectPtr retVal;
    VTL_TRY
        FactoryWrapperClass factory = Object::getFactory(typeName);
        if (factory.wrappedFactoryIsNull()) {
            break;
        }
        retVal = factory.call();
    VTL_CATCH
    return retVal;
}

IObjectPtr Serializer_abstract::defaultSerializerFactory()
{
    return serializerFactory("SimpleSerializer");
}

void SerializerStringOutputBuffer::makeRoom(size_t count)
{
    const size_t needed = fText.size() + count;
    // Growing by at least half spares a copy on each small append: full at 100 bytes, one more
    // byte reserves max(101, 150) = 150, while 80 more reserve 180.
    if (fText.capacity() < needed) {
        fText.reserve(std::max(needed, fText.size() + fText.size() / 2));
    }
}

SerializerStringOutputBuffer::int_type SerializerStringOutputBuffer::overflow(int_type c)
{
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
        makeRoom(1);
        fText.push_back(traits_type::to_char_type(c));
    }
    return traits_type::not_eof(c);
}

std::streamsize SerializerStringOutputBuffer::xsputn(const char_type* s, std::streamsize count)
{
    makeRoom(static_cast<size_t>(count));
    fText.append(s, static_cast<size_t>(count));
    return count;
}

SerializerStringInputBuffer::SerializerStringInputBuffer(const std::string& text)
{
    // setg takes a non-const pointer, but the text is only read through it.
    char* begin = const_cast<char*>(text.data());
    setg(begin, begin, begin + text.size());
}

} // namespace Vtl
