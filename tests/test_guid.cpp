#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "VtlObject/VtlGUIDClass.h"
#include "VtlUtils/VtlLimits.h"

using Vtl::GUID;
using Vtl::GUIDClass;
using Vtl::GUIDStringFormat;
using Vtl::TRawGUID;
using VtlTest::LogCapture;

namespace {

const TRawGUID SAMPLE{0xA000000000000000ULL, 0x0123456789ABCDEFULL};

// The SHA-256 digest of the text in hexadecimal, from the openssl command line tool.
std::string opensslSha256(const std::string& text)
{
    VtlTest::TempDir dir;
    std::string path = dir.file("input.txt");
    VtlTest::writeFile(path, text);
    std::string command = "openssl dgst -sha256 -r '" + path + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) {
        return "";
    }
    char buffer[256] = {};
    size_t length = std::fread(buffer, 1, sizeof buffer - 1, pipe);
    ::pclose(pipe);
    std::string output(buffer, length);
    return output.substr(0, output.find(' '));
}

// Folds the 64 hex digits of a digest into 32: byte i XOR byte i+16.
std::string fold(const std::string& digestHex)
{
    std::string folded;
    char digits[3];
    for (size_t i = 0; i < 16; ++i) {
        unsigned first = std::stoul(digestHex.substr(2 * i, 2), nullptr, 16);
        unsigned second = std::stoul(digestHex.substr(2 * (i + 16), 2), nullptr, 16);
        std::snprintf(digits, sizeof digits, "%02x", first ^ second);
        folded += digits;
    }
    return folded;
}

} // namespace

TEST(GUIDText, FormsOfOneValue)
{
    GUID guid = GUIDClass::factory(SAMPLE);
    ASSERT_NE(guid, nullptr);
    EXPECT_EQ(guid->toString(GUIDStringFormat::LOWERCASE), "a0000000000000000123456789abcdef");
    EXPECT_EQ(guid->toString(GUIDStringFormat::UPPERCASE), "A0000000000000000123456789ABCDEF");
    EXPECT_EQ(guid->toString(GUIDStringFormat::LOWERCASE_DASHED), "a0000000-0000-0000-0123-456789abcdef");
    EXPECT_EQ(guid->toString(GUIDStringFormat::UPPERCASE_DASHED), "A0000000-0000-0000-0123-456789ABCDEF");
    EXPECT_EQ(guid->toString(), "A0000000-0000-0000-0123-456789ABCDEF");
    EXPECT_EQ(guid->toString(GUIDStringFormat::COMPACT), "v38qJeWRjEAAAAAAAAAAgC");
    EXPECT_EQ(guid->toCompactStr(), "v38qJeWRjEAAAAAAAAAAgC");
    // A format value outside the enumeration gives the lower-case undashed form.
    EXPECT_EQ(guid->toString(static_cast<GUIDStringFormat>(9)), "a0000000000000000123456789abcdef");
    EXPECT_EQ(guid->toXorInt(), 0xA000000000000000ULL ^ 0x0123456789ABCDEFULL);
}

TEST(GUIDText, CompactFormCarriesTheTopTwoBitsLast)
{
    GUID ones = GUIDClass::factory(TRawGUID{~0ULL, ~0ULL});
    EXPECT_EQ(ones->toCompactStr(), "/////////////////////D");
    EXPECT_EQ(GUIDClass::factory22("/////////////////////D"), ones);
    GUID one = GUIDClass::factory(TRawGUID{0, 1});
    EXPECT_EQ(one->toCompactStr(), "BAAAAAAAAAAAAAAAAAAAAA");
    GUID top = GUIDClass::factory(TRawGUID{0x8000000000000000ULL, 0});
    EXPECT_EQ(top->toCompactStr(), "AAAAAAAAAAAAAAAAAAAAAC");
}

