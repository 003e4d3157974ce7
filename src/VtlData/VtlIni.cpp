/*
 * Reads, edits and writes configuration text made of [section] headers and key=value lines, and
 * expands ${name} placeholders in the values. parse fills fSections with IniEntry objects, which
 * plain getters read directly; resolved getters go through getCachedResolvedEntry, which expands a
 * value once and remembers it. Edits that change entries call makeDirty, which drops the
 * remembered values and the placeholder index and makes toString rebuild the text. IniFile ties
 * such a document to a path, saves pending changes when destroyed and refuses to reload over them.
 */
#include "VtlData/VtlIni.h"

#include <algorithm>
#include <string_view>

#include "VtlLogger/VtlLogger.h"
#include "VtlUtils/VtlDirs.h"
#include "VtlUtils/VtlLimits.h"
#include "VtlUtils/VtlRuntimeHost.h"

namespace Vtl {

// Returned by reference when a list lookup fails, so it has to outlive its callers. constinit has
// it initialized before dynamic initialization starts.
constinit const StringList Ini::fEmptyList;

namespace {

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

// Used to keep placeholder keys meant for other platforms from defining a name on this one.
bool hasForeignPlatformSuffix(const std::string& key)
{
    for (const char* suffix : Ini::FOREIGN_PLATFORM_SUFFIXES) {
        if (Utils::endsWith(key, suffix)) {
            return true;
        }
    }
    return false;
}

// Writes the items in a form that parseIniValue reads back as the same list: a and b c become
// "a","b c". An empty list gives an empty text, while a list with one empty item gives a pair of
// quotes.
std::string collapsedForm(const StringList& items)
{
    std::string collapsed;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i > 0) {
            collapsed += ',';
        }
        collapsed += Utils::enquoteString(items[i], '"');
    }
    return collapsed;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// IniEntry
// ---------------------------------------------------------------------------------------------

IniEntry::IniEntry(const std::string& rawText) : fRawEntry(rawText)
{
    // Parsing also replaces fRawEntry: the text passed in does not survive, only its collapsed
    // form does.
    parseIniValue(rawText);
}

// Splits a value into items, one character at a time. Only quoted items can be followed by a
// separating comma; an unquoted item runs to a # or to the end, commas included. So "a","b" gives
// two items, while a, b without quotes gives the single item a, b. Items are appended without
// clearing fEntryList, so the entry must be new.
bool IniEntry::parseIniValue(const std::string& text)
{
    enum class State { BetweenItems, AfterQuoted, InUnquoted, InQuoted, AfterBackslash };
    bool retVal = false;
    VTL_TRY
        State state = State::BetweenItems;
        std::string item;
        // Blanks inside an unquoted item are held back until another character follows. For a b  #
        // note this keeps the blank between a and b and drops those before the #.
        std::string pendingBlanks;
        bool isStopped = false;
        for (size_t i = 0; i < text.size() && !isStopped; ++i) {
            char c = text[i];
            switch (state) {
            case State::BetweenItems:
            case State::AfterQuoted:
                if (isBlank(c)) {
                } else if (c == '"') {
                    state = State::InQuoted;
                } else if (c == ',') {
                    // After a quoted item the comma only separates; a comma with no item before it
                    // adds an empty one. So "a",,"b" gives a, an empty item and b, while a comma
                    // at the very end adds nothing.
                    if (state == State::BetweenItems) {
                        fEntryList.push_back(item);
                    }
                    state = State::BetweenItems;
                } else if (c == '#') {
                    isStopped = true;
                } else {
                    item += c;
                    state = State::InUnquoted;
                }
                break;
            case State::InUnquoted:
                if (isBlank(c)) {
                    pendingBlanks += c;
                } else if (c == '#') {
                    // The item is stored here, and the state is reset so that the code after the
                    // loop does not store it a second time.
                    fEntryList.push_back(item);
                    item.clear();
                    state = State::BetweenItems;
                    isStopped = true;
                } else {
                    item += pendingBlanks;
                    item += c;
                    pendingBlanks.clear();
                }
                break;
            case State::InQuoted:
                if (c == '\\') {
                    // The backslash is kept and the next character is taken unseen, so an escaped
                    // quote does not end the item. Decoding waits until the closing quote.
                    item += c;
                    state = State::AfterBackslash;
                } else if (c == '"') {
                    fEntryList.push_back(Utils::decodeString(item));
                    item.clear();
                    state = State::AfterQuoted;
                } else {
                    item += c;
                }
                break;
            case State::AfterBackslash:
                item += c;
                state = State::InQuoted;
                break;
            }
        }
        // An item still open at the end is kept as it is; an unterminated quoted item is not decoded.
        if (state == State::InUnquoted || state == State::InQuoted || state == State::AfterBackslash) {
            fEntryList.push_back(item);
        }
        // Text after a # is not part of the items, so it is gone from fRawEntry from here on.
        collapseEntryList();
        retVal = true;
    VTL_CATCH
    return retVal;
}

// Has to follow each change to fEntryList, because getRawEntry and toString read fRawEntry and not
// the list.
bool IniEntry::collapseEntryList()
{
    bool retVal = false;
    VTL_TRY
        fRawEntry = collapsedForm(fEntryList);
        retVal = true;
    VTL_CATCH
    return retVal;
}

// ---------------------------------------------------------------------------------------------
// Ini: document
// ---------------------------------------------------------------------------------------------

Ini::Ini() = default;

Ini::Ini(const std::string& iniStr)
{
    VTL_TRY
        SANITY_CHECK(parse(iniStr));
    VTL_CATCH
}

IniPtr Ini::factory(const std::string& iniStr)
{
    IniPtr retVal;
    VTL_TRY
        retVal = std::make_shared<Ini>(iniStr);
    VTL_CATCH
    return retVal;
}

bool Ini::parse(const std::string& iniStr)
{
    // Without a source name, warnings about refused lines say "configuration".
    return parse(iniStr, std::string());
}

bool Ini::parse(const std::string& iniStr, const std::string& sourceName)
{
    bool retVal = false;
    VTL_TRY
        fIsDirty = false;
        fResolvedCache.clear();
        // The index holds pointers to entries in fSections, so it is dropped before those entries
        // are destroyed. Placeholders defined by code and the parent stay in place.
        fPlaceholderDefinitions.reset();
        fSections.clear();
        const size_t maxLineLength = static_cast<size_t>(Limits::get(Limit::MAX_CONFIG_LINE_BYTES));
        bool isLineRefused = false;
        std::string currentSection;
        const std::string_view text(iniStr);
        size_t lineNumber = 0;
        size_t lineStart = 0;
        // Lines end at LF, CR LF or CR, as Utils::lineStrSplit reads them; a line past the bound is
        // never copied (a long line would be copied several times over), only said; the rest is read.
        while (lineStart < text.size()) {
            // With no further line break the search gives npos, which min turns into the end of
            // the text.
            const size_t lineEnd = std::min(text.find_first_of("\r\n", lineStart), text.size());
            const std::string_view view = text.substr(lineStart, lineEnd - lineStart);
            // Steps over two characters for CR LF and over one otherwise. For "a\r\nb" the first
            // line ends at 1 and the next starts at 3; the last line ends at 4, the start moves to
            // 5 and the loop stops.
            lineStart = lineEnd + (text.compare(lineEnd, 2, "\r\n") == 0 ? 2 : 1);
            // Blank, comment and refused lines are counted too, so the number in a warning matches
            // the line in the source.
            ++lineNumber;
            if (view.size() > maxLineLength) {
                isLineRefused = true;
                LOG_WARNING(Utils::stringWithFormat("%s line %zu refused: %s (%s)",
                                                    sourceName.empty() ? "configuration" : sourceName.c_str(),
                                                    lineNumber, Limits::exceededText(Limit::MAX_CONFIG_LINE_BYTES).c_str(),
                                                    Limits::info(Limit::MAX_CONFIG_LINE_BYTES).key));
                continue;
            }
            std::string t = Utils::trim(std::string(view));
            if (t.empty() || t[0] == '#') {
                continue;
            }
            // A header needs at least one character between the brackets, so [] is no header and
            // is ignored. The name is not trimmed inside the brackets. Keys before the first
            // header belong to the unnamed section.
            if (t.size() >= 3 && t.front() == '[' && t.back() == ']') {
                currentSection = t.substr(1, t.size() - 2);
                continue;
            }
            // The first equals sign splits the line, so k=a=b has the key k and the value a=b. A
            // line without one is skipped silently.
            size_t equals = t.find('=');
            if (equals == std::string::npos) {
                continue;
            }
            std::string key = Utils::trim(t.substr(0, equals));
            std::string value = Utils::trim(t.substr(equals + 1));
            // A repeated key replaces the earlier one, and a section header that occurs again
            // continues the same section.
            fSections[currentSection].insert_or_assign(key, IniEntry(value));
        }
        // The text is the document's only while every line of it was read.
        fIsIniStrStale = isLineRefused;
        fIniStr = isLineRefused ? std::string() : iniStr;
        retVal = true;
    VTL_CATCH
    return retVal;
}

// Gives the text that was parsed, comments and layout included, as long as nothing changed. After
// a change the text is rebuilt from fSections, which holds no comments, in the order of the map.
// Although const, the call refreshes the stored text and clears fIsDirty.
std::string Ini::toString() const
{
    std::string retVal;
    VTL_TRY
        if (fIsIniStrStale) {
            fIniStr.clear();
            // The unnamed section goes first and without a header, so that it reads back as itself.
            auto unnamed = fSections.find("");
            if (unnamed != fSections.end()) {
                for (const auto& [key, entry] : unnamed->second) {
                    fIniStr += key + "=" + entry.fRawEntry + "\r\n";
                }
            }
            for (const auto& [section, keys] : fSections) {
                // A section whose keys were all cleared stays in fSections but gets no header in
                // the text.
                if (section.empty() || keys.empty()) {
                    continue;
                }
                fIniStr += "[" + section + "]\r\n";
                for (const auto& [key, entry] : keys) {
                    fIniStr += key + "=" + entry.fRawEntry + "\r\n";
                }
            }
            fIsIniStrStale = false;
        }
        fIsDirty = false;
        retVal = fIniStr;
    VTL_CATCH
    return retVal;
}

// Must be called after a change to fSections. It invalidates everything derived from the entries:
// the stored text, the resolved values and the placeholder index, whose pointers may refer to
// entries that were replaced or erased.
void Ini::makeDirty()
{
    VTL_TRY
        fIsDirty = true;
        fIsIniStrStale = true;
        fResolvedCache.clear();
        fPlaceholderDefinitions.reset();
    VTL_CATCH
}

bool Ini::getIsDirty() const
{
    return fIsDirty;
}

// The value is read as configuration text, so quotes and # have their usual meaning: a # b stores
// a. The indexed overload stores its value as it is. The entry is written under exactly the given
// key, so a variant with a node or platform suffix still wins in lookups.
void Ini::setEntry(const std::string& section, const std::string& key, const std::string& value)
{
    VTL_TRY
        IniKeyMap& keys = fSections[section];
        auto found = keys.find(key);
        if (found != keys.end() && found->second.fRawEntry == value) {
            break;
        }
        keys.insert_or_assign(key, IniEntry(value));
        makeDirty();
    VTL_CATCH
}

void Ini::setEntry(const std::string& section, const std::string& key, size_t index, const std::string& value)
{
    VTL_TRY
        IniEntry& entry = fSections[section][key];
        bool isGrown = false;
        // Fills the gap with empty items: setting index 2 of a one-item list a to c gives a, an
        // empty item and c.
        while (entry.fEntryList.size() <= index) {
            entry.fEntryList.emplace_back();
            makeDirty();
            isGrown = true;
        }
        if (entry.fEntryList[index] == value) {
            // An empty value equals the item just added, so the method leaves here; the raw text
            // must still be rebuilt because the list has grown.
            if (isGrown) {
                entry.collapseEntryList();
            }
            break;
        }
        entry.fEntryList[index] = value;
        entry.collapseEntryList();
        makeDirty();
    VTL_CATCH
}

// Stores the items as given, without parsing them. The document counts as changed even if the list
// is the same as before, and an empty list keeps the key with an empty value.
void Ini::setEntryList(const std::string& section, const std::string& key, const StringList& list)
{
    VTL_TRY
        IniKeyMap& keys = fSections[section];
        auto found = keys.find(key);
        if (found == keys.end()) {
            found = keys.emplace(key, IniEntry()).first;
            makeDirty();
        }
        found->second.fEntryList = list;
        found->second.collapseEntryList();
        makeDirty();
    VTL_CATCH
}

void Ini::clear(const std::string& section, const std::string& key, size_t index)
{
    VTL_TRY
        setEntry(section, key, index, "");
    VTL_CATCH
}

void Ini::clear(const std::string& section, const std::string& key)
{
    VTL_TRY
        auto found = fSections.find(section);
        if (found == fSections.end()) {
            break;
        }
        IniKeyMap& keys = found->second;
        // Removes the three variants that findEntryVariant would look at, so that erasing one does
        // not bring another to light. Keys for other platforms stay.
        const std::string& nodeSuffix = IRuntimeHost::get().getVantrelNodeIniSuffix();
        if (!nodeSuffix.empty() && keys.erase(key + nodeSuffix) > 0) {
            makeDirty();
        }
        if (keys.erase(key + PLATFORM_SUFFIX) > 0) {
            makeDirty();
        }
        if (keys.erase(key) > 0) {
            makeDirty();
        }
    VTL_CATCH
}

void Ini::clear(const std::string& section)
{
    VTL_TRY
        if (fSections.erase(section) > 0) {
            makeDirty();
        }
    VTL_CATCH
}

// Sections and keys are combined with XOR so that the order of the maps does not matter. Items are
// added up, so the lists a,b and b,a hash alike although they are not equal; equal documents get
// equal hashes because both operations work on fEntryList.
size_t Ini::hash() const
{
    size_t retVal = 0;
    VTL_TRY
        std::hash<std::string> stringHash;
        size_t documentHash = 0;
        for (const auto& [section, keys] : fSections) {
            size_t sectionHash = stringHash(section);
            for (const auto& [key, entry] : keys) {
                size_t keyHash = stringHash(key);
                for (const std::string& item : entry.fEntryList) {
                    keyHash += stringHash(item);
                }
                sectionHash ^= keyHash;
            }
            documentHash ^= sectionHash;
        }
        retVal = documentHash;
    VTL_CATCH
    return retVal;
}

bool Ini::operator==(const Ini& other) const
{
    bool retVal = false;
    VTL_TRY
        if (fSections.size() != other.fSections.size()) {
            break;
        }
        bool isEqual = true;
        for (const auto& [section, keys] : fSections) {
            auto otherSection = other.fSections.find(section);
            if (otherSection == other.fSections.end() || otherSection->second.size() != keys.size()) {
                isEqual = false;
                break;
            }
            for (const auto& [key, entry] : keys) {
                auto otherEntry = otherSection->second.find(key);
                if (otherEntry == otherSection->second.end() ||
                    otherEntry->second.fEntryList != entry.fEntryList) {
                    isEqual = false;
                    break;
                }
            }
            if (!isEqual) {
                break;
            }
        }
        retVal = isEqual;
    VTL_CATCH
    return retVal;
}

// ---------------------------------------------------------------------------------------------
// Ini: lookups
// ---------------------------------------------------------------------------------------------

const IniEntry* Ini::findEntryVariant(const std::string& section, const std::string& key) const
{
    // Picks the most specific variant: the key with the node suffix, then the one with
    // PLATFORM_SUFFIX, then the plain key. The parent is not consulted. The pointer refers to an
    // entry in fSections, so it must not be kept across a change of the document.
    auto foundSection = fSections.find(section);
    if (foundSection == fSections.end()) {
        return nullptr;
    }
    const IniKeyMap& keys = foundSection->second;
    const std::string& nodeSuffix = IRuntimeHost::get().getVantrelNodeIniSuffix();
    if (!nodeSuffix.empty()) {
        auto found = keys.find(key + nodeSuffix);
        if (found != keys.end()) {
            return &found->second;
        }
    }
    auto found = keys.find(key + PLATFORM_SUFFIX);
    if (found != keys.end()) {
        return &found->second;
    }
    found = keys.find(key);
    return found != keys.end() ? &found->second : nullptr;
}

std::string Ini::getEntry(const std::string& section, const std::string& key, size_t index,
                          std::string defaultValue) const
{
    std::string retVal = defaultValue;
    VTL_TRY
        const IniEntry* entry = findEntryVariant(section, key);
        // The default stands in for a missing item only; an item that exists but is empty is
        // returned as empty. getResolvedEntry treats that case differently.
        if (entry && index < entry->fEntryList.size()) {
            retVal = entry->fEntryList[index];
        }
    VTL_CATCH
    return retVal;
}

std::string Ini::getEntry(const std::string& section, const std::string& key, std::string defaultValue) const
{
    std::string retVal = defaultValue;
    VTL_TRY
        retVal = getEntry(section, key, 0, defaultValue);
    VTL_CATCH
    return retVal;
}

StringList Ini::getEntryList(const std::string& section, const std::string& key) const
{
    StringList retVal;
    VTL_TRY
        const IniEntry* entry = findEntryVariant(section, key);
        if (entry) {
            retVal = entry->fEntryList;
        }
    VTL_CATCH
    return retVal;
}

size_t Ini::getEntryCount(const std::string& section, const std::string& key) const
{
    size_t retVal = 0;
    VTL_TRY
        const IniEntry* entry = findEntryVariant(section, key);
        if (entry) {
            retVal = entry->fEntryList.size();
        }
    VTL_CATCH
    return retVal;
}

std::string Ini::getRawEntry(const std::string& section, const std::string& key, std::string defaultValue) const
{
    std::string retVal = defaultValue;
    VTL_TRY
        const IniEntry* entry = findEntryVariant(section, key);
        // An entry in this document, in whichever variant, wins over the parent. Otherwise the
        // parent makes its own choice among its variants and passes the question on up the chain.
        if (entry) {
            retVal = entry->fRawEntry;
        } else if (fParentIni) {
            retVal = fParentIni->getRawEntry(section, key, defaultValue);
        }
    VTL_CATCH
    return retVal;
}

StringList Ini::getEntryNames(const std::string& section) const
{
    StringList retVal;
    VTL_TRY
        auto foundSection = fSections.find(section);
        if (foundSection == fSections.end()) {
            break;
        }
        const std::string& nodeSuffix = IRuntimeHost::get().getVantrelNodeIniSuffix();
        std::vector<std::string> suffixes;
        if (!nodeSuffix.empty()) {
            suffixes.push_back(nodeSuffix);
        }
        // Suffixes of other platforms are stripped as well, so path and path.mac are listed once
        // as path. The node suffix comes first in the list, and one suffix at most is removed from
        // a name.
        suffixes.insert(suffixes.end(), {".mac", ".windows", ".linux"});
        StringSet names;
        for (const auto& keyAndEntry : foundSection->second) {
            std::string name = keyAndEntry.first;
            for (const std::string& suffix : suffixes) {
                if (Utils::endsWith(name, suffix)) {
                    name.resize(name.size() - suffix.size());
                    break;
                }
            }
            if (names.insert(name).second) {
                retVal.push_back(name);
            }
        }
        std::sort(retVal.begin(), retVal.end());
    VTL_CATCH
    return retVal;
}

StringList Ini::getSectionNames() const
{
    StringList retVal;
    VTL_TRY
        for (const auto& sectionAndKeys : fSections) {
            retVal.push_back(sectionAndKeys.first);
        }
        std::sort(retVal.begin(), retVal.end());
    VTL_CATCH
    return retVal;
}

// Gives the entry with its placeholders expanded, from the cache when possible. A missing key is
// remembered too, as an entry without items. The reference stays good only until the cached value
// is dropped, for example by an edit, by parse or by definePlaceholder.
const IniEntry& Ini::getCachedResolvedEntry(const std::string& section, const std::string& key) const
{
    static const IniEntry emptyEntry;
    VTL_TRY
        auto cachedSection = fResolvedCache.find(section);
        if (cachedSection != fResolvedCache.end()) {
            auto cached = cachedSection->second.find(key);
            if (cached != cachedSection->second.end()) {
                return cached->second;
            }
        }
        IniEntry entry(getRawEntry(section, key, ""));
        // A single item is parsed again after expansion, so it may turn into a list: if hosts is
        // defined as "a","b", the value ${hosts} resolves to the two items a and b. In a value
        // with several items each one stays a single item, so indexes do not shift.
        if (entry.fEntryList.size() == 1) {
            StringSet visitedNames;
            std::string resolved = handlePlaceholders(entry.fEntryList[0], visitedNames, IniValueType::Item);
            // Blanks at the ends survive the second parse only inside quotes.
            if (!resolved.empty() && (resolved.front() == ' ' || resolved.back() == ' ') &&
                resolved.find(',') == std::string::npos) {
                resolved = Utils::enquoteString(resolved, '"');
            }
            entry = IniEntry(resolved);
        } else {
            for (std::string& item : entry.fEntryList) {
                StringSet visitedNames;
                item = handlePlaceholders(item, visitedNames, IniValueType::Item);
            }
            // Brings the raw text in line with the expanded items; getRawResolvedEntry reads it.
            entry.collapseEntryList();
        }
        return fResolvedCache[section].insert_or_assign(key, std::move(entry)).first->second;
    VTL_CATCH
    return emptyEntry;
}

std::string Ini::getRawResolvedEntry(const std::string& section, const std::string& key,
                                     std::string defaultValue) const
{
    std::string retVal = defaultValue;
    VTL_TRY
        const IniEntry& entry = getCachedResolvedEntry(section, key);
        // A value of just two quotes has one empty item, but the second parse of the resolved text
        // leaves no item at all, so the default is returned for it as well.
        if (!entry.fRawEntry.empty()) {
            retVal = entry.fRawEntry;
        }
    VTL_CATCH
    return retVal;
}

std::string Ini::getResolvedEntry(const std::string& section, const std::string& key, size_t index,
                                  std::string defaultValue) const
{
    std::string retVal = defaultValue;
    VTL_TRY
        const StringList& items = getCachedResolvedEntry(section, key).fEntryList;
        // An empty item counts as missing here and gives the default.
        if (index < items.size() && !items[index].empty()) {
            retVal = items[index];
        }
    VTL_CATCH
    return retVal;
}

std::string Ini::getResolvedEntry(const std::string& section, const std::string& key,
                                  std::string defaultValue) const
{
    std::string retVal = defaultValue;
    VTL_TRY
        retVal = getResolvedEntry(section, key, 0, defaultValue);
    VTL_CATCH
    return retVal;
}

size_t Ini::getResolvedEntryCount(const std::string& section, const std::string& key) const
{
    size_t retVal = 0;
    // May differ from getEntryCount: a placeholder can expand into several items, and a single
    // empty item counts as none.
    VTL_TRY
        retVal = getCachedResolvedEntry(section, key).fEntryList.size();
    VTL_CATCH
    return retVal;
}

// The reference leads into the cache, so copy the list before changing the document.
const StringList& Ini::getResolvedEntryList(const std::string& section, const std::string& key) const
{
    VTL_TRY
        return getCachedResolvedEntry(section, key).fEntryList;
    VTL_CATCH
    return fEmptyList;
}

// ---------------------------------------------------------------------------------------------
// Ini: placeholders
// ---------------------------------------------------------------------------------------------

std::string Ini::placeholderNameOfKey(const IniKeyMap& placeholders, const std::string& key)
{
    // Gives the name that a key of the placeholder section defines, or an empty name if the key
    // does not count here. The ranking is that of findEntryVariant: with both root and root plus
    // PLATFORM_SUFFIX present, the plain key yields nothing and the suffixed key yields root.
    const std::string& nodeSuffix = IRuntimeHost::get().getVantrelNodeIniSuffix();
    const std::string platformSuffix = PLATFORM_SUFFIX;
    if (!nodeSuffix.empty() && Utils::endsWith(key, nodeSuffix)) {
        return key.substr(0, key.size() - nodeSuffix.size());
    }
    if (Utils::endsWith(key, platformSuffix)) {
        std::string name = key.substr(0, key.size() - platformSuffix.size());
        if (!nodeSuffix.empty() && placeholders.count(name + nodeSuffix) > 0) {
            return std::string();
        }
        return name;
    }
    if (hasForeignPlatformSuffix(key)) {
        return std::string();
    }
    if ((!nodeSuffix.empty() && placeholders.count(key + nodeSuffix) > 0) ||
        placeholders.count(key + platformSuffix) > 0) {
        return std::string();
    }
    return key;
}

// One expansion: what it has learnt so far and how deep it is. Placeholder definitions come from
// files, so neither their nesting nor the size they double up to may be unbounded.
struct Ini::PlaceholderExpansion {
    // Per document and name: the definition expanded once, reused at every further token.
    std::unordered_map<const Ini*, std::unordered_map<std::string, std::string>> fExpandedSection;
    // Kept apart from the section's definitions because one name may exist in both, and because
    // the forms differ: a section definition is stored in collapsed form, one made by code as
    // plain text.
    std::unordered_map<const Ini*, std::unordered_map<std::string, std::string>> fExpandedDefined;
    // Counts definitions being expanded inside each other as well as steps to a parent; it is
    // raised before a recursive call and lowered after it.
    int fDepth = 0;
    bool fIsBoundReported = false;

