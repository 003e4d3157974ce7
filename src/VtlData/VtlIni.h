#ifndef VTL_INI_H
#define VTL_INI_H

#include <ctime>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "VtlUtils/VtlUtils.h"

namespace Vtl {

typedef std::unordered_set<std::string> StringSet;

class Ini;
class IniFile;
typedef std::shared_ptr<Ini> IniPtr;
typedef std::shared_ptr<IniFile> IniFilePtr;

// The kind of text given to placeholder expansion: one plain item, or a text in collapsed form
// (double-quoted, escaped items joined by commas).
enum class IniValueType {
    Item = 0,
    RawEntry = 1,
};

// One value of an INI document: its items, and their collapsed form in fRawEntry.
class IniEntry {
public:
    IniEntry() = default;
    explicit IniEntry(const std::string& rawText);

    // Appends the items of a value text, then rewrites fRawEntry.
    bool parseIniValue(const std::string& text);
    // fRawEntry = every item enquoted, joined by ",".
    bool collapseEntryList();

    std::string fRawEntry;
    StringList fEntryList;
};

typedef std::unordered_map<std::string, IniEntry> IniKeyMap;
typedef std::unordered_map<std::string, IniKeyMap> IniSectionMap;

class IIni {
public:
    virtual ~IIni() = default;
    virtual void definePlaceholder(const std::string& name, const std::string& value) const = 0;
    virtual std::string getResolvedEntry(const std::string& section, const std::string& key, size_t index,
                                         std::string defaultValue) const = 0;
    virtual std::string getRawResolvedEntry(const std::string& section, const std::string& key,
                                            std::string defaultValue) const = 0;
    virtual const StringList& getResolvedEntryList(const std::string& section, const std::string& key) const = 0;
};

// One INI document in memory: sections of keys whose values are lists of text items.
class Ini : public virtual IIni {
public:
    // The platform suffix of keys that this build prefers, and the suffixes of the other builds.
#ifdef _WIN32
    static constexpr const char* PLATFORM_SUFFIX = ".windows";
    static constexpr const char* FOREIGN_PLATFORM_SUFFIXES[] = {".mac", ".linux"};
#else
    static constexpr const char* PLATFORM_SUFFIX = ".linux";
    static constexpr const char* FOREIGN_PLATFORM_SUFFIXES[] = {".mac", ".windows"};
#endif
    static constexpr const char* PLACEHOLDERS_SECTION = "placeholders";

    static const StringList fEmptyList;

    Ini();
    explicit Ini(const std::string& iniStr);
    ~Ini() override = default;

    static IniPtr factory(const std::string& iniStr);

    // Lookups and placeholders.
    void definePlaceholder(const std::string& name, const std::string& value) const override;
    std::string getResolvedEntry(const std::string& section, const std::string& key, size_t index,
                                 std::string defaultValue) const override;
    std::string getRawResolvedEntry(const std::string& section, const std::string& key,
                                    std::string defaultValue) const override;
    const StringList& getResolvedEntryList(const std::string& section, const std::string& key) const override;

    // Placeholders nested deeper than the limit of placeholder nesting, or a value that would
    // grow past the limit of placeholder expansion, stay unexpanded (one error per lookup).

    virtual std::string handlePlaceholders(const std::string& text, StringSet& visitedNames,
                                           IniValueType type) const;
    virtual void clearResolvedCache(const std::string& section);
    virtual void clearResolvedCache(const std::string& section, const std::string& key);
    virtual size_t hash() const;
    virtual const IniEntry& getCachedResolvedEntry(const std::string& section, const std::string& key) const;
    virtual bool getIsDirty() const;
    virtual std::string getRawEntry(const std::string& section, const std::string& key,
                                    std::string defaultValue) const;
    virtual std::string getResolvedEntry(const std::string& section, const std::string& key,
                                         std::string defaultValue) const;
    virtual size_t getResolvedEntryCount(const std::string& section, const std::string& key) const;
    virtual void setParent(const IniPtr& parentIni);
    virtual void clear(const std::string& section);
    virtual void clear(const std::string& section, const std::string& key);
    virtual void clear(const std::string& section, const std::string& key, size_t index);
    virtual std::string getEntry(const std::string& section, const std::string& key, size_t index,
                                 std::string defaultValue) const;
    virtual std::string getEntry(const std::string& section, const std::string& key, std::string defaultValue) const;
    virtual size_t getEntryCount(const std::string& section, const std::string& key) const;
    virtual StringList getEntryList(const std::string& section, const std::string& key) const;
    virtual StringList getEntryNames(const std::string& section) const;
    virtual StringList getSectionNames() const;
    virtual void makeDirty();
    virtual bool parse(const std::string& iniStr);
    // The same, the file's name (or path) named in the warning of a line longer than its bound.
    virtual bool parse(const std::string& iniStr, const std::string& sourceName);
    virtual void setEntry(const std::string& section, const std::string& key, size_t index, const std::string& value);
    virtual void setEntry(const std::string& section, const std::string& key, const std::string& value);
    virtual void setEntryList(const std::string& section, const std::string& key, const StringList& list);
    virtual std::string toString() const;
    virtual bool operator==(const Ini& other) const;

protected:
    // The entry a lookup of the key chooses: key + node suffix, key + platform suffix, key.
    const IniEntry* findEntryVariant(const std::string& section, const std::string& key) const;
    // The placeholder name a key of the section "placeholders" defines, or empty when another
    // variant of that key wins.
    static std::string placeholderNameOfKey(const IniKeyMap& placeholders, const std::string& key);

    struct PlaceholderExpansion;
    // The section "placeholders" by placeholder name: the definition a lookup would choose.
    const std::unordered_map<std::string, const IniEntry*>& placeholderDefinitions() const;
    // handlePlaceholders within one expansion, which remembers each definition's expansion.
    std::string expandPlaceholders(const std::string& text, StringSet& visitedNames, IniValueType type,
                                   PlaceholderExpansion& expansion) const;

    mutable std::unordered_map<std::string, std::string> fDefinedPlaceholders;
    mutable std::string fIniStr;
    // The document changed since the last parse or toString.
    mutable bool fIsDirty = false;
    // fIniStr no longer shows the document.
    mutable bool fIsIniStrStale = false;
    mutable IniSectionMap fResolvedCache;
    // Made by the first lookup after a change of the document.
    mutable std::unique_ptr<std::unordered_map<std::string, const IniEntry*>> fPlaceholderDefinitions;
    IniSectionMap fSections;
    IniPtr fParentIni;
};

// An Ini bound to a file: read when made, read again when the file changed, written when changed.
// fIsDirty marks unsaved changes here: generating the text does not clear it, saving does.
class IniFile : public virtual Ini {
public:
    explicit IniFile(const std::string& filePath);
    ~IniFile() override;

    static IniFilePtr factory(const std::string& filePath);

    virtual bool parseFile();
    virtual bool getIsModified() const;
    virtual bool readUpdate();
    virtual bool save();

    std::string toString() const override;

protected:
    time_t fFileLastModified = 0;
    std::string fFilePath;
};

} // namespace Vtl

#endif