TEST(GUIDText, ReferencesStayValidWhenAnotherFormatIsAsked)
{
    GUID guid = GUIDClass::factory(SAMPLE);
    const std::string& dashed = guid->toString(GUIDStringFormat::UPPERCASE_DASHED);
    const std::string& plain = guid->toString(GUIDStringFormat::LOWERCASE);
    const std::string& compact = guid->toString(GUIDStringFormat::COMPACT);
    EXPECT_EQ(dashed, "A0000000-0000-0000-0123-456789ABCDEF");
    EXPECT_EQ(plain, "a0000000000000000123456789abcdef");
    EXPECT_EQ(compact, "v38qJeWRjEAAAAAAAAAAgC");
    // Each text is built once: asking again gives the very same string.
    EXPECT_EQ(&guid->toString(GUIDStringFormat::UPPERCASE_DASHED), &dashed);
}

TEST(GUIDInterning, SameValueGivesSamePointer)
{
    GUID guid = GUIDClass::factory(SAMPLE);
    std::vector<std::string> texts = {
        "A0000000-0000-0000-0123-456789ABCDEF",
        "a0000000-0000-0000-0123-456789abcdef",
        "a0000000000000000123456789abcdef",
        "{A0000000-0000-0000-0123-456789ABCDEF}",
        "v38qJeWRjEAAAAAAAAAAgC",
        // With more than 32 digits only the last 32 count.
        "ffff" "a0000000000000000123456789abcdef",
    };
    for (const std::string& text : texts) {
        EXPECT_EQ(GUIDClass::factory(text), guid) << text;
    }
    EXPECT_EQ(GUIDClass::factory22("v38qJeWRjEAAAAAAAAAAgC"), guid);
    EXPECT_EQ(GUIDClass::factory(*guid), guid);
    EXPECT_EQ(GUIDClass::factory(guid->toString(GUIDStringFormat::LOWERCASE_DASHED)), guid);
    EXPECT_NE(GUIDClass::factory(TRawGUID{0, 1}), guid);
}

TEST(GUIDInterning, ShortHexTextAndZero)
{
    EXPECT_EQ(GUIDClass::factory("ff")->get(), (TRawGUID{0, 0xFF}));
    EXPECT_EQ(GUIDClass::factory("1-0000000000000000")->get(), (TRawGUID{1, 0}));
    // The empty text and the value zero give the all-zero GUID, which is not "no GUID".
    EXPECT_EQ(GUIDClass::factory(""), &GUIDClass::GUID_NULL);
    EXPECT_EQ(GUIDClass::factory(TRawGUID{}), &GUIDClass::GUID_NULL);
    EXPECT_EQ(GUIDClass::factory("not a hex text"), GUIDClass::factory("aee"));
    EXPECT_EQ(GUIDClass::GUID_NULL.toString(), "00000000-0000-0000-0000-000000000000");
    EXPECT_EQ(GUIDClass::factory(GUIDClass::GUID_NULL.toCompactStr()), &GUIDClass::GUID_NULL);
}

TEST(GUIDInterning, TwentyTwoHexDigitsAreReadAsCompactText)
{
    std::string text = "0123456789abcdef01234D";
    GUID guid = GUIDClass::factory(text);
    ASSERT_NE(guid, nullptr);
    EXPECT_EQ(guid->toCompactStr(), text);
    EXPECT_NE(guid->toString(GUIDStringFormat::LOWERCASE), std::string(10, '0') + text);
}

TEST(GUIDInterning, BadCompactTexts)
{
    LogCapture capture;
    EXPECT_EQ(GUIDClass::factory("$38qJeWRjEAAAAAAAAAAgC"), nullptr);
    // The one failure is the short count, logged once.
    EXPECT_EQ(capture.count("SANITY_CHECK failed"), 1u);
    EXPECT_TRUE(capture.contains("SANITY_CHECK failed: 'nib6Count == 22' evaluates to false"));
    capture.clear();
    EXPECT_EQ(GUIDClass::factory22("v38qJeWRjEAAAAAAAAAAg"), nullptr);
    EXPECT_TRUE(capture.contains("SANITY_CHECK failed: 'str.length() == 22' evaluates to false"));
    capture.clear();
    EXPECT_EQ(GUIDClass::factory44("short"), nullptr);
    EXPECT_TRUE(capture.contains("SANITY_CHECK failed: 'str.length() == 44' evaluates to false"));
    capture.clear();
    EXPECT_EQ(GUIDClass::factory44(std::string(43, 'A') + "$"), nullptr);
    EXPECT_EQ(capture.count("SANITY_CHECK failed"), 2u) << "the short count, then the failed half";
}

