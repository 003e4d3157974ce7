#include "VtlObject/VtlGUIDClass.h"

#include <openssl/evp.h>

#ifdef _WIN32
#include <windows.h>
#include <bcrypt.h>
#else
#include <sys/random.h>
#endif

#include <cerrno>
#include <mutex>
#include <unordered_map>

#include "VtlLogger/VtlLogger.h"
#include "VtlUtils/VtlUtils.h"
#include "VtlUtils/VtlLimits.h"

namespace Vtl {

namespace {

typedef unsigned __int128 UInt128;

const char BASE64_ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const char LOWER_HEX_DIGITS[] = "0123456789abcdef";
const char UPPER_HEX_DIGITS[] = "0123456789ABCDEF";

// The interning table and the generator are reached from the host's thread as well as from the
// runtime thread, so one mutex guards them and the text caches of every GUID. The state is made
// on first use and never destroyed: GUIDs held by statics are released while other statics are
// being destroyed at exit.
struct GUIDClassState {
    GUIDClassState() { fGUIDMap.max_load_factor(1.0f); }

    std::mutex fMutex;
    std::unordered_map<TRawGUID, const GUIDClass*, GUIDHash> fGUIDMap;
    // How many of the interned GUIDs were first made from text, which peers send.
    size_t fTextInternedCount = 0;
    bool fIsTextLimitReported = false;
};

GUIDClassState& classState()
{
    static GUIDClassState* state = new GUIDClassState();
    return *state;
}

// 128 bits from the operating system's generator: random GUIDs serve as session ids, which a
// generator whose state can be inferred from earlier outputs would let a peer guess. The caller
// holds the state's mutex. False when the generator cannot be read.
bool drawRandomRawGUID(TRawGUID& rawGUID)
{
    unsigned char bytes[16];
#ifdef _WIN32
    if (!BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, bytes, sizeof(bytes), BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
        return false;
    }
#else
    size_t filled = 0;
    while (filled < sizeof(bytes)) {
        ssize_t count = getrandom(bytes + filled, sizeof(bytes) - filled, 0);
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        filled += static_cast<size_t>(count);
    }
#endif
    uint64_t high = 0;
    uint64_t low = 0;
    for (size_t i = 0; i < 8; ++i) {
        high = (high << 8) | bytes[i];
        low = (low << 8) | bytes[i + 8];
    }
    rawGUID = TRawGUID{high, low};
    return true;
}

UInt128 toUInt128(TRawGUID rawGUID)
{
    return (static_cast<UInt128>(rawGUID.fHigh) << 64) | rawGUID.fLow;
}

TRawGUID toRawGUID(UInt128 value)
{
    return TRawGUID{static_cast<uint64_t>(value >> 64), static_cast<uint64_t>(value)};
}

int base64Value(char c)
{
    if (c >= 'A' && c <= 'Z') {
        return c - 'A';
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a' + 26;
    }
    if (c >= '0' && c <= '9') {
        return c - '0' + 52;
    }
    if (c == '+') {
        return 62;
    }
    if (c == '/') {
        return 63;
    }
    return -1;
}

bool isHexSeparator(char c)
{
    switch (c) {
    case '_': case '-': case '[': case ']': case '{': case '}': case '(': case ')': return true;
    default: return false;
    }
}

std::string hexText(TRawGUID rawGUID, GUIDStringFormat format)
{
    bool upper = format == GUIDStringFormat::UPPERCASE || format == GUIDStringFormat::UPPERCASE_DASHED;
    bool dashed = format == GUIDStringFormat::LOWERCASE_DASHED || format == GUIDStringFormat::UPPERCASE_DASHED;
    const char* digits = upper ? UPPER_HEX_DIGITS : LOWER_HEX_DIGITS;
    UInt128 value = toUInt128(rawGUID);
    std::string text;
    text.reserve(36);
    for (int position = 0; position < 32; ++position) {
        if (dashed && (position == 8 || position == 12 || position == 16 || position == 20)) {
            text += '-';
        }
        text += digits[static_cast<unsigned>(value >> (4 * (31 - position))) & 0xF];
    }
    return text;
}

std::string compactText(TRawGUID rawGUID)
{
    UInt128 value = toUInt128(rawGUID);
    std::string text(22, 'A');
    for (int k = 0; k < 22; ++k) {
        text[k] = BASE64_ALPHABET[static_cast<unsigned>(value >> (6 * k)) & 0x3F];
    }
    return text;
}

// Reads the compact characters from the last to the first and returns how many were read: a
// character outside the alphabet ends the reading early (the caller reports the short count).
int readCompactText(const std::string& str, UInt128& accumulator)
{
    int nib6Count = 0;
    for (size_t i = str.length(); i-- > 0;) {
        int nib6 = base64Value(str[i]);
        if (nib6 < 0) {
            break;
        }
        accumulator = (accumulator << 6) | static_cast<unsigned>(nib6);
        ++nib6Count;
    }
    return nib6Count;
}

bool isBase64Text(const std::string& str)
{
    for (char c : str) {
        if (base64Value(c) < 0) {
            return false;
        }
    }
    return true;
}

// One pass over the text with a Base64 count and a hexadecimal count; -1 marks a count that can
// no longer make a GUID text.
bool scanGUIDStr(const std::string& str)
{
    int base64Count = 0;
    int hexCount = 0;
    for (char c : str) {
        if (base64Count >= 0) {
            base64Count = base64Value(c) >= 0 && base64Count < 44 ? base64Count + 1 : -1;
        }
        if (hexCount >= 0) {
            if (UtilsDetail::hexDigitValue(c) >= 0) {
                hexCount = hexCount < 32 ? hexCount + 1 : -1;
            } else if (!isHexSeparator(c)) {
                hexCount = -1;
            }
        }
        if (base64Count < 0 && hexCount < 0) {
            break;
        }
    }
    return base64Count == 22 || base64Count == 44 || hexCount == 32;
}

} // namespace

constinit const GUIDClass GUIDClass::GUID_NULL{TRawGUID{}};

GUIDClass::~GUIDClass() = default;

GUID GUIDClass::intern(TRawGUID rawGUID, bool isFromText)
{
    GUIDClassState& state = classState();
    bool isLimitFirstReached = false;
    {
        std::lock_guard<std::mutex> lock(state.fMutex);
        auto iter = state.fGUIDMap.find(rawGUID);
        if (iter != state.fGUIDMap.end()) {
            // A holder more, unless its last holder is freeing it right now: that one is left to
            // go, and a new entry takes its place.
            const GUIDClass* found = iter->second;
            int64_t holders = found->fHolderCount.load(std::memory_order_relaxed);
            while (holders != 0 &&
                   !found->fHolderCount.compare_exchange_weak(holders, holders + 1, std::memory_order_relaxed)) {
            }
            if (holders != 0) {
                return GUID(found, GUID::Adopt{});
            }
        }
        // Values that peer text brings in are limited while they are held.
        if (!isFromText || state.fTextInternedCount < static_cast<uint64_t>(Limits::get(Limit::MAX_TEXT_INTERNED_GUIDS))) {
            if (isFromText) {
                ++state.fTextInternedCount;
            }
            GUIDClass* guid = new GUIDClass(rawGUID, isFromText);
            guid->fHolderCount.store(1, std::memory_order_relaxed);
            if (iter != state.fGUIDMap.end()) {
                iter->second = guid;
            } else {
                state.fGUIDMap.emplace(rawGUID, guid);
            }
            return GUID(guid, GUID::Adopt{});
        }
        isLimitFirstReached = !state.fIsTextLimitReported;
        state.fIsTextLimitReported = true;
    }
    if (isLimitFirstReached) {
        LOG_ERROR(Utils::stringWithFormat("%lld GUIDs made from text: new ones are refused", static_cast<long long>(Limits::get(Limit::MAX_TEXT_INTERNED_GUIDS))));
    }
    return nullptr;
}

void GUIDClass::releaseLast(const GUIDClass* guid) noexcept
{
    GUIDClassState& state = classState();
    {
        std::lock_guard<std::mutex> lock(state.fMutex);
        // A new entry of the same value may have taken its place meanwhile.
        auto iter = state.fGUIDMap.find(guid->fRawGUID);
        if (iter != state.fGUIDMap.end() && iter->second == guid) {
            state.fGUIDMap.erase(iter);
        }
        if (guid->fIsFromText) {
            --state.fTextInternedCount;
        }
    }
    delete guid;
}

size_t GUIDClass::getInternedCount()
{
    GUIDClassState& state = classState();
    std::lock_guard<std::mutex> lock(state.fMutex);
    return state.fGUIDMap.size();
}

size_t GUIDClass::getTextInternedCount()
{
    GUIDClassState& state = classState();
    std::lock_guard<std::mutex> lock(state.fMutex);
    return state.fTextInternedCount;
}

GUID GUIDClass::textFactory(TRawGUID rawGUID)
{
    return rawGUID == TRawGUID{} ? &GUID_NULL : intern(rawGUID, true);
}

GUID GUIDClass::factory(TRawGUID rawGUID)
{
    GUID retVal = nullptr;
    VTL_TRY
        if (rawGUID == TRawGUID{}) {
            retVal = &GUID_NULL;
        } else {
            retVal = intern(rawGUID, false);
        }
    VTL_CATCH
    return retVal;
}

GUID GUIDClass::factory(const GUIDClass& guid)
{
    GUID retVal = nullptr;
    VTL_TRY
        retVal = factory(guid.get());
    VTL_CATCH
    return retVal;
}

GUID GUIDClass::factory(const std::string& str)
{
    GUID retVal = nullptr;
    VTL_TRY
        if (str.length() == 22) {
            retVal = factory22(str);
        } else if (str.length() == 44 && isBase64Text(str)) {
            // 44 characters that are not all Base64 are hexadecimal digits with separators.
            retVal = factory44(str);
        } else {
            // Every hexadecimal digit is shifted in from the right; other characters are skipped,
            // and beyond 32 digits only the last 32 count.
            UInt128 accumulator = 0;
            for (char c : str) {
                int digit = UtilsDetail::hexDigitValue(c);
                if (digit >= 0) {
                    accumulator = (accumulator << 4) | static_cast<unsigned>(digit);
                }
            }
            retVal = textFactory(toRawGUID(accumulator));
        }
    VTL_CATCH
    return retVal;
}

GUID GUIDClass::factory22(const std::string& str)
{
    GUID retVal = nullptr;
    VTL_TRY
        SANITY_CHECK(str.length() == 22);
        UInt128 accumulator = 0;
        int nib6Count = readCompactText(str, accumulator);
        SANITY_CHECK(nib6Count == 22);
        retVal = textFactory(toRawGUID(accumulator));
    VTL_CATCH
    return retVal;
}

GUID GUIDClass::factory44(const std::string& str)
{
    GUID retVal = nullptr;
    VTL_TRY
        SANITY_CHECK(str.length() == 44);
        GUID maskGUID = factory(str.substr(0, 22));
        GUID maskedGUID = factory(str.substr(22));
        SANITY_CHECK(maskGUID && maskedGUID);
        TRawGUID mask = maskGUID->get();
        TRawGUID masked = maskedGUID->get();
        retVal = textFactory(TRawGUID{mask.fHigh ^ masked.fHigh, mask.fLow ^ masked.fLow});
    VTL_CATCH
    return retVal;
}

GUID GUIDClass::randomFactory()
{
    GUID retVal = nullptr;
    VTL_TRY
        TRawGUID rawGUID;
        bool isDrawn = false;
        {
            GUIDClassState& state = classState();
            std::lock_guard<std::mutex> lock(state.fMutex);
            isDrawn = drawRandomRawGUID(rawGUID);
        }
        SANITY_CHECK(isDrawn);
        retVal = factory(rawGUID);
    VTL_CATCH
    return retVal;
}

GUID GUIDClass::hash(const std::string& str)
{
    GUID retVal = nullptr;
    VTL_TRY
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int digestLength = 0;
        SANITY_CHECK(EVP_Digest(str.data(), str.size(), digest, &digestLength, EVP_sha256(), nullptr) == 1);
        SANITY_CHECK(digestLength == 32);
        // The digest's halves folded, first byte highest.
        UInt128 folded = 0;
        for (int i = 0; i < 16; ++i) {
            folded = (folded << 8) | static_cast<unsigned>(digest[i] ^ digest[i + 16]);
        }
        retVal = factory(toRawGUID(folded));
    VTL_CATCH
    return retVal;
}

bool GUIDClass::isGUIDStr(const std::string& str)
{
    bool retVal = false;
    VTL_TRY
        retVal = !str.empty() && scanGUIDStr(str);
    VTL_CATCH
    return retVal;
}

const std::string& GUIDClass::toString(GUIDStringFormat format) const
{
    const std::string* retVal = &Utils::EMPTY_STR;
    VTL_TRY
        if (format == GUIDStringFormat::COMPACT) {
            retVal = &toCompactStr();
        } else {
            int slot = static_cast<int>(format);
            if (slot < 0 || slot > 3) {
                format = GUIDStringFormat::LOWERCASE;
                slot = 0;
            }
            std::lock_guard<std::mutex> lock(classState().fMutex);
            if (!fStrings[slot]) {
                fStrings[slot] = std::make_unique<std::string>(hexText(fRawGUID, format));
            }
            retVal = fStrings[slot].get();
        }
    VTL_CATCH
    return *retVal;
}

const std::string& GUIDClass::toCompactStr() const
{
    const std::string* retVal = &Utils::EMPTY_STR;
    VTL_TRY
        std::lock_guard<std::mutex> lock(classState().fMutex);
        if (!fCompactString) {
            fCompactString = std::make_unique<std::string>(compactText(fRawGUID));
        }
        retVal = fCompactString.get();
    VTL_CATCH
    return *retVal;
}

std::string GUIDClass::toObfuscatedStr() const
{
    std::string retVal;
    VTL_TRY
        TRawGUID mask;
        bool isDrawn = false;
        {
            GUIDClassState& state = classState();
            std::lock_guard<std::mutex> lock(state.fMutex);
            isDrawn = drawRandomRawGUID(mask);
        }
        SANITY_CHECK(isDrawn);
        GUID maskGUID = factory(mask);
        GUID maskedGUID = factory(TRawGUID{mask.fHigh ^ fRawGUID.fHigh, mask.fLow ^ fRawGUID.fLow});
        SANITY_CHECK(maskGUID && maskedGUID);
        retVal = maskGUID->toCompactStr() + maskedGUID->toCompactStr();
    VTL_CATCH
    return retVal;
}

} // namespace Vtl
