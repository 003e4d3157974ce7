/*
 * Runs short scripts and compares their printed results, covering the built-in functions for
 * strings, numbers, containers, reference paths, files and folders. expectCases pairs scripts with
 * expected texts; evalText runs one script, after which scriptErrors and a LogCapture show what it
 * complained about. Opened files and the string limit outlive a single script, so the order of
 * cases matters in the file tests. The last two tests also drive file-system nodes directly from
 * C++ and check that their count returns to where it began.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "ExpressionSupport.h"
#include "TestSupport.h"
#include "VtlParser/VtlValues/VtlOMScope.h"
#include "VtlParser/VtlValues/VtlOMStored.h"
#include "VtlTask/VtlEvalScriptTask.h"
#include "VtlTask/VtlEvalTask.h"
#include "VtlTask/VtlParseTask.h"
#include "VtlUtils/VtlLimits.h"

using namespace Vtl;
using VtlTest::LogCapture;

namespace {

// Carries no members; it gives these tests their suite name and a base that FileBuiltins extends.
class Builtins : public VtlTest::ExpressionTest {};

TEST_F(Builtins, KeywordTokensAsCallsAreUnexpectedAndBareNamesGiveNothing)
{
    // One capture spans the scripts, so the counts are running totals: 1 after m.null, 2 after
    // m.true(), and still 2 after the bare abs, which logs no unexpected token.
    LogCapture log;
    // Without a value the script's result is the expression as written.
    EXPECT_EQ(evalText("m = {a: 1}; m.null"), "\"m.null\"");
    EXPECT_EQ(log.count("unexpected token"), 1u);
    EXPECT_EQ(evalText("m = {a: 1}; m.true()"), "\"m.true()\"");
    EXPECT_EQ(log.count("unexpected token"), 2u);
    // A built-in's name alone, without receiver and parentheses, does not resolve.
    EXPECT_EQ(evalText("abs"), "\"abs\"");
    EXPECT_EQ(log.count("unexpected token"), 2u);
}

} // namespace

namespace {

// Positions given as fractions are cut toward zero: for substr 1.9 acts as 1 and -0.5 as 0, while
// -1 or NaN as start gives an empty string. A negative or huge third argument takes the rest of
// the text. indexOf treats an unusable start as 0, so a start of 6 in 'abcabc' finds the 'c' at 2
// again; an empty search text gives -1.
TEST_F(Builtins, MathAndStringEdges)
{
    // parseInt falls back to base 10 when the radix is 1, NaN or 1e300, and with radix 10 it stops
    // at the x of '0x1A' and returns 0. Whole results print without decimals, others with six. The
    // root of 1e300 is compared with a bound inside the script, which avoids depending on how so
    // large a number prints.
    expectCases({
        {"a = 'abcde'; a.substr(1,2)", "\"bc\""},
        {"a = 'abcde'; substr(a, 1, 2)", "\"bc\""},
        {"substr('abcde', 1)", "\"bcde\""},
        {"substr('abcde', 5)", "\"\""},
        {"substr('abcde', -1)", "\"\""},
        {"substr('abcde', -0.5)", "\"abcde\""},
        {"substr('abcde', 1, -1)", "\"bcde\""},
        {"substr('abcde', 1.9, 2.9)", "\"bc\""},
        {"substr('abcde', 1, 1e300)", "\"bcde\""},
        {"substr('abcde', NaN)", "\"\""},
        {"'abcabc'.indexOf('c')", "2"},
        {"indexOf('abcabc', 'c', 3)", "5"},
        {"indexOf('abcabc', 'c', 6)", "2"},
        {"indexOf('abc', 'c', -1)", "2"},
        {"indexOf('abc', 'c', NaN)", "2"},
        {"indexOf('abc', 'c', 1e300)", "2"},
        {"indexOf('abc', '')", "-1"},
        {"indexOf(12345, 3)", "2"},
        {"parseInt(\"0x1A\")", "26"},
        {"parseInt('ff', 16)", "255"},
        {"parseInt('0x1A', 10)", "0"},
        {"parseInt('10', 1)", "10"},
        {"parseInt('10', NaN)", "10"},
        {"parseInt('10', 1e300)", "10"},
        {"parseInt('z', 36)", "35"},
        {"parseFloat('3.5')", "3.500000"},
        {"parseFloat('1e3')", "1000"},
        {"abs(-3)", "3"},
        {"abs(-2.5)", "2.500000"},
        {"abs('x')", "NaN"},
        {"sqr(3)", "9"},
        {"sqrt(16)", "4"},
        {"sqrt(1e300) > 9e149", "true"},
        {"isNaN('12')", "false"},
        {"isNaN(null)", "true"},
        {"toUpperCase('ab1')", "\"AB1\""},
        {"enquote('x', 'ab')", "\"axa\""},
    });
}

// Some scripts pack two values into one number: after b = a.pop() on [1, 2], b * 10 + a.length is
// 2 * 10 + 1 = 21, which proves the popped value and the shortened array together.
TEST_F(Builtins, DataStructureEdges)
{
    // Keys come out in byte order, so "B" precedes "a"; those of an array are its indexes. size()
    // of a string is 0 while length counts its characters. The pattern '*.+/x' covers the
    // container itself and the nested ones, so three members become 9 and add up to 27.
    expectCases({
        {"keys({b: 1, a: 2, B: 3})", "[\"B\", \"a\", \"b\"]"},
        {"keys([5, 6, 7])", "[0, 1, 2]"},
        {"a = [1, 2, 3]; a.push(4); a.length", "4"},
        {"a = [1, 2]; b = a.pop(); b * 10 + a.length", "21"},
        {"'abc'.size()", "0"},
        {"length('abc')", "3"},
        // push follows assignment: a scalar is copied, a container shared.
        {"x = 1; a = []; a.push(x); x++; a[0]", "1"},
        {"x = [1]; a = []; a.push(x); x.push(2); a[0].length", "2"},
        {"a = { x : 1, y : 2, z : { x : 3, y : 4 } }; reference('a/x', 'selectfirst')", "1"},
        {"a = { x : 1, z : { x : 3 } }; a.reference('z/x', 'selectarray')[0]", "3"},
        {"reference(\"a\") = 1212; a", "1212"},
        {"a = { x : 1, z : { x : 3, p : { x : 8 } } }; a.reference('*.+/x') = 9; a.x + a.z.x + a.z.p.x", "27"},
    });
}

// A script's reference path always has a scope: the built-in segments count(), name() and
// select() give their node there too (a script function of that name is only a hook that may veto
// descending); and a pattern hands on arrays and maps alike, so a name or index after it skips the
// containers of the other kind, in a read and in a write.
TEST_F(Builtins, ReferencePathFunctionsAndPatternsOverArraysInScripts)
{
    // Stays in place for the whole table because the checks after it demand that no case logged
    // anything.
    LogCapture log(1);
    // The sums tell which elements a write reached. With '$.+/x' the result is 1 * 100 + 2 * 10 +
    // 7 = 127, so the array's elements kept 1 and 2 and q.x became 7. With '[]/x' it is 4 * 10 + 2
    // = 42, so the inner array was skipped. A count() hook that returns true stops the descent and
    // leaves 0 matches; one that returns false lets it go on. A variable named count has no
    // influence.
    expectCases({
        {"a = {x: 1, y: 2, z: {x: 3, y: 4}}; a.reference('count()/*.*/x')", "2"},
        {"a = {x: 1, y: 2, z: {x: 3}}; reference('a/name()/{}.*').length", "3"},
        {"a = {x: 1, y: 2, z: {x: 3}}; reference('a/name()/{}.*')[2]", "\"z\""},
        {"a = {x: 1, z: {x: 3}}; a.reference('name()/z')", "\"z\""},
        {"a = {x: 1, z: {x: 3}}; a.reference('select()/*.*/x').length", "2"},
        {"count = 5; a = {x: 1, z: {x: 3}}; a.reference('count()/*.*/x')", "2"},
        {"function count(phase, container, key) { return true; } a = {x: 1}; a.reference('count()/*.*/x')", "0"},
        {"function count(phase, container, key) { return false; } a = {x: 1}; a.reference('count()/*.*/x')", "1"},
        {"a = [{x: 1}, {x: 2}]; a.reference('*.*/x') = 5; a[0].x + a[1].x", "10"},
        {"a = [{x: 1}, {x: 2}]; a.reference('count()/*.*/x')", "2"},
        {"m = {p: [{x: 1}, {x: 2}], q: {x: 3}}; m.reference('*.*/x') = 7; m.p[0].x + m.p[1].x + m.q.x", "21"},
        {"m = {p: [{x: 1}, {x: 2}], q: {x: 3}}; m.reference('$.+/x') = 7; m.p[0].x * 100 + m.p[1].x * 10 + m.q.x",
         "127"},
        {"m = {p: [7, 8], q: {r: 1}}; m.reference('*.*/1')", "8"},
        {"m = {p: [7, 8], q: {r: 1}}; m.reference('*.*/1') = 0; m.p[1] * 10 + m.q.r", "1"},
        {"a = [[1, 2], {x: 3}]; a.reference('[]/x') = 4; a[1].x * 10 + a[0].length", "42"},
    });
    // front() on an empty list is not reached when the check holds, since gtest evaluates the
    // streamed message only on failure.
    EXPECT_EQ(log.lines().size(), 0u) << log.lines().front().message;
    // Script errors are gathered apart from the log, so an empty log alone would not show that the
    // scripts ran without complaint.
    EXPECT_EQ(scriptErrors(), "");

    // A segment of any other name still needs its script function.
    EXPECT_EQ(evalText("a = {x: 1}; typeof a.reference('pick()/*.*/x')"), "\"error\"");
    // The log was empty up to this last script, so the message belongs to the unresolved pick()
    // segment.
    EXPECT_TRUE(log.contains("SANITY_CHECK failed: 'result' evaluates to false"));
}

