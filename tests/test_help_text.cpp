// What `Vantrel -h` says of each switch against the README's table of switches, and both against
// the switches the program takes: a switch changed in one place alone is a user told one thing
// where another happens.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "TestSupport.h"

using VtlTest::Child;
using VtlTest::TempHome;

namespace {

// What a switch does, as a text tells it.
enum class Kind { ACTS, IGNORED, ONLY_IN_SYSINFO, NO_CONSOLE };

const char* kindName(Kind kind)
{
    switch (kind) {
    case Kind::IGNORED:
        return "accepted and ignored";
    case Kind::ONLY_IN_SYSINFO:
        return "only shown by sysInfo()";
    case Kind::NO_CONSOLE:
        return "starts no console";
    case Kind::ACTS:
        break;
    }
    return "acts";
}

std::string lowerWithoutBackquotes(const std::string& text)
{
    std::string result;
    for (char c : text) {
        if (c != '`') {
            result += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
    }
    return result;
}

// Both texts say it in the same words, so that one kind cannot be read into the other.
Kind kindOf(const std::string& description)
{
    const std::string text = lowerWithoutBackquotes(description);
    if (text.find("accepted and ignored") != std::string::npos) {
        return Kind::IGNORED;
    }
    if (text.find("only sysinfo() shows") != std::string::npos) {
        return Kind::ONLY_IN_SYSINFO;
    }
    if (text.find("starts no console") != std::string::npos) {
        return Kind::NO_CONSOLE;
    }
    return Kind::ACTS;
}

struct SwitchText {
    std::string value; // the name of its value ("y|n" for several), empty when it takes none
    Kind kind = Kind::ACTS;
    std::string ranges; // the ranges its text states ("0 to 3"), in order
};

// The ranges of numbers a text states, "N to M" each.
std::string rangesOf(const std::string& description)
{
    static const std::regex range(R"(\d+ to \d+)");
    std::string ranges;
    for (std::sregex_iterator iter(description.begin(), description.end(), range); iter != std::sregex_iterator();
         ++iter) {
        ranges += (ranges.empty() ? "" : ", ") + iter->str();
    }
    return ranges;
}

using SwitchTexts = std::map<std::string, SwitchText>;

// "-t y" and "-t n" give "-t" with "y|n"; "-h" alone gives "-h" with no value.
void addSwitch(SwitchTexts& texts, const std::string& item, const std::string& description)
{
    const size_t space = item.find(' ');
    const std::string name = item.substr(0, space);
    const std::string value = space == std::string::npos ? "" : item.substr(space + 1);
    SwitchText& text = texts[name];
    text.kind = kindOf(description);
    text.ranges = rangesOf(description);
    if (!value.empty()) {
        text.value += (text.value.empty() ? "" : "|") + value;
    }
}

// The rows of the README's table under "Running Vantrel": the first cell names the switches in
// backquotes, the second says what they do.
SwitchTexts readmeSwitches(const std::string& readme)
{
    SwitchTexts texts;
    const size_t section = readme.find("\n## Running Vantrel\n");
    if (section == std::string::npos) {
        return texts;
    }
    const size_t sectionEnd = readme.find("\n## ", section + 1);
    std::istringstream lines(readme.substr(section, sectionEnd - section));
    std::string line;
    bool isInTable = false;
    while (std::getline(lines, line)) {
        if (line.starts_with("| Switch |")) {
            isInTable = true;
            continue;
        }
        if (!isInTable || line.starts_with("|---")) {
            continue;
        }
        if (!line.starts_with("| ")) {
            break;
        }
        const size_t cellEnd = line.find(" | ", 2);
        if (cellEnd == std::string::npos) {
            continue;
        }
        const std::string first = line.substr(2, cellEnd - 2);
        const std::string description = line.substr(cellEnd + 3);
        for (size_t open = first.find('`'); open != std::string::npos; open = first.find('`', open + 1)) {
            const size_t close = first.find('`', open + 1);
            if (close == std::string::npos) {
                break;
            }
            addSwitch(texts, first.substr(open + 1, close - open - 1), description);
            open = close;
        }
    }
    return texts;
}

// The lines of `Vantrel -h` below its usage line: "  -t y|n       what it does", a description
// going on on lines indented further; "-h, --help" names two.
SwitchTexts helpSwitches(const std::string& help)
{
    SwitchTexts texts;
    std::istringstream lines(help);
    std::string line;
    std::vector<std::string> names;
    std::string description;
    auto flush = [&]() {
        for (const std::string& name : names) {
            addSwitch(texts, name, description);
        }
        names.clear();
        description.clear();
    };
    while (std::getline(lines, line)) {
        if (line.starts_with("   ") && !names.empty()) {
            description += " " + line;
            continue;
        }
        if (!line.starts_with("  ")) {
            continue;
        }
        flush();
        const size_t columnEnd = line.find("  ", 2);
        const std::string column = line.substr(2, columnEnd == std::string::npos ? std::string::npos : columnEnd - 2);
        description = columnEnd == std::string::npos ? "" : line.substr(columnEnd);
        for (size_t start = 0; start < column.size();) {
            const size_t comma = column.find(", ", start);
            names.push_back(column.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
            start = comma == std::string::npos ? column.size() : comma + 2;
        }
    }
    flush();
    return texts;
}

std::string describe(const SwitchText& text)
{
    return (text.value.empty() ? "no value" : "value " + text.value) + ", " + kindName(text.kind) +
           (text.ranges.empty() ? "" : ", ranges " + text.ranges);
}

Child startVantrel(const TempHome& home, const std::vector<std::string>& args, const std::string& tag)
{
    std::vector<std::string> argStrings{VTL_VANTREL_EXE};
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    return VtlTest::startChild(argStrings, home.home() + "/" + tag + ".out", home.home() + "/" + tag + ".err");
}

} // namespace

// Every switch has the same value, the same kind and the same ranges of numbers in both texts: one
// that acts, one accepted and ignored, one that only sysInfo() shows, and -j, which starts no
// console.
TEST(HelpText, SaysOfEachSwitchWhatTheReadmeSays)
{
    TempHome home;
    Child child = startVantrel(home, {"-h"}, "help");
    ASSERT_NE(child.pid, 0);
    ASSERT_EQ(VtlTest::waitForExit(child, std::chrono::seconds(60)), 0) << VtlTest::readFile(child.errPath);
    const std::string help = VtlTest::readFile(child.outPath);
    const SwitchTexts fromHelp = helpSwitches(help);
    const SwitchTexts fromReadme = readmeSwitches(VtlTest::readFile(std::string(VTL_SOURCE_DIR) + "/README.md"));
    ASSERT_GE(fromReadme.size(), 20u) << "the README's table of switches is not where it was";
    ASSERT_GE(fromHelp.size(), 20u) << help;
    for (const auto& [name, readmeText] : fromReadme) {
        const auto helpText = fromHelp.find(name);
        if (helpText == fromHelp.end()) {
            ADD_FAILURE() << name << " is in the README's table, not in Vantrel -h";
            continue;
        }
        EXPECT_EQ(describe(helpText->second), describe(readmeText)) << name << " in Vantrel -h against the README";
    }
    for (const auto& [name, helpText] : fromHelp) {
        EXPECT_TRUE(fromReadme.contains(name)) << name << " is in Vantrel -h, not in the README's table";
    }
    // The kinds the issue named, as both now tell them.
    const std::map<std::string, Kind> expected = {
        {"-D", Kind::IGNORED},         {"-q", Kind::IGNORED},         {"-s", Kind::IGNORED},
        {"-o", Kind::ONLY_IN_SYSINFO}, {"-w", Kind::ONLY_IN_SYSINFO}, {"-r", Kind::ONLY_IN_SYSINFO},
        {"-j", Kind::NO_CONSOLE},      {"-i", Kind::ACTS},            {"-l", Kind::ACTS},
    };
    for (const auto& [name, kind] : expected) {
        ASSERT_TRUE(fromHelp.contains(name)) << name;
        EXPECT_EQ(kindName(fromHelp.at(name).kind), std::string(kindName(kind))) << name;
    }
}

// The letters the two texts name are those the program takes, each with a value or without as
// they say; any other letter is refused as an unknown switch. Each run ends at the command line's
// check, before a coordinator starts.
TEST(HelpText, NamesEverySwitchTheProgramTakes)
{
    TempHome home;
    const SwitchTexts fromReadme = readmeSwitches(VtlTest::readFile(std::string(VTL_SOURCE_DIR) + "/README.md"));
    ASSERT_GE(fromReadme.size(), 20u);
    std::string letters;
    for (char c = 'a'; c <= 'z'; ++c) {
        letters += c;
        letters += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    // Each letter's command line and what it must say (exit status 2 each time).
    struct Run {
        std::string name;
        std::vector<std::string> args;
        std::string expected;
        std::string meaning;
        Child child;
    };
    std::vector<Run> runs;
    for (char letter : letters) {
        const std::string name = std::string("-") + letter;
        if (name == "-h" || name == "-v") {
            continue; // they end the process with their own output (tested elsewhere)
        }
        const auto text = fromReadme.find(name);
        if (text == fromReadme.end()) {
            // Refused before what follows is looked at.
            runs.push_back({name, {name, "-t", "x"}, "unknown switch " + name,
                            "taken by the program but not in the README's table", {}});
        } else if (!text->second.value.empty()) {
            // Without its value.
            runs.push_back({name, {name}, "switch " + name + " needs an argument",
                            "takes no value, where the README gives it one", {}});
        } else {
            // Followed by a switch whose value is wrong: refused for that one, so this one took none.
            runs.push_back({name, {name, "-t", "x"}, "switch -t needs y or n, not 'x'",
                            "takes a value, where the README gives it none", {}});
        }
    }
    // A few at a time: each is short, and the machine may be busy.
    constexpr size_t AT_ONCE = 4;
    for (size_t first = 0; first < runs.size(); first += AT_ONCE) {
        const size_t end = std::min(runs.size(), first + AT_ONCE);
        for (size_t i = first; i < end; ++i) {
            runs[i].child = startVantrel(home, runs[i].args, "run" + std::to_string(i));
        }
        for (size_t i = first; i < end; ++i) {
            Run& run = runs[i];
            ASSERT_NE(run.child.pid, 0) << run.name;
            EXPECT_EQ(VtlTest::waitForExit(run.child, std::chrono::seconds(60)), 2) << run.name;
            const std::string err = VtlTest::readFile(run.child.errPath);
            EXPECT_NE(err.find(run.expected), std::string::npos) << run.name << " " << run.meaning << ": " << err;
        }
    }
}