    void reportBound(const std::string& message)
    {
        // One line per lookup: the levels above see the token left in place.
        if (!fIsBoundReported) {
            fIsBoundReported = true;
            LOG_ERROR(message);
        }
    }
};

namespace {

// The names of the "${name}" tokens in a text, each once, in the order they first occur.
StringList placeholderTokenNames(const std::string& text)
{
    StringList names;
    StringSet seen;
    size_t position = 0;
    while ((position = text.find("${", position)) != std::string::npos) {
        size_t close = text.find('}', position + 2);
        if (close == std::string::npos) {
            break;
        }
        std::string name = text.substr(position + 2, close - position - 2);
        // A "${" inside the name starts the token that counts.
        size_t nested = name.rfind("${");
        if (nested != std::string::npos) {
            // In ${a${b} the closing brace is at 6 and the name found is a${b. The inner "${" lies
            // at 1 in that name, so the search goes on at 0 + 2 + 1 = 3 and finds b.
            position += 2 + nested;
            continue;
        }
        if (seen.insert(name).second) {
            names.push_back(name);
        }
        position = close + 1;
    }
    return names;
}

// The size of the text once every token is replaced by a text of the given size.
size_t replacedSize(const std::string& text, const std::string& token, size_t replacementSize)
{
    // Works out the size before any text is built. For ${a}-${a} with 9 bytes, a token of 4 and a
    // replacement of 10, it goes 9, 15, 21. The token size is subtracted first, which cannot
    // underflow because the token was found in the text.
    size_t size = text.size();
    for (size_t position = text.find(token); position != std::string::npos;
         position = text.find(token, position + token.size())) {
        size = size - token.size() + replacementSize;
    }
    return size;
}

} // namespace

// Maps each name to the entry that defines it here. The pointers lead into fSections, so code that
// changes the sections must reset the index, as parse and makeDirty do; a null index means it has
// to be built.
const std::unordered_map<std::string, const IniEntry*>& Ini::placeholderDefinitions() const
{
    // Indexed once per change of the document, not at every lookup: resolving every entry stays
    // linear in their number.
    if (!fPlaceholderDefinitions) {
        fPlaceholderDefinitions = std::make_unique<std::unordered_map<std::string, const IniEntry*>>();
        auto placeholders = fSections.find(PLACEHOLDERS_SECTION);
        if (placeholders != fSections.end()) {
            for (const auto& [key, entry] : placeholders->second) {
                std::string name = placeholderNameOfKey(placeholders->second, key);
                // An empty name marks a key that is meant for another platform or that a more
                // specific variant replaces.
                if (!name.empty()) {
                    fPlaceholderDefinitions->emplace(name, &entry);
                }
            }
        }
    }
    return *fPlaceholderDefinitions;
}

std::string Ini::handlePlaceholders(const std::string& text, StringSet& visitedNames, IniValueType type) const
{
    std::string retVal = text;
    VTL_TRY
        PlaceholderExpansion expansion;
        retVal = expandPlaceholders(text, visitedNames, type, expansion);
    VTL_CATCH
    return retVal;
}

// Replaces tokens in three steps: definitions from this document's section, then those made by
// code, then the parent on what is left. RawEntry says the text is in collapsed form with its
// quotes and escapes, Item that it is plain. A token stays in the text if its name is unknown, is
// already being expanded or would exceed a bound.
std::string Ini::expandPlaceholders(const std::string& text, StringSet& visitedNames, IniValueType type,
                                    PlaceholderExpansion& expansion) const
{
    std::string retVal = text;
    VTL_TRY
        if (text.empty()) {
            break;
        }
        // Definitions of the section "placeholders", each taken from the variant a lookup would
        // choose; only the names whose tokens occur in the text are looked at.
        const std::unordered_map<std::string, const IniEntry*>& definitions = placeholderDefinitions();
        if (!definitions.empty()) {
            for (const std::string& name : placeholderTokenNames(retVal)) {
                auto definitionIter = definitions.find(name);
                // visitedNames holds the names being expanded, which ends cycles: with a defined
                // as ${b} and b as ${a}, the text ${a} resolves to ${a} again.
                if (definitionIter == definitions.end() || visitedNames.count(name) > 0) {
                    continue;
                }
                const IniEntry& entry = *definitionIter->second;
                std::string token = "${" + name + "}";
                // This reference survives the recursion below, since an unordered_map does not
                // move its values when it grows. Iterators can become invalid, so expandedIter is
                // taken anew from emplace.
                std::unordered_map<std::string, std::string>& expanded = expansion.fExpandedSection[this];
                auto expandedIter = expanded.find(name);
                if (expandedIter == expanded.end()) {
                    if (expansion.fDepth >= Limits::get(Limit::MAX_PLACEHOLDER_DEPTH)) {
                        expansion.reportBound(Utils::stringWithFormat(
                            "placeholder %s nested deeper than %lld", name.c_str(), static_cast<long long>(Limits::get(Limit::MAX_PLACEHOLDER_DEPTH))));
                        continue;
                    }
                    ++expansion.fDepth;
                    visitedNames.insert(name);
                    std::string definition;
                    // An entry with fewer than two items is expanded as raw text, so a definition
                    // that is just ${hosts} can itself become a list. With more items each is
                    // expanded alone and quoted again, which keeps their number.
                    if (entry.fEntryList.size() < 2) {
                        definition = expandPlaceholders(entry.fRawEntry, visitedNames, IniValueType::RawEntry, expansion);
                    } else {
                        StringList items;
                        for (const std::string& item : entry.fEntryList) {
                            items.push_back(expandPlaceholders(item, visitedNames, IniValueType::Item, expansion));
                        }
                        definition = collapsedForm(items);
                    }
                    // Removed again so that the same name can be expanded elsewhere in the text;
                    // only its use inside its own definition is blocked.
                    visitedNames.erase(name);
                    --expansion.fDepth;
                    expandedIter = expanded.emplace(name, std::move(definition)).first;
                }
                const std::string& definition = expandedIter->second;
                // Inside the outer quotes of the collapsed form, escapes kept.
                std::string inner = definition.size() >= 2 ? definition.substr(1, definition.size() - 2) : "";
                // Checked before replacing, so an oversized text is not built. For the definition
                // "a","b" the inner part is a","b, which lets the quotes around the token close
                // the first item and open the last.
                if (replacedSize(retVal, token, inner.size()) > static_cast<uint64_t>(Limits::get(Limit::MAX_PLACEHOLDER_EXPANSION))) {
                    expansion.reportBound(Utils::stringWithFormat("placeholder %s expands beyond %lld bytes", name.c_str(),
                                                                  static_cast<long long>(Limits::get(Limit::MAX_PLACEHOLDER_EXPANSION))));
                    continue;
                }
                if (type == IniValueType::RawEntry) {
                    // Raw text already has its outer quotes, so the inner part fits in directly.
                    retVal = Utils::replaceSubStr(retVal, token, inner);
                } else {
                    // Plain text is quoted first to match the escaped inner part and then parsed
                    // back. One resulting item gives its decoded text; several give the quoted
                    // list, which getCachedResolvedEntry parses again if the value had a single
                    // item.
                    std::string replaced = Utils::replaceSubStr(Utils::enquoteString(retVal, '"'), token, inner);
                    IniEntry parsed(replaced);
                    retVal = parsed.fEntryList.size() == 1 ? parsed.fEntryList[0] : replaced;
                }
            }
        }
        // Definitions made by code: looked up by the tokens of the text, not the text searched for
        // every definition.
        for (const std::string& name : fDefinedPlaceholders.empty() ? StringList() : placeholderTokenNames(retVal)) {
            // The names come from the text as the first step left it, so tokens brought in by a
            // section definition are found too. A name defined in both places normally takes the
            // section's definition, because its token is already gone.
            auto definedIter = fDefinedPlaceholders.find(name);
            if (definedIter == fDefinedPlaceholders.end() || visitedNames.count(name) > 0) {
                continue;
            }
            const std::string& value = definedIter->second;
            std::unordered_map<std::string, std::string>& expanded = expansion.fExpandedDefined[this];
            auto expandedIter = expanded.find(name);
            if (expandedIter == expanded.end()) {
                if (expansion.fDepth >= Limits::get(Limit::MAX_PLACEHOLDER_DEPTH)) {
                    expansion.reportBound(Utils::stringWithFormat(
                        "placeholder %s nested deeper than %lld", name.c_str(), static_cast<long long>(Limits::get(Limit::MAX_PLACEHOLDER_DEPTH))));
                    continue;
                }
                ++expansion.fDepth;
                visitedNames.insert(name);
                std::string expandedValue = expandPlaceholders(value, visitedNames, IniValueType::Item, expansion);
                visitedNames.erase(name);
                --expansion.fDepth;
                expandedIter = expanded.emplace(name, std::move(expandedValue)).first;
            }
            const std::string& expandedValue = expandedIter->second;
            std::string token = "${" + name + "}";
            if (replacedSize(retVal, token, expandedValue.size()) > static_cast<uint64_t>(Limits::get(Limit::MAX_PLACEHOLDER_EXPANSION))) {
                expansion.reportBound(Utils::stringWithFormat("placeholder %s expands beyond %lld bytes", name.c_str(),
                                                              static_cast<long long>(Limits::get(Limit::MAX_PLACEHOLDER_EXPANSION))));
                continue;
            }
            if (type == IniValueType::RawEntry) {
                // The value is plain text, so the raw text is unquoted for the replacement and
                // quoted again afterwards; quotes inside the value are then escaped with the rest.
                retVal = Utils::enquoteString(
                    Utils::replaceSubStr(Utils::dequoteString(retVal), token, expandedValue), '"');
            } else {
                retVal = Utils::replaceSubStr(retVal, token, expandedValue);
            }
        }
        if (fParentIni) {
            // A chain of parents counts as nesting too.
            if (expansion.fDepth >= Limits::get(Limit::MAX_PLACEHOLDER_DEPTH)) {
                expansion.reportBound(Utils::stringWithFormat("placeholders nested deeper than %lld",
                                                              static_cast<long long>(Limits::get(Limit::MAX_PLACEHOLDER_DEPTH))));
                break;
            }
            ++expansion.fDepth;
            // The parent sees only the tokens left over, so definitions here take precedence. A
            // definition can also extend the parent's: with path as ${path}/x here and /usr in the
            // parent, the inner token is blocked while path is being expanded, stays in the text
            // as ${path}/x, and becomes /usr/x in this step.
            retVal = fParentIni->expandPlaceholders(retVal, visitedNames, type, expansion);
            --expansion.fDepth;
        }
    VTL_CATCH
    return retVal;
}

// The definition is kept outside the sections: it is not written to the text and does not mark the
// document as changed. The value is taken as plain text and not split into items. The whole cache
// is cleared because it does not record which values used the name.
void Ini::definePlaceholder(const std::string& name, const std::string& value) const
{
    VTL_TRY
        fDefinedPlaceholders[name] = value;
        fResolvedCache.clear();
    VTL_CATCH
}

// Drops remembered results, not entries; the next lookup expands the values of this section again.
void Ini::clearResolvedCache(const std::string& section)
{
    VTL_TRY
        fResolvedCache.erase(section);
    VTL_CATCH
}

void Ini::clearResolvedCache(const std::string& section, const std::string& key)
{
    VTL_TRY
        auto found = fResolvedCache.find(section);
        if (found != fResolvedCache.end()) {
            found->second.erase(key);
        }
    VTL_CATCH
}

void Ini::setParent(const IniPtr& parentIni)
{
    VTL_TRY
        SANITY_CHECK(parentIni);
        SANITY_CHECK(! fParentIni);
        fParentIni = parentIni;
    VTL_CATCH
}

// ---------------------------------------------------------------------------------------------
// IniFile
// ---------------------------------------------------------------------------------------------

IniFile::IniFile(const std::string& filePath)
{
    VTL_TRY
        fFilePath = filePath;
        SANITY_CHECK(parseFile());
    VTL_CATCH
}

// Pending changes are written when the object is destroyed; save does nothing if there are none.
IniFile::~IniFile()
{
    VTL_TRY
        SANITY_CHECK(save());
    VTL_CATCH
}

IniFilePtr IniFile::factory(const std::string& filePath)
{
    IniFilePtr retVal;
    VTL_TRY
        retVal = std::make_shared<IniFile>(filePath);
    VTL_CATCH
    return retVal;
}

bool IniFile::parseFile()
{
    bool retVal = false;
    VTL_TRY
        std::string text = Dirs::slurpFile(fFilePath);
        parse(text, fFilePath);
        // Remembered so that getIsModified can tell whether the file has changed since it was
        // read.
        fFileLastModified = Dirs::getFileLastModified(fFilePath);
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool IniFile::getIsModified() const
{
    bool retVal = false;
    // Tests for a different time, not a later one, so a file replaced by an older copy counts as
    // modified.
    VTL_TRY
        retVal = Dirs::getFileLastModified(fFilePath) != fFileLastModified;
    VTL_CATCH
    return retVal;
}

bool IniFile::readUpdate()
{
    bool retVal = false;
    VTL_TRY
        // Unsaved changes are never replaced by the file's content.
        SANITY_CHECK(! fIsDirty);
        if (!getIsModified()) {
            // The result is still false here: true means that new content was read, so false
            // covers both an unchanged file and a failure.
            break;
        }
        SANITY_CHECK(parseFile());
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool IniFile::save()
{
    bool retVal = false;
    VTL_TRY
        if (!fIsDirty) {
            retVal = true;
            break;
        }
        // An existing path must be a file; a path that does not exist yet is accepted and gets
        // created by the write.
        SANITY_CHECK(! Dirs::exists(fFilePath) || Dirs::fileExists(fFilePath));
        // A failed write leaves the document marked as changed, so a later save tries again.
        VERIFY(Dirs::writeIni(fFilePath, *this));
        fIsDirty = false;
        // Takes over the time of our own write; otherwise getIsModified would report it as a
        // change from outside and readUpdate would read the file again.
        fFileLastModified = Dirs::getFileLastModified(fFilePath);
        retVal = true;
    VTL_CATCH
    return retVal;
}

std::string IniFile::toString() const
{
    std::string retVal;
    VTL_TRY
        // Generating the text is no save: the unsaved state stays.
        bool isUnsaved = fIsDirty;
        retVal = Ini::toString();
        fIsDirty = isUnsaved;
    VTL_CATCH
    return retVal;
}

// The Dirs helpers that read and write a whole configuration file.
IniPtr Dirs::readIni(const std::string& iniFilePath, FileTrust trust)
{
    IniPtr retVal;
    VTL_TRY
        std::string text;
        std::string problem;
        // A failure that comes without a problem text is not an error here: it goes on to the note
        // below, and the result is null in both cases.
        if (!readWholeFile(iniFilePath, text, problem, trust) && !problem.empty()) {
            LOG_ERROR(problem);
            break;
        }
        if (text.empty()) {
            LOG_NOTE(Utils::stringWithFormat("iniFilePath does not exist or is empty: %s", iniFilePath.c_str()));
            break;
        }
        // The document is created empty and then parsed with the path, so that warnings about
        // refused lines name the file.
        retVal = std::make_shared<Ini>();
        retVal->parse(text, iniFilePath);
    VTL_CATCH
    return retVal;
}

bool Dirs::writeIni(const std::string& iniFilePath, const Ini& ini)
{
    bool retVal = false;
    VTL_TRY
        SANITY_CHECK(! Dirs::exists(iniFilePath) || Dirs::fileExists(iniFilePath));
        std::string reason;
        const bool isWritten = writeWholeFile(iniFilePath, ini.toString(), "wb", false, reason);
        // The reason is logged before the check below, whose text names only the failed call.
        if (!isWritten) {
            LOG_ERROR(Utils::stringWithFormat("cannot write %s: %s", iniFilePath.c_str(), reason.c_str()));
        }
        VERIFY_AS("writeWholeFile(iniFilePath, ini.toString(), \"wb\", false)", isWritten);
        retVal = true;
    VTL_CATCH
    return retVal;
}

} // namespace Vtl