// Member names that are built-ins' names stay readable on maps; calls keep calling the built-in.
TEST_F(Builtins, MapMembersNamedLikeBuiltinsAreRead)
{
    expectCases({
        {"m = {keys: 1, exit: 2}; m.keys + m.exit", "3"},
        {"m = {keys: 1, exit: 2}; r = m.exit; r + 1", "3"},
        {"m = {length: 7}; m.length", "7"},
        {"m = {b: 1, a: 2}; m.keys()", "[\"a\", \"b\"]"},
        {"m = {a: 2}; m.size()", "1"},
    });
}

} // namespace

namespace {

// Adds what scripts on real files need: paths inside the test's folder fDir, which is inherited,
// and a temporary home.
class FileBuiltins : public Builtins {
protected:
    // A script with the folder's path in place of each $.
    std::string inDir(const std::string& script) const
    {
        // Each $ is replaced, wherever it stands, so a script that needs the character itself, as
        // in the pattern '$.+', cannot be passed through here.
        std::string text;
        for (char ch : script) {
            text += ch == '$' ? fDir.path() : std::string(1, ch);
        }
        return text;
    }

    // A member rather than a local, so it exists for the whole of a test; gtest builds a new
    // fixture for the next one.
    VtlTest::TempHome fHome;
};

// Files stay open from one script to the next and are addressed by number, so these cases work
// only in this order. Closing file 1 does not free its number: the following open gets 3.
TEST_F(FileBuiltins, OpenReadWriteAndCloseByFileId)
{
    VtlTest::writeFile(fDir.file("hello.txt"), "hello world\nsecond");
    // Modes are matched without regard to case or surrounding blanks, as ' W ' shows. Reading
    // "hello world\nsecond" goes on from where the last read ended: five characters, then up to
    // and including the line feed, then the rest, then an empty string. The strings behind c_str()
    // are temporaries that last until the end of this statement, long enough for the call.
    expectCases({
        {inDir("fileOpen('$/hello.txt')").c_str(), "1"},
        {inDir("fileOpen('$/out.txt', ' W ')").c_str(), "2"},
        {"fileClose(1)", "true"},
        {inDir("fileOpen('$/hello.txt', 'r')").c_str(), "3"},
        {"fileRead(3, 5)", "\"hello\""},
        {"fileRead(3, '\\n')", "\" world\\n\""},
        {"fileRead(3)", "\"second\""},
        {"fileRead(3, 100)", "\"\""},
        {"fileWrite(2, '')", "1"},
        {"fileWrite(2, 12)", "1"},
        {"fileClose(2)", "true"},
    });
    // Looked at after fileClose(2), when the text has reached the disk. The number 12 was written
    // as its text, and the empty write added nothing.
    EXPECT_EQ(VtlTest::readFile(fDir.file("out.txt")), "12");

    LogCapture log;
    // Here the second member holds a part of the expected script error, not a result. Files 1 and
    // 2 were closed above and 3 is open for reading, which is what the first and sixth cases rely
    // on. Text and 1e300 are not usable ids and get the same answer as 0.
    const std::vector<ScriptCase> failures = {
        {"fileRead(1)", "file not open"},
        {"fileClose(2)", "file not open"},
        {"fileClose(0)", "fileId <= 0"},
        {"fileClose('x')", "fileId <= 0"},
        {"fileClose(1e300)", "fileId <= 0"},
        {"fileWrite(3, 'x')", "file not opened for writing"},
        {"fileOpen()", "insufficient arguments"},
    };
    for (const ScriptCase& c : failures) {
        // The script's value is undefined for all these failures, so the reason has to be looked
        // up in the script errors.
        EXPECT_EQ(evalText(c.script), "undefined") << c.script;
        EXPECT_NE(scriptErrors().find(c.result), std::string::npos) << c.script;
    }
    // A bad mode keeps its text; a file that cannot be opened says so; neither uses an id.
    EXPECT_EQ(evalText(inDir("fileOpen('$/hello.txt', 'x')")), "undefined");
    EXPECT_NE(scriptErrors().find("unexpected file mode"), std::string::npos);
    EXPECT_EQ(evalText(inDir("fileOpen('$/missing.txt')")), "undefined");
    EXPECT_NE(scriptErrors().find("cannot open file"), std::string::npos);
    // The highest number so far was 3, and the two failed opens before this one left it there.
    EXPECT_EQ(evalText(inDir("fileOpen('$/hello.txt', 'Append')")), "4");
}

// The delimiter may begin inside a failed match. In "aab" the second 'a' breaks the match of 'ab'
// begun by the first and has to start a new one; otherwise the delimiter would be missed.
TEST_F(FileBuiltins, DelimitedReadsStopAfterTheWholeDelimiter)
{
    VtlTest::writeFile(fDir.file("aab.txt"), "aab");
    VtlTest::writeFile(fDir.file("abcab.txt"), "abcab");
    VtlTest::writeFile(fDir.file("digits.txt"), "1203");
    // 'abd' matches "ab" twice in "abcab" without completing, and the characters of those partial
    // matches still belong to the result. A 0 as second argument is not a count but the delimiter
    // "0": "1203" is read as "120", which leaves "3".
    expectCases({
        {inDir("f = fileOpen('$/aab.txt'); fileRead(f, 'ab')").c_str(), "\"aab\""},
        {inDir("f = fileOpen('$/abcab.txt'); fileRead(f, 'abd')").c_str(), "\"abcab\""},
        {inDir("f = fileOpen('$/digits.txt'); a = fileRead(f, 0); a + '|' + fileRead(f)").c_str(), "\"120|3\""},
    });
}

// Runs a script from a file, because relative names are resolved against the folder of the running
// script and scriptFilePath() has to have something to report.
TEST_F(FileBuiltins, ReadAndWriteFileBesideTheRunningScript)
{
    // The file starts with the UTF-8 byte order mark, which must not show up in what readFile
    // returns.
    VtlTest::writeFile(fDir.file("bom.txt"), "\xEF\xBB\xBFhi");
    const std::string script = fDir.file("main.vql");
    // Each outcome becomes a piece of one string: "hi" from the file, 42 as the value of the
    // successful write, false for the one into a missing folder, and the script's own path.
    VtlTest::writeFile(script, inDir("w = writeFile('out.txt', 42); bad = writeFile('missing/x.txt', 'a');\n"
                                     "r = readFile('bom.txt') + w + bad + scriptFilePath()"));
    LogCapture log(2);
    IOMNodePtr result =
        EvalScriptTask::call(OMStored::undefinedFactory(), OMScope::factory(), script, HandleReturnValue::UNWRAP);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->toString(), "\"hi42false" + script + "\"");
    EXPECT_EQ(VtlTest::readFile(fDir.file("out.txt")), "42");
    // The failed write is the script's one error, with the file it meant and the reason; nothing
    // else is logged of it.
    const std::string line = "cannot write " + fDir.file("missing/x.txt") + ": " + std::strerror(ENOENT) + "\n";
    EXPECT_NE(scriptErrors().find(line), std::string::npos) << scriptErrors();
    // Finding the same position from the front and from the back means that the phrase occurs
    // exactly once.
    EXPECT_EQ(scriptErrors().find("cannot write"), scriptErrors().rfind("cannot write")) << scriptErrors();
    EXPECT_EQ(log.count("missing"), 0u);
}