// 44 characters that are not all Base64 are hexadecimal digits with separators: what isGUIDStr
// calls a GUID text, factory reads, and reads as the hexadecimal value, without an error.
TEST(GUIDText, FortyFourCharacterHexTextsReadAsHex)
{
    LogCapture capture(1);
    const std::string padded = "{26E2B36C-F8BE-0D20-60B1-3E4FDC5D347C}______";
    ASSERT_EQ(padded.size(), 44u);
    EXPECT_TRUE(GUIDClass::isGUIDStr(padded));
    GUID guid = GUIDClass::factory(padded);
    ASSERT_NE(guid, nullptr);
    EXPECT_EQ(guid->toString(GUIDStringFormat::UPPERCASE_DASHED), "26E2B36C-F8BE-0D20-60B1-3E4FDC5D347C");
    EXPECT_EQ(capture.count("SANITY_CHECK"), 0u);
}

TEST(GUIDMasked, RoundTripWithFreshMasks)
{
    GUID guid = GUIDClass::factory(SAMPLE);
    std::string first = guid->toObfuscatedStr();
    std::string second = guid->toObfuscatedStr();
    ASSERT_EQ(first.size(), 44u);
    EXPECT_NE(first, second);
    EXPECT_TRUE(GUIDClass::isGUIDStr(first));
    EXPECT_EQ(GUIDClass::factory44(first), guid);
    EXPECT_EQ(GUIDClass::factory(second), guid);
    // The mask itself is an ordinary GUID.
    GUID mask = GUIDClass::factory(first.substr(0, 22));
    GUID masked = GUIDClass::factory(first.substr(22));
    EXPECT_EQ(mask->get().fHigh ^ masked->get().fHigh, SAMPLE.fHigh);
    EXPECT_EQ(mask->get().fLow ^ masked->get().fLow, SAMPLE.fLow);
}

