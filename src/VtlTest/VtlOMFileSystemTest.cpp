/*
 * Reads real folders of the current user through the file-system node. The two steps run between
 * two readings of the live node counts, which must agree, so each step keeps its nodes in local
 * pointers that end with it. Children are reached in two ways: by reference path through
 * GetterTask, and by plain member name through OMAccessor. The outcome depends on the machine,
 * since the folders looked for must exist there.
 */
#include "VtlTest/VtlOMFileSystemTest.h"

#include "VtlLogger/VtlLogger.h"
#include "VtlParser/VtlValues/VtlOMAccessor.h"
#include "VtlParser/VtlValues/VtlOMFileSystem.h"
#include "VtlParser/VtlValues/VtlOMStored.h"
#include "VtlTask/VtlGetterTask.h"
#include "VtlUtils/VtlDirs.h"

namespace Vtl {

namespace {

// A reference-path read that finds nothing gives an undefined node: only a folder counts.
IOMNodePtr folderFound(IOMNodePtr found)
{
    return found && found->getType() == OMType::Map ? found : nullptr;
}

} // namespace

// Supplies the static members that the header declares and that are not written out here: the
// name, the singleton and factory().
VTL_TEST_FACTORY(OMFileSystemTest)

bool OMFileSystemTest::test()
{
    bool retVal = false;
    VTL_TRY
        fTestType |= REPORT_OTHER_TEST;
        const int64_t curOMFileSystemCount = OMFileSystem::getOMFileSystemCount();
        const OMInt curOMStoredCount = OMStored::getOMStoredCount();
        SANITY_CHECK(test_factory());
        SANITY_CHECK(test_functionality());
        // Compared only after both steps have returned, when their local nodes and accessors are
        // gone; a node still held somewhere would raise the count.
        SANITY_CHECK(OMFileSystem::getOMFileSystemCount() == curOMFileSystemCount);
        SANITY_CHECK(OMStored::getOMStoredCount() == curOMStoredCount);
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool OMFileSystemTest::test_factory()
{
    bool retVal = false;
    VTL_TRY
        ASSIGN_TYPED(IOMNode, omFileSystemNode, OMFileSystem::factoryFromFilePath(Dirs::getHomePath()));
        SANITY_CHECK(omFileSystemNode->getSize() > 0);
        retVal = true;
    VTL_CATCH
    return retVal;
}

// The walk starts at this build's user-data folder, which holds the runtime's data folder
// "net.vantrel" directly (other platforms reach theirs through a longer path); the entries
// walked are the home folder's, where ".profile" lives on this platform.
bool OMFileSystemTest::test_functionality()
{
    bool retVal = false;
    VTL_TRY
        ASSIGN_TYPED(IOMNode, omFileSystemNode, OMFileSystem::factoryFromFilePath( Dirs::getUserDataPath()));
        OMAccessor accessor(omFileSystemNode);
        // folderFound() turns both a missing match and a match that is no folder into null, so the
        // next check covers the two cases.
        IOMNodePtr targetFileList = folderFound(GetterTask::call(accessor, "fileList", OM_REF_SELECTOR_FIRST_MATCH));
        SANITY_CHECK(targetFileList);
        IOMNodePtr omSubFileNode = OMAccessor(targetFileList).getOMNode("net.vantrel");
        SANITY_CHECK(omSubFileNode);
        OMAccessor subFileAccessor(omSubFileNode);
        // The log folder is searched for by pattern below the data folder, not at one spelled-out
        // place.
        IOMNodePtr logsFileNode = folderFound(GetterTask::call(subFileAccessor, "{,3}.+/Logs", OM_REF_SELECTOR_FIRST_MATCH));
        SANITY_CHECK(logsFileNode);

        ASSIGN_TYPED(IOMNode, homeFileSystemNode, OMFileSystem::factoryFromFilePath( Dirs::getHomePath()));
        IOMNodePtr omNodeFileList = OMAccessor(homeFileSystemNode).getOMNode("fileList");
        SANITY_CHECK(omNodeFileList);
        IOMNodeIteratorPtr iterator = omNodeFileList->getNodeIterator();
        SANITY_CHECK(iterator);
        // A failed check inside the loop leaves just the loop, so this flag carries the failure
        // out: raised at the start of an entry, lowered at its end.
        bool isEntryFailed = false;
        for (; ! iterator->atEnd(); ++(*iterator)) {
            isEntryFailed = true;
            IOMNodePtr omFileNode = **iterator;
            SANITY_CHECK(omFileNode);
            OMAccessor fileAccessor(omFileNode);
            IOMNodePtr omFileNameNode = fileAccessor.getOMNode("name");
            SANITY_CHECK(omFileNameNode);
            IOMNodePtr omIsFileNode = fileAccessor.getOMNode("isFile");
            SANITY_CHECK(omIsFileNode);
            // The deep checks apply to this one entry; a home folder without it still passes.
            if (omFileNameNode->getString() == ".profile") {
                const bool isFile = omIsFileNode->getBool();
                SANITY_CHECK(isFile);
                IOMNodePtr omFileSizeNode = fileAccessor.getOMNode("fileSize");
                SANITY_CHECK(omFileSizeNode);
                // A file's size is never negative.
                const size_t fileSize = static_cast<size_t>(omFileSizeNode->getInt());
                IOMNodePtr omContentNode = fileAccessor.getOMNode("contents");
                SANITY_CHECK(omContentNode);
                const std::string contents = omContentNode->getString();
                // std::string::length() counts bytes, as a file size does, so the two agree for
                // text with multi-byte characters too.
                SANITY_CHECK(contents.length() == fileSize);
                const std::string str = fileAccessor.stringify();
                // The text form carries the other members beside the contents, so it must be
                // longer than the file alone.
                SANITY_CHECK(str.length() > (size_t) fileSize);
            }
            isEntryFailed = false;
        }
        if (isEntryFailed) {
            break;
        }
        retVal = true;
    VTL_CATCH
    return retVal;
}

} // namespace Vtl