// A script's file outputs never wait on a named pipe: writeFile and fileOpen for writing refuse one
// that nobody reads at once, saying why once; fileOpen for reading opens one that nobody writes (it
// reads as empty); with a reader the text arrives.
TEST_F(FileBuiltins, NamedPipesNeverHoldTheScriptUp)
{
    // The full path is also the start of the message searched for below, so a complaint about
    // another file would not count.
    const std::string fifo = fDir.file("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::string script;
        const char* result;
        // Says whether the message about a pipe without a reader is expected, and then exactly
        // once.
        bool isRefused;
        // Passed on to the PipeWatch; it is set for the case in which the script reads from the
        // pipe instead of writing to it.
        bool isReaderWatched;
    };
    const Case cases[] = {
        {inDir("writeFile('$/fifo', 'text')"), "false", true, false},
        {inDir("fileOpen('$/fifo', 'w')"), "undefined", true, false},
        {inDir("fileOpen('$/fifo', 'append')"), "undefined", true, false},
        {inDir("f = fileOpen('$/fifo'); r = fileRead(f); fileClose(f); r"), "\"\"", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        // Created before the script runs, because an open that blocks would leave no later point
        // at which to notice it.
        VtlTest::PipeWatch watch(fifo, std::chrono::seconds(1), c.isReaderWatched);
        const VtlTest::ScriptOutcome outcome = outcomeOf(c.script, OMScope::factory(), [](const OMStoredPtr& node) {
            return EvalTask::call(node, OMScope::factory(), HandleReturnValue::UNWRAP);
        });
        EXPECT_TRUE(watch.finish()) << "waited on the pipe";
        // A file opened by a case is no writer for the next.
        OpenedFile::closeAll();
        EXPECT_EQ(outcome.result, c.result);
        // Adds up both channels: 1 if the script errors contain the message, then 1 per log line
        // that does. A refusal has to end at 1, so a message that appears in both places fails the
        // case.
        size_t said = outcome.scriptErrors.find(fifo + ": a named pipe that nobody reads") != std::string::npos;
        for (const std::string& line : outcome.logLines) {
            said += line.find(fifo + ": a named pipe that nobody reads") != std::string::npos;
        }
        EXPECT_EQ(said, c.isRefused ? 1u : 0u) << outcome.scriptErrors;
    }
    // Opening a pipe for reading without O_NONBLOCK would wait here for a writer that comes only
    // with the next script. This end stays open across both writes, so the text of the first is
    // kept while the second arrives.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    // Two writers in turn: one through fileOpen and fileWrite, then writeFile, whose return value,
    // the text written, is the script's result.
    EXPECT_EQ(evalText(inDir("f = fileOpen('$/fifo', 'w'); fileWrite(f, 'one '); fileClose(f); writeFile('$/fifo', 'two')")),
              "\"two\"");
    // Zeroed and read with one byte to spare, so the text is terminated for the comparison below.
    char buffer[16] = {};
    // 4 characters of "one " and 3 of "two".
    EXPECT_EQ(::read(reader, buffer, sizeof buffer - 1), 7);
    EXPECT_STREQ(buffer, "one two");
    ::close(reader);
}

// No file reaches a String longer than maxStringLength: readFile refuses one by its size before
// reading, fileRead stops at the bound and leaves the rest for the next read.
TEST_F(FileBuiltins, ReadsStopAtTheStringBound)
{
    // The limit is set by a static call and outlives the fixture, which is why the test ends with
    // a reset.
    ASSERT_TRUE(Limits::set(Limit::MAX_STRING_LENGTH, 1024));
    // 1028 characters, 4 past the limit; the other file has exactly 1024 and has to be accepted
    // whole.
    VtlTest::writeFile(fDir.file("long.txt"), std::string(1024, 'a') + "tail");
    VtlTest::writeFile(fDir.file("bound.txt"), std::string(1024, 'b'));
    // fileRead stops at 1024 in each of its forms: without an argument, with a count of 2000 and
    // with a delimiter that the file does not contain. /dev/zero has no end, so just the bound
    // lets its two reads return, 1024 characters each.
    expectCases({
        {inDir("readFile('$/bound.txt').length").c_str(), "1024"},
        {inDir("f = fileOpen('$/long.txt'); a = fileRead(f); a.length + '|' + fileRead(f)").c_str(), "\"1024|tail\""},
        {inDir("f = fileOpen('$/long.txt'); fileRead(f, 2000).length").c_str(), "1024"},
        {inDir("f = fileOpen('$/long.txt'); fileRead(f, 'x').length").c_str(), "1024"},
        {"f = fileOpen('/dev/zero'); fileRead(f).length + fileRead(f).length", "2048"},
    });
    // readFile has no next read that could fetch a remainder, so it refuses the file of 1028
    // characters instead of cutting it.
    EXPECT_EQ(evalText(inDir("readFile('$/long.txt')")), "undefined");
    EXPECT_NE(scriptErrors().find(fDir.file("long.txt") + ": string length past its limit of 1024"), std::string::npos)
        << scriptErrors();
    Limits::reset();
}

TEST_F(FileBuiltins, PathsFoldersAndEnvironment)
{
    ::unsetenv("VTL_TEST_UNSET");
    // Segments count from 0. From the left, '/a/b/c.txt' has an empty segment 0 in front of its
    // first slash, so 'a' is number 1; a backslash separates too. Positions that are negative, NaN
    // or too large give an empty string. The folder cases build on each other: dirDelete with 1
    // instead of true does not delete the filled folder, so dirScan still finds z and f.txt, and
    // then true removes the whole tree.
    expectCases({
        {"pathSegmentFromRight('/a/b/c.txt')", "\"c.txt\""},
        {"pathSegmentFromRight('/a/b/c.txt', 1)", "\"b\""},
        {"pathSegmentFromLeft('/a/b/c.txt')", "\"\""},
        {"pathSegmentFromLeft('/a/b/c.txt', 1)", "\"a\""},
        {"pathSegmentFromLeft('a\\\\b', 1)", "\"b\""},
        {"pathSegmentFromLeft('a/b/', 5)", "\"\""},
        {"pathSegmentFromLeft('a/b/', -1)", "\"\""},
        {"pathSegmentFromLeft('a/b/', NaN)", "\"\""},
        {"parentPath('/a/b/c.txt')", "\"/a/b/\""},
        {"parentPath('c.txt')", "\"\""},
        {"getEnv('VTL_TEST_UNSET')", "\"\""},
        {inDir("dirCreate('$/x/y/z/')").c_str(), "true"},
        {inDir("dirExists('$/x/y/z/')").c_str(), "true"},
        {inDir("writeFile('$/x/y/f.txt', 1); dirDelete('$/x/', 1)").c_str(), "false"},
        {inDir("dirScan('$/x/y/').length").c_str(), "2"},
        {inDir("dirDelete('$/x/', true)").c_str(), "true"},
        {inDir("fileExists('$/x/y/f.txt')").c_str(), "false"},
        {inDir("dirDelete('$/nothing/')").c_str(), "true"},
    });
}

} // namespace

