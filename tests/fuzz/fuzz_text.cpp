// The text decoders (unescapes, quoted literals, UTF-8) and GUID texts, which all read outside
// input.
#include <cstddef>
#include <cstdint>
#include <string>

#include "VtlUtils/VtlLimits.h"
#include "FuzzSupport.h"
#include "VtlObject/VtlGUIDClass.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    VtlFuzz::initOnce();
    const std::string text(reinterpret_cast<const char*>(data), size);
    using Vtl::Utils;
    // What an escape writes, its unescape reads back.
    if (Utils::unescapeSerializer(Utils::escapeSerializer(text)) != text) {
        VtlFuzz::fail("serializer escape does not read back");
    }
    if (Utils::unescapeIPC(Utils::escapeIPC(text)) != text) {
        VtlFuzz::fail("IPC escape does not read back");
    }
    Utils::unescapeSerializer(text);
    Utils::unescapeIPC(text);
    Utils::decodeString(text);
    Utils::dequoteString(text);
    Utils::decodeWString(text);
    for (size_t offset = 0; offset < text.size();) {
        size_t left = text.size() - offset;
        Utils::UTF8ToUTF(text.data() + offset, left);
        size_t used = text.size() - offset - left;
        offset += used > 0 ? used : 1;
    }
    Utils::toOMInt(text);
    Utils::toSize_t(text);

    // A text that isGUIDStr calls a GUID text, the factory reads (while GUIDs from text may
    // still be interned: the fuzzer makes far more than a peer may).
    static size_t textGUIDs = 0;
    if (Vtl::GUIDClass::isGUIDStr(text)) {
        if (++textGUIDs < static_cast<size_t>(Vtl::Limits::get(Vtl::Limit::MAX_TEXT_INTERNED_GUIDS)) / 4 && !Vtl::GUIDClass::factory(text)) {
            VtlFuzz::fail("a GUID text that the factory refuses");
        }
    } else {
        Vtl::GUIDClass::factory(text);
    }
    return 0;
}