TEST(GUIDText, IsGUIDStr)
{
    struct Case {
        const char* text;
        bool expected;
    };
    const Case cases[] = {
        {"26e2b36c-f8be-0d20-60b1-3e4fdc5d347c", true},
        {"26E2B36C-F8BE-0D20-60B1-3E4FDC5D347C", true},
        {"{26E2B36CF8BE0d2060B13E4FDC5D347C}", true},
        {"(26E2B36C_F8BE_0D20_60B1_[3E4FDC5D347C])", true},
        {"26E2B36CF8BE0D2060B13E4FDC5D347C", true},
        {"v38qJeWRjE+/AAAAAAAAgC", true},
        {"v38qJeWRjEAAAAAAAAAAgCv38qJeWRjEAAAAAAAAAAgC", true},
        {"", false},
        {"v+/8qJeWRjEAAAAAAAAAAgC", false},
        {"$38qJeWRjEAAAAAAAAAAgC", false},
        {"v38qJeWRjEAAAAAAAAAAgC$", false},
        {"{26E2B36CF8BE0d206B13E4FDC5D347C}", false},
        {"26E2B36CF8BE0D2060B13E4FDC5D347C0", false},
        {"26E2B36C F8BE0D2060B13E4FDC5D347C", false},
        {"v38qJeWRjEAAAAAAAAAAgCv38qJeWRjEAAAAAAAAAAgCA", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(GUIDClass::isGUIDStr(c.text), c.expected) << c.text;
    }
}

TEST(GUIDHashOfText, FoldedSha256)
{
    GUID mary = GUIDClass::hash("Mary had a little lamb");
    EXPECT_EQ(mary, GUIDClass::factory("26e2b36c-f8be-0d20-60b1-3e4fdc5d347c"));

    const std::vector<std::string> texts = {"", "Mary had a little lamb", "net.vantrel.coordinator.main",
                                            std::string("with\nnewline and \xE2\x86\x92 bytes"),
                                            std::string(1000, 'x')};
    for (const std::string& text : texts) {
        std::string digest = opensslSha256(text);
        ASSERT_EQ(digest.size(), 64u) << "openssl dgst failed";
        GUID guid = GUIDClass::hash(text);
        ASSERT_NE(guid, nullptr);
        EXPECT_EQ(guid->toString(GUIDStringFormat::LOWERCASE), fold(digest)) << text;
    }
}

TEST(GUIDRandom, DistinctAndInterned)
{
    std::set<GUID> seen;
    for (int i = 0; i < 1000; ++i) {
        GUID guid = GUIDClass::randomFactory();
        ASSERT_NE(guid, nullptr);
        EXPECT_NE(guid, &GUIDClass::GUID_NULL);
        EXPECT_TRUE(seen.insert(guid).second);
        EXPECT_EQ(GUIDClass::factory(guid->toString()), guid);
    }
}

// The host's thread and the runtime thread make and print GUIDs at the same time.
TEST(GUIDThreads, ConcurrentInterningGivesOneInstancePerValue)
{
    const int THREADS = 4;
    const uint64_t VALUES = 2000;
    std::vector<std::vector<GUID>> results(THREADS);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([t, &results] {
            for (uint64_t v = 1; v <= VALUES; ++v) {
                GUID guid = GUIDClass::factory(TRawGUID{v, v * 7});
                results[t].push_back(guid);
                guid->toString(static_cast<GUIDStringFormat>((v + t) % 5));
                GUIDClass::randomFactory()->toObfuscatedStr();
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (int t = 1; t < THREADS; ++t) {
        EXPECT_EQ(results[t], results[0]);
    }
    for (uint64_t v = 1; v <= VALUES; ++v) {
        EXPECT_EQ(results[0][v - 1]->toString(GUIDStringFormat::LOWERCASE),
                  GUIDClass::factory(TRawGUID{v, v * 7})->toString(GUIDStringFormat::LOWERCASE));
    }
}

// A GUID is interned while it is held: the last holder to go frees the entry, so values that peers
// bring in do not stay for the process's life.
TEST(GUIDInterning, LastHolderFreesTheEntry)
{
    const size_t before = GUIDClass::getInternedCount();
    const size_t textBefore = GUIDClass::getTextInternedCount();
    {
        GUID fromText = GUIDClass::factory(std::string("0123456789abcdef0123456789abcde1"));
        ASSERT_TRUE(fromText);
        GUID copy = fromText;
        GUID moved = std::move(copy);
        EXPECT_EQ(moved, fromText);
        EXPECT_FALSE(copy);
        // While held, every factory of the value gives the same entry.
        EXPECT_EQ(GUIDClass::factory(fromText->get()), fromText);
        EXPECT_EQ(GUIDClass::factory(fromText->toCompactStr()), fromText);
        GUID made = GUIDClass::factory(TRawGUID{7, 8});
        EXPECT_EQ(GUIDClass::getInternedCount(), before + 2);
        EXPECT_EQ(GUIDClass::getTextInternedCount(), textBefore + 1);
        made = nullptr;
        EXPECT_EQ(GUIDClass::getInternedCount(), before + 1);
        fromText = GUID();
        EXPECT_EQ(GUIDClass::getInternedCount(), before + 1) << "still held by the moved copy";
    }
    EXPECT_EQ(GUIDClass::getInternedCount(), before);
    EXPECT_EQ(GUIDClass::getTextInternedCount(), textBefore);
    // The value can be made again; GUID_NULL is never counted nor freed.
    GUID again = GUIDClass::factory(std::string("0123456789abcdef0123456789abcde1"));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->toString(GUIDStringFormat::LOWERCASE), "0123456789abcdef0123456789abcde1");
    GUID zero = GUIDClass::factory(TRawGUID{});
    EXPECT_EQ(zero, &GUIDClass::GUID_NULL);
    zero = nullptr;
    EXPECT_EQ(GUIDClass::GUID_NULL.toString(), "00000000-0000-0000-0000-000000000000");
}

// The limit of GUIDs made from text counts those held: past it a new value is refused until held
// ones go; values made otherwise (random session ids) are not limited.
TEST(GUIDInterning, TextLimitCountsOnlyHeldGUIDs)
{
    ASSERT_TRUE(Vtl::Limits::set(Vtl::Limit::MAX_TEXT_INTERNED_GUIDS, 1024));
    LogCapture log;
    const size_t room = 1024 - GUIDClass::getTextInternedCount();
    std::vector<GUID> held;
    for (size_t i = 0; i < room; ++i) {
        held.push_back(GUIDClass::factory("aaaa" + std::to_string(1000000 + i)));
        ASSERT_TRUE(held.back()) << i;
    }
    EXPECT_FALSE(GUIDClass::factory(std::string("bbbb1")));
    EXPECT_TRUE(log.contains("1024 GUIDs made from text: new ones are refused"));
    // A value already held is still found.
    EXPECT_EQ(GUIDClass::factory("aaaa" + std::to_string(1000000)), held[0]);
    EXPECT_TRUE(GUIDClass::randomFactory());
    held.pop_back();
    EXPECT_TRUE(GUIDClass::factory(std::string("bbbb1")));
    held.clear();
    for (size_t i = 0; i < room; ++i) {
        ASSERT_TRUE(GUIDClass::factory("cccc" + std::to_string(1000000 + i))) << i;
    }
    Vtl::Limits::reset();
}

// Holders come and go on several threads while others intern the same values: an entry whose
// last holder is freeing it is never handed out, and every GUID reads its own value.
TEST(GUIDThreads, HoldersComeAndGoWhileOthersIntern)
{
    const size_t before = GUIDClass::getInternedCount();
    const int THREADS = 4;
    const uint64_t VALUES = 16;
    const int ROUNDS = 3000;
    std::vector<std::thread> threads;
    std::vector<int> mismatches(THREADS, 0);
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([t, &mismatches] {
            for (int round = 0; round < ROUNDS; ++round) {
                const uint64_t v = 1 + static_cast<uint64_t>(round + t) % VALUES;
                // The same value from its text or from its bits, by turns.
                char text[40];
                std::snprintf(text, sizeof text, "%016llx%016llx", 0xfeedULL, static_cast<unsigned long long>(v));
                GUID guid = (round % 2) ? GUIDClass::factory(TRawGUID{0xfeed, v}) : GUIDClass::factory(std::string(text));
                GUID copy = guid;
                if (!guid || copy != guid || guid->get() != TRawGUID{0xfeed, v}) {
                    ++mismatches[t];
                    continue;
                }
                guid->toString(static_cast<GUIDStringFormat>(round % 5));
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (int t = 0; t < THREADS; ++t) {
        EXPECT_EQ(mismatches[t], 0) << t;
    }
    EXPECT_EQ(GUIDClass::getInternedCount(), before);
}

// Random values (session ids, masks) come from the operating system: two fresh processes never
// draw the same, whichever they draw first (a generator seeded in the process repeats the same
// sequence until it is seeded).
TEST(GUIDRandom, FreshProcessesDrawApart)
{
    GUID value = GUIDClass::factory(std::string("0123456789abcdef0123456789abcdef"));
    ASSERT_TRUE(value);
    auto firstDraws = [value] { return value->toObfuscatedStr() + " " + GUIDClass::randomFactory()->toString(); };
    std::string first = VtlTest::runInChild(firstDraws);
    std::string second = VtlTest::runInChild(firstDraws);
    ASSERT_NE(first, "child failed");
    ASSERT_NE(second, "child failed");
    EXPECT_NE(first.substr(0, 44), second.substr(0, 44));
    EXPECT_NE(first.substr(45), second.substr(45));
}
