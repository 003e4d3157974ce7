/*
 * Stores items as escaped lines on a borrowed output stream and reads them back from a borrowed
 * input stream. Writing runs from startSerialize through the put calls to endSerialize, and GUIDs
 * travel as strings through putString. Reading centres on isStringAvailable, which moves one line
 * from the stream into fPendingLine; getString then takes that line and unescapes it, and getGUID
 * builds on getString. Items carry no type or name, so they must be read in the order they were
 * written.
 */
#include "VtlSerializer/VtlSimpleSerializer.h"

#include <string_view>

#include "VtlLogger/VtlLogger.h"
#include "VtlUtils/VtlUtils.h"

namespace Vtl {

const std::string SimpleSerializer::TYPENAME = "SimpleSerializer";

namespace {

constexpr size_t ESCAPE_PIECE_SIZE = 16 * 1024;

} // namespace

IObjectPtr SimpleSerializer::factory()
{
    IObjectPtr retVal;
    VTL_TRY
        IObjectPtr serializer(new SimpleSerializer(), SimpleSerializer::deleter);
        // The result is set only after the ID is registered, so a failed registration yields null
        // and the deleter frees the object.
        SANITY_CHECK(Object::registerObjectID(serializer));
        retVal = serializer;
    VTL_CATCH
    return retVal;
}

void SimpleSerializer::deleter(SimpleSerializer* serializer)
{
    Object::deleter(serializer);
}

VTL_DEFINE_REGISTER_DEREGISTER_CLASS(SimpleSerializer, Factory, factory)

bool SimpleSerializer::startSerialize(std::ostream* outputStream)
{
    bool retVal = false;
    VTL_TRY
        SANITY_CHECK(outputStream);
        // A second start is refused until endSerialize has let go of the first stream.
        SANITY_CHECK(! fpOutputStream);
        fpOutputStream = outputStream;
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool SimpleSerializer::endSerialize()
{
    fpOutputStream = nullptr;
    return true;
}

// The text must hold no line feed of its own: "a\nb" written here would be read back as two items,
// "a" and "b".
bool SimpleSerializer::putRawString(const std::string& str)
{
    bool retVal = false;
    VTL_TRY
        SANITY_CHECK(fpOutputStream);
        fpOutputStream->write(str.data(), static_cast<std::streamsize>(str.size()));
        fpOutputStream->put('\n');
        // A stream that could not take the line must not pass for a written item.
        retVal = !fpOutputStream->fail();
    VTL_CATCH
    return retVal;
}

bool SimpleSerializer::putString(const std::string& str)
{
    bool retVal = false;
    VTL_TRY
        if (str.size() <= ESCAPE_PIECE_SIZE) {
            if (!putRawString(Utils::escapeSerializer(str))) {
                LOG_ERROR("failed to write str");
                break;
            }
            retVal = true;
            break;
        }
        SANITY_CHECK(fpOutputStream);
        // A long item is escaped and written piece by piece (escaping works byte by byte), so that
        // it needs no second buffer of its whole size.
        const std::string_view text(str);
        // Only the string buffer can reserve ahead; other stream buffers skip this. A text of
        // 40000 bytes asks for 40000 + 10000 + 1 = 50001.
        if (auto* stringOutput = dynamic_cast<SerializerStringOutputBuffer*>(fpOutputStream->rdbuf())) {
            // Room for the escaped text as it usually is; more grows the string.
            stringOutput->makeRoom(text.size() + text.size() / 4 + 1);
        }
        std::string piece;
        piece.reserve(ESCAPE_PIECE_SIZE + ESCAPE_PIECE_SIZE / 8);
        // 40000 bytes go out as pieces of 16384, 16384 and 7232. Once a write fails the stream
        // ignores the later ones, so the single check after the line feed covers them all.
        for (size_t start = 0; start < text.size(); start += ESCAPE_PIECE_SIZE) {
            piece.clear();
            Utils::escapeSerializerAppend(piece, text.substr(start, ESCAPE_PIECE_SIZE));
            fpOutputStream->write(piece.data(), static_cast<std::streamsize>(piece.size()));
        }
        fpOutputStream->put('\n');
        if (fpOutputStream->fail()) {
            LOG_ERROR("failed to write str");
            break;
        }
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool SimpleSerializer::putGUID(GUID guid)
{
    bool retVal = false;
    VTL_TRY
        if (!putString(guid ? guid->toString(GUIDStringFormat::UPPERCASE_DASHED) : Utils::EMPTY_STR)) {
            LOG_ERROR("failed to write guid");
            break;
        }
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool SimpleSerializer::startDeserialize(std::istream* inputStream)
{
    bool retVal = false;
    VTL_TRY
        SANITY_CHECK(inputStream);
        SANITY_CHECK(! fpInputStream);
        fpInputStream = inputStream;
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool SimpleSerializer::endDeserialize()
{
    bool retVal = false;
    VTL_TRY
        std::istream* inputStream = fpInputStream;
        // Detached before the checks, so the serializer lets go of the stream even when the end is
        // reported as failed.
        fpInputStream = nullptr;
        SANITY_CHECK(inputStream);
        if (inputStream->peek() != std::istream::traits_type::eof()) {
            LOG_ERROR("not at inputStream.eof()");
            break;
        }
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool SimpleSerializer::isStringAvailable()
{
    bool retVal = false;
    VTL_TRY
        SANITY_CHECK(fpInputStream);
        // Asking again before the line is taken reads nothing more, so repeated calls do not skip
        // items.
        if (fHasPendingLine) {
            retVal = true;
            break;
        }
        // The characters of a line that the stream ends before its line feed stay pending and
        // are never delivered as an item.
        std::string chunk;
        std::getline(*fpInputStream, chunk);
        if (fPendingLine.empty()) {
            fPendingLine.swap(chunk);
        } else {
            fPendingLine += chunk;
        }
        // getline sets eof when it runs out of input before a line feed. With "ab\ncd" the first
        // call holds back "ab"; after that is taken, the next call keeps "cd" in fPendingLine and
        // returns false.
        if (fpInputStream->eof()) {
            break;
        }
        fHasPendingLine = !fpInputStream->fail();
        retVal = fHasPendingLine;
    VTL_CATCH
    return retVal;
}

std::string SimpleSerializer::getString()
{
    std::string retVal;
    VTL_TRY
        if (!isStringAvailable()) {
            break;
        }
        std::string line;
        // The swap also empties fPendingLine, which the next line needs, since isStringAvailable
        // appends to whatever is there.
        line.swap(fPendingLine);
        fHasPendingLine = false;
        retVal = Utils::unescapeSerializer(line);
    VTL_CATCH
    return retVal;
}

GUID SimpleSerializer::getGUID()
{
    GUID retVal = nullptr;
    VTL_TRY
        std::string guidStr = getString();
        // An empty item and a missing one both come back as null; a caller that must tell them
        // apart asks isStringAvailable first.
        if (guidStr.empty()) {
            break;
        }
        retVal = GUIDClass::factory(guidStr);
    VTL_CATCH
    return retVal;
}

std::string SimpleSerializer::getRawString()
{
    std::string retVal;
    VTL_TRY
        if (!fHasPendingLine) {
            break;
        }
        retVal.swap(fPendingLine);
        fHasPendingLine = false;
    VTL_CATCH
    return retVal;
}

bool SimpleSerializer::atEnd()
{
    // Starts as true so that, without an input stream, a loop reading until the end stops.
    bool retVal = true;
    VTL_TRY
        SANITY_CHECK(fpInputStream);
        retVal = fpInputStream->peek() == std::istream::traits_type::eof();
    VTL_CATCH
    return retVal;
}

} // namespace Vtl
