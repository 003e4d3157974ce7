/*
 * Drives the object model through parsing, typed access, reference paths, evaluation and whole
 * scripts, and compares the results with values written out in the test. The first four groups
 * come in pairs: an outer method reads the count of live stored nodes, runs a steps method and
 * reads the count again. The steps methods are long sequences in which later stages use nodes that
 * earlier ones filled, so their order matters. Tables of rows feed most of the repeated checks.
 * The script group instead runs files from a configured folder and judges them by the text they
 * return.
 */
#include "VtlTest/VtlOMTest.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <functional>
#include <iterator>
#include <string>

#include "VtlCoordinator/VtlInternalCoordinator.h"
#include "VtlLogger/VtlLogger.h"
#include "VtlParser/VtlValues/VtlOMAccessor.h"
#include "VtlParser/VtlValues/VtlOMScope.h"
#include "VtlParser/VtlValues/VtlOMStored.h"
#include "VtlTask/VtlAccessOMNodeTask.h"
#include "VtlTask/VtlAccessOMNodeReadOnlyTask.h"
#include "VtlParser/VtlValues/VtlAccessOMNodeTaskTemplate.h"
#include "VtlTask/VtlEvalScriptTask.h"
#include "VtlTask/VtlEvalTask.h"
#include "VtlTask/VtlExpressionGetterTask.h"
#include "VtlTask/VtlGetterTask.h"
#include "VtlTask/VtlParseTask.h"
#include "VtlTask/VtlSetAndAccessTask.h"
#include "VtlTask/VtlSetterTask.h"
#include "VtlUtils/VtlDirs.h"
#include "VtlUtils/VtlUtils.h"

