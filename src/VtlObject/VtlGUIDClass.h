#ifndef VTL_GUID_CLASS_H
#define VTL_GUID_CLASS_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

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

// GUIDs are interned: one GUIDClass per value while it is held, so a GUID compares and hashes by
// pointer. A GUID holds its GUIDClass (a count of holders, as a shared pointer does); the last
// holder to go frees it and its interning entry, so GUIDs that peers bring in do not pile up.
// A null GUID means "no GUID"; &GUIDClass::GUID_NULL is the GUID whose value is zero.
class GUID {
public:
    constexpr GUID() noexcept = default;
    constexpr GUID(std::nullptr_t) noexcept {}
    // Holds the GUIDClass, which someone else holds already (a factory's result, a value kept
    // beside a raw pointer to it).
    GUID(const GUIDClass* guid) noexcept : fGUID(guid) { retain(); }
    GUID(const GUID& other) noexcept : fGUID(other.fGUID) { retain(); }
    GUID(GUID&& other) noexcept : fGUID(other.fGUID) { other.fGUID = nullptr; }
    GUID& operator=(const GUID& other) noexcept
    {
        GUID copy(other);
        std::swap(fGUID, copy.fGUID);
        return *this;
    }
    GUID& operator=(GUID&& other) noexcept
    {
        GUID moved(std::move(other));
        std::swap(fGUID, moved.fGUID);
        return *this;
    }
    ~GUID() { release(); }

    const GUIDClass* get() const noexcept { return fGUID; }
    const GUIDClass* operator->() const noexcept { return fGUID; }
    const GUIDClass& operator*() const noexcept { return *fGUID; }
    explicit operator bool() const noexcept { return fGUID != nullptr; }

    friend bool operator==(const GUID& a, const GUID& b) noexcept { return a.fGUID == b.fGUID; }
    friend bool operator==(const GUID& a, const GUIDClass* b) noexcept { return a.fGUID == b; }
    friend bool operator==(const GUID& a, std::nullptr_t) noexcept { return a.fGUID == nullptr; }
    friend bool operator<(const GUID& a, const GUID& b) noexcept
    {
        return std::less<const GUIDClass*>()(a.fGUID, b.fGUID);
    }

private:
    friend class GUIDClass;
    struct Adopt {};
    // Takes over a holder that the caller has counted already.
    GUID(const GUIDClass* guid, Adopt) noexcept : fGUID(guid) {}

    inline void retain() const noexcept;
    inline void release() noexcept;

    const GUIDClass* fGUID = nullptr;
};

class GUIDClass {
public:
    // The all-zero value. It is not in the interning table; factories return its address.
    static const GUIDClass GUID_NULL;

    // GUIDs first made from text (the text factories) and held are limited in number: peers can
    // send any number of new values. Past the limit a text naming a GUID not yet interned gives
    // null (the limit of GUIDs made from text) until held ones go.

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

    // The reference stays valid while the GUID is held: each format's text is built once and
    // kept.
    const std::string& toString(GUIDStringFormat format = GUIDStringFormat::UPPERCASE_DASHED) const;
    const std::string& toCompactStr() const;
    // 44 characters: the compact text of a random mask R, then the compact text of R XOR value.
    std::string toObfuscatedStr() const;
    uint64_t toXorInt() const { return fRawGUID.fHigh ^ fRawGUID.fLow; }

    GUIDClass(const GUIDClass&) = delete;
    GUIDClass& operator=(const GUIDClass&) = delete;

    // How many GUIDs are interned, and how many of them were first made from text (tests).
    static size_t getInternedCount();
    static size_t getTextInternedCount();

private:
    friend class GUID;

    // GUID_NULL: never counted nor freed.
    constexpr explicit GUIDClass(TRawGUID rawGUID) : fRawGUID(rawGUID), fIsCounted(false) {}
    GUIDClass(TRawGUID rawGUID, bool isFromText) : fRawGUID(rawGUID), fIsCounted(true), fIsFromText(isFromText) {}

    // isFromText: the value was read from a text, which may come from a peer.
    static GUID intern(TRawGUID rawGUID, bool isFromText);
    static GUID textFactory(TRawGUID rawGUID);
    // The last holder has gone: the entry leaves the table and is freed.
    static void releaseLast(const GUIDClass* guid) noexcept;

    TRawGUID fRawGUID;
    const bool fIsCounted;
    bool fIsFromText = false;
    // The holders; 0 only while the last one frees it (interning never takes it up again).
    mutable std::atomic<int64_t> fHolderCount{0};
    // One cached text per non-compact format (a reference handed out is never freed while the
    // GUID lives, whichever thread asks for which format next), and the compact text.
    mutable std::unique_ptr<std::string> fStrings[4];
    mutable std::unique_ptr<std::string> fCompactString;
};

inline void GUID::retain() const noexcept
{
    if (fGUID && fGUID->fIsCounted) {
        fGUID->fHolderCount.fetch_add(1, std::memory_order_relaxed);
    }
}

inline void GUID::release() noexcept
{
    if (fGUID && fGUID->fIsCounted && fGUID->fHolderCount.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        GUIDClass::releaseLast(fGUID);
    }
    fGUID = nullptr;
}

} // namespace Vtl

template <>
struct std::hash<Vtl::GUID> {
    size_t operator()(const Vtl::GUID& guid) const noexcept { return std::hash<const void*>()(guid.get()); }
};

#endif
