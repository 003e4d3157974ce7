/*
 * Runs the INI reader on two texts written as literals and compares what it returns with expected
 * values. test() calls generalTest() and then placeHolderTest(); each builds its own documents, so
 * neither relies on those of the other. Lookups go through CheckedIni, which lets a check leave
 * out the index or the default. Order matters within a method: checks of the text as parsed come
 * before the edits, and placeholders are defined before the lookups that need them. A method
 * returns true only when control reaches the end of its block.
 */
#include "VtlData/VtlIniTest.h"

#include "VtlData/VtlIni.h"
#include "VtlLogger/VtlLogger.h"

namespace Vtl {

VTL_TEST_FACTORY(IniTest)

namespace {

// The reader with the short lookups the checks are written with: no index means the first item,
// no default means the empty text.
class CheckedIni : public Ini {
public:
    CheckedIni() = default;
    explicit CheckedIni(const std::string& iniStr) : Ini(iniStr) {}

    using Ini::getEntry;
    using Ini::getRawEntry;
    using Ini::getRawResolvedEntry;
    using Ini::getResolvedEntry;

    // A function declared here hides the Ini functions of the same name, so the using-declarations
    // above are what keep the longer overloads callable on a CheckedIni.
    std::string getEntry(const std::string& section, const std::string& key) const
    {
        return Ini::getEntry(section, key, std::string());
    }
    // A literal 0 as third argument picks this overload, because int to size_t is a standard
    // conversion and beats the user-defined one to std::string. Without it, getEntry("main",
    // "val1", 0) would take the 0 as a null character pointer for the default text.
    std::string getEntry(const std::string& section, const std::string& key, size_t index) const
    {
        return Ini::getEntry(section, key, index, std::string());
    }
    std::string getResolvedEntry(const std::string& section, const std::string& key) const
    {
        return Ini::getResolvedEntry(section, key, std::string());
    }
    std::string getResolvedEntry(const std::string& section, const std::string& key, size_t index) const
    {
        return Ini::getResolvedEntry(section, key, index, std::string());
    }
    // The raw lookups return the whole value in collapsed form, so they take no index: the items
    // a, b and c come back as "a","b","c".
    std::string getRawEntry(const std::string& section, const std::string& key) const
    {
        return Ini::getRawEntry(section, key, std::string());
    }
    std::string getRawResolvedEntry(const std::string& section, const std::string& key) const
    {
        return Ini::getRawResolvedEntry(section, key, std::string());
    }
};

} // namespace

bool IniTest::test()
{
    bool retVal = false;
    VTL_TRY
        fTestType |= REPORT_OTHER_TEST;
        SANITY_CHECK(generalTest());
        SANITY_CHECK(placeHolderTest());
        retVal = true;
    VTL_CATCH
    return retVal;
}

// Each check logs the checked expression as written here, so the text of a check is part of its
// vector: keep the spelling (blanks included) when editing.
bool IniTest::generalTest()
{
    bool retVal = false;
    VTL_TRY
        fTestType |= REPORT_OTHER_TEST;
        const std::string iniStr = "[main]\n"
                                   "val1=   12\n"
                                   "val2=\"abc\"   \n"
                                   "[other]\n"
                                   "val1  = 99\n"
                                   "val3 = \"abc\" \n"
                                   "val5 = \"abc5\", \"def5\" \"ghi5\" \n"
                                   "val6 = \"${APPPATH} -n net.vantrel.coordinator.reflector\"\n"
                                   "val7 = \"B\\x00a\"\n"
                                   "val8 = \"right arrow:\\u2192\"";
        CheckedIni ini(iniStr);
        // Gets the same content through setEntry() alone and serves as the expected result of the
        // parse.
        CheckedIni dynIni;
        dynIni.setEntry("main", "val1", "12");
        dynIni.setEntry("main", "val2", "abc");
        dynIni.setEntry("other", "val1", "99");
        dynIni.setEntry("other", "val3", "abc");
        // The indexes rise from 0, so each call writes no further than one past the end of the
        // list.
        dynIni.setEntry("other", "val5", 0, "abc5");
        dynIni.setEntry("other", "val5", 1, "def5");
        dynIni.setEntry("other", "val5", 2, "ghi5");
        dynIni.setEntry("other", "val6", "${APPPATH} -n net.vantrel.coordinator.reflector");
        // The length 3 is needed: built from the bare literal, the string would end at the NUL and
        // hold only B.
        dynIni.setEntry("other", "val7", std::string("B\0a", 3));
        dynIni.setEntry("other", "val8", "right arrow:\xE2\x86\x92");

        // ini was read from text and dynIni was not, so these two checks pass only if equality and
        // hash depend on the content and not on the layout of the text.
        SANITY_CHECK(dynIni == ini);
        SANITY_CHECK(dynIni.hash() == ini.hash());
        // Sections and keys are kept in unordered maps, which promise no order, while the checks
        // by position need one. The expected names are in document order and in alphabetical order
        // alike, so the checks do not tell which of the two is used.
        const StringList sections = ini.getSectionNames();
        SANITY_CHECK(sections.size() == 2);
        SANITY_CHECK(sections[0] == "main");
        SANITY_CHECK(sections[1] == "other");
        const StringList entryNames = ini.getEntryNames("main");
        SANITY_CHECK(entryNames.size() == 2);
        SANITY_CHECK(entryNames[0] == "val1");
        SANITY_CHECK(entryNames[1] == "val2");
        SANITY_CHECK(ini.getEntryCount("main", "val1") == 1);
        SANITY_CHECK(ini.getEntryCount("other", "val5") == 3);

        SANITY_CHECK(ini.getEntry("main", "val1") == "12");
        SANITY_CHECK(ini.getEntry("main", "val1", 0) == "12");
        // Index 1 is one past the only item, so the lookup falls back to the default, which
        // CheckedIni fills with the empty text when it is left out.
        SANITY_CHECK(ini.getEntry("main", "val1", 1) == "");
        SANITY_CHECK(ini.getEntry("main", "val1", 1, "whatever") == "whatever");
        SANITY_CHECK(ini.getEntry("main", "val1", "whatever") == "12");
        SANITY_CHECK(ini.getEntry("main", "val2") == "abc");
        SANITY_CHECK(ini.getEntry("main", "val2", "whatever") == "abc");
        // val3 exists in [other] but not in [main]: a key must be found only within its own
        // section.
        SANITY_CHECK(ini.getEntry("main", "val3") == "");
        SANITY_CHECK(ini.getEntry("main", "val3", "whatever") == "whatever");
        SANITY_CHECK(ini.getEntry("other", "val1") == "99");
        SANITY_CHECK(ini.getEntry("other", "val1", "whatever") == "99");
        SANITY_CHECK(ini.getEntry("other", "val2") == "");
        SANITY_CHECK(ini.getEntry("other", "val2", "whatever") == "whatever");
        SANITY_CHECK(ini.getEntry("other", "val3") == "abc");
        SANITY_CHECK(ini.getEntry("other", "val3", "whatever") == "abc");
        SANITY_CHECK(ini.getEntry("other", "val3", 1, "whatever") == "whatever");
        SANITY_CHECK(ini.getEntry("other", "val5") == "abc5");
        SANITY_CHECK(ini.getEntry("other", "val5", "whatever") == "abc5");
        SANITY_CHECK(ini.getEntry("other", "val5", 0) == "abc5");
        SANITY_CHECK(ini.getEntry("other", "val5", 0, "whatever") == "abc5");
        SANITY_CHECK(ini.getEntry("other", "val5", 1) == "def5");
        SANITY_CHECK(ini.getEntry("other", "val5", 1, "whatever") == "def5");
        SANITY_CHECK(ini.getEntry("other", "val5", 2) == "ghi5");
        SANITY_CHECK(ini.getEntry("other", "val5", 2, "whatever") == "ghi5");
        // val5 has the indexes 0 to 2, so 3 is the first one to give the default.
        SANITY_CHECK(ini.getEntry("other", "val5", 3) == "");
        SANITY_CHECK(ini.getEntry("other", "val5", 3, "whatever") == "whatever");
        // getEntry() leaves ${APPPATH} as written. The neighbouring literals join into one string
        // equal to the stored item.
        SANITY_CHECK(ini.getEntry("other", "val6", "whatever") == "${APPPATH} -n " "net.vantrel.coordinator." "reflector");
        SANITY_CHECK(ini.getEntry("other", "val6", 0, "whatever") == "${APPPATH} -n " "net.vantrel.coordinator." "reflector");

        // The text has no section [placeholders], so the value comes from this call alone.
        // Defining it must not count as an edit, since toString() below still has to return the
        // original text.
        ini.definePlaceholder("APPPATH", "HELLO");
        SANITY_CHECK(ini.getResolvedEntry("other", "val6", "whatever") == "HELLO -n " "net.vantrel.coordinator." "reflector");
        SANITY_CHECK(ini.getResolvedEntry("other", "val6", 0, "whatever") == "HELLO -n " "net.vantrel.coordinator." "reflector");

        // Nothing has been edited yet, so the text must come back unchanged, with its uneven
        // blanks and the missing comma. This check has to stay ahead of the setEntry() calls.
        SANITY_CHECK(ini.toString() == iniStr);
        // val1 and val3 are replaced, while val4 in [main] and val2 in [other] are new keys, so
        // the printed text has to carry both kinds of change.
        ini.setEntry("main", "val1", "111");
        ini.setEntry("main", "val4", "555");
        ini.setEntry("other", "val2", "666");
        ini.setEntry("other", "val3", "777");
        SANITY_CHECK(ini.toString() != iniStr);
        // Reading the printed text into a second document tests the round trip: the paired checks
        // expect the same value from ini, which was edited, and from ini2, which saw only the
        // text.
        CheckedIni ini2(ini.toString());
        SANITY_CHECK(ini.getEntry("main", "val1") == "111");
        SANITY_CHECK(ini2.getEntry("main", "val1") == "111");
        SANITY_CHECK(ini.getEntry("main", "val4") == "555");
        SANITY_CHECK(ini2.getEntry("main", "val4") == "555");
        SANITY_CHECK(ini.getEntry("other", "val2") == "666");
        SANITY_CHECK(ini2.getEntry("other", "val2") == "666");
        SANITY_CHECK(ini.getEntry("other", "val3") == "777");
        SANITY_CHECK(ini2.getEntry("other", "val3") == "777");
        // val5 was not edited, but its three items have to survive printing and parsing again.
        SANITY_CHECK(ini2.getEntryCount("other", "val5") == 3);

        // ini2 is a document of its own, so emptying its section leaves val5 of ini in place for
        // the checks below.
        ini2.clear("other");
        SANITY_CHECK(ini2.getEntry("other", "val2") == "");
        // Dropping index 2 must leave def5 at index 1. Only then is the whole key cleared, after
        // which index 1 gives the default too.
        ini.clear("other", "val5", 2);
        SANITY_CHECK(ini.getEntry("other", "val5", 2) == "");
        SANITY_CHECK(ini.getEntry("other", "val5", 1) == "def5");
        ini.clear("other", "val5");
        SANITY_CHECK(ini.getEntry("other", "val5", 1) == "");
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool IniTest::placeHolderTest()
{
    bool retVal = false;
    VTL_TRY
        fTestType |= REPORT_OTHER_TEST;
        // PH6 and PH7 name each other, PH2 exists only with platform suffixes, and PH9 has a plain
        // key besides its .linux one. PH11 and PH13 hold a real tab, while PH12 and PH14 hold a
        // backslash followed by t.
        CheckedIni ini("[placeholders]\n"
                       "PH5=${PH4}\n"
                       "PH6=\"${PH7}\"\n"
                       "PH7=\"${PH6}\"\n"
                       "PH1=12\n"
                       "PH2.mac=\"abcmac\"\n"
                       "PH2.windows=\"abcwindows\"\n"
                       "PH2.linux=\"abclinux\"\n"
                       "PH3=\"def\"\n"
                       "PH4=\"X${PH1}${PH2}Z${PH3}Y\"\n"
                       "PH9=\"defmacwin\"\n"
                       "PH9.linux=\"deflinux\"\n"
                       "PH10=\"part1\",\"part2\"\n"
                       "PH10a=part1,part2\n"
                       "PH11=\"quo\ted\"\n"
                       "PH12=\"quo\\ted\"\n"
                       "PH13=unquo\ted\n"
                       "PH14=unquo\\ted\n"
                       "[data]\n"
                       "a1 = ${PH10}\n"
                       "a1a = \"${PH10}\"\n"
                       "a2 = ${PH9}\n"
                       "a3 = ${PH5}\n"
                       "a4 = ${PH6}\n"
                       "a5 = ${PH7}\n"
                       "a6 = ${PH8}\n"
                       "a7 = \"a\",\"b\",\"c\"\n"
                       "[quoting]\n"
                       "q1=ab\\c\n"
                       "q2=ab\\c,def\n"
                       "q3=ab\\c,\"def\"\n"
                       "q4=\"ab\\\\c\",\"def\"\n");
        // a6 uses PH8, which has no key in [placeholders], so its value can come only from this
        // call.
        ini.definePlaceholder("PH8", "tuv");

        // An unquoted value is one item taken literally, so the backslash in ab\c starts no
        // escape. The collapsed form adds quotes and doubles the backslash, while the item itself
        // keeps a single one.
        SANITY_CHECK(ini.getRawResolvedEntry("quoting", "q1") == "\"ab\\\\c\"");
        SANITY_CHECK(ini.getResolvedEntry("quoting", "q1") == "ab\\c");
        SANITY_CHECK(ini.getResolvedEntry("quoting", "q1", 0) == "ab\\c");
        SANITY_CHECK(ini.getResolvedEntry("quoting", "q1", 1) == "");
        // In an unquoted value the comma is an ordinary character: q2 is one item, and index 1 is
        // already past the end.
        SANITY_CHECK(ini.getRawResolvedEntry("quoting", "q2") == "\"ab\\\\c,def\"");
        SANITY_CHECK(ini.getResolvedEntry("quoting", "q2") == "ab\\c,def");
        SANITY_CHECK(ini.getResolvedEntry("quoting", "q2", 0) == "ab\\c,def");
        SANITY_CHECK(ini.getResolvedEntry("quoting", "q2", 1) == "");
        // q3 starts unquoted, so the quotes around def belong to the item, and the collapsed form
        // has to escape them.
        SANITY_CHECK(ini.getRawResolvedEntry("quoting", "q3") == "\"ab\\\\c,\\\"def\\\"\"");
        SANITY_CHECK(ini.getResolvedEntry("quoting", "q3") == "ab\\c,\"def\"");
        SANITY_CHECK(ini.getResolvedEntry("quoting", "q3", 0) == "ab\\c,\"def\"");
        SANITY_CHECK(ini.getResolvedEntry("quoting", "q3", 1) == "");
        // Both parts of q4 are quoted, so the comma separates two items and the doubled backslash
        // is read as one. Collapsing doubles it again.
        SANITY_CHECK(ini.getRawResolvedEntry("quoting", "q4") == "\"ab\\\\c\",\"def\"");
        SANITY_CHECK(ini.getResolvedEntry("quoting", "q4") == "ab\\c");
        SANITY_CHECK(ini.getResolvedEntry("quoting", "q4", 0) == "ab\\c");
        SANITY_CHECK(ini.getResolvedEntry("quoting", "q4", 1) == "def");
        // a1 is unquoted and a1a quoted, yet both hold the one item ${PH10} and collapse to the
        // same text.
        SANITY_CHECK(ini.getRawEntry("data", "a1") == "\"${PH10}\"");
        SANITY_CHECK(ini.getRawEntry("data", "a1a") == "\"${PH10}\"");
        SANITY_CHECK(ini.getEntry("data", "a1a", 0) == "${PH10}");
        SANITY_CHECK(ini.getRawResolvedEntry("placeholders", "PH10") == "\"part1\",\"part2\"");
        SANITY_CHECK(ini.getEntry("placeholders", "PH10", 0) == "part1");
        SANITY_CHECK(ini.getEntry("placeholders", "PH10", 1, "yyy") == "part2");
        SANITY_CHECK(ini.getEntry("placeholders", "PH10", 2, "xxx") == "xxx");
        // PH10a is PH10 without the quotes, and hence one item containing a comma instead of two
        // items.
        SANITY_CHECK(ini.getRawResolvedEntry("placeholders", "PH10a") == "\"part1,part2\"");
        SANITY_CHECK(ini.getEntry("placeholders", "PH10a", 0) == "part1,part2");
        // a1 holds one item, but PH10 brings two: the placeholder is replaced by a whole list, so
        // the resolved a1 has the indexes 0 and 1, and index 2 gives the default.
        SANITY_CHECK(ini.getRawResolvedEntry("data", "a1") == "\"part1\",\"part2\"");
        SANITY_CHECK(ini.getResolvedEntry("data", "a1") == "part1");
        SANITY_CHECK(ini.getResolvedEntry("data", "a1", 0) == "part1");
        SANITY_CHECK(ini.getResolvedEntry("data", "a1", 1, "yyy") == "part2");
        SANITY_CHECK(ini.getResolvedEntry("data", "a1", 2, "xxx") == "xxx");
#ifdef _WIN32
        // This build's keys end in ".windows": that of PH2 applies, PH9 has none.
        SANITY_CHECK(ini.getRawResolvedEntry("data", "a2") == "\"defmacwin\"");
        SANITY_CHECK(ini.getResolvedEntry("data", "a2") == "defmacwin");
        SANITY_CHECK(ini.getResolvedEntry("data", "a2", 0) == "defmacwin");
        // PH2 has no plain key, so abcwindows can come only from PH2.windows.
        SANITY_CHECK(ini.getRawResolvedEntry("data", "a3") == "\"X12abcwindowsZdefY\"");
        SANITY_CHECK(ini.getResolvedEntry("data", "a3") == "X12abcwindowsZdefY");
        SANITY_CHECK(ini.getResolvedEntry("data", "a3", 0) == "X12abcwindowsZdefY");
#else
        // This build's keys end in ".linux": those of PH9 and PH2 apply.
        SANITY_CHECK(ini.getRawResolvedEntry("data", "a2") == "\"deflinux\"");
        SANITY_CHECK(ini.getResolvedEntry("data", "a2") == "deflinux");
        SANITY_CHECK(ini.getResolvedEntry("data", "a2", 0) == "deflinux");
        // The chain runs from ${PH5} to ${PH4} to X${PH1}${PH2}Z${PH3}Y. With PH1 = 12, PH2 =
        // abclinux and PH3 = def it gives X12abclinuxZdefY.
        SANITY_CHECK(ini.getRawResolvedEntry("data", "a3") == "\"X12abclinuxZdefY\"");
        SANITY_CHECK(ini.getResolvedEntry("data", "a3") == "X12abclinuxZdefY");
        SANITY_CHECK(ini.getResolvedEntry("data", "a3", 0) == "X12abclinuxZdefY");
#endif
        // a4 leads to PH6, PH6 to PH7, and PH7 back to PH6. The cycle has to end with a
        // placeholder left as text: a4 gives ${PH6}, and a5, which enters at PH7, gives ${PH7}.
        SANITY_CHECK(ini.getRawResolvedEntry("data", "a4") == "\"${PH6}\"");
        SANITY_CHECK(ini.getResolvedEntry("data", "a4") == "${PH6}");
        SANITY_CHECK(ini.getResolvedEntry("data", "a4", 0) == "${PH6}");
        SANITY_CHECK(ini.getRawResolvedEntry("data", "a5") == "\"${PH7}\"");
        SANITY_CHECK(ini.getResolvedEntry("data", "a5") == "${PH7}");
        SANITY_CHECK(ini.getResolvedEntry("data", "a5", 0) == "${PH7}");
        SANITY_CHECK(ini.getRawResolvedEntry("data", "a6") == "\"tuv\"");
        SANITY_CHECK(ini.getResolvedEntry("data", "a6") == "tuv");
        SANITY_CHECK(ini.getResolvedEntry("data", "a6", 0) == "tuv");
        // a7 contains no placeholder, so resolved lookups must agree with the getEntry() checks of
        // the same key below.
        SANITY_CHECK(ini.getResolvedEntry("data", "a7") == "a");
        SANITY_CHECK(ini.getRawResolvedEntry("data", "a7") == "\"a\",\"b\",\"c\"");
        SANITY_CHECK(ini.getResolvedEntry("data", "a7", 0) == "a");
        SANITY_CHECK(ini.getResolvedEntry("data", "a7", 1) == "b");
        SANITY_CHECK(ini.getResolvedEntry("data", "a7", 2) == "c");
        SANITY_CHECK(ini.getResolvedEntry("data", "a7", 3) == "");
        SANITY_CHECK(ini.getResolvedEntry("data", "a7", 3, "d") == "d");
        // a2 was resolved above, so these lookups also show that resolving leaves the stored item
        // as written.
        SANITY_CHECK(ini.getRawEntry("data", "a2") == "\"${PH9}\"");
        SANITY_CHECK(ini.getEntry("data", "a2") == "${PH9}");
        SANITY_CHECK(ini.getEntry("data", "a2", 0) == "${PH9}");
        SANITY_CHECK(ini.getRawEntry("placeholders", "PH4") == "\"X${PH1}${PH2}Z${PH3}Y\"");
        SANITY_CHECK(ini.getEntry("placeholders", "PH4") == "X${PH1}${PH2}Z${PH3}Y");
        SANITY_CHECK(ini.getEntry("placeholders", "PH4", 0) == "X${PH1}${PH2}Z${PH3}Y");
        SANITY_CHECK(ini.getEntry("data", "a4", 0) == "${PH6}");
        SANITY_CHECK(ini.getEntry("data", "a5", 0) == "${PH7}");
        SANITY_CHECK(ini.getEntry("data", "a6", 0) == "${PH8}");
        SANITY_CHECK(ini.getRawEntry("data", "a7") == "\"a\",\"b\",\"c\"");
        SANITY_CHECK(ini.getEntry("data", "a7", 0) == "a");
        SANITY_CHECK(ini.getEntry("data", "a7", 1) == "b");
        SANITY_CHECK(ini.getEntry("data", "a7", 2) == "c");
        SANITY_CHECK(ini.getEntry("data", "a7", 3) == "");
        SANITY_CHECK(ini.getEntry("data", "a7", 3, "d") == "d");
        // The real tab of PH11 and the escape in the quoted PH12 give the same item, so both
        // collapse to the same text.
        SANITY_CHECK(ini.getRawEntry("placeholders", "PH11") == "\"quo\\ted\"");
        SANITY_CHECK(ini.getRawEntry("placeholders", "PH12") == "\"quo\\ted\"");
        // Collapsing writes the real tab of PH13 as an escape. In the unquoted PH14 the backslash
        // is an ordinary character and comes out doubled.
        SANITY_CHECK(ini.getRawEntry("placeholders", "PH13") == "\"unquo\\ted\"");
        SANITY_CHECK(ini.getRawEntry("placeholders", "PH14") == "\"unquo\\\\ted\"");
        retVal = true;
    VTL_CATCH
    return retVal;
}

} // namespace Vtl