namespace Vtl {

VTL_TEST_FACTORY(OMTest)

bool OMTest::test()
{
    bool retVal = false;
    VTL_TRY
        fTestType |= REPORT_OTHER_TEST;
        // A failed group ends the test at once, so the groups below it do not run. The later ones
        // build on what the earlier ones check: evaluation needs parsing, and scripts need both.
        SANITY_CHECK(test_json());
        SANITY_CHECK(test_parser());
        SANITY_CHECK(test_expressions());
        SANITY_CHECK(test_functions());
        SANITY_CHECK(test_scripts());
        retVal = true;
    VTL_CATCH
    return retVal;
}

namespace {

bool isNear(OMFloat value, OMFloat expected)
{
    // The tolerance is absolute, not scaled to the value. For 0.0000045 it allows an error of
    // about 0.002 percent, while near 12345000 neighbouring doubles are about 1.9E-9 apart, so
    // there it amounts to exact equality. A NaN on either side gives false.
    return std::fabs(value - expected) < 1E-10;
}

size_t countOf(const std::string& text, const std::string& part)
{
    // Matches do not overlap, because the search goes on behind the end of the last one: \"aa\" is
    // found twice in \"aaaa\". The part must not be empty, or the position would stop advancing.
    size_t count = 0;
    for (size_t position = text.find(part); position != std::string::npos;
         position = text.find(part, position + part.size())) {
        ++count;
    }
    return count;
}

std::string joined(std::initializer_list<const char*> lines)
{
    // Nothing is put between the pieces, so each must bring its own line break where one is
    // wanted.
    std::string text;
    for (const char* line : lines) {
        text += line;
    }
    return text;
}

// Several later numbers depend on this text: two top members, two members in main, four in other
// and three elements in val5. The string is built on the first call and the same one is returned
// afterwards. Step 9 of jsonSteps() rebuilds the same content by hand, so a change here must be
// made there too.
const std::string& document1()
{
    static const std::string text = joined({
        "{\n", "  \"main\":{\n", "    \"val1\": 12,\n", "    \"val2\": \"abc\"\n", "  },\n", "  \"other\":{\n",
        "    \"val1\": 99,\n", "    \"val3\": \"abc\",\n", "    \"val5\": [ \"abc5\", \"def5\", \"ghi5\" ],\n",
        "    \"val6\": \"${APPPATH} -n net.vantrel.coordinator.reflector\"\n", "  }\n", "}\n"});
    return text;
}

// The match counts of steps 10 to 16 are derived from this tree. Below the root are 38 nodes, 8
// maps and 30 strings: 5 on the first level, 25 on the second and 8 on the third. The name v1
// alone occurs 9 times, once per map and once at the root. The members of t4 put letters before
// and after v1 and v2, to tell anchored patterns from open ones.
const std::string& document2()
{
    static const std::string text = joined({
        "{\n", "  \"v1\": \"v1\",\n",
        "  \"t1\":{\n", "    \"v1\": \"t1v1v\",\n", "    \"v2\": \"t1v2v\",\n", "    \"t1\":{\n",
        "      \"v1\": \"t1t1v1v\",\n", "      \"v2\": \"t1t1v2v\"\n", "    },\n", "    \"t2\":{\n",
        "      \"v1\": \"t1t2v1v\",\n", "      \"v2\": \"t1t2v2v\"\n", "    }\n", "  },\n",
        "  \"t2\":{\n", "    \"v1\": \"t2v1v\",\n", "    \"v2\": \"t2v2v\",\n", "    \"v3\": \"t2v3v\",\n",
        "    \"t1\":{\n", "      \"v1\": \"t2t1v1v\",\n", "      \"v2\": \"t2t1v2v\"\n", "    },\n", "    \"t2\":{\n",
        "      \"v1\": \"t2t2v1v\",\n", "      \"v2\": \"t2t2v2v\"\n", "    }\n", "  },\n",
        "  \"t3\":{\n", "    \"v1\": \"t3v1v\",\n", "    \"v2\": \"t3v2v\",\n", "    \"v3\": \"t3v3v\",\n",
        "    \"v4\": \"t3v4v\"\n", "  },\n",
        "  \"t4\":{\n", "    \"v1\": \"t4v1v\",\n", "    \"v2\": \"t4v2v\",\n", "    \"bv1\": \"t4v1vb\",\n",
        "    \"bv2\": \"t4v2vb\",\n", "    \"v1c\": \"t4v1vc\",\n", "    \"v2c\": \"t4v2vc\",\n",
        "    \"dv1e\": \"t4v1vd\",\n", "    \"dv2e\": \"t4v2vd\",\n", "    \"fv1gg\": \"t4v1vf\",\n",
        "    \"fv2gg\": \"t4v2vf\",\n", "    \"hhv1iii\": \"t4v1vh\",\n", "    \"hhv2iii\": \"t4v2vh\"\n", "  }\n", "}\n"});
    return text;
}

// Has the same content as member t1 of document2(), as a document of its own; step 10 compares the
// two, so they must be changed together.
const std::string& document3()
{
    static const std::string text = joined({
        "{\n", "  \"v1\": \"t1v1v\",\n", "  \"v2\": \"t1v2v\",\n", "  \"t1\":{\n", "    \"v1\": \"t1t1v1v\",\n",
        "    \"v2\": \"t1t1v2v\"\n", "  },\n", "  \"t2\":{\n", "    \"v1\": \"t1t2v1v\",\n",
        "    \"v2\": \"t1t2v2v\"\n", "  }\n", "}\n"});
    return text;
}

// What a typed-getter row expects; a negative size or a null text is not checked.
struct GetterRow {
    const char* change;
    // The change to make before the checks. The lambdas capture the shared node and accessor by
    // reference, so they must not outlive the method that builds the table.
    std::function<bool()> apply;
    OMType type;
    int64_t size;
    int boolValue; // -1: not checked
    // Int and float need separate flags, because no number could be set aside to mean unchecked.
    bool isIntChecked;
    OMInt intValue;
    bool isFloatChecked;
    OMFloat floatValue;
    const char* stringValue;
    const char* textPrefix; // stringify and toString begin with it (whole text when isWholeText)
    bool isWholeText;
};

} // namespace

// The work sits in jsonSteps() so that its local pointers are released when it returns. Comparing
// the count inside that method would still see its own nodes.
bool OMTest::test_json()
{
    bool retVal = false;
    VTL_TRY
        const OMInt curOMStoredCount = OMStored::getOMStoredCount();
        SANITY_CHECK(jsonSteps());
        SANITY_CHECK(OMStored::getOMStoredCount() == curOMStoredCount);
        retVal = true;
    VTL_CATCH
    return retVal;
}

// Sixteen stages over shared nodes: testNode serves stages 4 to 7, the built document stages 9 to
// 15 and document 2 stages 10 to 16. Moving a stage can change the counts that a later one
// expects.
bool OMTest::jsonSteps()
{
    bool retVal = false;
    VTL_TRY
        // 1. Scalar literals.
        struct ScalarRow {
            const char* text;
            OMType type;
            // Holds the truth value of a Bool row as 1 or 0; for Null, Undefined and Float rows it
            // is not read.
            OMInt intValue;
            OMFloat floatValue;
        };
        // Covers a sign and a missing leading zero in each combination. A leading plus is
        // accepted, which strict JSON would refuse, and a plain whole number must become Int, not
        // Float.
        const ScalarRow scalarRows[] = {
            {"true", OMType::Bool, 1, 0}, {"false", OMType::Bool, 0, 0}, {"null", OMType::Null, 0, 0},
            {"undefined", OMType::Undefined, 0, 0}, {"123", OMType::Int, 123, 0}, {"+123", OMType::Int, 123, 0},
            {"-123", OMType::Int, -123, 0}, {"123.45", OMType::Float, 0, 123.45}, {"-123.45", OMType::Float, 0, -123.45},
            {".45", OMType::Float, 0, 0.45}, {"0.45", OMType::Float, 0, 0.45}, {"-0.45", OMType::Float, 0, -0.45},
            {"-.45", OMType::Float, 0, -0.45}, {"+0.45", OMType::Float, 0, 0.45}, {"+.45", OMType::Float, 0, 0.45},
        };
        // A failed check inside a row loop leaves that loop only, not the method. The flag is
        // therefore raised before the first check of a row and lowered after the last; if it is
        // still raised behind the loop, a row stopped midway and the method must end as failed.
        bool isRowFailed = false;
        for (const ScalarRow& row : scalarRows) {
            isRowFailed = true;
            // Each row gets a fresh node, so a parse that wrote nothing would show as Undefined
            // and not as the value of the row before.
            OMStoredPtr result = OMStored::undefinedFactory();
            SANITY_CHECK(result);
            SANITY_CHECK(ParseTask::call(result, row.text));
            SANITY_CHECK(result->getType() == row.type);
            if (row.type == OMType::Bool) {
                SANITY_CHECK(result->getBool() == (row.intValue != 0));
            } else if (row.type == OMType::Int) {
                SANITY_CHECK(result->getInt() == row.intValue);
            } else if (row.type == OMType::Float) {
                SANITY_CHECK(isNear(result->getFloat(), row.floatValue));
            }
            isRowFailed = false;
        }
        if (isRowFailed) {
            break;
        }

        // 2. Numbers with an exponent: a number, whichever of Int and Float holds it.
        struct ExponentRow {
            const char* text;
            OMFloat value;
            // Set where the value is a whole number that floating point holds exactly, so plain
            // equality can be demanded.
            bool isExact;
        };
        const ExponentRow exponentRows[] = {
            {"-123E5", -12300000.0, true}, {"123.45e5", 12345000, false}, {"-123.45E5", -12345000, false},
            {".45e5", 45000, false}, {"0.45E5", 45000, false}, {"-0.45e5", -45000, false},
            {"-.45E5", -45000, false}, {"+0.45e5", 45000, false}, {"+.45E5", 45000, false},
            {"-123E5", -12300000.0, true}, {"123.45e5", 12345000, false}, {"-123.45E-5", -0.0012345, false},
            {".45e-5", 0.0000045, false}, {"0.45E-5", 0.0000045, false}, {"-0.45e-5", -0.0000045, false},
            {"-.45E-5", -0.0000045, false}, {"+0.45e-5", 0.0000045, false}, {"+.45e-5", 0.0000045, false},
            {"-123E-5", -0.00123, false},
        };
        for (const ExponentRow& row : exponentRows) {
            isRowFailed = true;
            OMStoredPtr doubleNode = OMStored::undefinedFactory();
            SANITY_CHECK(doubleNode);
            SANITY_CHECK(ParseTask::call(doubleNode, row.text));
            // typeof gives \"number\" for Int and Float alike, which leaves the choice of
            // representation to the parser.
            OMStoredPtr typeResult = OMNode::unaryOperation(UnOp::TYPEOF, *doubleNode, NodeReuse::KEEP);
            SANITY_CHECK(typeResult && typeResult->getString() == "number");
            if (row.isExact) {
                // getAsNum() reads either number type. getFloat() would not do, since it gives 0
                // for an Int node, as the getter rows of stage 5 show.
                SANITY_CHECK(doubleNode->getAsNum() == row.value);
            } else {
                SANITY_CHECK(isNear(doubleNode->getAsNum(), row.value));
            }
            isRowFailed = false;
        }
        if (isRowFailed) {
            break;
        }

        // 3. Arrays and string escapes.
        OMStoredPtr emptyArrNode = OMStored::undefinedFactory();
        SANITY_CHECK(ParseTask::call(emptyArrNode, "[]"));
        SANITY_CHECK(emptyArrNode->getType() == OMType::Array);
        OMStoredPtr typeResult = OMNode::unaryOperation(UnOp::TYPEOF, *emptyArrNode, NodeReuse::KEEP);
        // As in JavaScript, typeof does not tell arrays from maps; getType() does.
        SANITY_CHECK(typeResult && typeResult->getString() == "object");
        SANITY_CHECK(emptyArrNode->getSize() == 0);

        OMStoredPtr arrNode = OMStored::undefinedFactory();
        // The doubled backslashes leave the escapes for the parser to resolve. The \\x escape must
        // stop after two digits: \"B\\x00a\" is B, a zero byte and the letter a, although a is a
        // hex digit too.
        SANITY_CHECK(ParseTask::call(arrNode, "[ 111, 2, \"\\u2192\", \"B\\x00a\" ]"));
        SANITY_CHECK(arrNode->getType() == OMType::Array);
        SANITY_CHECK(arrNode->setIsDataStructure(true));
        {
            // The block ends the life of the scope before the array checks go on. The overload
            // that takes a scope must agree with the one without.
            OMScopePtr typeScope = OMScope::factory();
            SANITY_CHECK(typeScope);
            IOMNodePtr scopedTypeResult = OMNode::unaryOperation(UnOp::TYPEOF, arrNode, typeScope, NodeReuse::KEEP);
            SANITY_CHECK(scopedTypeResult && scopedTypeResult->getString() == "object");
        }
        SANITY_CHECK(arrNode->getSize() == 4);
        OMAccessor arrAccessor(arrNode);
        SANITY_CHECK(arrAccessor.getType(0) == OMType::Int);
        SANITY_CHECK(arrAccessor.getInt(0) == 111);
        SANITY_CHECK(arrAccessor.getType(1) == OMType::Int);
        SANITY_CHECK(arrAccessor.getInt(1) == 2);
        SANITY_CHECK(arrAccessor.getType(2) == OMType::String);
        // These three bytes are the UTF-8 form of U+2192, the character that the escape names.
        SANITY_CHECK(arrAccessor.getString(2) == "\xE2\x86\x92");
        // The length is given because the constructor without it would stop at the zero byte and
        // yield just \"B\".
        const std::string bZeroAStr("B\0a", 3);
        SANITY_CHECK(arrAccessor.getString(3) == bZeroAStr);
        IOMNodePtr sampleEntry = arrNode->getOMNode((size_t) 3);
        IOMNodePtr sampleEntry2 = arrAccessor.getOMNode((size_t) 3);
        SANITY_CHECK(sampleEntry && sampleEntry2);
        // Pointer equality: the node and its accessor must hand out the same element, not two
        // equal copies.
        SANITY_CHECK(sampleEntry == sampleEntry2);
        std::shared_ptr<OMNode> sampleEntryLevel1 = std::dynamic_pointer_cast<OMNode>(sampleEntry);
        SANITY_CHECK(sampleEntryLevel1);
        // The selector is the path from the root to the node, so the fourth element of a root
        // array is \"/3\".
        SANITY_CHECK(sampleEntryLevel1->getSelector() == "/3");

        // 4. Maps and accessor equality.
        OMStoredPtr emptyMapNode = OMStored::undefinedFactory();
        SANITY_CHECK(ParseTask::call(emptyMapNode, "{  }"));
        OMAccessor mapAccessor(emptyMapNode);
        SANITY_CHECK(mapAccessor.getType() == OMType::Map);
        SANITY_CHECK(mapAccessor.getSize() == 0);
        OMStoredPtr testNode = OMStored::undefinedFactory();
        SANITY_CHECK(ParseTask::call(testNode, "{}"));
        OMAccessor testAccessor(testNode);
        OMAccessor emptyAccessor;
        // An accessor without a node reads as Undefined and does not fail.
        SANITY_CHECK(emptyAccessor.getType() == OMType::Undefined);
        // Accessors compare by content: these two refer to different nodes that are both empty
        // maps.
        SANITY_CHECK(mapAccessor == testAccessor);

        // 5. Typed getters of the node and of the accessor while the node changes type.
        const GetterRow getterRows[] = {
            {"none", [] { return true; }, OMType::Map, 0, 0, true, 0, true, 0.0, "", nullptr, false},
            {"testNode->set(true)", [&] { return testNode->set(true); }, OMType::Bool, 0, 1, true, 0, true, 0.0, "", "true", true},
            {"testNode->set(false)", [&] { return testNode->set(false); }, OMType::Bool, 0, 0, true, 0, true, 0.0, "", "false", true},
            {"testAccessor.set(true)", [&] { return testAccessor.set(true); }, OMType::Bool, 0, 1, true, 0, true, 0.0, "", "true", true},
            {"testAccessor.set(false)", [&] { return testAccessor.set(false); }, OMType::Bool, 0, 0, true, 0, true, 0.0, "", "false", true},
            {"testNode->set((OMInt) 12)", [&] { return testNode->set((OMInt) 12); }, OMType::Int, 0, -1, true, 12, true, 0.0, "", "12", true},
            {"testAccessor.set((OMInt) 13)", [&] { return testAccessor.set((OMInt) 13); }, OMType::Int, 0, -1, true, 13, true, 0.0, "", "13", true},
            {"testNode->set((OMFloat) 111.0)", [&] { return testNode->set((OMFloat) 111.0); }, OMType::Float, 0, -1, true, 0, true, 111.0, "", "111.", false},
            {"testAccessor.set((OMFloat) 112.0)", [&] { return testAccessor.set((OMFloat) 112.0); }, OMType::Float, 0, -1, true, 0, true, 112.0, "", "112.", false},
            {"testNode->set(\"xyz\")", [&] { return testNode->set("xyz"); }, OMType::String, 0, -1, true, 0, true, 0.0, "xyz", "\"xyz\"", true},
            {"testAccessor.set(\"xxt\")", [&] { return testAccessor.set("xxt"); }, OMType::String, 0, -1, true, 0, true, 0.0, "xxt", "\"xxt\"", true},
            {"testNode->setUndefined()", [&] { return testNode->setUndefined(); }, OMType::Undefined, 0, 0, true, 0, true, 0.0, "", nullptr, false},
            {"testNode->setNull()", [&] { return testNode->setNull(); }, OMType::Null, 0, 0, true, 0, true, 0.0, "", nullptr, false},
            {"testNode->setEmptyArray()", [&] { return testNode->setEmptyArray(); }, OMType::Array, 0, 0, true, 0, true, 0.0, "", nullptr, false},
            {"testNode->setEmptyMap()", [&] { return testNode->setEmptyMap(); }, OMType::Map, -1, -1, false, 0, false, 0.0, nullptr, nullptr, false},
        };
        // The rows run in order on one node. The first sees the empty map of stage 4, and the last
        // must leave an empty map, because stage 6 adds its members to it. Setting through the
        // node must show in the accessor and the other way round, as both stand for the same
        // value.
        for (const GetterRow& row : getterRows) {
            isRowFailed = true;
            SANITY_CHECK(row.apply());
            SANITY_CHECK(testNode->getType() == row.type && testAccessor.getType() == row.type);
            if (row.size >= 0) {
                SANITY_CHECK(testNode->getSize() == (size_t) row.size && testAccessor.getSize() == (size_t) row.size);
            }
            if (row.boolValue >= 0) {
                SANITY_CHECK(testNode->getBool() == (row.boolValue != 0) && testAccessor.getBool() == (row.boolValue != 0));
            }
            if (row.isIntChecked) {
                // Typed getters do not convert: an Int of 12 reads as float 0.0, and a Float of
                // 111.0 reads as int 0. A getter of the wrong type gives 0, false or an empty
                // string.
                SANITY_CHECK(testNode->getInt() == row.intValue && testAccessor.getInt() == row.intValue);
            }
            if (row.isFloatChecked) {
                SANITY_CHECK(testNode->getFloat() == row.floatValue && testAccessor.getFloat() == row.floatValue);
            }
            if (row.stringValue) {
                SANITY_CHECK(testNode->getString() == row.stringValue && testAccessor.getString() == row.stringValue);
            }
            if (row.textPrefix) {
                const std::string prefix = row.textPrefix;
                const std::string stringified = testAccessor.stringify();
                const std::string text = testAccessor.toString();
                if (row.isWholeText) {
                    SANITY_CHECK(stringified == prefix && text == prefix);
                } else {
                    // For floats just the start is fixed, \"111.\", so the number of decimals
                    // printed is left open.
                    SANITY_CHECK(Utils::startsWith(stringified, prefix) && Utils::startsWith(text, prefix));
                }
            }
            isRowFailed = false;
        }
        if (isRowFailed) {
            break;
        }

        // 6. Map members through the accessor.
        SANITY_CHECK(testAccessor.set("b1", true));
        SANITY_CHECK(testAccessor.getType("b1") == OMType::Bool && testAccessor.getBool("b1") == true);
        SANITY_CHECK(testAccessor.getSize() == 1 && testNode->getSize() == 1);
        SANITY_CHECK(testAccessor.stringify() == "{\"b1\":true}");
        SANITY_CHECK(testAccessor.toString() == "{\"b1\":true}");
        SANITY_CHECK(testAccessor.set("b1", false));
        SANITY_CHECK(testAccessor.getType("b1") == OMType::Bool && testAccessor.getBool("b1") == false);
        // Writing an existing member replaces its value, so the size stays at 1.
        SANITY_CHECK(testAccessor.getSize() == 1 && testNode->getSize() == 1);
        SANITY_CHECK(testAccessor.stringify() == "{\"b1\":false}");
        SANITY_CHECK(testAccessor.toString() == "{\"b1\":false}");
        SANITY_CHECK(testAccessor.set("i1", (OMInt) 12));
        SANITY_CHECK(testAccessor.getType("i1") == OMType::Int && testAccessor.getInt("i1") == 12);
        SANITY_CHECK(testAccessor.getSize() == 2 && testNode->getSize() == 2);
        SANITY_CHECK(testAccessor.set("d1", (OMFloat) 111.0));
        SANITY_CHECK(testAccessor.getType("d1") == OMType::Float && testAccessor.getFloat("d1") == 111.0);
        SANITY_CHECK(testAccessor.getSize() == 3 && testNode->getSize() == 3);
        SANITY_CHECK(testAccessor.set("s1", "abc"));
        SANITY_CHECK(testAccessor.getType("s1") == OMType::String && testAccessor.getString("s1") == "abc");
        SANITY_CHECK(testAccessor.getSize() == 4 && testNode->getSize() == 4);
        SANITY_CHECK(testNode->getType() == OMType::Map && testAccessor.getType() == OMType::Map);
        SANITY_CHECK(testAccessor.set("s1", "xyz"));
        SANITY_CHECK(testAccessor.getType("s1") == OMType::String && testAccessor.getString("s1") == "xyz");
        SANITY_CHECK(testAccessor.getSize() == 4 && testNode->getSize() == 4);
        SANITY_CHECK(testAccessor.setUndefined("u1"));
        SANITY_CHECK(testAccessor.getType("u1") == OMType::Undefined);
        // A member set to undefined still exists and counts: the size goes from 4 to 5, and its
        // key is listed below.
        SANITY_CHECK(testAccessor.getSize() == 5 && testNode->getSize() == 5);
        SANITY_CHECK(testAccessor.setNull("n1"));
        SANITY_CHECK(testAccessor.getType("n1") == OMType::Null);
        SANITY_CHECK(testAccessor.getSize() == 6 && testNode->getSize() == 6);
        SANITY_CHECK(testAccessor.setEmptyArray("ea"));
        SANITY_CHECK(testAccessor.getType("ea") == OMType::Array);
        SANITY_CHECK(testAccessor.getSize() == 7 && testNode->getSize() == 7);
        SANITY_CHECK(testAccessor.setEmptyMap("eo"));
        SANITY_CHECK(testAccessor.getType("eo") == OMType::Map);
        SANITY_CHECK(testAccessor.getSize() == 8 && testNode->getSize() == 8);
        // The scalar getters of the map itself give their defaults, however many members it has.
        SANITY_CHECK(testAccessor.getString() == "" && testAccessor.getBool() == false);
        SANITY_CHECK(testAccessor.getInt() == 0 && testAccessor.getFloat() == 0.0);
        const StringList mapKeys = testAccessor.getMapKeys();
        // The keys come back sorted, not in the order of insertion, which was b1, i1, d1, s1, u1,
        // n1, ea, eo.
        SANITY_CHECK(mapKeys == StringList({"b1", "d1", "ea", "eo", "i1", "n1", "s1", "u1"}));

        // 7. Array elements through the accessor.
        SANITY_CHECK(testAccessor.setEmptyArray());
        SANITY_CHECK(testNode->getType() == OMType::Array && testAccessor.getType() == OMType::Array);
        // Index 2 lies beyond the end of the empty array; reading there gives false and Undefined,
        // not an error.
        SANITY_CHECK(testAccessor.getBool(2) == false);
        SANITY_CHECK(testAccessor.getType(2) == OMType::Undefined);
        // Writing beyond the end stretches the array: setting index 2 of an empty one gives size
        // 3, with undefined entries at 0 and 1. Index 0 is checked for that a few lines down.
        SANITY_CHECK(testAccessor.set(2, true));
        SANITY_CHECK(testAccessor.getType(2) == OMType::Bool && testAccessor.getBool(2) == true);
        SANITY_CHECK(testNode->getSize() == 3 && testAccessor.getSize() == 3);
        SANITY_CHECK(testAccessor.getString() == "" && testAccessor.getBool() == false);
        SANITY_CHECK(testAccessor.getInt() == 0 && testAccessor.getFloat() == 0.0);
        SANITY_CHECK(testAccessor.set(2, false));
        SANITY_CHECK(testAccessor.getType(2) == OMType::Bool && testAccessor.getBool(2) == false);
        SANITY_CHECK(testNode->getSize() == 3 && testAccessor.getSize() == 3);
        SANITY_CHECK(testAccessor.getType(0) == OMType::Undefined);
        SANITY_CHECK(testAccessor.set(3, (OMInt) 12));
        SANITY_CHECK(testAccessor.getType(3) == OMType::Int && testAccessor.getInt(3) == 12);
        SANITY_CHECK(testAccessor.getSize() == 4);
        SANITY_CHECK(testAccessor.set(4, (OMFloat) 111.0));
        SANITY_CHECK(testAccessor.getType(4) == OMType::Float && testAccessor.getFloat(4) == 111.0);
        SANITY_CHECK(testAccessor.getSize() == 5);
        SANITY_CHECK(testAccessor.set(5, "xyz"));
        SANITY_CHECK(testAccessor.getType(5) == OMType::String && testAccessor.getString(5) == "xyz");
        SANITY_CHECK(testAccessor.getSize() == 6);
        SANITY_CHECK(testAccessor.getType() == OMType::Array && testNode->getType() == OMType::Array);
        SANITY_CHECK(testAccessor.setUndefined(6));
        // An undefined element at the end still lengthens the array, here from 6 to 7.
        SANITY_CHECK(testAccessor.getType(6) == OMType::Undefined && testAccessor.getSize() == 7);
        SANITY_CHECK(testAccessor.setNull(7));
        SANITY_CHECK(testAccessor.getType(7) == OMType::Null && testAccessor.getSize() == 8);
        SANITY_CHECK(testAccessor.setEmptyArray(8));
        SANITY_CHECK(testAccessor.getType(8) == OMType::Array && testAccessor.getSize(8) == 0);
        SANITY_CHECK(testAccessor.getSize() == 9);
        SANITY_CHECK(testAccessor.setEmptyMap(9));
        SANITY_CHECK(testAccessor.getType(9) == OMType::Map && testAccessor.getSize(9) == 0);
        SANITY_CHECK(testAccessor.getSize() == 10);

        // 8. Document 1 through reference paths.
        const std::string& jsonStr = document1();
        // This node stays unchanged to the end of stage 14, where the document built by hand is
        // compared with it.
        OMStoredPtr parsedNode = OMStored::undefinedFactory();
        SANITY_CHECK(parsedNode);
        SANITY_CHECK(ParseTask::call(parsedNode, jsonStr));
        SANITY_CHECK(parsedNode->setIsDataStructure(true));
        OMAccessor parsedAccessor(parsedNode);
        SANITY_CHECK(parsedAccessor.getSize() == 2 && parsedAccessor.getType() == OMType::Map);
        SANITY_CHECK(parsedAccessor.getSize("main") == 2 && parsedAccessor.getType("main") == OMType::Map);
        IOMNodePtr matchList;
        SANITY_CHECK(AccessOMNodeTask::call(parsedAccessor, AccessType::GET, "main/val1", matchList, OM_REF_SELECTOR_FIRST_MATCH));
        // A scalar has size 0, not 1; size counts members or elements.
        SANITY_CHECK(matchList && matchList->getType() == OMType::Int && matchList->getSize() == 0);
        SANITY_CHECK(parsedAccessor.getSize("other") == 4 && parsedAccessor.getType("other") == OMType::Map);
        SANITY_CHECK(AccessOMNodeTask::call(parsedAccessor, AccessType::GET, "other/val5", matchList, OM_REF_SELECTOR_SINGLE_ELEMENT_OR_ARRAY));
        // With this selector a single match is returned as itself and several matches as an array.
        // Here the one match happens to be an array, so the size 3 is that of val5, not a number
        // of matches.
        SANITY_CHECK(matchList && matchList->getSize() == 3 && matchList->getType() == OMType::Array);
        // An index may be written in brackets or as a plain path step; both count from 0, so 1
        // picks \"def5\".
        SANITY_CHECK(AccessOMNodeTask::call(parsedAccessor, AccessType::GET, "other/val5/[1]", matchList, OM_REF_SELECTOR_SINGLE_ELEMENT_OR_ARRAY));
        SANITY_CHECK(matchList && matchList->getType() == OMType::String);
        SANITY_CHECK(AccessOMNodeTask::call(parsedAccessor, AccessType::GET, "other/val5/1", matchList, OM_REF_SELECTOR_SINGLE_ELEMENT_OR_ARRAY));
        SANITY_CHECK(matchList && matchList->getType() == OMType::String);
        SANITY_CHECK(AccessOMNodeTask::call(parsedAccessor, AccessType::GET, "main/val1", matchList, OM_REF_SELECTOR_SINGLE_ELEMENT_OR_ARRAY));
        SANITY_CHECK(matchList && matchList->getInt() == 12);
        struct PathRow {
            const char* path;
            const char* value;
        };
        // Spellings of the same paths: slashes at the start and end are optional, and a name may
        // stand in brackets, with or without quotes.
        const PathRow pathRows[] = {
            {"main/val2", "abc"}, {"/main/val2", "abc"}, {"main/val2/", "abc"}, {"/main/val2/", "abc"},
            {"other/val5/[1]", "def5"}, {"other/val5/1", "def5"}, {"other/val5/[1]", "def5"}, {"/other/val5/1", "def5"},
            {"/other/val5/1/", "def5"}, {"other/val5/[1]", "def5"}, {"other/[val5]/[1]", "def5"},
            {"other/[\"val5\"]/[1]", "def5"},
        };
        for (const PathRow& row : pathRows) {
            isRowFailed = true;
            // Cleared so that a call that writes no result cannot pass with the match of the row
            // before.
            matchList.reset();
            SANITY_CHECK(AccessOMNodeTask::call(parsedAccessor, AccessType::GET, row.path, matchList, OM_REF_SELECTOR_SINGLE_ELEMENT_OR_ARRAY));
            SANITY_CHECK(matchList && matchList->getString() == row.value);
            isRowFailed = false;
        }
        if (isRowFailed) {
            break;
        }
        IOMNodePtr val51Node;
        SANITY_CHECK(AccessOMNodeTask::call(parsedAccessor, AccessType::GET, "other/val5[1]", val51Node, OM_REF_SELECTOR_SINGLE_ELEMENT_OR_ARRAY));
        SANITY_CHECK(val51Node);
        std::shared_ptr<OMNode> val51StoredData = std::dynamic_pointer_cast<OMNode>(val51Node);
        SANITY_CHECK(val51StoredData);
        // The selector gives the normal form, whatever spelling found the node: \"other/val5[1]\"
        // comes back as \"/other/val5/1\".
        SANITY_CHECK(val51StoredData->getSelector() == "/other/val5/1");

        // 9. Document 1 built through the accessor.
        OMStoredPtr constructNode = OMStored::undefinedFactory();
        SANITY_CHECK(constructNode);
        // Parsing the word undefined succeeds and leaves the node Undefined, so the build below
        // starts from nothing.
        SANITY_CHECK(ParseTask::call(constructNode, "undefined"));
        SANITY_CHECK(constructNode);
        SANITY_CHECK(constructNode->setIsDataStructure(true));
        OMAccessor constructAccessor(constructNode);
        SANITY_CHECK(constructAccessor.getType() == OMType::Undefined);
        SANITY_CHECK(constructAccessor.setEmptyMap());
        SANITY_CHECK(constructAccessor.getType() == OMType::Map);
        IOMNodePtr mainConstructNode = OMStored::undefinedFactory();
        SANITY_CHECK(mainConstructNode);
        // The node is attached while still undefined and filled afterwards through its own
        // accessor. Stage 12 reads those values through the root, so the attached node must be the
        // one filled here.
        SANITY_CHECK(constructAccessor.set("main", mainConstructNode));
        OMAccessor mainConstructAccessor(mainConstructNode);
        SANITY_CHECK(mainConstructAccessor.getType() == OMType::Undefined);
        SANITY_CHECK(mainConstructAccessor.setEmptyMap());
        SANITY_CHECK(mainConstructAccessor.getType() == OMType::Map);
        SANITY_CHECK(mainConstructAccessor.set("val1", (OMInt) 12));
        SANITY_CHECK(mainConstructAccessor.set("val2", "abc"));
        // The returned node must be used from here on, not the one passed in; what is written to
        // it has to appear in the document.
        IOMNodePtr otherConstructNode = constructNode->setSyncToCloned("other", OMStored::undefinedFactory());
        SANITY_CHECK(otherConstructNode);
        OMAccessor otherConstructAccessor(otherConstructNode);
        SANITY_CHECK(otherConstructAccessor.getType() == OMType::Undefined);
        SANITY_CHECK(otherConstructAccessor.setEmptyMap());
        SANITY_CHECK(otherConstructAccessor.getType() == OMType::Map);
        SANITY_CHECK(otherConstructAccessor.set("val1", (OMInt) 99));
        SANITY_CHECK(otherConstructAccessor.set("val3", "abc"));
        // Set ahead of val5, although it comes last in document 1, so the comparison in stage 14
        // also shows that the order of insertion does not matter.
        SANITY_CHECK(otherConstructAccessor.set("val6", "${APPPATH} -n net.vantrel.coordinator.reflector"));
        IOMNodePtr val5ConstructNode;
        // val5 does not exist yet: GET_CREATE makes it and hands it back, ready to become an
        // array.
        SANITY_CHECK(AccessOMNodeTask::call(otherConstructAccessor, AccessType::GET_CREATE, "val5", val5ConstructNode, OM_REF_SELECTOR_FIRST_MATCH));
        SANITY_CHECK(val5ConstructNode);
        OMAccessor val5ConstructAccessor(val5ConstructNode);
        SANITY_CHECK(val5ConstructAccessor.setEmptyArray());
        SANITY_CHECK(val5ConstructAccessor.set(0, "abc5"));
        SANITY_CHECK(val5ConstructAccessor.set(1, "def5"));
        SANITY_CHECK(val5ConstructAccessor.set(2, "ghi5"));

        // 10. Document 2, assignment of match lists, and SET through select().
        const std::string& json2Str = document2();
        OMStoredPtr parsed2Node = OMStored::undefinedFactory();
        SANITY_CHECK(parsed2Node);
        SANITY_CHECK(ParseTask::call(parsed2Node, json2Str));
        SANITY_CHECK(parsed2Node->setIsDataStructure(true));
        // Copied before the SET further down changes the v1 member of t1; the comparison with
        // document 3 needs the original text.
        OMStoredPtr t1Node = OMStored::cloneFactory(parsed2Node->getOMNode("t1"), SIZE_MAX);
        SANITY_CHECK(t1Node);
        OMAccessor parsed2Accessor(parsed2Node);
        matchList.reset();
        SANITY_CHECK(AccessOMNodeTask::call(parsed2Accessor, AccessType::GET, "+.+/v1", matchList, OM_REF_SELECTOR_ARRAY));
        // The plus asks for at least one level above v1, so the v1 at the root is left out: 3 in
        // t1, 3 in t2 and one each in t3 and t4 make 8.
        SANITY_CHECK(matchList && matchList->getType() == OMType::Array && matchList->getSize() == 8);
        matchList.reset();
        SANITY_CHECK(AccessOMNodeTask::call(parsed2Accessor, AccessType::GET, "*.+/v1", matchList, OM_REF_SELECTOR_ARRAY));
        // The star also allows no level at all, which adds the v1 at the root and gives 9.
        SANITY_CHECK(matchList && matchList->getType() == OMType::Array && matchList->getSize() == 9);
        OMStoredPtr assignTo = OMStored::undefinedFactory();
        SANITY_CHECK(assignTo);
        // Two ways to copy a match list, assignment here and cloning below, must give equal
        // content.
        SANITY_CHECK(SetAndAccessTask::call(*assignTo, matchList));
        SANITY_CHECK(assignTo->getSize() == 9);
        OMStoredPtr assignTo2 = OMStored::cloneFactory(matchList, SIZE_MAX);
        SANITY_CHECK(assignTo2);
        SANITY_CHECK(assignTo2->getSize() == 9);
        SANITY_CHECK(assignTo->cmpOp_EQ(*assignTo2));
        OMAccessor accessorAssignTo2(assignTo2);
        // Changing one element of the clone must make the two lists differ; if they shared
        // elements, they would still be equal.
        SANITY_CHECK(accessorAssignTo2.set(1, (OMInt) 9999));
        SANITY_CHECK(assignTo->cmpOp_NE(*assignTo2));
        matchList.reset();
        SANITY_CHECK(AccessOMNodeTask::call(parsed2Accessor, AccessType::GET, "select()/$.+/v1", matchList, OM_REF_SELECTOR_FIRST_MATCH));
        // select() gathers its matches in one result, so even the first-match selector gives all
        // 4. The dollar sign stands for exactly one level: the v1 of t1, t2, t3 and t4, not the
        // root's or the deeper ones.
        SANITY_CHECK(matchList && matchList->getSize() == 4);
        IOMNodePtr int1661144 = OMStored::undefinedFactory();
        SANITY_CHECK(int1661144);
        SANITY_CHECK(int1661144->set((OMInt) 1661144));
        // SET on a selection writes into the selected members of the document itself, not into the
        // gathered list.
        SANITY_CHECK(AccessOMNodeTask::call(parsed2Accessor, AccessType::SET, "select()/$.+/v1", int1661144, OM_REF_SELECTOR_SINGLE_ELEMENT_OR_ARRAY));
        // The opening and closing quotes keep names such as bv1 and v1c out of the count, and the
        // text form has no blank after the colon.
        const size_t count2 = countOf(parsed2Accessor.stringify(), "\"v1\":1661144");
        SANITY_CHECK(count2 == 4);
        const std::string& json3Str = document3();
        OMStoredPtr parsed3Node = OMStored::undefinedFactory();
        SANITY_CHECK(parsed3Node);
        SANITY_CHECK(ParseTask::call(parsed3Node, json3Str));
        // Works on the copy taken above, which still has its old v1 although the document now
        // holds 1661144 there.
        SANITY_CHECK(parsed3Node->cmpOp_EQ(*t1Node));

        // 11. Match counts on Document 2 (a negative count: an Array of that size).
        struct CountRow {
            const char* path;
            int64_t count;
        };
        // Name patterns are searched for anywhere in the name unless anchored: $v1 fits the 9
        // plain v1 and also bv1, v1c, dv1e, fv1gg and hhv1iii, 14 in all. With ^.{0,1}v1.{0,1}$ at
        // most one letter may stand on each side, which leaves the 9 plus bv1, v1c and dv1e, 12 in
        // all. The forms $ and {} give the same counts, as both stand for one level.
        const CountRow countRows[] = {
            {"count()/*.*/$v1", 14}, {"count()/*.*/$.*v1.*", 14}, {"count()/*.*/$^.*v1.*$", 14},
            {"count()/*.*/$v1", 14}, {"count()/*.*/$.*v1.*", 14}, {"count()/*.*/$^.*v1.*$", 14},
            {"/*.*/<=v2", -34}, {"count()/*.*/<=v2", 34}, {"count()/*.*/<v2", 26}, {"count()/*.*/!>=v2", 26},
            {"count()/*.*/!<v2", 12}, {"count()/*.*/>=v2", 12}, {"count()/*.*/!=xxx", 38}, {"count()/*.*/$.+", 38},
            {"count()/*.*/+.+", 38}, {"count()/$.*/<=v2", 21}, {"count()/$.*/<v2", 17}, {"count()/$.*/!>=v2", 17},
            {"count()/$.*/!<v2", 8}, {"count()/$.*/>=v2", 8}, {"count()/$.*/!=xxx", 25}, {"count()/$.*/$.+", 25},
            {"count()/$.*/+.+", 33}, {"count()/$.*/!=xxx", 25}, {"count()/*.*/$v1.", 4}, {"count()/*.*/$v1.+", 4},
            {"count()/*.*/$^.*v1.+$", 4}, {"count()/*.*/$^.*v1..*$", 4}, {"count()/*.*/{}v1.", 4},
            {"count()/*.*/{}v1.+", 4}, {"count()/*.*/{}^.*v1.+$", 4}, {"count()/*.*/{}^.*v1..*$", 4},
            {"count()/*.*/$.+v1", 4}, {"count()/*.*/$.+v1.*", 4}, {"count()/*.*/$^.+v1.*$", 4},
            {"count()/*.*/$.v1", 4}, {"count()/*.*/$^.v1", 3}, {"count()/*.*/$^..*v1.*$", 4},
            {"count()/*.*/$.+v1.+", 3}, {"count()/*.*/$.v1.", 3}, {"count()/*.*/$^.+v1.+", 3},
            {"count()/*.*/$.+v1.+$", 3}, {"count()/*.*/$^.+v1.+$", 3}, {"count()/*.*/$^.{1,}v1.{1,}$", 3},
            {"count()/*.*/$^.{0,1}v1.{0,1}$", 12}, {"count()/*.*/$^.?v1.?$", 12},
        };
        for (const CountRow& row : countRows) {
            isRowFailed = true;
            matchList.reset();
            // The returned status is not looked at; the cleared matchList shows whether a result
            // arrived.
            AccessOMNodeReadOnlyTask::call(parsed2Accessor, row.path, matchList, OM_REF_SELECTOR_SINGLE_ELEMENT_OR_ARRAY);
            SANITY_CHECK(matchList);
            if (row.count < 0) {
                // The minus is applied before the cast, so -34 becomes 34.
                SANITY_CHECK(matchList->getType() == OMType::Array && matchList->getSize() == (size_t) -row.count);
            } else {
                SANITY_CHECK(matchList->getInt() == row.count);
            }
            isRowFailed = false;
        }
        if (isRowFailed) {
            break;
        }

        // 12. Counts and selections on the built Document 1.
        struct ReadOnlyRow {
            const char* path;
            OMInt value;
        };
        // With the star, main itself counts as the match with no level, next to val1, so that
        // count is 2; with plus, $ or {} only val1 remains. A single match without count() gives
        // its value, 12.
        const ReadOnlyRow readOnlyRows[] = {
            {"main/count()/val1", 1}, {"['main']/count()/val1", 1}, {"main/count()/+^v.*1$", 1},
            {"main/+^v.*1$", 12}, {"main/count()/$^v.*1$", 1}, {"main/{}^v.*1$", 12}, {"main/count()/*^v.*1$", 2},
        };
        for (const ReadOnlyRow& row : readOnlyRows) {
            isRowFailed = true;
            matchList.reset();
            AccessOMNodeReadOnlyTask::call(constructAccessor, row.path, matchList, OM_REF_SELECTOR_SINGLE_ELEMENT_OR_ARRAY);
            SANITY_CHECK(matchList && matchList->getInt() == row.value);
            isRowFailed = false;
        }
        if (isRowFailed) {
            break;
        }
        matchList.reset();
        AccessOMNodeReadOnlyTask::call(constructAccessor, "main/*^v.*1$", matchList, OM_REF_SELECTOR_SINGLE_ELEMENT_OR_ARRAY);
        // Two matches, main and val1, so the selector returns a list and not the single value.
        SANITY_CHECK(matchList && matchList->getSize() != 1);
        // Each of these paths yields two entries, the names or values of two nodes. {1} and {1,1}
        // ask for exactly one level, as an empty {} does.
        const char* const twoMemberPaths[] = {"main/name()/*^v.*1$", "main/!^v.*$", "main/{}^v.*$", "main/{}^v.*$",
                                              "main/{1}^v.*$", "main/{1,1}^v.*$"};
        for (const char* path : twoMemberPaths) {
            isRowFailed = true;
            matchList.reset();
            SANITY_CHECK(AccessOMNodeTask::call(constructAccessor, AccessType::GET, path, matchList, OM_REF_SELECTOR_SINGLE_ELEMENT_OR_ARRAY));
            SANITY_CHECK(matchList && matchList->getType() == OMType::Array && matchList->getSize() == 2);
            isRowFailed = false;
        }
        if (isRowFailed) {
            break;
        }

        // 13. Whole-tree selection, index ranges and a bad expression.
        matchList.reset();
        SANITY_CHECK(AccessOMNodeTask::call(parsed2Accessor, AccessType::GET, "/*.*/+.+", matchList, OM_REF_SELECTOR_SINGLE_ELEMENT_OR_ARRAY));
        // Most nodes can be reached by more than one split between the two patterns, for instance
        // t1/v1 with none or one level taken by the star. Each still appears once, so the result
        // is the 38 nodes of the tree.
        SANITY_CHECK(matchList && matchList->getType() == OMType::Array && matchList->getSize() == 38);
        // The accessor keeps the list alive, so matchList can be cleared and reused for the next
        // result.
        OMAccessor matchListAccessor(matchList);
        matchList.reset();
        SANITY_CHECK(AccessOMNodeTask::call(matchListAccessor, AccessType::GET, "/[2-5]", matchList, OM_REF_SELECTOR_SINGLE_ELEMENT_OR_ARRAY));
        // Both ends of the range belong to it: indexes 2, 3, 4 and 5.
        SANITY_CHECK(matchList && matchList->getType() == OMType::Array && matchList->getSize() == 4);
        matchList.reset();
        // The pattern after the dollar sign is malformed. The call must report failure and leave
        // the cleared matchList null.
        SANITY_CHECK(! AccessOMNodeTask::call(constructAccessor, AccessType::GET, "main/$?^v.*$", matchList, OM_REF_SELECTOR_SINGLE_ELEMENT_OR_ARRAY));
        SANITY_CHECK(! matchList);
        SANITY_CHECK(AccessOMNodeTask::call(constructAccessor, AccessType::GET, "$.+/$^v.*$", matchList, OM_REF_SELECTOR_SINGLE_ELEMENT_OR_ARRAY));
        // Two members of main and four of other; stage 15 adds more to main, so this must come
        // first.
        SANITY_CHECK(matchList && matchList->getType() == OMType::Array && matchList->getSize() == 6);
        matchList.reset();
        SANITY_CHECK(AccessOMNodeTask::call(constructAccessor, AccessType::GET, "main/val1", matchList, OM_REF_SELECTOR_SINGLE_ELEMENT_OR_ARRAY));
        SANITY_CHECK(matchList && matchList->getInt() == 12);
        matchList.reset();
        SANITY_CHECK(AccessOMNodeTask::call(constructAccessor, AccessType::GET, "main/val2", matchList, OM_REF_SELECTOR_SINGLE_ELEMENT_OR_ARRAY));
        SANITY_CHECK(matchList && matchList->getString() == "abc");
        matchList.reset();
        SANITY_CHECK(AccessOMNodeTask::call(constructAccessor, AccessType::GET, "other/val5[1]", matchList, OM_REF_SELECTOR_SINGLE_ELEMENT_OR_ARRAY));
        SANITY_CHECK(matchList && matchList->getString() == "def5");

        // 14. Equality and hashes.
        SANITY_CHECK(constructNode != parsedNode);
        // The nodes are different objects, but the accessors compare the content, which was parsed
        // in one case and built by hand in the other.
        SANITY_CHECK(constructAccessor == parsedAccessor);
        // Equal content must give equal hashes, although the members were added in another order.
        SANITY_CHECK(constructAccessor.hash() == parsedAccessor.hash());
        // A part of the document must not hash like the whole. All three checks have to precede
        // the changes of the next stage.
        SANITY_CHECK(otherConstructAccessor.hash() != parsedAccessor.hash());

        // 15. Setting through paths.
        IOMNodePtr setValue = OMStored::factory((OMInt) 1122);
        // The member does not exist yet; setting through a path creates it.
        SANITY_CHECK(SetterTask::call(constructAccessor, "main/val99", setValue));
        matchList.reset();
        SANITY_CHECK(AccessOMNodeTask::call(constructAccessor, AccessType::GET, "main/val99", matchList, OM_REF_SELECTOR_SINGLE_ELEMENT_OR_ARRAY));
        SANITY_CHECK(matchList && matchList->getInt() == 1122);
        matchList.reset();
        SANITY_CHECK(AccessOMNodeTask::call(constructAccessor, AccessType::GET, "main/val99", matchList, OM_REF_SELECTOR_FIRST_MATCH));
        SANITY_CHECK(matchList && matchList->getInt() == 1122);
        // The accessor takes the whole string as one member name, not as a path. No member is
        // called \"main/val99\", so the default 0 comes back.
        SANITY_CHECK(constructAccessor.getInt("main/val99") == 0);
        // None of these levels exists yet. The setter has to create the array val98, a map in its
        // element 1, the array www and a map in its element 2 before it can store ttt.
        const std::string deepPath = "main/val98[1]/vvv/www[2]/ttt";
        setValue = OMStored::factory((OMInt) 1123);
        SANITY_CHECK(SetterTask::call(constructAccessor, deepPath, setValue));
        matchList.reset();
        SANITY_CHECK(AccessOMNodeTask::call(constructAccessor, AccessType::GET, deepPath, matchList, OM_REF_SELECTOR_FIRST_MATCH));
        SANITY_CHECK(matchList && matchList->getInt() == 1123 && matchList->getType() == OMType::Int);
        setValue = OMStored::factory((OMInt) 1121);
        SANITY_CHECK(SetterTask::call(constructAccessor, deepPath, setValue));
        matchList.reset();
        SANITY_CHECK(AccessOMNodeTask::call(constructAccessor, AccessType::GET, deepPath, matchList, OM_REF_SELECTOR_FIRST_MATCH));
        // Writing again to a path that now exists replaces the value, here 1123 by 1121.
        SANITY_CHECK(matchList && matchList->getInt() == 1121 && matchList->getType() == OMType::Int);
        setValue = OMStored::factory("xxx");
        SANITY_CHECK(SetterTask::call(constructAccessor, deepPath, setValue));
        matchList = GetterTask::call(constructAccessor, deepPath, OM_REF_SELECTOR_FIRST_MATCH);
        // A replacement may also change the type of the node, from Int to String.
        SANITY_CHECK(matchList && matchList->getString() == "xxx" && matchList->getType() == OMType::String);
        // Again the accessor looks for a member whose name is the whole path and finds none.
        SANITY_CHECK(constructAccessor.getString(deepPath) != "xxx");
        SANITY_CHECK(constructAccessor.getType(deepPath) != OMType::String);
        setValue = OMStored::undefinedFactory();
        // Makes main/val98 itself undefined, which cuts off the subtree below it but keeps the
        // member.
        SANITY_CHECK(SetterTask::call(constructAccessor, "main/val98", setValue));
        // Nothing is found below the undefined member: a read without a match gives no value
        // or an undefined one.
        matchList = GetterTask::call(constructAccessor, deepPath, OM_REF_SELECTOR_FIRST_MATCH);
        SANITY_CHECK(! matchList || matchList->getType() == OMType::Undefined);
        matchList = GetterTask::call(constructAccessor, "main/count()/{}.*", OM_REF_SELECTOR_FIRST_MATCH);
        // val1, val2, val98 and val99: the undefined val98 is still a member and is counted.
        SANITY_CHECK(matchList && matchList->getInt() == 4);
        matchList.reset();
        SANITY_CHECK(AccessOMNodeTask::call(constructAccessor, AccessType::GET, "main/name()/{}.*", matchList, OM_REF_SELECTOR_FIRST_MATCH));
        // The accessor is pointed at the new list of names and lets go of the 38 matches of stage
        // 13.
        SANITY_CHECK(matchListAccessor.set(matchList));
        SANITY_CHECK(matchListAccessor.getSize() == 4);
        SANITY_CHECK(matchListAccessor.getString(0) == "val1" && matchListAccessor.getString(1) == "val2");
        // The names come sorted: val99 was added before val98 but is listed after it.
        SANITY_CHECK(matchListAccessor.getString(2) == "val98" && matchListAccessor.getString(3) == "val99");

        // 16. SET over several levels.
        setValue = OMStored::factory((OMInt) 99887766);
        // One level named t1 to t4, then any number of levels, then v1. That selects 3 nodes in
        // t1, 3 in t2 and one each in t3 and t4, 8 in all; the v1 at the root is not below any of
        // them.
        SANITY_CHECK(AccessOMNodeTask::call(parsed2Accessor, AccessType::SET, "{}^t[1234]$/*.*/v1", setValue, OM_REF_SELECTOR_ARRAY));
        // Also covers the four members that were set to 1661144 before and must now be
        // overwritten.
        const size_t count = countOf(parsed2Accessor.stringify(), "\"v1\":99887766");
        SANITY_CHECK(count == 8);
        retVal = true;
    VTL_CATCH
    return retVal;
}

// The scope, the accessor and the parsed expression of parserSteps() are locals too and hold
// nodes, so the count is right only after it has returned.
bool OMTest::test_parser()
{
    bool retVal = false;
    VTL_TRY
        const OMInt curOMStoredCount = OMStored::getOMStoredCount();
        SANITY_CHECK(parserSteps());
        SANITY_CHECK(OMStored::getOMStoredCount() == curOMStoredCount);
        retVal = true;
    VTL_CATCH
    return retVal;
}

namespace {

// What a folded literal or operation gives.
// FAILS: the parse fails; REFUSED: it fails and leaves the node Undefined.
enum class Expect { BOOL, INT, STRING, SIZE, EQUALS_TEST_NODE, NOTHING, FAILS, REFUSED };

// One text and what parsing it must give. Which of the last two fields is read depends on expect;
// with NOTHING just the type is compared.
struct ParserRow {
    const char* text;
    const char* source; // the text as the test writes it, for the line of a failed check
    Expect expect;
    OMType type;
    OMInt intValue; // Bool (0/1), Int, size
    const char* stringValue;
};

// A row keeps its text's spelling, so that a failed check names the text as the test writes it.
#define VTL_PARSER_ROW(text, ...) ParserRow{text, #text, __VA_ARGS__}

// Serves only the log line of a failed check; the comparison itself uses the enum value. Types
// without a case of their own, such as Float or Null, are printed as Undefined, so a row of a new
// type needs a case here to be logged correctly.
const char* typeName(OMType type)
{
    switch (type) {
    case OMType::Bool: return "Bool";
    case OMType::Int: return "Int";
    case OMType::String: return "String";
    case OMType::Array: return "Array";
    case OMType::Map: return "Map";
    case OMType::NaN: return "NaN";
    case OMType::Expression: return "Expression";
    case OMType::Function: return "Function";
    default: return "Undefined";
    }
}

// The line of a failed check of `text`: what SANITY_CHECK logs for the check written out.
std::string rowCheckLine(const std::string& text)
{
    // Row checks would otherwise all be logged with the same expression, in terms of row fields,
    // and the failing text could not be told from the log.
    return "SANITY_CHECK failed: '" + text + "' evaluates to false";
}

// Checks one row; a failed check is logged with the row's own text and value.
bool parserRow(const ParserRow& row, const OMStoredPtr& testNode, const OMStoredPtr& testNode2)
{
    bool retVal = false;
    VTL_TRY
        const std::string source = row.source;
        // For these two kinds the parse must return false; the type and value fields of the row
        // are not looked at.
        if (row.expect == Expect::FAILS || row.expect == Expect::REFUSED) {
            SANITY_CHECK_LINE(rowCheckLine("! ParseTask::call(testNode, " + source + ")").c_str(),
                              ! ParseTask::call(testNode, row.text));
            // REFUSED asks for more than FAILS: nothing of the rejected text may be left in the
            // node.
            if (row.expect == Expect::REFUSED) {
                SANITY_CHECK(testNode->getType() == OMType::Undefined);
            }
        } else if (row.expect == Expect::EQUALS_TEST_NODE) {
            // Parsed into the second node, because the first still holds the result of the row
            // before, which is the other side of the comparison. Such a row must directly follow
            // the one it is equal to.
            SANITY_CHECK_LINE(rowCheckLine("ParseTask::call(testNode2, " + source + ")").c_str(),
                              ParseTask::call(testNode2, row.text));
            SANITY_CHECK(testNode2->cmpOp_EQ(*testNode));
        } else {
            SANITY_CHECK_LINE(rowCheckLine("ParseTask::call(testNode, " + source + ")").c_str(),
                              ParseTask::call(testNode, row.text));
            SANITY_CHECK_LINE(rowCheckLine(std::string("testNode->getType() == OMType::") + typeName(row.type)).c_str(),
                              testNode->getType() == row.type);
            // A kind that fits none of these branches, NOTHING, passes on its type alone.
            if (row.expect == Expect::BOOL) {
                const char* value = row.intValue != 0 ? "true" : "false";
                SANITY_CHECK_LINE(rowCheckLine(std::string("testNode->getBool() == ") + value).c_str(),
                                  testNode->getBool() == (row.intValue != 0));
            } else if (row.expect == Expect::INT) {
                SANITY_CHECK_LINE(rowCheckLine("testNode->getInt() == " + std::to_string(row.intValue)).c_str(),
                                  testNode->getInt() == row.intValue);
            } else if (row.expect == Expect::STRING) {
                SANITY_CHECK_LINE(
                    rowCheckLine(std::string("testNode->getString() == \"") + row.stringValue + "\"").c_str(),
                    testNode->getString() == row.stringValue);
            } else if (row.expect == Expect::SIZE) {
                SANITY_CHECK_LINE(rowCheckLine("testNode->getSize() == " + std::to_string(row.intValue)).c_str(),
                                  testNode->getSize() == (size_t) row.intValue);
            }
        }
        retVal = true;
    VTL_CATCH
    return retVal;
}

// Every row of the table, in order, up to the first that fails.
template <size_t N>
bool parserRows(const ParserRow (&rows)[N], const OMStoredPtr& testNode, const OMStoredPtr& testNode2)
{
    // Stops at the first false. The rows are passed as a reference to an array, which keeps the
    // length N that std::end needs and a pointer would lose. Running them in order matters, as
    // they share the two nodes.
    return std::all_of(std::begin(rows), std::end(rows),
                       [&](const ParserRow& row) { return parserRow(row, testNode, testNode2); });
}

} // namespace

// Texts that fold to a value come first, and then scripts that need a scope. From there on
// testNode, expression, scope and accessor are reused from script to script.
bool OMTest::parserSteps()
{
    bool retVal = false;
    VTL_TRY
        OMStoredPtr testNode = OMStored::undefinedFactory();
        OMStoredPtr testNode2 = OMStored::undefinedFactory();
        SANITY_CHECK(testNode && testNode2);
        // Refers to no node yet; it is pointed at the scope once the first script has run.
        OMAccessor accessor;

        // 1. Literals and constant folding.
        const ParserRow literalRows[] = {
            VTL_PARSER_ROW("true", Expect::BOOL, OMType::Bool, 1, nullptr),
            VTL_PARSER_ROW("!true", Expect::BOOL, OMType::Bool, 0, nullptr),
            VTL_PARSER_ROW("!!true", Expect::BOOL, OMType::Bool, 1, nullptr),
            VTL_PARSER_ROW("!!!true", Expect::BOOL, OMType::Bool, 0, nullptr),
            VTL_PARSER_ROW("!((! (!true)))", Expect::BOOL, OMType::Bool, 0, nullptr),
            VTL_PARSER_ROW("false", Expect::BOOL, OMType::Bool, 0, nullptr),
            VTL_PARSER_ROW("!false", Expect::BOOL, OMType::Bool, 1, nullptr),
            VTL_PARSER_ROW("!!false", Expect::BOOL, OMType::Bool, 0, nullptr),
            VTL_PARSER_ROW("!!!false", Expect::BOOL, OMType::Bool, 1, nullptr),
            VTL_PARSER_ROW("!((! (!false)))", Expect::BOOL, OMType::Bool, 1, nullptr),
            VTL_PARSER_ROW("[1,2,3]", Expect::SIZE, OMType::Array, 3, nullptr),
            VTL_PARSER_ROW("![1,2,3]", Expect::BOOL, OMType::Bool, 0, nullptr),
            VTL_PARSER_ROW("{'a':'b','c':'d'}", Expect::SIZE, OMType::Map, 2, nullptr),
            VTL_PARSER_ROW("{\"c\":\"d\", a:\"b\"}", Expect::EQUALS_TEST_NODE, OMType::Map, 0, nullptr),
            VTL_PARSER_ROW("!{'a':'b','c':'d'}", Expect::BOOL, OMType::Bool, 0, nullptr),
            VTL_PARSER_ROW("-true", Expect::INT, OMType::Int, -1, nullptr),
            VTL_PARSER_ROW("-false", Expect::INT, OMType::Int, 0, nullptr),
            VTL_PARSER_ROW("-+true", Expect::INT, OMType::Int, -1, nullptr),
            VTL_PARSER_ROW("-+false", Expect::INT, OMType::Int, 0, nullptr),
            VTL_PARSER_ROW("+-true", Expect::INT, OMType::Int, -1, nullptr),
            VTL_PARSER_ROW("+-false", Expect::INT, OMType::Int, 0, nullptr),
            VTL_PARSER_ROW("++true", Expect::INT, OMType::Int, 2, nullptr),
            VTL_PARSER_ROW("++false", Expect::INT, OMType::Int, 1, nullptr),
            VTL_PARSER_ROW("--true", Expect::INT, OMType::Int, 0, nullptr),
            VTL_PARSER_ROW("--false", Expect::INT, OMType::Int, -1, nullptr),
            VTL_PARSER_ROW("true + true", Expect::INT, OMType::Int, 2, nullptr),
            VTL_PARSER_ROW("1 + 2 * 3", Expect::INT, OMType::Int, 7, nullptr),
            VTL_PARSER_ROW("(1 + 2) * 3", Expect::INT, OMType::Int, 9, nullptr),
            VTL_PARSER_ROW("(1+2)*3", Expect::INT, OMType::Int, 9, nullptr),
            VTL_PARSER_ROW("typeof \"abc\"", Expect::STRING, OMType::String, 0, "string"),
            VTL_PARSER_ROW("typeof true", Expect::STRING, OMType::String, 0, "boolean"),
            VTL_PARSER_ROW("typeof !true", Expect::STRING, OMType::String, 0, "boolean"),
            VTL_PARSER_ROW("typeof !1", Expect::STRING, OMType::String, 0, "boolean"),
            VTL_PARSER_ROW("typeof -1", Expect::STRING, OMType::String, 0, "number"),
            VTL_PARSER_ROW("typeof -1.2", Expect::STRING, OMType::String, 0, "number"),
            VTL_PARSER_ROW("\"a\" + typeof -1.2", Expect::STRING, OMType::String, 0, "anumber"),
            VTL_PARSER_ROW("1/0", Expect::NOTHING, OMType::NaN, 0, nullptr),
            VTL_PARSER_ROW("a", Expect::NOTHING, OMType::Expression, 0, nullptr),
            VTL_PARSER_ROW("! {a:'b',c:'d'}", Expect::BOOL, OMType::Bool, 0, nullptr),
            VTL_PARSER_ROW("! {a:'b',c:'d)", Expect::FAILS, OMType::Undefined, 0, nullptr),
        };
        // These values appear from parsing alone, without a scope. Booleans count as 1 and 0 in
        // arithmetic, so ++true is 2 and --false is -1. Arrays and maps are true, so negating them
        // gives false. typeof binds tighter than +, which makes \"anumber\", and 1/0 is NaN, not
        // infinity. A bare name cannot be folded and stays an Expression. Maps are equal whatever
        // the order of their keys or the kind of quotes.
        if (! parserRows(literalRows, testNode, testNode2)) {
            break;
        }

        // 2. Comparisons.
        const ParserRow comparisonRows[] = {
            VTL_PARSER_ROW("1 < 2", Expect::BOOL, OMType::Bool, 1, nullptr),
            VTL_PARSER_ROW("1 <= 2", Expect::BOOL, OMType::Bool, 1, nullptr),
            VTL_PARSER_ROW("1 > 2", Expect::BOOL, OMType::Bool, 0, nullptr),
            VTL_PARSER_ROW("1 >= 2", Expect::BOOL, OMType::Bool, 0, nullptr),
            VTL_PARSER_ROW("1 == 2", Expect::BOOL, OMType::Bool, 0, nullptr),
            VTL_PARSER_ROW("1 != 2", Expect::BOOL, OMType::Bool, 1, nullptr),
            VTL_PARSER_ROW("3 < 2", Expect::BOOL, OMType::Bool, 0, nullptr),
            VTL_PARSER_ROW("3 <= 2", Expect::BOOL, OMType::Bool, 0, nullptr),
            VTL_PARSER_ROW("3 > 2", Expect::BOOL, OMType::Bool, 1, nullptr),
            VTL_PARSER_ROW("3 >= 2", Expect::BOOL, OMType::Bool, 1, nullptr),
            VTL_PARSER_ROW("3 == 2", Expect::BOOL, OMType::Bool, 0, nullptr),
            VTL_PARSER_ROW("3 != 2", Expect::BOOL, OMType::Bool, 1, nullptr),
            VTL_PARSER_ROW("3 < 3", Expect::BOOL, OMType::Bool, 0, nullptr),
            VTL_PARSER_ROW("3 <= 3", Expect::BOOL, OMType::Bool, 1, nullptr),
            VTL_PARSER_ROW("3 > 3", Expect::BOOL, OMType::Bool, 0, nullptr),
            VTL_PARSER_ROW("3 >= 3", Expect::BOOL, OMType::Bool, 1, nullptr),
            VTL_PARSER_ROW("3 == 3", Expect::BOOL, OMType::Bool, 1, nullptr),
            VTL_PARSER_ROW("3 != 3", Expect::BOOL, OMType::Bool, 0, nullptr),
        };
        // The pairs 1 and 2, 3 and 2, and 3 and 3 put each of the six operators through less,
        // greater and equal.
        if (! parserRows(comparisonRows, testNode, testNode2)) {
            break;
        }

        // 3. Two parses of one text compare equal.
        SANITY_CHECK(ParseTask::call(testNode, "a"));
        SANITY_CHECK(ParseTask::call(testNode2, "a"));
        SANITY_CHECK(testNode->getType() == OMType::Expression && testNode2->getType() == OMType::Expression);
        // The two expressions come from separate parses, so the comparison has to go by structure,
        // not by identity.
        SANITY_CHECK(testNode->cmpOp_EQ(*testNode2));
        OMExpressionPtr expression = testNode->getExpression();
        SANITY_CHECK(expression);

        // Serves the row loops below in the same way as the flag in jsonSteps().
        bool isRowFailed = false;
        // 4. Evaluation in a scope (5. the texts that must not parse run after its third row).
        OMScopePtr scope = OMScope::factory();
        SANITY_CHECK(scope);
        IOMNodePtr result;
        // Parses the script, empties the scope and evaluates the script in it.
        auto evaluate = [&](const char* script) {
            // Dropped first, so that after a failure no result of an earlier script is left to be
            // taken for this one.
            result.reset();
            // The lambda needs its own block for its checks to leave, and reports through its own
            // flag; the caller then checks the returned value.
            bool isEvaluated = false;
            VTL_TRY
                SANITY_CHECK(ParseTask::call(testNode, script));
                SANITY_CHECK(testNode->getType() == OMType::Expression);
                // Stored outside the lambda on purpose: some steps run the last script again
                // without parsing it.
                expression = testNode->getExpression();
                SANITY_CHECK(expression);
                // Empties the same scope object and does not replace it, so the accessor pointed
                // at it goes on to read the variables of each new script. It also means that no
                // script sees a variable of the one before.
                SANITY_CHECK(scope->setEmptyMap());
                result = ExpressionGetterTask::call(expression, scope);
                isEvaluated = true;
            VTL_CATCH
            return isEvaluated;
        };
        SANITY_CHECK(evaluate("a = 12; b = 14; "));
        SANITY_CHECK(result);
        // Runs the same parsed expression a second time on an empty scope, which shows that
        // evaluating does not use it up.
        SANITY_CHECK(scope->setEmptyMap());
        result = ExpressionGetterTask::call(expression, scope);
        SANITY_CHECK(accessor.set(scope));
        SANITY_CHECK(accessor.getInt("a") == 12 && accessor.getInt("b") == 14);
        SANITY_CHECK(evaluate("a = 12; b = 'x'"));
        // The result of a script is the value of its last statement, here the assignment of 'x'.
        SANITY_CHECK(result && result->getString() == "x");
        SANITY_CHECK(accessor.getInt("a") == 12 && accessor.getString("b") == "x");
        SANITY_CHECK(evaluate("a = 12; b = a*a; c = a + b*b"));
        // b is 12 * 12 = 144, and c is 12 + 144 * 144 = 12 + 20736 = 20748, so multiplication goes
        // before addition.
        SANITY_CHECK(result && result->getType() == OMType::Int && result->getInt() == 20748);
        SANITY_CHECK(accessor.getInt("a") == 12 && accessor.getInt("b") == 144);
        SANITY_CHECK(accessor.getInt("c") == 20748);

        const ParserRow refusedRows[] = {
            VTL_PARSER_ROW("7 = a", Expect::REFUSED, OMType::Undefined, 0, nullptr),
            VTL_PARSER_ROW("{} = 7", Expect::REFUSED, OMType::Undefined, 0, nullptr),
            VTL_PARSER_ROW("[1] = 7", Expect::REFUSED, OMType::Undefined, 0, nullptr),
            VTL_PARSER_ROW("[a] = 7", Expect::REFUSED, OMType::Undefined, 0, nullptr),
            VTL_PARSER_ROW("[1] = a", Expect::REFUSED, OMType::Undefined, 0, nullptr),
            VTL_PARSER_ROW("a ==== 8", Expect::REFUSED, OMType::Undefined, 0, nullptr),
        };
        // Literals cannot be assigned to, and neither can an array literal that contains a name.
        // Each of these must fail when parsed, not later when evaluated.
        if (! parserRows(refusedRows, testNode, testNode2)) {
            break;
        }

        // The same script as before the refused texts, to show that testNode still parses and
        // evaluates normally after them.
        SANITY_CHECK(evaluate("a = 12; b = a*a; c = a + b*b"));
        SANITY_CHECK(result && result->getType() == OMType::Int && result->getInt() == 20748);
        SANITY_CHECK(accessor.getInt("a") == 12 && accessor.getInt("b") == 144);
        SANITY_CHECK(accessor.getInt("c") == 20748);
        SANITY_CHECK(evaluate("a = 12; b = a; ++a"));
        SANITY_CHECK(result && result->getType() == OMType::Int);
        // Numbers are copied on assignment: raising a to 13 leaves b at 12.
        SANITY_CHECK(accessor.getInt("a") == 13 && accessor.getInt("b") == 12);
        SANITY_CHECK(evaluate("a = {x: 1}; b = a; a.x = 2; ++b.x; c = b.x"));
        SANITY_CHECK(result && result->getType() == OMType::Int);
        // Maps are shared: a.x = 2 is seen through b, and ++b.x makes it 3. If b were a copy, it
        // would go from 1 to 2.
        SANITY_CHECK(accessor.getInt("c") == 3);
        SANITY_CHECK(evaluate("a = [5, 6, 7]; b = a; a[1] = 99; b[1]++; c = b[1]"));
        SANITY_CHECK(result && result->getType() == OMType::Int);
        // Arrays are shared as well: 99 written through a becomes 100 through b. A copy would
        // still hold 6 there and give 7.
        SANITY_CHECK(accessor.getInt("c") == 100);
        // The loop ends when x reaches 0, which counts as false. a is set to 12 anew in each of
        // the three turns, so it ends at 13 and not 15.
        SANITY_CHECK(evaluate("x = 3; while (x) { a = 12; ++a; --x; } a"));
        SANITY_CHECK(result && result->getType() == OMType::Int);
        SANITY_CHECK(accessor.getInt("a") == 13);
        // x has no value here because evaluate() has emptied the scope, so the product cannot be
        // formed.
        SANITY_CHECK(evaluate("a = 12; b = a*x; c = a + b*b"));
        SANITY_CHECK(result && result->getType() == OMType::Error);
        // What was assigned before the bad operand stays in the scope.
        SANITY_CHECK(accessor.getInt("a") == 12);
        // The failure spreads: b is not a number, and so neither is c, which is computed from it.
        SANITY_CHECK(std::isnan(accessor.getAsNum("b")) && std::isnan(accessor.getAsNum("c")));
        SANITY_CHECK(accessor.set(result));
        // Read as a number, the Error result itself is NaN too.
        SANITY_CHECK(std::isnan(accessor.getAsNum()));
        // Emptied by hand and not through evaluate(), which would also remove the x that is set
        // here before the run.
        SANITY_CHECK(scope->setEmptyMap());
        SANITY_CHECK(accessor.set(scope));
        SANITY_CHECK(accessor.set("x", (OMInt) 111));
        result = ExpressionGetterTask::call(expression, scope);
        // The same expression now works with x: 12 * 111 = 1332, and 12 + 1332 * 1332 = 12 +
        // 1774224 = 1774236.
        SANITY_CHECK(result && result->getType() == OMType::Int && result->getInt() == 1774236);
        SANITY_CHECK(accessor.getInt("a") == 12 && accessor.getInt("b") == 1332);
        SANITY_CHECK(accessor.getInt("c") == 1774236);

        // Scripts read back through one variable.
        struct VariableRow {
            const char* script;
            const char* name;
            OMInt intValue;
            const char* stringValue; // compared instead of the integer when not null
        };
        // Some of the rules behind these rows: a reference() call can stand on the left of an
        // assignment, and substr(1,2) takes a start and a length, giving \"bc\". b=b[1] replaces
        // an array by its own element. reference() starts at the scope, or at the value it is
        // called on, and 'selectarray' gives a list even for one match, hence the [0].
        const VariableRow variableRows[] = {
            {"reference(\"a\") = 1212", "a", 1212, nullptr},
            {"a = { x : 1, y : 2, z: { x : 3, y : 4 } };b = a.x;", "b", 1, nullptr},
            {"a = [1, 2, 3];b = a.length;", "b", 3, nullptr},
            {"a = 'abcde';b = a.length + 2;", "b", 7, nullptr},
            {"a = 'abcd';b = a.toUpperCase();", "b", 0, "ABCD"},
            {"a = 'abcde';b = a.substr(1,2);", "b", 0, "bc"},
            {"b=[1,2];b=b[1];", "b", 2, nullptr},
            {"a = { x : 1, y : 2, z : { x : 3, y : 4 } };b = reference('a/x', 'selectfirst');", "b", 1, nullptr},
            {"a = { x : 1, y : 2, z : { x : 3, y : 4 } };b = a.reference('z/x', 'selectarray')[0];", "b", 3, nullptr},
        };
        for (const VariableRow& row : variableRows) {
            isRowFailed = true;
            SANITY_CHECK(evaluate(row.script));
            // The type of the variable is not checked, just its value read through the fitting
            // getter.
            if (row.stringValue) {
                SANITY_CHECK(accessor.getString(row.name) == row.stringValue);
            } else {
                SANITY_CHECK(accessor.getInt(row.name) == row.intValue);
            }
            isRowFailed = false;
        }
        if (isRowFailed) {
            break;
        }
#ifdef _WIN32
        // The profile folder; a variable that cannot be read or is empty fails the row.
        const char* const home = std::getenv("USERPROFILE");
        const bool err = home == nullptr || *home == '\0';
        SANITY_CHECK(! err && home);
#else
        const char* const home = std::getenv("HOME");
        // Must be checked before the comparison below, because building a std::string from a null
        // pointer is undefined behaviour.
        SANITY_CHECK(home);
#endif
        // The script chooses the variable at run time from the platform flags, while the C++ side
        // chose it at compile time; both must arrive at the same folder.
        SANITY_CHECK(evaluate("s = sysInfo();h = '';if (s.isMac) {h = getEnv('HOME');}else if (s.isLinux) {h = getEnv('HOME');}else if (s.isWindows) {h = getEnv('USERPROFILE');}"));
        SANITY_CHECK(accessor.getString("h") == std::string(home));

        // One assignment through a pattern writes to several nodes: below a, at any depth
        // including none, are x, z.x and z.p.x. b is read after it and so must be 9, not the
        // original 3.
        SANITY_CHECK(evaluate("a = { x : 1, y : 2, z : { x : 3, y : 4, p : { x : 8 } } };a.reference('*.+/x') = 9;b = a.z.x;"));
        IOMNodePtr aNode = accessor.getOMNode("a");
        SANITY_CHECK(aNode && aNode->getType() == OMType::Map);
        // Points the accessor at the map a, so the paths that follow start there and not at the
        // scope.
        SANITY_CHECK(accessor.set(aNode));
        SANITY_CHECK(accessor.getInt("x") == 9);
        const char* const aPaths[] = {"x", "z/x"};
        for (const char* path : aPaths) {
            isRowFailed = true;
            IOMNodePtr matchList;
            // The values are read back through paths as well, independently of the script that
            // wrote them.
            SANITY_CHECK(AccessOMNodeTask::call(accessor, AccessType::GET, path, matchList, OM_REF_SELECTOR_FIRST_MATCH));
            SANITY_CHECK(matchList && matchList->getType() == OMType::Int && matchList->getInt() == 9);
            isRowFailed = false;
        }
        if (isRowFailed) {
            break;
        }
        // Back to the scope, so that b can be read and the same nodes can be reached from one
        // level higher, as a/x and so on.
        SANITY_CHECK(accessor.set(scope));
        SANITY_CHECK(accessor.getInt("b") == 9);
        const char* const scopePaths[] = {"b", "a/x", "a/z/x", "a/z/p/x"};
        for (const char* path : scopePaths) {
            isRowFailed = true;
            IOMNodePtr matchList;
            SANITY_CHECK(AccessOMNodeTask::call(accessor, AccessType::GET, path, matchList, OM_REF_SELECTOR_FIRST_MATCH));
            SANITY_CHECK(matchList && matchList->getType() == OMType::Int && matchList->getInt() == 9);
            isRowFailed = false;
        }
        if (isRowFailed) {
            break;
        }
        retVal = true;
    VTL_CATCH
    return retVal;
}

// Keeps the count check outside expressionsSteps(), whose scope holds the variables and so also
// nodes.
bool OMTest::test_expressions()
{
    bool retVal = false;
    VTL_TRY
        const OMInt curOMStoredCount = OMStored::getOMStoredCount();
        SANITY_CHECK(expressionsSteps());
        SANITY_CHECK(OMStored::getOMStoredCount() == curOMStoredCount);
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool OMTest::expressionsSteps()
{
    bool retVal = false;
    VTL_TRY
        OMStoredPtr parsedNode = OMStored::undefinedFactory();
        SANITY_CHECK(parsedNode);
        // Braces that hold statements are a block and not a map; this first parse only has to
        // succeed, and its result is overwritten by the next.
        std::string jsonStr = "{ a = b; c = d + b; }";
        SANITY_CHECK(ParseTask::call(parsedNode, jsonStr));
        jsonStr = joined({"{\n", "  \"v1\": { a = b; c = d + b; },\n", "  \"v2\": { x = sqr(y); },\n",
                          "  \"v3\": l = sqr(b)\n", "}\n"});
        // Here expressions are the values of map members, both as blocks and, in v3, as a bare
        // assignment without braces.
        SANITY_CHECK(ParseTask::call(parsedNode, jsonStr));
        OMScopePtr scope = OMScope::factory();
        SANITY_CHECK(scope);
        OMAccessor scopeAccessor(scope);
        // b, d and y are the inputs of the expressions and must be in the scope before it is
        // evaluated.
        SANITY_CHECK(scopeAccessor.set("b", (OMInt) 5));
        SANITY_CHECK(scopeAccessor.set("d", (OMInt) 9));
        SANITY_CHECK(scopeAccessor.set("y", (OMInt) 2));
        // One call evaluates the expressions of the whole tree. Its result is not used, as the
        // assignments made in the scope are what is checked.
        EvalTask::call(parsedNode, scope, HandleReturnValue::UNWRAP);
        SANITY_CHECK(scopeAccessor.getInt("a") == 5);
        // a takes b = 5, c is 9 + 5 = 14, x is the square of y = 2 and l the square of b = 5.
        SANITY_CHECK(scopeAccessor.getInt("c") == 14);
        SANITY_CHECK(scopeAccessor.getInt("x") == 4);
        SANITY_CHECK(scopeAccessor.getInt("l") == 25);
        retVal = true;
    VTL_CATCH
    return retVal;
}

// The functions defined by the rows live on in the scope of functionsSteps() and are released
// together with it.
bool OMTest::test_functions()
{
    bool retVal = false;
    VTL_TRY
        const OMInt curOMStoredCount = OMStored::getOMStoredCount();
        SANITY_CHECK(functionsSteps());
        SANITY_CHECK(OMStored::getOMStoredCount() == curOMStoredCount);
        retVal = true;
    VTL_CATCH
    return retVal;
}

// One scope serves all rows and is not emptied between them, so functions and variables carry over
// and the rows must keep their order.
bool OMTest::functionsSteps()
{
    bool retVal = false;
    VTL_TRY
        OMScopePtr scope = OMScope::factory();
        SANITY_CHECK(scope);
        OMAccessor scopeAccessor(scope);
        // Used alone in the first row and as the start of a longer text in the second: a single
        // function parses to a Function, several in a row to an Expression.
        const std::string bla0 = joined({"function bla0() {\n", "  return 'a';", "}\n"});
        struct FunctionRow {
            std::string text;
            OMType type;
            const char* name; // a variable checked afterwards, or null
            OMInt value;
        };
        const FunctionRow functionRows[] = {
            {bla0, OMType::Function, nullptr, 0},
            {bla0 + joined({"function bla1(x) {\n", "  return x + 'a';", "}\n", "function bla2(x, y) {\n",
                            "  return x + y;", "}\n", "function bla4(x) {\n", "  return a + x;", "}\n"}),
             OMType::Expression, nullptr, 0},
            {"a = bla2(2,3)", OMType::Expression, "a", 5},
            {"a=10;return 'a';a=20", OMType::Expression, "a", 10},
            {"a = 11;b = bla4(2)", OMType::Expression, "b", 13},
        };
        bool isRowFailed = false;
        // The second row defines the functions that later rows call. bla2(2,3) gives 5. In the
        // fourth row return ends the script before a=20, so a stays 10. In the last one bla4 reads
        // a from the scope when it is called, giving 11 + 2 = 13; the earlier a would have given
        // 12.
        for (const FunctionRow& row : functionRows) {
            isRowFailed = true;
            // The parsed node is new for each row, so what a function needs later has to come from
            // the scope and not from this node.
            OMStoredPtr parsedNode = OMStored::undefinedFactory();
            SANITY_CHECK(parsedNode);
            SANITY_CHECK(ParseTask::call(parsedNode, row.text));
            SANITY_CHECK_LINE(rowCheckLine(std::string("parsedNode->getType() == OMType::") + typeName(row.type)).c_str(),
                              parsedNode->getType() == row.type);
            IOMNodePtr result = EvalTask::call(parsedNode, scope, HandleReturnValue::UNWRAP);
            // Even a text that only defines functions must evaluate to some node.
            SANITY_CHECK(result);
            if (row.name) {
                SANITY_CHECK_LINE(rowCheckLine(std::string("scopeAccessor.getInt(\"") + row.name + "\") == " +
                                               std::to_string(row.value))
                                      .c_str(),
                                  scopeAccessor.getInt(row.name) == row.value);
            }
            isRowFailed = false;
        }
        if (isRowFailed) {
            break;
        }
        retVal = true;
    VTL_CATCH
    return retVal;
}

// Runs every release test script of the configured folder, each in a fresh scope below the
// coordinator scope, and fails when any of them did not give what it must: a script that gives
// another text than "success" is reported and the rest still run.
bool OMTest::test_scripts()
{
    bool retVal = false;
    VTL_TRY
        const std::string scriptFolder = InternalCoordinator::getReleaseTestScriptsFolder();
        // Without a configured or existing folder there is nothing to run, and the group passes.
        if (scriptFolder.empty() || ! Dirs::dirExists(scriptFolder)) {
            retVal = true;
            break;
        }
        StringList names = Dirs::scanDir(scriptFolder);
        // Sorting gives the same order on each run, whatever order the directory listing has.
        std::sort(names.begin(), names.end());
        size_t failedCount = 0;
        // Plays the part of the row flag: a failed check inside the loop leaves the loop only, and
        // the flag tells that apart from a normal end.
        bool isStopped = false;
        for (const std::string& name : names) {
            isStopped = true;
            // The extension is compared in lower case, so its spelling in the file name does not
            // matter; other files in the folder are passed over.
            if (Utils::toLowerCase(Dirs::getFileNameExtension(name)) != "vql") {
                // Lowered before moving on; otherwise a folder whose last entry is not a script
                // would look like a stopped run.
                isStopped = false;
                continue;
            }
            if (getLogLevel() >= 3) {
                LOG_NOTE(Utils::stringWithFormat("running test script %s", name.c_str()));
            }
            // The two parts are joined as they are, so the configured folder has to end with a
            // separator.
            const std::string testScriptPath = scriptFolder + name;
            SANITY_CHECK(Dirs::fileExists(testScriptPath));
            // Kept in a local for the whole turn, so the coordinator lives at least until its
            // script has been evaluated.
            std::shared_ptr<InternalCoordinator> internalCoordinator;
            ASSIGN(internalCoordinator, std::dynamic_pointer_cast<Vtl::InternalCoordinator>(Vtl::InternalCoordinator::factory()));
            OMScopePtr coordinatorScope = InternalCoordinator::getCoordinatorScope();
            SANITY_CHECK(coordinatorScope);
            // A new scope per script keeps the variables that one script sets there out of the
            // next.
            OMScopePtr scope = InternalCoordinator::scopeFactory(coordinatorScope, SCOPE_RELATION_READ);
            SANITY_CHECK(scope);
            IOMNodePtr result = EvalScriptTask::call(OMStored::undefinedFactory(), scope, testScriptPath, HandleReturnValue::UNWRAP);
            SANITY_CHECK(result);
            // A missing result or one that is no string stops the whole run at once; it is not
            // counted like a script that returns the wrong text.
            SANITY_CHECK(result->getType() == OMType::String);
            const std::string resultStr = result->getString();
            // This script is expected to return its own word and not \"success\". Any other text
            // stops the run, since a failure would then no longer be recognised as one.
            if (name == "mustFail.vql") {
                SANITY_CHECK(resultStr == "mustFail");
            } else if (resultStr != "success") {
                // Counted and not checked on the spot, so that one run reports all the scripts
                // that return the wrong text.
                ++failedCount;
                if (getLogLevel() >= 1) {
                    LOG_ERROR(Utils::stringWithFormat("script %s failed: %s\n", name.c_str(), resultStr.c_str()));
                }
            }
            isStopped = false;
        }
        if (isStopped) {
            break;
        }
        // Turns the failures collected in the loop into the result of the test; the scripts
        // concerned have been logged above, if the log level allowed it.
        SANITY_CHECK(failedCount == 0);
        retVal = true;
    VTL_CATCH
    return retVal;
}

} // namespace Vtl
