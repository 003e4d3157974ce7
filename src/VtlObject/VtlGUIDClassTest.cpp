/*
 * Runs one self-test over GUIDClass, in which each check builds on the ones before it. It pins the
 * hash of a fixed text, checks which spellings isGUIDStr accepts and rejects, and then takes one
 * known value through its text forms and back through the factory. The later checks cover sharing
 * of equal values, ordering and random values. The first check that fails logs its own message and
 * ends the body, so test() gives false and the remaining checks do not run.
 */
#include "VtlObject/VtlGUIDClassTest.h"

#include "VtlLogger/VtlLogger.h"
#include "VtlObject/VtlGUIDClass.h"

namespace Vtl {

VTL_TEST_FACTORY(GUIDTest)

namespace {

// Fails the body with its own message instead of the checked expression.
#define GUID_TEST_CHECK(condition, message) \
    if (!(condition)) {                     \
        LOG_ERROR(message);                 \
        break;                              \
    }

// Compares the value and not the handle. The null test comes first so that a text the factory
// could not turn into a GUID fails the check instead of being dereferenced.
bool hasValue(GUID guid, const TRawGUID& value)
{
    return guid && guid->get() == value;
}

} // namespace

bool GUIDTest::test()
{
    // Stays false until the last line of the body, so leaving early at any check counts as
    // failure. GUID_TEST_CHECK leaves with a break, so it must not be put inside a nested loop or
    // switch, where it would leave only that.
    bool retVal = false;
    VTL_TRY
        fTestType |= REPORT_OTHER_TEST;
        // The hash is tested for null first, since two null results would otherwise compare equal.
        // The expected value is fixed, so a change to the hash algorithm shows up here.
        GUID_TEST_CHECK(GUIDClass::hash("Mary had a little lamb") &&
                            GUIDClass::hash("Mary had a little lamb") ==
                                GUIDClass::factory("26e2b36c-f8be-0d20-60b1-3e4fdc5d347c"),
                        "hashing fails");
        GUID_TEST_CHECK(GUIDClass::isGUIDStr("26e2b36c-f8be-0d20-60b1-3e4fdc5d347c"),
                        "GUIDClass::isGUIDStr fails dashed lowercase value");
        GUID_TEST_CHECK(GUIDClass::isGUIDStr("26E2B36C-F8BE-0D20-60B1-3E4FDC5D347C"),
                        "GUIDClass::isGUIDStr fails dashed uppercase value");
        // Braces are accepted around 32 hex digits without dashes, and upper and lower case may be
        // mixed.
        GUID_TEST_CHECK(GUIDClass::isGUIDStr("{26E2B36CF8BE0d2060B13E4FDC5D347C}"),
                        "GUIDClass::isGUIDStr fails {mixed} value");
        GUID_TEST_CHECK(GUIDClass::isGUIDStr("v38qJeWRjE+/AAAAAAAAgC"), "GUIDClass::isGUIDStr fails compact value");
        // Here the length is at fault and not the characters: '+' and '/' also occur in the
        // compact value accepted just before.
        GUID_TEST_CHECK(! GUIDClass::isGUIDStr("v+/8qJeWRjEAAAAAAAAAAgC"),
                        "GUIDClass::isGUIDStr fails too long compact value");
        // Differs from the compact text expected further down only in its first character, so it
        // is the '$' that must be rejected.
        GUID_TEST_CHECK(! GUIDClass::isGUIDStr("$38qJeWRjEAAAAAAAAAAgC"), "GUIDClass::isGUIDStr fails bad compact value");
        // The accepted braced value with one 0 dropped from 60B1, which leaves 31 digits.
        GUID_TEST_CHECK(! GUIDClass::isGUIDStr("{26E2B36CF8BE0d206B13E4FDC5D347C}"),
                        "GUIDClass::isGUIDStr fails short {mixed} value");

        // The first word supplies the leading 16 digits of the text and the second the trailing
        // 16. The second starts with a zero digit, so the text checks also prove that leading
        // zeros are kept: 0x0123456789ABCDEF must end as 0123-456789ABCDEF.
        const TRawGUID value{0xA000000000000000ull, 0x0123456789ABCDEFull};
        GUID guid1 = GUIDClass::factory(value);
        GUID_TEST_CHECK(hasValue(guid1, value), "guid1->get() wrong value");
        // Two calls on the same GUID must give different texts, yet the factory must turn both
        // back into the same value.
        const std::string obfuscated1 = guid1->toObfuscatedStr();
        const std::string obfuscated2 = guid1->toObfuscatedStr();
        GUID_TEST_CHECK(obfuscated1 != obfuscated2, "should be different values");
        GUID_TEST_CHECK(hasValue(GUIDClass::factory(obfuscated1), value), "guidOb1->get() wrong value");
        GUID_TEST_CHECK(hasValue(GUIDClass::factory(obfuscated2), value), "guidOb2->get() wrong value");
        GUID_TEST_CHECK(guid1->get().fLow == 0x0123456789ABCDEFull, "guid1->get() wrong value");
        // Without an argument the format is the same as UPPERCASE_DASHED.
        GUID_TEST_CHECK(guid1->toString() == "A0000000-0000-0000-0123-456789ABCDEF", "guid1->toString() wrong");
        GUID_TEST_CHECK(guid1->toString(GUIDStringFormat::UPPERCASE_DASHED) == "A0000000-0000-0000-0123-456789ABCDEF",
                        "guid1->toString(GUIDStringFormat::UPPERCASE_DASHED) wrong");
        GUID_TEST_CHECK(guid1->toString(GUIDStringFormat::LOWERCASE_DASHED) == "a0000000-0000-0000-0123-456789abcdef",
                        "guid1->toString(GUIDStringFormat::LOWERCASE_DASHED) wrong");
        GUID_TEST_CHECK(guid1->toString(GUIDStringFormat::LOWERCASE) == "a0000000000000000123456789abcdef",
                        "guid1->toString(GUIDStringFormat::LOWERCASE) wrong");
        GUID_TEST_CHECK(guid1->toString(GUIDStringFormat::UPPERCASE) == "A0000000000000000123456789ABCDEF",
                        "guid1->toString(GUIDStringFormat::UPPERCASE) wrong");
        GUID_TEST_CHECK(guid1->toString(GUIDStringFormat::COMPACT) == "v38qJeWRjEAAAAAAAAAAgC",
                        "guid1->toString(GUIDStringFormat::COMPACT) wrong");
        GUID_TEST_CHECK(hasValue(GUIDClass::factory(guid1->toString(GUIDStringFormat::COMPACT)), value),
                        "guidCompact->get() wrong value");
        // Parsing the text of a value that is already held must give the same handle, not just an
        // equal one.
        GUID guid2 = GUIDClass::factory(guid1->toString());
        GUID_TEST_CHECK(hasValue(guid2, value), "guid2->get() wrong value");
        GUID_TEST_CHECK(guid2 == guid1, "pointers should be the same");
        GUID_TEST_CHECK(hasValue(GUIDClass::factory("A0000000-0000-0000-0123-456789ABCDEF"), value),
                        "guid3->get() wrong value");
        GUID_TEST_CHECK(hasValue(GUIDClass::factory("A0000000000000000123456789ABCDEF"), value),
                        "guid4->get() wrong value");
        GUID guid5 = GUIDClass::factory("B0000000-0000-0000-0123-456789ABCDEF");
        GUID_TEST_CHECK(guid5 && guid5->get() != value, "guid5->get() should not be equal");
        // Tested in both directions, so that an operator that is true either way round does not
        // pass.
        GUID_TEST_CHECK(value < guid5->get() && !(guid5->get() < value), "guid5 should be larger than guid1");
        // The text order agrees with the value order because the digits have a fixed width and one
        // case: the first character decides, B after A.
        GUID_TEST_CHECK(guid5->toString() > guid1->toString(), "guid5 should be larger than guid1");

        GUID random1 = GUIDClass::randomFactory();
        GUID random2 = GUIDClass::randomFactory();
        GUID_TEST_CHECK(random1 && random2 && random1 != random2 && random1->get() != random2->get(),
                        "random guids should be different");
        // A random value must also survive the way through its text, ending at the same handle.
        GUID random3 = GUIDClass::randomFactory();
        GUID_TEST_CHECK(random3 && GUIDClass::factory(random3->toString()) == random3 &&
                            random3->get() == random3->get(),
                        "guids should be identical");
        retVal = true;
    VTL_CATCH
    return retVal;
}

#undef GUID_TEST_CHECK

} // namespace Vtl
