#ifndef VTL_OM_FILE_SYSTEM_H
#define VTL_OM_FILE_SYSTEM_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "VtlParser/VtlValues/VtlOMNode.h"

namespace Vtl {

// One file-system path as a read-only Map with eight fixed keys, computed from the disk when read;
// "fileList" maps each entry of a folder to a further node, one level per read.
class OMFileSystem : public virtual OMNode {
public:
    static IOMNodePtr factoryFromFilePath(const std::string& path);
    static int64_t getOMFileSystemCount() { return fOMFileSystemCount; }
    static const std::vector<std::string>& initMapKeys();

    explicit OMFileSystem(const std::string& path);
    ~OMFileSystem() override;

    // GET reads; every other access type fails without a message.
    void accessOMNodeResolved_yielding(const TaskPtr& task, bool& success, const OMScopePtr& scope,
                                       const ResolvedArgumentListPtr& resolvedArgumentList, AccessType accessType,
                                       const std::string& attr, IOMNodePtr& omNode) override;
    void accessOMNodeReadOnlyResolved_yielding(const TaskPtr& task, bool& success, const OMScopePtr& scope,
                                               const ResolvedArgumentListPtr& resolvedArgumentList,
                                               const std::string& attr, IOMNodePtr& omNode) const override;
    using OMNode::accessOMNodeResolved_yielding;
    using OMNode::accessOMNodeReadOnlyResolved_yielding;
    StringList getMapKeys() const override;
    IOMNodeIteratorPtr getNodeIterator() const override;
    size_t getSize() const override;
    OMType getType() const override { return OMType::Map; }
    virtual OMType getType(size_t idx) const;
    virtual OMType getType(const std::string& key) const;
    // The path, with a trailing separator when it names an existing folder.
    virtual std::string getFilePath() const;
    bool setIsDataStructure(bool isDataStructure) override;

protected:
    DataStructureLink* findDataStructureLink() const override { return fDataStructureLink.get(); }
    DataStructureLink& dataStructureLink() const override;
    void forgetDataStructureLink() override { fDataStructureLink.reset(); }

private:
    const std::string fFilePath;
    mutable std::unique_ptr<DataStructureLink> fDataStructureLink;
    // The value nodes handed out last; they never keep a value alive.
    mutable WeakIOMNodePtr fAttrName;
    mutable WeakIOMNodePtr fAttrPath;
    mutable WeakIOMNodePtr fAttrIsDir;
    mutable WeakIOMNodePtr fAttrIsFile;
    mutable WeakIOMNodePtr fAttrIsNamedPipe;
    mutable WeakIOMNodePtr fAttrFileSize;

    static std::vector<std::string> fMapKeys;
    static size_t fMapKeysSize;
    static int64_t fOMFileSystemCount;
};

class OMFileSystemIterator : public IOMNodeIterator {
public:
    explicit OMFileSystemIterator(const ConstIOMNodePtr& node);
    ~OMFileSystemIterator() override;
    bool atEnd() const override;
    size_t getIdx() const override { return SIZE_MAX; }
    std::string getKey() const override;
    IOMNodeIterator& operator++() override;
    IOMNodePtr operator*() const override;
    IOMNodeIteratorPtr operator++(int) override;

private:
    ConstIOMNodePtr fNode;
    size_t fPosition = 0;
};

} // namespace Vtl

#endif