#include <sys/stat.h>

#include "VtlParser/VtlValues/VtlOMAccessor.h"
#include "VtlParser/VtlValues/VtlOMFileSystem.h"
#include "VtlTask/VtlAccessOMNodeReadOnlyTask.h"

namespace {

TEST_F(FileBuiltins, FileSystemNodeReadsItsKeysFromTheDisk)
{
    // Other nodes may be alive already, so the test compares with this count rather than with
    // zero.
    const int64_t baseline = OMFileSystem::getOMFileSystemCount();
    VtlTest::writeFile(fDir.file("a.txt"), "abc");
    // A pipe in the folder shows that listing and classifying entries does not require opening
    // them as files.
    ASSERT_EQ(::mkfifo(fDir.file("fifo").c_str(), 0600), 0);
    {
        // The inner block limits the life of the node pointers, so they have been released when
        // the count is taken at the end.
        IOMNodePtr folder = OMFileSystem::factoryFromFilePath(fDir.path() + "/");
        ASSERT_TRUE(folder);
        // A borrowed pointer to reach members of the concrete class; folder keeps the object
        // alive.
        auto* node = dynamic_cast<OMFileSystem*>(folder.get());
        ASSERT_TRUE(node);
        EXPECT_EQ(folder->getType(), OMType::Map);
        EXPECT_EQ(node->getType("fileList"), OMType::Map);
        EXPECT_EQ(node->getType("other"), OMType::Undefined);
        EXPECT_EQ(node->getFilePath(), fDir.path() + "/");

        std::vector<std::string> keys;
        for (IOMNodeIteratorPtr it = folder->getNodeIterator(); it && !it->atEnd(); ++*it) {
            keys.push_back(it->getKey());
            // Entries of a map have a key but no position, which the iterator reports as SIZE_MAX.
            EXPECT_EQ(it->getIdx(), SIZE_MAX);
        }
        // The order is alphabetical, and "contents" is listed even though a folder has none to
        // give.
        EXPECT_EQ(keys, (std::vector<std::string>{"contents", "fileList", "fileSize", "isDir", "isFile", "isPipe",
                                                   "name", "path"}));
        EXPECT_EQ(folder->getSize(), 8u);

        IOMNodePtr value;
        ASSERT_TRUE(folder->accessOMNodeReadOnlyResolved(nullptr, nullptr, "isDir", value));
        EXPECT_TRUE(value->getBool());
        ASSERT_TRUE(folder->accessOMNodeReadOnlyResolved(nullptr, nullptr, "fileSize", value));
        // A folder has no size of its own, and -1 says so.
        EXPECT_EQ(value->getInt(), -1);
        // The key exists, but for a folder its value cannot be produced, so the access returns
        // false.
        EXPECT_FALSE(folder->accessOMNodeReadOnlyResolved(nullptr, nullptr, "contents", value));

        IOMNodePtr list;
        ASSERT_TRUE(folder->accessOMNodeReadOnlyResolved(nullptr, nullptr, "fileList", list));
        ASSERT_EQ(list->getType(), OMType::Map);
        EXPECT_TRUE(list->containsKey("a.txt"));
        IOMNodePtr fifo;
        ASSERT_TRUE(list->accessOMNodeReadOnlyResolved(nullptr, nullptr, "fifo", fifo));
        ASSERT_TRUE(fifo->accessOMNodeReadOnlyResolved(nullptr, nullptr, "isPipe", value));
        EXPECT_TRUE(value->getBool());
        ASSERT_TRUE(fifo->accessOMNodeReadOnlyResolved(nullptr, nullptr, "isFile", value));
        // A named pipe is neither a folder nor a regular file, so isFile has to be false next to
        // isPipe.
        EXPECT_FALSE(value->getBool());
        IOMNodePtr file;
        ASSERT_TRUE(list->accessOMNodeReadOnlyResolved(nullptr, nullptr, "a.txt", file));
        ASSERT_TRUE(file->accessOMNodeReadOnlyResolved(nullptr, nullptr, "contents", value));
        EXPECT_EQ(value->getString(), "abc");
        ASSERT_TRUE(file->accessOMNodeReadOnlyResolved(nullptr, nullptr, "path", value));
        EXPECT_EQ(value->getString(), fDir.file("a.txt"));
        // A held value node is handed out again.
        IOMNodePtr name1;
        IOMNodePtr name2;
        ASSERT_TRUE(file->accessOMNodeReadOnlyResolved(nullptr, nullptr, "name", name1));
        ASSERT_TRUE(file->accessOMNodeReadOnlyResolved(nullptr, nullptr, "name", name2));
        // Compares the pointers: the second access returns the same node, not an equal one.
        EXPECT_EQ(name1, name2);
        EXPECT_EQ(name1->getString(), "a.txt");
        // Read-only: assignments fail.
        IOMNodePtr newValue = OMStored::factory(static_cast<OMInt>(1));
        EXPECT_FALSE(folder->accessOMNodeResolved(nullptr, nullptr, AccessType::SET, "name", newValue));
        // Shows that the counter does move while nodes are held; otherwise the comparison after
        // the block would prove nothing.
        EXPECT_GT(OMFileSystem::getOMFileSystemCount(), baseline);
    }
    EXPECT_EQ(OMFileSystem::getOMFileSystemCount(), baseline);
}

// name() of a reference path gives the keys of what a file-system node hands out: its eight keys,
// and the entries of a file list, which is made for the read and gone before the names are.
TEST_F(FileBuiltins, NameOfFileSystemNodesInReferencePaths)
{
    const int64_t baseline = OMFileSystem::getOMFileSystemCount();
    VtlTest::writeFile(fDir.file("a.txt"), "abc");
    VtlTest::writeFile(fDir.file("b.txt"), "abcd");
    // Pairs a reference path with the printed form of its result: a single name prints as a
    // string, several as an array.
    const struct {
        const char* path;
        const char* names;
    } cases[] = {
        {"name()/{}.*", "[\"contents\", \"fileList\", \"fileSize\", \"isDir\", \"isFile\", \"isPipe\", "
                        "\"name\", \"path\"]"},
        {"fileList/name()/{}.*", "[\"a.txt\", \"b.txt\"]"},
        {"name()/fileList/{}.*", "[\"a.txt\", \"b.txt\"]"},
        {"name()/fileList/a.txt", "\"a.txt\""},
        {"fileList/b.txt/name()", "\"b.txt\""},
        {"name()/fileList", "\"fileList\""},
        {"name()/*.*/isFile", "[\"isFile\", \"isFile\", \"isFile\"]"},
    };
    {
        // The declaring block ends before the count is compared, so folder, accessors and scope
        // are gone by then.
        IOMNodePtr folder = OMFileSystem::factoryFromFilePath(fDir.path() + "/");
        ASSERT_TRUE(folder);
        // name() gives the key of the node at the end of the path, not of its own position:
        // 'name()/fileList' yields "fileList", and one segment more yields "a.txt". The last case
        // finds isFile three times, in the folder itself and in its two files.
        for (const auto& c : cases) {
            SCOPED_TRACE(c.path);
            OMAccessor accessor(folder);
            IOMNodePtr names;
            // Even with the first-match selector a pattern yields several names, because name()
            // collects them into one result.
            ASSERT_TRUE(AccessOMNodeReadOnlyTask::call(accessor, c.path, names, OM_REF_SELECTOR_FIRST_MATCH));
            ASSERT_TRUE(names);
            EXPECT_EQ(OMAccessor(names).stringify(), c.names);
        }
        // In a script, through a variable that holds the node.
        OMScopePtr scope = OMScope::factory();
        IOMNodePtr member = folder;
        // Puts the node into the scope under the name dir, which the script uses; it has to happen
        // before the evaluation with the same scope.
        ASSERT_TRUE(scope->accessOMNodeResolved(nullptr, nullptr, AccessType::SET, "dir", member));
        OMStoredPtr script = OMStored::undefinedFactory();
        // The names are sorted, so index 1 is "b.txt". They are still readable here although the
        // file list they came from was made just for the read.
        ASSERT_TRUE(ParseTask::call(script, "dir.reference('fileList/name()/{}.*')[1]"));
        IOMNodePtr result = EvalTask::call(script, scope, HandleReturnValue::UNWRAP);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->toString(), "\"b.txt\"");
        // Drops the variable dir and with it the scope's hold on the folder node, so that the
        // count can fall back to the baseline.
        scope->clear();
    }
    EXPECT_EQ(OMFileSystem::getOMFileSystemCount(), baseline);
}

} // namespace
