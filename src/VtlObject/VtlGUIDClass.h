#ifndef VTL_GUID_CLASS_H
#define VTL_GUID_CLASS_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace Vtl {

// A 128-bit value, high half first.
struct TRawGUID {
    uint64_t fHigh = 0;
    uint64_t fLow = 0;

    constexpr bool operator==(const TRawGUID& other) const { return fHigh == other.fHigh && fLow == other.fLow; }
    constexpr bool operator!=(const TRawGUID& other) const { return !(*this == other); }
    constexpr bool operator<(const TRawGUID& other) const
    {
        return fHigh < other.fHigh || (fHigh == other.fHigh && fLow < other.fLow);
    }
};

struct GUIDHash {
    size_t operator()(const TRawGUID& rawGUID) const { return static_cast<size_t>(rawGUID.fHigh ^ rawGUID.fLow); }
};

enum class GUIDStringFormat : int {
    LOWERCASE = 0,
    UPPERCASE = 1,
    LOWERCASE_DASHED = 2,
    UPPERCASE_DASHED = 3,
    COMPACT = 4,
};

class GUIDClass;

// GUIDs are interned: one GUIDClass per value, so a GUID compares and hashes by pointer.
// A null GUID means "no GUID"; &GUIDClass::GUID_NULL is the GUID whose value is zero.
typedef const GUIDClass* GUID;

class GUIDClass {
public:
    // The all-zero value. It is not in the interning table; factories return its address.
    static const GUIDClass GUID_NULL;

    // GUIDs first made from text (the text factories) are limited in number: interned GUIDs live
    // until the process ends, and peers can send any number of new values. Past the limit a text
    // naming a GUID not yet interned gives null (the limit of GUIDs made from text).

    // Every factory returns the interned GUID of its value, or null on failure.
    static GUID factory(TRawGUID rawGUID);
    static GUID factory(const GUIDClass& guid);
    // 22 characters: compact form; 44 Base64 characters: masked form; anything else: its
    // hexadecimal digits.
    static GUID factory(const std::string& str);
    static GUID factory22(const std::string& str);
    static GUID factory44(const std::string& str);
    static GUID randomFactory();
    // The SHA-256 digest of the text folded to 128 bits.
    static GUID hash(const std::string& str);
    static bool isGUIDStr(const std::string& str);

    virtual ~GUIDClass();
    virtual TRawGUID get() const { return fRawGUID; }

    // The reference stays valid for the life of the GUID (interned GUIDs live until the process
    // ends): each format's text is built once and kept.
    const std::string& toString(GUIDStringFormat format = GUIDStringFormat::UPPERCASE_DASHED) const;
    const std::string& toCompactStr() const;
    // 44 characters: the compact text of a random mask R, then the compact text of R XOR value.
    std::string toObfuscatedStr() const;
    uint64_t toXorInt() const { return fRawGUID.fHigh ^ fRawGUID.fLow; }

    GUIDClass(const GUIDClass&) = delete;
    GUIDClass& operator=(const GUIDClass&) = delete;

private:
    constexpr explicit GUIDClass(TRawGUID rawGUID) : fRawGUID(rawGUID) {}

    // isFromText: the value was read from a text, which may come from a peer.
    static GUID intern(TRawGUID rawGUID, bool isFromText);
    static GUID textFactory(TRawGUID rawGUID);

    TRawGUID fRawGUID;
    // One cached text per non-compact format (a reference handed out is never freed while the
    // GUID lives, whichever thread asks for which format next), and the compact text.
    mutable std::unique_ptr<std::string> fStrings[4];
    mutable std::unique_ptr<std::string> fCompactString;
};

} // namespace Vtl

#endif
