// INI text of configuration files, with every lookup that resolves placeholders.
#include <cstddef>
#include <cstdint>
#include <string>

#include "VtlUtils/VtlLimits.h"
#include "FuzzSupport.h"
#include "VtlData/VtlIni.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    VtlFuzz::initOnce();
    const std::string text(reinterpret_cast<const char*>(data), size);
    Vtl::Ini ini(text);
    ini.definePlaceholder("HOME_DIR", "/home/user/");
    for (const std::string& section : ini.getSectionNames()) {
        for (const std::string& key : ini.getEntryNames(section)) {
            const std::string value = ini.getResolvedEntry(section, key, "");
            if (value.size() > 4 * static_cast<size_t>(Vtl::Limits::get(Vtl::Limit::MAX_PLACEHOLDER_EXPANSION)) + text.size()) {
                VtlFuzz::fail("a resolved value grew past the bound");
            }
            ini.getResolvedEntryList(section, key);
        }
    }
    // The document's own text reads back as the same document.
    Vtl::Ini copy(ini.toString());
    if (!(copy == ini)) {
        VtlFuzz::fail("a document does not read back from its own text");
    }
    return 0;
}
