// Reference paths over a fixed tree (read with every selector, and written on a copy), and DataOM
// JSON text. The first byte picks which: even for a path, odd for JSON text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "VtlData/VtlDataOM.h"
#include "VtlParser/VtlValues/VtlOMAccessor.h"
#include "VtlParser/VtlValues/VtlOMStored.h"
#include "VtlTask/VtlAccessOMNodeReadOnlyTask.h"
#include "VtlTask/VtlAccessOMNodeTask.h"
#include "VtlTask/VtlSetterTask.h"
#include "VtlUtils/VtlLimits.h"

namespace {

// {"main": {"val1": 12, "val2": "abc"},
//  "other": {"val1": 99, "val3": "abc", "val5": ["abc5", "def5", {"deep": [1, 2.5]}], "val6": "text"}}
Vtl::IOMNodePtr fixedTree()
{
    Vtl::OMAccessor root;
    Vtl::OMAccessor main;
    main.set("val1", (Vtl::OMInt)12);
    main.set("val2", "abc");
    Vtl::OMAccessor deepArray;
    deepArray.set((size_t)0, (Vtl::OMInt)1);
    deepArray.set((size_t)1, 2.5);
    Vtl::OMAccessor deep;
    Vtl::IOMNodePtr deepArrayNode = deepArray.getOMNode();
    deep.set("deep", deepArrayNode);
    Vtl::OMAccessor val5;
    val5.set((size_t)0, "abc5");
    val5.set((size_t)1, "def5");
    Vtl::IOMNodePtr deepNode = deep.getOMNode();
    val5.set((size_t)2, deepNode);
    Vtl::OMAccessor other;
    other.set("val1", (Vtl::OMInt)99);
    other.set("val3", "abc");
    Vtl::IOMNodePtr val5Node = val5.getOMNode();
    other.set("val5", val5Node);
    other.set("val6", "text");
    Vtl::IOMNodePtr mainNode = main.getOMNode();
    Vtl::IOMNodePtr otherNode = other.getOMNode();
    root.set("main", mainNode);
    root.set("other", otherNode);
    return root.getOMNode();
}

void fuzzPath(const std::string& path)
{
    const Vtl::IOMNodePtr tree = fixedTree();
    const std::string treeText = tree->toString();
    for (Vtl::ReferenceType referenceType :
         {Vtl::OM_REF_SELECTOR_FIRST_MATCH, Vtl::OM_REF_SELECTOR_SINGLE_ELEMENT_OR_ARRAY, Vtl::OM_REF_SELECTOR_ARRAY}) {
        Vtl::OMAccessor accessor(tree);
        Vtl::IOMNodePtr result;
        if (Vtl::AccessOMNodeReadOnlyTask::call(accessor, path, result, referenceType) && result) {
            result->toString();
        }
        // A creating access adds the missing members on the way, so it runs on a tree of its own.
        for (Vtl::AccessType accessType : {Vtl::AccessType::GET, Vtl::AccessType::GET_CREATE}) {
            Vtl::OMAccessor copyAccessor(fixedTree());
            Vtl::IOMNodePtr found;
            if (Vtl::AccessOMNodeTask::call(copyAccessor, accessType, path, found, referenceType) && found) {
                found->toString();
            }
        }
    }
    Vtl::OMAccessor copy(fixedTree());
    Vtl::IOMNodePtr value = Vtl::OMStored::factory("written");
    if (Vtl::SetterTask::call(copy, path, value) && value) {
        value->toString();
    }
    if (tree->toString() != treeText) {
        VtlFuzz::fail("an access changed the tree it did not own");
    }
}

Vtl::DataOM* asDataOM(const Vtl::IObjectPtr& obj) { return dynamic_cast<Vtl::DataOM*>(obj.get()); }

void fuzzJSON(const std::string& text)
{
    Vtl::IObjectPtr obj = Vtl::DataOM::factoryFromJSONStr(text);
    if (!obj || !asDataOM(obj) || !VtlFuzz::holdsOnlyData(asDataOM(obj)->getOMNode())) {
        return;
    }
    // Data reads back from its own text as the same data, type included.
    const Vtl::IOMNodePtr value = asDataOM(obj)->getOMNode();
    const std::string written = asDataOM(obj)->stringify();
    Vtl::IObjectPtr again = Vtl::DataOM::factoryFromJSONStr(written);
    if (!again || !asDataOM(again) || !VtlFuzz::sameData(value, asDataOM(again)->getOMNode())) {
        VtlFuzz::fail("a DataOM does not read back from its own JSON text");
    }
    if (asDataOM(again)->stringify() != written) {
        VtlFuzz::fail("a DataOM's text changes when it is read and written again");
    }
    Vtl::IObjectPtr rebuilt = Vtl::Data_abstract::deserializeFromStr(Vtl::Data_abstract::serializeToStr(obj));
    if (!rebuilt || !asDataOM(rebuilt) || !VtlFuzz::sameData(value, asDataOM(rebuilt)->getOMNode())) {
        VtlFuzz::fail("a DataOM does not read back from its serialized form");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    VtlFuzz::initOnce();
    // Writes that grow arrays meet their bound at a size that keeps each input quick (the default,
    // a million elements, takes seconds under the sanitizers).
    static const bool isBounded = Vtl::Limits::set(Vtl::Limit::MAX_ARRAY_GROWTH, 4096);
    (void)isBounded;
    if (size == 0) {
        return 0;
    }
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] % 2 == 0) {
        fuzzPath(text);
    } else {
        fuzzJSON(text);
    }
    return 0;
}
