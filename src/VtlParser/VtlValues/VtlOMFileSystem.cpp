/*
 * Presents a path on disk as a read-only map node with a fixed set of keys. A read by key goes
 * through accessOMNodeResolved_yielding, which turns down anything but GET, to the read-only
 * access, which asks the disk and links the result to this node under its key. Most keys are
 * answered in one step, while fileList builds a map of child nodes entry by entry and can suspend
 * in between. The iterator walks the same sorted key list by position and fetches each value
 * through that read-only access.
 */
#include "VtlParser/VtlValues/VtlOMFileSystem.h"

#include <algorithm>
#include <memory>

#include "VtlLogger/VtlLogger.h"
#include "VtlParser/VtlValues/VtlOMExpression.h"
#include "VtlParser/VtlValues/VtlOMStored.h"
#include "VtlUtils/VtlDirs.h"
#include "VtlUtils/VtlPipes.h"

namespace Vtl {

namespace {

// A computed key's node: the one remembered while someone still holds it, updated in place, or a
// new one. isSet tells whether the update was taken.
template <typename T>
IOMNodePtr rememberedValue(WeakIOMNodePtr& remembered, T value, bool& isSet)
{
    isSet = true;
    IOMNodePtr node = remembered.lock();
    if (node) {
        // The node goes back even when it refuses the value, so the caller must check isSet before
        // using it.
        isSet = node->set(value);
        return node;
    }
    node = OMStored::factory(value);
    // Only a weak reference is kept: once the last reader lets go of the node, the next read makes
    // a new one.
    remembered = node;
    return node;
}

} // namespace

// One list shared by all nodes, empty until initMapKeys first fills it.
std::vector<std::string> OMFileSystem::fMapKeys;
// Zero means not counted yet; getSize fills it in.
size_t OMFileSystem::fMapKeysSize = 0;
int64_t OMFileSystem::fOMFileSystemCount = 0;

// The path is kept without its trailing separator; getFilePath puts one back when the path is an
// existing directory.
OMFileSystem::OMFileSystem(const std::string& path)
    : fFilePath(Dirs::removeTrailingSeparator(path, Dirs::PATH_SEPARATOR))
{
    ++fOMFileSystemCount;
    setDataStructureFlag(true);
}

// Made on first request, so a node that is never linked into a container carries no link object.
OMNode::DataStructureLink& OMFileSystem::dataStructureLink() const
{
    if (! fDataStructureLink) {
        fDataStructureLink = std::make_unique<DataStructureLink>();
    }
    return *fDataStructureLink;
}

bool OMFileSystem::setIsDataStructure(bool isDataStructure)
{
    // The node stays a data structure: its members are made and linked when read, so there is
    // nothing to walk (a walk would read the disk, and every fileList below). Only its own link to
    // a container goes.
    if (! isDataStructure) {
        // Looked up with findDataStructureLink, since dataStructureLink() would allocate a link
        // just to clear it.
        if (DataStructureLink* link = findDataStructureLink()) {
            link->parent.reset();
        }
    }
    return true;
}

OMFileSystem::~OMFileSystem()
{
    --fOMFileSystemCount;
}

// The node must be owned by a shared_ptr, because getNodeIterator and the member read call
// shared_from_this. Whether the path exists is not checked here; that is asked when a key is read.
IOMNodePtr OMFileSystem::factoryFromFilePath(const std::string& path)
{
    IOMNodePtr retVal;
    VTL_TRY
        retVal = std::make_shared<OMFileSystem>(path);
    VTL_CATCH
    return retVal;
}

const std::vector<std::string>& OMFileSystem::initMapKeys()
{
    if (fMapKeys.empty()) {
        fMapKeys = {"name", "path", "isDir", "isFile", "isPipe", "fileSize", "fileList", "contents"};
        // The iterator's positions index this sorted order: 0 is contents, 1 fileList, 2 fileSize
        // and so on up to 7, path. A new key shifts the positions after it, and also needs a
        // branch in getType and in the read-only access.
        std::sort(fMapKeys.begin(), fMapKeys.end());
    }
    return fMapKeys;
}

StringList OMFileSystem::getMapKeys() const
{
    StringList retVal;
    VTL_TRY
        const std::vector<std::string>& keys = initMapKeys();
        retVal.assign(keys.begin(), keys.end());
    VTL_CATCH
    return retVal;
}

// Counts the keys, not the files in a directory, so it is 8 whatever the path holds. The count is
// cached because getMapKeys copies the whole list.
size_t OMFileSystem::getSize() const
{
    size_t retVal = 0;
    VTL_TRY
        if (fMapKeysSize == 0) {
            fMapKeysSize = getMapKeys().size();
        }
        retVal = fMapKeysSize;
    VTL_CATCH
    return retVal;
}

// Members are found by key only, so no index has a type.
OMType OMFileSystem::getType(size_t) const
{
    return OMType::Undefined;
}

// Answers from the key alone without asking the disk. So contents is a String even for a path
// whose contents cannot be read.
OMType OMFileSystem::getType(const std::string& key) const
{
    if (key == "contents" || key == "name" || key == "path") {
        return OMType::String;
    }
    if (key == "fileSize") {
        return OMType::Int;
    }
    if (key == "isDir" || key == "isFile" || key == "isPipe") {
        return OMType::Bool;
    }
    // The value that a fileList read builds is a Map.
    if (key == "fileList") {
        return OMType::Map;
    }
    return OMType::Undefined;
}

// Asks the disk on each call. With / as separator, an existing directory /data/in gives /data/in/,
// so a file name can be appended directly, while a path that is no directory comes back as stored.
std::string OMFileSystem::getFilePath() const
{
    std::string retVal;
    VTL_TRY
        retVal = Dirs::dirExists(fFilePath, TrailingPathCharHandling::Ignore)
                     ? Dirs::addTrailingSeparator(fFilePath, Dirs::PATH_SEPARATOR)
                     : fFilePath;
    VTL_CATCH
    return retVal;
}

IOMNodeIteratorPtr OMFileSystem::getNodeIterator() const
{
    IOMNodeIteratorPtr retVal;
    VTL_TRY
        retVal = std::make_shared<OMFileSystemIterator>(shared_from_this());
    VTL_CATCH
    return retVal;
}

void OMFileSystem::accessOMNodeResolved_yielding(const TaskPtr& task, bool& success, const OMScopePtr& scope,
                                                 const ResolvedArgumentListPtr& resolvedArgumentList,
                                                 AccessType accessType, const std::string& attr, IOMNodePtr& omNode)
{
    enum { READ = 1 };
    struct LocalVariableState : public virtual OMFunctionState {
        bool success = false;
    };
    VTL_TRY
        ResumableFrame<LocalVariableState> frame(task);
        if (frame.isFresh()) {
            success = false;
        }
        while (frame.nextStep()) {
            switch (frame.resumePoint()) {
            case 0:
                // success is still false from the fresh call, so a refused access ends with false
                // and a null node.
                if (accessType != AccessType::GET) {
                    // Read-only: whoever asked reports the refusal.
                    omNode = nullptr;
                    frame.done();
                    break;
                }
                frame.goTo(READ);
                break;
            case READ:
                // The flag goes into the frame and reaches the caller only once the read has
                // finished, whereas the node is written straight through the caller's reference.
                accessOMNodeReadOnlyResolved_yielding(task, frame->success, scope, resolvedArgumentList, attr,
                                                      omNode);
                frame.returnedFrom(READ);
                break;
            case OMFunctionState::finished(READ):
                success = frame->success;
                frame.done();
                break;
            }
        }
    VTL_CATCH
}

// Step 0 answers every key but fileList and ends the call. For fileList it prepares an empty map
// and the names, then STORE_CHILD and its finished step alternate, storing one child per round,
// until the names run out. success turns true only at the two places where a linked node is handed
// out.
void OMFileSystem::accessOMNodeReadOnlyResolved_yielding(const TaskPtr& task, bool& success,
                                                         const OMScopePtr& scope,
                                                         const ResolvedArgumentListPtr& resolvedArgumentList,
                                                         const std::string& attr, IOMNodePtr& omNode) const
{
    enum { STORE_CHILD = 1 };
    struct LocalVariableState : public virtual OMFunctionState {
        ConstIOMNodePtr self;
        // The names are scanned once and kept with the position, so a resumed call goes on in the
        // same listing instead of scanning again.
        StringList names;
        size_t next = 0;
        IOMNodePtr fileList;
        IOMNodePtr child;
        bool stored = false;
    };
    VTL_TRY
        ResumableFrame<LocalVariableState> frame(task);
        if (frame.isFresh()) {
            success = false;
            // Keeps this node alive while a fileList read is suspended.
            frame->self = shared_from_this();
        }
        while (frame.nextStep()) {
            switch (frame.resumePoint()) {
            case 0: {
                // Set to done up front, so that each break below, including that of a failed
                // check, ends the read with success still false. Only fileList overrides this,
                // with its goTo.
                frame.done();
                IOMNodePtr value;
                if (attr == "name") {
                    value = fAttrName.lock();
                    if (! value) {
                        IOMNodePtr attrName =
                            OMStored::factory(Dirs::getPathSegmentFromRight(fFilePath, 0, Dirs::PATH_SEPARATOR));
                        SANITY_CHECK(attrName);
                        fAttrName = attrName;
                        value = attrName;
                    }
                } else if (attr == "path") {
                    // Like name, and unlike the computed keys below, a path node that is still
                    // held is returned as it stands, with the text from when it was made.
                    value = fAttrPath.lock();
                    if (! value) {
                        IOMNodePtr attrPath = OMStored::factory(getFilePath());
                        SANITY_CHECK(attrPath);
                        fAttrPath = attrPath;
                        value = attrPath;
                    }
                } else if (attr == "isDir") {
                    // The computed keys: a remembered node someone still holds is updated in place.
                    const bool isDir = Dirs::dirExists(fFilePath, TrailingPathCharHandling::Ignore);
                    bool isSet = true;
                    IOMNodePtr attrIsDir = rememberedValue(fAttrIsDir, isDir, isSet);
                    // Checked apart from the null check: isSet is false when a held node refuses
                    // the new value, while a null node means that the factory gave none.
                    SANITY_CHECK_AS("attrIsDir->set(isDir)", isSet);
                    SANITY_CHECK(attrIsDir);
                    value = attrIsDir;
                } else if (attr == "isFile") {
                    const bool isFile = Dirs::fileExists(fFilePath, TrailingPathCharHandling::Check);
                    bool isSet = true;
                    IOMNodePtr attrIsFile = rememberedValue(fAttrIsFile, isFile, isSet);
                    SANITY_CHECK_AS("attrIsFile->set(isFile)", isSet);
                    SANITY_CHECK(attrIsFile);
                    value = attrIsFile;
                } else if (attr == "isPipe") {
                    const bool isNamedPipe = Pipes::namedPipeExists(fFilePath, TrailingPathCharHandling::Check);
                    bool isSet = true;
                    IOMNodePtr attrIsNamedPipe = rememberedValue(fAttrIsNamedPipe, isNamedPipe, isSet);
                    SANITY_CHECK_AS("attrIsNamedPipe->set(isNamedPipe)", isSet);
                    SANITY_CHECK(attrIsNamedPipe);
                    value = attrIsNamedPipe;
                } else if (attr == "fileSize") {
                    // Stays -1 when there is no file at the path. The read still succeeds then,
                    // unlike contents, which gives no value.
                    OMInt fileSize = -1;
                    if (Dirs::fileExists(fFilePath, TrailingPathCharHandling::Check)) {
                        fileSize = Dirs::fileSize(fFilePath);
                    }
                    bool isSet = true;
                    IOMNodePtr attrFileSize = rememberedValue(fAttrFileSize, fileSize, isSet);
                    SANITY_CHECK_AS("attrFileSize->set(fileSize)", isSet);
                    SANITY_CHECK(attrFileSize);
                    value = attrFileSize;
                } else if (attr == "fileList") {
                    IOMNodePtr attrFileList = OMStored::undefinedFactory();
                    SANITY_CHECK(attrFileList);
                    // Made a map before any entry is stored, so a listing without names still
                    // yields an empty map.
                    SANITY_CHECK(attrFileList->setEmptyMap());
                    frame->fileList = attrFileList;
                    frame->names = Dirs::scanDir(fFilePath);
                    frame->next = 0;
                    // Replaces the done() from the top of the step; the break then skips the
                    // linking below, which is for values that are already complete.
                    frame.goTo(STORE_CHILD);
                    break;
                } else if (attr == "contents") {
                    // Leaves success false and omNode untouched. The iterator turns this into an
                    // undefined node.
                    if (! Dirs::fileExists(fFilePath, TrailingPathCharHandling::Check)) {
                        break;
                    }
                    const std::string inStr = Dirs::slurpFile(fFilePath);
                    // Not remembered: each read loads the whole file again, in a single step, into
                    // a new node.
                    IOMNodePtr attrContents = OMStored::undefinedFactory();
                    SANITY_CHECK(attrContents);
                    SANITY_CHECK(attrContents->set(inStr));
                    value = attrContents;
                } else {
                    omNode = nullptr;
                    break;
                }
                // Linked as a member here, so that it knows its key (a reference path's name()).
                SANITY_CHECK(value->setDataStructureParent(std::const_pointer_cast<IOMNode>(frame->self), attr));
                // Handed out only after the link has succeeded, so a caller that sees success has
                // a node that knows its parent and key.
                omNode = value;
                success = true;
                break;
            }
            case STORE_CHILD:
                // Also the way out when there were no names at all: next is 0 and so is the size.
                if (frame->next >= frame->names.size()) {
                    frame.done();
                    // Linked once filled (a data-structure map would store copies of the entries):
                    // each entry then knows its name in the list.
                    SANITY_CHECK(
                        frame->fileList->setDataStructureParent(std::const_pointer_cast<IOMNode>(frame->self), attr));
                    omNode = frame->fileList;
                    success = true;
                    break;
                }
                // A suspended store comes back to this step. The child kept in the frame is then
                // passed again instead of making a second node for the same name.
                if (! frame->child) {
                    frame->child = factoryFromFilePath(getFilePath() + frame->names[frame->next]);
                    // One entry that cannot be made fails the whole read; the partly filled map is
                    // dropped with the frame.
                    if (! frame->child) {
                        frame.done();
                        break;
                    }
                }
                frame->fileList->accessOMNodeResolved_yielding(task, frame->stored, scope, resolvedArgumentList,
                                                               AccessType::SET, frame->names[frame->next],
                                                               frame->child);
                // Goes to finished(1), which is 1000001, when the store has ended, or stays at 1
                // while its frame is still on the stack.
                frame.returnedFrom(STORE_CHILD);
                break;
            case OMFunctionState::finished(STORE_CHILD): {
                const bool accessOMNodeResolvedSuccess = frame->stored;
                // Cleared so that the next round makes a node for its own name; otherwise the
                // check in STORE_CHILD would reuse this one.
                frame->child = nullptr;
                if (! accessOMNodeResolvedSuccess) {
                    frame.done();
                }
                SANITY_CHECK(accessOMNodeResolvedSuccess);
                // Moves on only after a successful store. With three names, next runs 0, 1, 2 and
                // the round that finds 3 hands out the list.
                ++frame->next;
                frame.goTo(STORE_CHILD);
                break;
            }
            }
        }
    VTL_CATCH
}

// ---------------------------------------------------------------------------------------------
// Iterator
// ---------------------------------------------------------------------------------------------

OMFileSystemIterator::OMFileSystemIterator(const ConstIOMNodePtr& node) : fNode(node)
{
    OMFileSystem::initMapKeys();
}

OMFileSystemIterator::~OMFileSystemIterator() = default;

bool OMFileSystemIterator::atEnd() const
{
    // With eight keys, positions 0 to 7 are valid and 8 is the end.
    return fPosition >= OMFileSystem::initMapKeys().size();
}

// Gives an empty string at the end instead of indexing past the list.
std::string OMFileSystemIterator::getKey() const
{
    std::string retVal;
    VTL_TRY
        if (! atEnd()) {
            retVal = OMFileSystem::initMapKeys()[fPosition];
        }
    VTL_CATCH
    return retVal;
}

IOMNodeIterator& OMFileSystemIterator::operator++()
{
    // Not bounded: further steps past the end leave atEnd true.
    ++fPosition;
    return *this;
}

IOMNodeIteratorPtr OMFileSystemIterator::operator++(int)
{
    IOMNodeIteratorPtr retVal;
    VTL_TRY
        retVal = std::make_shared<OMFileSystemIterator>(*this);
        ++fPosition;
    VTL_CATCH
    return retVal;
}

// Reads the value anew on each call, with the cost of that key: at fileList it scans the
// directory, at contents it loads the file. A key without a value, such as contents where there is
// no file, gives an undefined node linked under that key, so a walk meets a node at each position.
IOMNodePtr OMFileSystemIterator::operator*() const
{
    IOMNodePtr retVal;
    VTL_TRY
        SANITY_CHECK(fNode);
        const std::string key = getKey();
        if (! fNode->accessOMNodeReadOnlyResolved(nullptr, nullptr, key, retVal) || ! retVal) {
            // In the key's place, as a read links what it finds there.
            retVal = OMStored::undefinedFactory();
            if (retVal) {
                retVal->setDataStructureParent(std::const_pointer_cast<IOMNode>(fNode), key);
            }
        }
    VTL_CATCH
    if (! retVal) {
        // Reached when the guarded part left no node; this one is not linked to a parent.
        retVal = OMStored::undefinedFactory();
    }
    return retVal;
}

} // namespace Vtl
