#ifndef VTL_TEST_DATA_TEXT_SUPPORT_H
#define VTL_TEST_DATA_TEXT_SUPPORT_H

// Plain data text read straight into nodes must give what the parser gives: these read a text
// both ways and describe a value exactly enough to tell any difference.

#include <cstdint>
#include <cstring>
#include <string>

#include "VtlParser/VtlValues/VtlIOMNode.h"
#include "VtlParser/VtlValues/VtlOMStored.h"
#include "VtlTask/VtlParseTask.h"

namespace VtlTest {

// Type, value (a Float by its bits, a text by its bytes), members in their order; expressions by
// their text.
inline void describeExactly(const Vtl::IOMNodePtr& node, std::string& out, int depth = 0)
{
    if (!node) {
        out += "<null>";
        return;
    }
    out += std::to_string(static_cast<int>(node->getType()));
    out += ':';
    if (depth > 200) {
        out += "...";
        return;
    }
    switch (node->getType()) {
    case Vtl::OMType::Bool:
        out += node->getBool() ? "true" : "false";
        break;
    case Vtl::OMType::Int:
        out += std::to_string(node->getInt());
        break;
    case Vtl::OMType::Float: {
        const double value = node->getFloat();
        uint64_t bits = 0;
        std::memcpy(&bits, &value, sizeof bits);
        out += std::to_string(bits);
        break;
    }
    case Vtl::OMType::String: {
        const std::string text = node->getString();
        out += std::to_string(text.size()) + "'" + text + "'";
        break;
    }
    case Vtl::OMType::Array:
        out += "[";
        for (size_t i = 0; i < node->getSize(); ++i) {
            describeExactly(node->getOMNode(i), out, depth + 1);
            out += ",";
        }
        out += "]";
        break;
    case Vtl::OMType::Map:
        out += "{";
        for (const std::string& key : node->getMapKeys()) {
            out += std::to_string(key.size()) + "'" + key + "'=";
            describeExactly(node->getOMNode(key), out, depth + 1);
            out += ",";
        }
        out += "}";
        break;
    case Vtl::OMType::Undefined:
    case Vtl::OMType::Null:
    case Vtl::OMType::NaN:
        break;
    default:
        out += node->toString();
        break;
    }
}

inline std::string describeExactly(const Vtl::IOMNodePtr& node)
{
    std::string out;
    describeExactly(node, out);
    return out;
}

// One reading of a text: whether it parsed and the value it gave.
struct TextReading {
    bool isParsed = false;
    std::string value;
};

inline TextReading readText(const std::string& text, Vtl::ParseTask::DataText dataText)
{
    Vtl::OMStoredPtr node = Vtl::OMStored::undefinedFactory();
    TextReading reading;
    reading.isParsed = Vtl::ParseTask::call(node, text, dataText);
    reading.value = describeExactly(node);
    return reading;
}

} // namespace VtlTest

#endif
