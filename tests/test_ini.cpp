/*
 * Pins down how INI text is parsed, regenerated, compared, saved and looked up. The cases build on
 * each other: text becomes sections, keys and item lists, a change makes a document dirty, IniFile
 * ties that flag to a file on disk, and resolved lookups add placeholders, parents and a cache.
 * The expected values suppose a Linux build, where a key ending in .linux beats the plain key. The
 * node name is state of the whole process: setNodeName changes an environment variable and the
 * suffix made from it, and nothing here restores them, so later lookups in the same process see
 * the last setting.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <cstdlib>
#include <filesystem>
#include <functional>

#include "VtlUtils/VtlLimits.h"
#include "TestSupport.h"
#include "VtlCoordinator/VtlInternalCoordinator.h"
#include "VtlData/VtlIni.h"
#include "VtlLogger/VtlLogger.h"
#include "VtlUtils/VtlDirs.h"

using namespace Vtl;
using VtlTest::LogCapture;
using VtlTest::TempDir;

namespace {

// Ends each line with a newline, the last one included: {"[s]", "k=1"} becomes "[s]\nk=1\n".
// Braced lists of literals bind to this overload because it needs no user-defined conversion.
std::string lines(std::initializer_list<const char*> text)
{
    std::string joined;
    for (const char* line : text) {
        joined += line;
        joined += "\n";
    }
    return joined;
}

// Serves the documents whose lines are built in a loop, such as the long placeholder chain; the
// result has the same form as in the other overload.
std::string lines(const std::vector<std::string>& text)
{
    std::string joined;
    for (const std::string& line : text) {
        joined += line + "\n";
    }
    return joined;
}

// The variable has to be set before the init call, which takes no argument and works out the
// suffix anew: "B7" gives ".b7". Setting the variable alone would leave lookups on the old suffix.
void setNodeName(const char* name)
{
    ::setenv("VANTREL_CONFIG_NODE_NAME", name, 1);
    InternalCoordinator::initVantrelNodeIniSuffix();
}

// Gives the file a fixed time, so a test does not depend on two quick writes getting different
// timestamps. A failed assertion here returns from this helper only; the calling test goes on.
void setModified(const std::string& path, time_t seconds)
{
    // utimes expects the access time first and the modification time second; both get the same
    // whole second.
    struct timeval times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimes(path.c_str(), times), 0);
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Document grammar
// ---------------------------------------------------------------------------------------------

TEST(IniParse, SectionsKeysAndIgnoredLines)
{
    // Blanks around the equals sign and after the value are dropped, and so are the enclosing
    // quotes. The same key in two sections stays two entries.
    Ini ini(lines({"[main]", "val1=   12", "val2=\"abc\"   ", "[other]", "val1  = 99"}));
    EXPECT_EQ(ini.getSectionNames(), (StringList{"main", "other"}));
    EXPECT_EQ(ini.getEntryList("main", "val1"), StringList{"12"});
    EXPECT_EQ(ini.getEntryList("main", "val2"), StringList{"abc"});
    EXPECT_EQ(ini.getEntryList("other", "val1"), StringList{"99"});
    EXPECT_FALSE(ini.getIsDirty());

    // A row looks up one key in one text. Keys before any header belong to the section named "".
    // The first equals sign splits the line, so "k = a = b" has the value "a = b". A semicolon
    // starts no comment, which makes "; a" a key. A repeated [a] reopens the section: x=3 replaces
    // x=1 and z=4 is added.
    struct Case {
        std::string text;
        std::string section;
        std::string key;
        StringList items;
    } cases[] = {
        {"k=", "", "k", {}},
        {"=v", "", "", {"v"}},
        {"k = a = b", "", "k", {"a = b"}},
        {"; a=b", "", "; a", {"b"}},
        {"k = v # note", "", "k", {"v"}},
        {"[s]\r\n  k\t=\tv  \r\n", "s", "k", {"v"}},
        {"[ a ]\nk=v", " a ", "k", {"v"}},
        {"[s]\n[]\n[a\nk\n[a] # note\nk=v", "s", "k", {"v"}},
        {"[a]\nx=1\n[b]\ny=2\n[a]\nx=3\nz=4", "a", "x", {"3"}},
        {"[a]\nx=1\n[b]\ny=2\n[a]\nx=3\nz=4", "a", "z", {"4"}},
        {"[a]\nx=1\n[b]\ny=2\n[a]\nx=3\nz=4", "b", "y", {"2"}},
        {"\r\r[s]\r\rk=1\r", "s", "k", {"1"}},
    };
    // In the row with "[]", "[a" and "[a] # note", none of the three counts as a header, so s
    // stays the current section and receives k=v. A lone carriage return ends a line just as a
    // newline does.
    for (const Case& c : cases) {
        Ini parsed(c.text);
        EXPECT_EQ(parsed.getEntryCount(c.section, c.key), c.items.size()) << c.text;
        EXPECT_EQ(parsed.getEntryList(c.section, c.key), c.items) << c.text;
    }

    // Ignored headers and key-less lines create nothing; a header without keys neither.
    EXPECT_EQ(Ini("[s]\n[]\n[a\nk\n[a] # note\nk=v\n[empty]").getSectionNames(), StringList{"s"});
    // Without a key not even the unnamed section comes into being.
    EXPECT_EQ(Ini("# only a comment\n\n").getSectionNames(), StringList{});
}

TEST(IniParse, ValueGrammar)
{
    // A value that opens with a quote or a comma is read as a list, with commas or blanks between
    // quoted items; otherwise the whole value is one item, so part1,part2 stays together. In a
    // list a doubled comma yields an empty item, while a trailing comma yields none. An unquoted #
    // ends the value.
    const struct {
        std::string text;
        StringList items;
        std::string collapsed;
    } cases[] = {
        {"12", {"12"}, "\"12\""},
        {"\"abc\"", {"abc"}, "\"abc\""},
        {"\"abc5\", \"def5\" \"ghi5\"", {"abc5", "def5", "ghi5"}, "\"abc5\",\"def5\",\"ghi5\""},
        {"part1,part2", {"part1,part2"}, "\"part1,part2\""},
        {"ab\\c,\"def\"", {"ab\\c,\"def\""}, "\"ab\\\\c,\\\"def\\\"\""},
        {"\"ab\\\\c\",\"def\"", {"ab\\c", "def"}, "\"ab\\\\c\",\"def\""},
        {"a b  # note", {"a b"}, "\"a b\""},
        {",a", {"", "a"}, "\"\",\"a\""},
        {"\"a\",", {"a"}, "\"a\""},
        {"\"a\",,\"b\"", {"a", "", "b"}, "\"a\",\"\",\"b\""},
        {"", {}, ""},
        {"# note", {}, ""},
        {"\"a\\\"b\"", {"a\"b"}, "\"a\\\"b\""},
        {"\"ab", {"ab"}, "\"ab\""},
        {"\"a\\tb", {"a\\tb"}, "\"a\\\\tb\""},
        {"\"x\ty\"", {"x\ty"}, "\"x\\ty\""},
        {"x\ty \t", {"x\ty"}, "\"x\\ty\""},
        {"\"a\" # \"b\"", {"a"}, "\"a\""},
        {"a\"b\"c", {"a\"b\"c"}, "\"a\\\"b\\\"c\""},
    };
    // fRawEntry is the collapsed form: items in quotes, joined by commas, with quotes, backslashes
    // and tabs escaped. Escapes are decoded in closed quotes only: the unterminated "a\tb keeps
    // its backslash and is collapsed with a doubled one, whereas a real tab is written as \t and
    // comes back as a tab.
    for (const auto& c : cases) {
        IniEntry entry(c.text);
        EXPECT_EQ(entry.fEntryList, c.items) << c.text;
        EXPECT_EQ(entry.fRawEntry, c.collapsed) << c.text;
        // The collapsed form reads back as the same items.
        EXPECT_EQ(IniEntry(entry.fRawEntry).fEntryList, c.items) << c.text;
    }

    // Parsing into an entry that already has items appends to them. The new text is judged by
    // itself, so the unquoted "b, c" adds one item, not two.
    IniEntry appended("\"a\"");
    appended.parseIniValue("b, c");
    EXPECT_EQ(appended.fEntryList, (StringList{"a", "b, c"}));
    EXPECT_EQ(appended.fRawEntry, "\"a\",\"b, c\"");
}

// ---------------------------------------------------------------------------------------------
// Text, changes, equality
// ---------------------------------------------------------------------------------------------

TEST(IniDocument, ToStringKeepsParsedTextUntilAChange)
{
    // An unchanged document hands back its source text byte for byte, with comments, odd spacing
    // and blank lines.
    const std::string text = "# settings\n[main]\n  val1 = 12   # twelve\n\n";
    Ini ini(text);
    EXPECT_EQ(ini.toString(), text);

    // Generated text has quoted items and CRLF line ends. For a plain Ini, producing it also
    // clears the dirty flag; IniFile differs, as SaveAfterToStringStillWrites shows.
    Ini fresh;
    fresh.setEntry("main", "val1", "12");
    EXPECT_TRUE(fresh.getIsDirty());
    EXPECT_EQ(fresh.toString(), "[main]\r\nval1=\"12\"\r\n");
    EXPECT_FALSE(fresh.getIsDirty());
    EXPECT_EQ(fresh.toString(), "[main]\r\nval1=\"12\"\r\n");

    // One change gives up the source text for the whole document: val1, which was not touched, is
    // also rewritten as val1="12", and the comments are gone.
    ini.setEntry("main", "val2", "a, b");
    std::string generated = ini.toString();
    EXPECT_FALSE(ini.getIsDirty());
    EXPECT_NE(generated.find("val1=\"12\"\r\n"), std::string::npos);
    EXPECT_NE(generated.find("val2=\"a, b\"\r\n"), std::string::npos);
    EXPECT_EQ(generated.find("#"), std::string::npos);
}

TEST(IniDocument, GeneratedTextReadsBackAsTheSameDocument)
{
    // Includes what is easily lost on the way through text: a key before the first header, an
    // escaped quote, an empty last item and a tab.
    Ini ini(lines({"top=1", "[s]", "k=\"a\",\"b\\\"c\",\"\"", "[t]", "k=tab\there"}));
    EXPECT_EQ(ini.getEntry("", "top", ""), "1");
    // setEntry parses its argument as an INI value, so these quotes are syntax and the item is x
    // y. setEntryList takes finished items, so "#3" and "a,b" below are stored as they are and
    // must be quoted on output, or #3 would read back as a comment.
    ini.setEntry("", "second", "\"x y\"");
    ini.setEntryList("u", "list", {"1", "", "#3", "a,b"});
    ini.clear("t");

    Ini readBack(ini.toString());
    EXPECT_TRUE(readBack == ini);
    EXPECT_EQ(readBack.getEntryList("", "top"), StringList{"1"});
    EXPECT_EQ(readBack.getEntryList("", "second"), StringList{"x y"});
    EXPECT_EQ(readBack.getEntryList("s", "k"), (StringList{"a", "b\"c", ""}));
    EXPECT_EQ(readBack.getEntryList("u", "list"), (StringList{"1", "", "#3", "a,b"}));
    // The unnamed section keeps its key only if it is written ahead of the first header. Section t
    // was cleared and leaves no trace.
    EXPECT_EQ(readBack.getSectionNames(), (StringList{"", "s", "u"}));
}

TEST(IniDocument, SettersMarkChangesOnly)
{
    // Parsing alone leaves the document unmarked. setEntry then compares the given text with the
    // collapsed form, here "abc" in quotes, and not with the parsed items.
    Ini ini(lines({"[s]", "k=abc", "list=\"a\",\"b\""}));
    ini.setEntry("s", "k", "\"abc\"");
    EXPECT_FALSE(ini.getIsDirty()) << "the same collapsed form changes nothing";
    ini.setEntry("s", "k", "abc");
    EXPECT_TRUE(ini.getIsDirty()) << "any other text marks a change, even with the same items";
    EXPECT_EQ(ini.getEntryList("s", "k"), StringList{"abc"});
    // Called for its side effect: it clears the dirty flag so that the next check starts from an
    // unmarked document.
    ini.toString();

    // The indexed setter compares and replaces a single item: index 1 already holds b, so nothing
    // is marked, while c marks a change and leaves item 0 alone.
    ini.setEntry("s", "list", 1, "b");
    EXPECT_FALSE(ini.getIsDirty());
    ini.setEntry("s", "list", 1, "c");
    EXPECT_TRUE(ini.getIsDirty());
    EXPECT_EQ(ini.getRawEntry("s", "list", ""), "\"a\",\"c\"");

    // Clearing one item blanks it and does not remove it. An index past the end first lengthens
    // the list: index 5 on two items gives six, the last four empty.
    ini.clear("s", "list", 5);
    EXPECT_EQ(ini.getEntryList("s", "list"), (StringList{"a", "c", "", "", "", ""}));
    EXPECT_EQ(ini.getRawEntry("s", "list", ""), "\"a\",\"c\",\"\",\"\",\"\",\"\"");

    ini.toString();
    // The key does not exist yet, so clearing index 2 creates it with three empty items, and that
    // counts as a change.
    ini.clear("s", "fresh", 2);
    EXPECT_TRUE(ini.getIsDirty());
    EXPECT_EQ(ini.getEntryList("s", "fresh"), (StringList{"", "", ""}));

    ini.toString();
    // Clearing a section or key that is absent creates nothing and marks nothing.
    ini.clear("nosuch", "k");
    ini.clear("nosuch");
    ini.clear("s", "nosuch");
    EXPECT_FALSE(ini.getIsDirty());
    ini.clear("s");
    EXPECT_TRUE(ini.getIsDirty());
    EXPECT_EQ(ini.getSectionNames(), StringList{});
}

TEST(IniDocument, ClearRemovesTheVariantsThisBuildReads)
{
    // With the suffix .b7 on Linux, clearing k also removes k.b7 and k.linux; otherwise a variant
    // would go on answering for the cleared key. The mac and windows variants stay in the
    // document.
    setNodeName("B7");
    Ini ini(lines({"[s]", "k=1", "k.b7=2", "k.linux=3", "k.mac=4", "k.windows=5", "other=6"}));
    ini.clear("s", "k");
    // k is still listed because k.mac and k.windows are reported under their base name, although a
    // lookup of k now finds nothing and gives the default.
    EXPECT_EQ(ini.getEntryNames("s"), (StringList{"k", "other"}));
    EXPECT_EQ(ini.getEntry("s", "k.mac", ""), "4");
    EXPECT_EQ(ini.getEntry("s", "k.windows", ""), "5");
    EXPECT_EQ(ini.getEntry("s", "k.b7", "none"), "none");
    EXPECT_EQ(ini.getEntry("s", "k.linux", "none"), "none");
    EXPECT_EQ(ini.getEntry("s", "k", "none"), "none");
}

TEST(IniDocument, EqualityAndHashIgnoreHowTheDocumentWasMade)
{
    // Equality and hash go by the items, so the source spacing and the unquoted 12 make no
    // difference.
    Ini parsed(lines({"[main]", "val1=   12"}));
    Ini built;
    built.setEntry("main", "val1", "12");
    EXPECT_TRUE(parsed == built);
    EXPECT_EQ(parsed.hash(), built.hash());

    Ini multi(lines({"[a]", "x=1", "y=\"p\",\"q\"", "[b]", "z=2"}));
    // Sections and keys are added in another order than in the parsed text; neither comparison nor
    // hash may depend on it.
    Ini multiBuilt;
    multiBuilt.setEntry("b", "z", "\"2\"");
    multiBuilt.setEntryList("a", "y", {"p", "q"});
    multiBuilt.setEntry("a", "x", "1");
    EXPECT_TRUE(multi == multiBuilt);
    EXPECT_EQ(multi.hash(), multiBuilt.hash());

    Ini differentItem(lines({"[a]", "x=1", "y=\"p\",\"r\"", "[b]", "z=2"}));
    Ini moreItems(lines({"[a]", "x=1", "y=\"p\",\"q\",\"\"", "[b]", "z=2"}));
    Ini extraKey(lines({"[a]", "x=1", "y=\"p\",\"q\"", "w=0", "[b]", "z=2"}));
    Ini extraSection(lines({"[a]", "x=1", "y=\"p\",\"q\"", "[b]", "z=2", "[c]", "z=2"}));
    Ini renamedKey(lines({"[a]", "X=1", "y=\"p\",\"q\"", "[b]", "z=2"}));
    // Comparing both ways round catches a comparison that walks just one side and overlooks an
    // extra key or section on the other. Key names differ by case: X is not x. Hashes are left
    // out, since unequal documents may share one.
    for (const Ini* other : {&differentItem, &moreItems, &extraKey, &extraSection, &renamedKey}) {
        EXPECT_FALSE(multi == *other) << other->toString();
        EXPECT_FALSE(*other == multi) << other->toString();
    }
}

// ---------------------------------------------------------------------------------------------
// Files
// ---------------------------------------------------------------------------------------------

TEST(IniFiles, ReadAndWriteWholeDocuments)
{
    TempDir dir;
    LogCapture capture(3);
    // A missing file and an empty one both give no document, so a caller has to test the pointer
    // before using it.
    EXPECT_FALSE(Dirs::readIni(dir.file("missing.ini")));
    EXPECT_TRUE(capture.contains("iniFilePath does not exist or is empty: " + dir.file("missing.ini")));
    VtlTest::writeFile(dir.file("empty.ini"), "");
    EXPECT_FALSE(Dirs::readIni(dir.file("empty.ini")));

    Ini ini;
    ini.setEntry("main", "k", "v");
    EXPECT_TRUE(Dirs::writeIni(dir.file("out.ini"), ini));
    IniPtr readBack = Dirs::readIni(dir.file("out.ini"));
    ASSERT_TRUE(readBack);
    EXPECT_TRUE(*readBack == ini);

    // Drops the earlier messages, so the check below can be met only by the attempt to write to a
    // folder.
    capture.clear();
    EXPECT_FALSE(Dirs::writeIni(dir.path() + "/", ini));
    EXPECT_TRUE(capture.contains(
        "SANITY_CHECK failed: '! Dirs::exists(iniFilePath) || Dirs::fileExists(iniFilePath)' evaluates to false"));
    // Writing does not create missing parent folders; it fails.
    EXPECT_FALSE(Dirs::writeIni(dir.file("missing/out.ini"), ini));
}

TEST(IniFiles, DirtyIniFileIsWrittenWhenDestroyed)
{
    TempDir dir;
    const std::string path = dir.file("new.ini");
    {
        // A path without a file is accepted and gives an empty document. Nothing reaches the disk
        // before the block ends, when releasing the file object makes its destructor save the
        // change.
        IniFilePtr file = IniFile::factory(path);
        ASSERT_TRUE(file);
        EXPECT_EQ(file->getSectionNames(), StringList{});
        EXPECT_FALSE(Dirs::exists(path));
        file->setEntry("main", "k", "v");
    }
    ASSERT_TRUE(Dirs::fileExists(path));
    EXPECT_EQ(Ini(VtlTest::readFile(path)).getEntry("main", "k", ""), "v");
}

TEST(IniFiles, SaveAfterToStringStillWrites)
{
    TempDir dir;
    const std::string path = dir.file("config.ini");
    VtlTest::writeFile(path, "[main]\nk=old\n");
    // For an IniFile the dirty flag means not yet saved. If toString cleared it, as it does for a
    // plain Ini, the save below would have nothing to do and the new value would be lost.
    IniFile file(path);
    file.setEntry("main", "k", "new");
    std::string text = file.toString();
    EXPECT_NE(text.find("k=\"new\""), std::string::npos);
    EXPECT_TRUE(file.getIsDirty()) << "generating the text saves nothing";
    EXPECT_TRUE(file.save());
    EXPECT_FALSE(file.getIsDirty());
    EXPECT_EQ(VtlTest::readFile(path), text);
    // Saving also takes note of the new modification time; otherwise the object's own write would
    // look like a change from outside.
    EXPECT_FALSE(file.getIsModified());
}

TEST(IniFiles, FailedSaveIsReportedAndKeepsTheChanges)
{
    TempDir dir;
    // The folder is not created yet, which makes the first save fail. The dirty flag must outlive
    // that failure, because it is what makes the retry below write anything.
    const std::string folder = dir.path() + "/later/";
    const std::string path = folder + "config.ini";
    LogCapture capture(2);
    {
        IniFile file(path);
        file.setEntry("main", "k", "v");
        EXPECT_FALSE(file.save());
        EXPECT_TRUE(capture.contains("VERIFY failed: 'Dirs::writeIni(fFilePath, *this)' evaluates to false"));
        EXPECT_TRUE(file.getIsDirty());

        // Once the file can be written, the next save writes the changes.
        ASSERT_TRUE(Dirs::mkDir(folder));
        EXPECT_TRUE(file.save());
        EXPECT_EQ(Ini(VtlTest::readFile(path)).getEntry("main", "k", ""), "v");
    }

    capture.clear();
    {
        // The path names an existing folder, so save refuses before it tries to write, and the
        // object is still dirty when the block ends.
        IniFile onAFolder(dir.path());
        onAFolder.setEntry("main", "k", "v");
        EXPECT_FALSE(onAFolder.save());
        EXPECT_TRUE(capture.contains(
            "SANITY_CHECK failed: '! Dirs::exists(fFilePath) || Dirs::fileExists(fFilePath)' evaluates to false"));
        // Empties the capture after the explicit save, so the message expected after the block can
        // come from the destructor alone.
        capture.clear();
    }
    EXPECT_TRUE(capture.contains("SANITY_CHECK failed: 'save()' evaluates to false")) << "the destructor's save";
}

TEST(IniFiles, ReadUpdateFollowsTheModificationTime)
{
    TempDir dir;
    const std::string path = dir.file("config.ini");
    VtlTest::writeFile(path, "[main]\nk=1\n");
    // The three versions of the file are dated 100 seconds apart, and the constructor remembers
    // the first date. A reload happens when the file's time differs from the remembered one.
    setModified(path, 1000000000);
    IniFile file(path);
    EXPECT_FALSE(file.getIsModified());
    EXPECT_FALSE(file.readUpdate());

    VtlTest::writeFile(path, "[main]\nk=2\n");
    setModified(path, 1000000100);
    EXPECT_TRUE(file.getIsModified());
    EXPECT_TRUE(file.readUpdate());
    EXPECT_EQ(file.getEntry("main", "k", ""), "2");
    // The reload above took over the new time, so a second call finds nothing to do.
    EXPECT_FALSE(file.readUpdate());

    // Unsaved changes are never replaced by the file.
    file.setEntry("main", "k", "mine");
    // Generating text must not open the way for a reload: the flag stays set, and readUpdate
    // refuses although the file is newer.
    file.toString();
    VtlTest::writeFile(path, "[main]\nk=3\n");
    setModified(path, 1000000200);
    LogCapture capture(2);
    EXPECT_FALSE(file.readUpdate());
    EXPECT_TRUE(capture.contains("SANITY_CHECK failed: '! fIsDirty' evaluates to false"));
    EXPECT_EQ(file.getEntry("main", "k", ""), "mine");

    // The save overwrites k=3, which was written from outside, and the remembered time moves to
    // that of the new file.
    EXPECT_TRUE(file.save());
    EXPECT_FALSE(file.getIsModified());
    EXPECT_EQ(Ini(VtlTest::readFile(path)).getEntry("main", "k", ""), "mine");
}

// ---------------------------------------------------------------------------------------------
// Lookups and placeholders
// ---------------------------------------------------------------------------------------------

namespace {

// Shared by the two worked examples. On Linux ROOT is /opt/data through ROOT.linux, HOST is
// special only when the node suffix is .b7, LOOP refers to itself, and NOWHERE is left undefined.
const std::string EXAMPLE = lines({
    "[placeholders]",
    "ROOT=/srv/data",
    "ROOT.linux=/opt/data",
    "ROOT.mac=/Volumes/data",
    "ROOT.windows=D:\\data",
    "COLORS=\"red\",\"green\"",
    "PAD=\" x \"",
    "LOOP=\"${LOOP}\"",
    "HOST=generic",
    "HOST.b7=special",
    "[tools]",
    "path = ${ROOT}/bin",
    "colors = ${COLORS}",
    "both = \"${ROOT}\", \"y\"",
    "pad = ${PAD}",
    "self = ${LOOP}",
    "missing = ${NOWHERE}/x",
    "node = ${HOST}",
});

} // namespace

// Needs a process whose node suffix is not .b7: HOST then gives generic, and HOST.b7 is listed as
// a key of its own, while the three platform variants of ROOT fold into ROOT. Plain lookups return
// tokens as written; resolved ones replace them, and an unknown or circular token stays in the
// text without a log message.
TEST(IniLookup, WorkedExample)
{
    IniPtr ini = Ini::factory(EXAMPLE);
    ASSERT_TRUE(ini);
    LogCapture capture(2);
    EXPECT_EQ(ini->getEntry("tools", "path", ""), "${ROOT}/bin");
    EXPECT_EQ(ini->getResolvedEntry("tools", "path", ""), "/opt/data/bin");
    // A value that consists of one token takes on the whole list behind it, so colors has two
    // items although its own text is a single one.
    EXPECT_EQ(ini->getRawResolvedEntry("tools", "colors", ""), "\"red\",\"green\"");
    EXPECT_EQ(ini->getResolvedEntryCount("tools", "colors"), 2u);
    EXPECT_EQ(ini->getResolvedEntry("tools", "colors", 1, "none"), "green");
    EXPECT_EQ(ini->getResolvedEntryList("tools", "both"), (StringList{"/opt/data", "y"}));
    EXPECT_EQ(ini->getResolvedEntry("tools", "pad", ""), " x ");
    EXPECT_EQ(ini->getResolvedEntry("tools", "self", ""), "${LOOP}");
    EXPECT_EQ(ini->getResolvedEntry("tools", "missing", ""), "${NOWHERE}/x");
    // The definition shows at once although this key has been resolved before, because defining a
    // placeholder discards cached results.
    ini->definePlaceholder("NOWHERE", "/tmp");
    EXPECT_EQ(ini->getResolvedEntry("tools", "missing", ""), "/tmp/x");
    EXPECT_EQ(ini->getResolvedEntry("tools", "node", ""), "generic");
    EXPECT_EQ(ini->getEntryNames("placeholders"), (StringList{"COLORS", "HOST", "HOST.b7", "LOOP", "PAD", "ROOT"}));
    EXPECT_EQ(ini->getResolvedEntry("tools", "colour", "none"), "none");
    EXPECT_EQ(ini->getRawResolvedEntry("tools", "colour", "none"), "none");
    EXPECT_TRUE(capture.lines().empty());

    // A parent answers what the child lacks, and lends it its placeholders.
    IniPtr child = Ini::factory(lines({"[tools]", "extra = ${ROOT}/x"}));
    child->setParent(ini);
    // getEntry looks in the child alone, whereas getRawEntry and the resolved lookups go on to the
    // parent. The fallback works key by key: the child has a [tools] section of its own and still
    // gets path from the parent.
    EXPECT_EQ(child->getEntry("tools", "path", ""), "");
    EXPECT_EQ(child->getRawEntry("tools", "path", ""), "\"${ROOT}/bin\"");
    EXPECT_EQ(child->getResolvedEntry("tools", "path", ""), "/opt/data/bin");
    EXPECT_EQ(child->getResolvedEntry("tools", "extra", ""), "/opt/data/x");
    EXPECT_EQ(child->getRawEntry("nosuch", "k", "dflt"), "dflt");
}

// The node name is turned into a lower-case suffix with a dot. Now HOST.b7 is a variant this
// process reads, so it wins the lookup and folds into HOST in the list of names.
TEST(IniLookup, WorkedExampleOnANode)
{
    setNodeName("B7");
    EXPECT_EQ(InternalCoordinator::getVantrelNodeIniSuffix(), ".b7");
    Ini ini(EXAMPLE);
    EXPECT_EQ(ini.getResolvedEntry("tools", "node", ""), "special");
    EXPECT_EQ(ini.getResolvedEntry("tools", "path", ""), "/opt/data/bin");
    EXPECT_EQ(ini.getEntryNames("placeholders"), (StringList{"COLORS", "HOST", "LOOP", "PAD", "ROOT"}));
}

// Without a .linux variant the plain key answers, and where that is missing too, the default.
// Names still appear without their foreign suffix, so k and only are listed though neither can be
// looked up; the full name k.windows reads like an ordinary key.
TEST(IniLookup, ForeignPlatformKeysAreNeverChosen)
{
    Ini ini(lines({"[placeholders]", "ROOT=/srv/data", "ROOT.mac=/Volumes/data", "ROOT.windows=D:\\data",
                   "[tools]", "path = ${ROOT}/bin", "k.windows=w", "k.mac=m", "only.mac=m"}));
    EXPECT_EQ(ini.getResolvedEntry("tools", "path", ""), "/srv/data/bin");
    EXPECT_EQ(ini.getEntry("tools", "k", "none"), "none");
    EXPECT_EQ(ini.getEntry("tools", "k.windows", "none"), "w");
    EXPECT_EQ(ini.getEntryCount("tools", "only"), 0u);
    EXPECT_EQ(ini.getEntryNames("tools"), (StringList{"k", "only", "path"}));
}

// The variant is picked first and the index applied afterwards. k.linux has one item, so index 2
// gives the default and not the c of the plain key.
TEST(IniLookup, ChosenVariantIsNotMergedWithThePlainKey)
{
    Ini ini(lines({"[s]", "k.linux=one", "k=\"a\",\"b\",\"c\""}));
    EXPECT_EQ(ini.getEntry("s", "k", 2, "d"), "d");
    EXPECT_EQ(ini.getEntryList("s", "k"), StringList{"one"});
    EXPECT_EQ(ini.getResolvedEntry("s", "k", 2, "d"), "d");
}

TEST(IniLookup, NodeVariantsAndTheCache)
{
    ::unsetenv("VANTREL_CONFIG_NODE_NAME");
    // Recomputing after unsetenv removes a suffix left from before, so the platform variant wins
    // here. Once the node name is set, the node variant outranks it.
    InternalCoordinator::initVantrelNodeIniSuffix();
    Ini ini(lines({"[s]", "k=plain", "k.linux=platform", "k.build-node=node"}));
    EXPECT_EQ(ini.getEntry("s", "k", ""), "platform");
    EXPECT_EQ(ini.getResolvedEntry("s", "k", ""), "platform");

    setNodeName("Build-Node");
    EXPECT_EQ(ini.getEntry("s", "k", ""), "node") << "raw lookups read the suffix every time";
    EXPECT_EQ(ini.getResolvedEntry("s", "k", ""), "platform") << "resolved before the suffix was set";
    ini.clearResolvedCache("s", "k");
    EXPECT_EQ(ini.getResolvedEntry("s", "k", ""), "node");
}

// After placeholders are replaced, an item is read as an INI value once more. So a#b is cut at the
// #, inner quotes are dropped, and an empty item turns into no item and gives the default, while "
// a#b" with its leading blank is unchanged. A lone item may split into several, as single does; in
// double the expanded list remains one item beside z.
TEST(IniLookup, SecondParseOfTheResolvedItem)
{
    Ini ini(lines({"[placeholders]", "COLORS=\"red\",\"green\"", "[s]", "hash=\"a#b\"", "blank=\" a#b\"",
                   "quoted=\"\\\"q\\\"\"", "single=${COLORS}", "double=\"${COLORS}\",\"z\"", "empty=\"\",\"x\""}));
    EXPECT_EQ(ini.getEntry("s", "hash", ""), "a#b");
    EXPECT_EQ(ini.getResolvedEntry("s", "hash", ""), "a");
    EXPECT_EQ(ini.getResolvedEntry("s", "blank", ""), " a#b");
    EXPECT_EQ(ini.getEntry("s", "quoted", ""), "\"q\"");
    EXPECT_EQ(ini.getResolvedEntry("s", "quoted", ""), "q");
    EXPECT_EQ(ini.getResolvedEntryList("s", "single"), (StringList{"red", "green"}));
    EXPECT_EQ(ini.getResolvedEntryList("s", "double"), (StringList{"\"red\",\"green\"", "z"}));
    EXPECT_EQ(ini.getEntry("s", "empty", "dflt"), "");
    EXPECT_EQ(ini.getResolvedEntry("s", "empty", "dflt"), "dflt");
    EXPECT_EQ(ini.getResolvedEntry("s", "empty", 1, "dflt"), "x");
    EXPECT_TRUE(ini.getResolvedEntryList("s", "nosuch").empty());
}

// A token whose own expansion is under way is left standing. For c, C1 opens C2, C2 opens C3, and
// C3 meets C1 again: ${C1}-3 grows to ${C1}-3-2 and then ${C1}-3-2-1. Two uses of SELF side by
// side are no cycle, so both expand once.
TEST(IniLookup, PlaceholderCyclesStopAndLeaveTheirToken)
{
    Ini ini(lines({"[placeholders]", "A=\"${B}\"", "B=\"${A}\"", "C1=\"${C2}-1\"", "C2=\"${C3}-2\"",
                   "C3=\"${C1}-3\"", "SELF=\"<${SELF}>\"", "EMPTY=", "[s]", "a=${A}", "b=${B}", "c=${C1}",
                   "self=${SELF}|${SELF}", "empty=[${EMPTY}]"}));
    LogCapture capture(2);
    EXPECT_EQ(ini.getResolvedEntry("s", "a", ""), "${A}");
    EXPECT_EQ(ini.getResolvedEntry("s", "b", ""), "${B}");
    EXPECT_EQ(ini.getResolvedEntry("s", "c", ""), "${C1}-3-2-1");
    EXPECT_EQ(ini.getResolvedEntry("s", "self", ""), "<${SELF}>|<${SELF}>");
    EXPECT_EQ(ini.getResolvedEntry("s", "empty", ""), "[]");

    ini.definePlaceholder("LOOPED", "${LOOPED}!");
    ini.setEntry("s", "looped", "${LOOPED}");
    EXPECT_EQ(ini.getResolvedEntry("s", "looped", ""), "${LOOPED}!");
    EXPECT_TRUE(capture.lines().empty());
}

TEST(IniLookup, DefinedPlaceholdersParentsAndTheCache)
{
    Ini ini(lines({"[placeholders]", "ROOT=/opt/data", "BIN=\"${APP_DIR}bin\"", "[s]", "bin=${BIN}",
                   "dir=${DIR}/x", "root=${ROOT}"}));
    EXPECT_EQ(ini.getResolvedEntry("s", "bin", ""), "${APP_DIR}bin");
    ini.definePlaceholder("APP_DIR", "/opt/app/");
    EXPECT_EQ(ini.getResolvedEntry("s", "bin", ""), "/opt/app/bin") << "a definition empties the cache";
    // A defined value may hold tokens too: DIR becomes ${ROOT}/d and then /opt/data/d. Definitions
    // are not part of the document, so the dirty flag stays clear.
    ini.definePlaceholder("DIR", "${ROOT}/d");
    EXPECT_EQ(ini.getResolvedEntry("s", "dir", ""), "/opt/data/d/x");
    EXPECT_FALSE(ini.getIsDirty());

    // A parent set after a resolved lookup shows only once the cache is emptied.
    Ini child(lines({"[s]", "k=${P}"}));
    // This lookup caches the unresolved token, which is why the parent set next has no effect
    // until the cache is emptied.
    EXPECT_EQ(child.getResolvedEntry("s", "k", ""), "${P}");
    IniPtr parent = Ini::factory(lines({"[placeholders]", "P=fromParent"}));
    child.setParent(parent);
    EXPECT_EQ(child.getResolvedEntry("s", "k", ""), "${P}");
    child.clearResolvedCache("s");
    EXPECT_EQ(child.getResolvedEntry("s", "k", ""), "fromParent");

    // A change of the document empties the cache too.
    child.setEntry("s", "k", "${P}!");
    EXPECT_EQ(child.getResolvedEntry("s", "k", ""), "fromParent!");

    LogCapture capture(2);
    // The first parent stays for good: a second one and a null one are both refused with a logged
    // check.
    child.setParent(Ini::factory("[placeholders]\nP=other\n"));
    EXPECT_TRUE(capture.contains("SANITY_CHECK failed: '! fParentIni' evaluates to false"));
    child.setParent(nullptr);
    EXPECT_TRUE(capture.contains("SANITY_CHECK failed: 'parentIni' evaluates to false"));
    // Without this the cached result would answer and hide a parent that had been swapped after
    // all.
    child.clearResolvedCache("s", "k");
    EXPECT_EQ(child.getResolvedEntry("s", "k", ""), "fromParent!");
}

// The placeholder section is indexed once and kept between lookups: every change of the document
// (a definition added, changed, removed, a platform variant that now wins) shows at the next lookup.
TEST(IniLookup, PlaceholderIndexFollowsTheDocument)
{
    // Both lookups run before any change, so the index and the cached results exist and could go
    // stale.
    Ini ini(lines({"[placeholders]", "A=one", "[s]", "a=${A}", "b=${B}"}));
    EXPECT_EQ(ini.getResolvedEntry("s", "a", ""), "one");
    EXPECT_EQ(ini.getResolvedEntry("s", "b", ""), "${B}");
    struct Change {
        std::function<void(Ini&)> change;
        const char* key;
        const char* expected;
    };
    // The rows act on the same document one after another, so their order matters. A.linux
    // overrides the uno set before it, and clearing A removes both, which leaves the token. B
    // lasts until the whole section is cleared, and the last row parses new text into the same
    // object.
    const Change changes[] = {
        {[](Ini& i) { i.setEntry("placeholders", "B", "two"); }, "b", "\"two\""},
        {[](Ini& i) { i.setEntry("placeholders", "A", "uno"); }, "a", "\"uno\""},
        {[](Ini& i) { i.setEntry("placeholders", "A.linux", "linux-one"); }, "a", "\"linux-one\""},
        {[](Ini& i) { i.clear("placeholders", "A"); }, "a", "\"${A}\""},
        {[](Ini& i) { i.setEntryList("placeholders", "B", {"x", "y"}); }, "b", "\"x\",\"y\""},
        {[](Ini& i) { i.clear("placeholders"); }, "b", "\"${B}\""},
        {[](Ini& i) { i.parse("[placeholders]\nA=again\n[s]\na=${A}\n"); }, "a", "\"again\""},
    };
    for (const Change& change : changes) {
        change.change(ini);
        // The collapsed form: quoted items.
        EXPECT_EQ(ini.getRawResolvedEntry("s", change.key, ""), change.expected) << change.key;
    }
}

// Placeholder definitions come from files: a definition that doubles at each level, or a long
// chain of them, costs one expansion per definition, and past the bounds the token stays with one
// error, also on a host thread's 512 KiB stack.
TEST(IniLookup, PlaceholderExpansionIsBounded)
{
    std::vector<std::string> doubling = {"[placeholders]"};
    // Stops at Y, whose definition refers to Z; Z is added afterwards as the plain text that ends
    // the doubling.
    for (char name = 'A'; name < 'Z'; ++name) {
        doubling.push_back(std::string(1, name) + "=${" + std::string(1, static_cast<char>(name + 1)) + "}${" +
                           std::string(1, static_cast<char>(name + 1)) + "}");
    }
    doubling.push_back("Z=xy");
    doubling.push_back("D2=${E}${E}");
    doubling.insert(doubling.end(), {"[s]", "a=${A}", "small=${U}", "d=${D2}"});
    Ini doublingIni(lines(doubling));

    std::vector<std::string> chain = {"[placeholders]"};
    // p1 leads through 1999 references to p2000. Starting at p1980 takes just 20 of them, which
    // must stay within the depth bound.
    for (int link = 1; link < 2000; ++link) {
        chain.push_back("p" + std::to_string(link) + "=${p" + std::to_string(link + 1) + "}");
    }
    chain.push_back("p2000=end");
    chain.insert(chain.end(), {"[s]", "long=${p1}", "short=${p1980}"});
    Ini chainIni(lines(chain));

    VtlTest::runOnSmallStack([&] {
        LogCapture capture(1);
        // U doubles five times: 32 copies of "xy".
        std::string expected;
        for (int i = 0; i < 32; ++i) {
            expected += "xy";
        }
        EXPECT_EQ(doublingIni.getResolvedEntry("s", "small", ""), expected);
        EXPECT_TRUE(capture.lines().empty());
        // A would be 2^26 bytes: what does not fit stays a token, with one error.
        std::string a = doublingIni.getResolvedEntry("s", "a", "");
        // Compared with the configured limit and not with a fixed size, so the check still holds
        // if the limit changes. The many tokens that no longer fit must add up to a single error.
        EXPECT_LE(a.size(), static_cast<size_t>(Limits::get(Limit::MAX_PLACEHOLDER_EXPANSION)));
        EXPECT_NE(a.find("${"), std::string::npos);
        EXPECT_EQ(capture.count("expands beyond"), 1u);
        capture.clear();

        EXPECT_EQ(chainIni.getResolvedEntry("s", "short", ""), "end");
        EXPECT_TRUE(capture.lines().empty());
        std::string deep = chainIni.getResolvedEntry("s", "long", "");
        // Expansion stops somewhere along the chain and leaves the token reached there. Which link
        // that is depends on the depth bound, so only the start of the token is checked.
        EXPECT_TRUE(deep.find("${p") == 0) << deep;
        EXPECT_EQ(capture.count("nested deeper than"), 1u);
    });
}
