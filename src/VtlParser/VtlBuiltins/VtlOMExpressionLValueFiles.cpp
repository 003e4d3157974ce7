// The opened files, and the file and directory built-ins.

#include "VtlParser/VtlEvaluation/VtlOMExpressionLValue.h"

#include <fcntl.h>
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <typeinfo>

#include "VtlLogger/VtlLogger.h"
#include "VtlParser/VtlValues/VtlOMAccessor.h"
#include "VtlParser/VtlEvaluation/VtlOMExpressionBinary.h"
#include "VtlParser/VtlValues/VtlOMScope.h"
#include "VtlUtils/VtlDirs.h"
#include "VtlUtils/VtlLimits.h"
#include "VtlUtils/VtlPipes.h"
#include "VtlUtils/VtlUtils.h"
#include "VtlParser/VtlBuiltins/VtlOMExpressionLValueBuiltinHelpers.h"

namespace Vtl {

// ---------------------------------------------------------------------------------------------
// Opened files
// ---------------------------------------------------------------------------------------------

int64_t OpenedFile::fLastFileId = 0;

std::unordered_map<int64_t, OpenedFilePtr>& OpenedFile::openedFiles()
{
    static std::unordered_map<int64_t, OpenedFilePtr> table;
    return table;
}

OpenedFile::~OpenedFile()
{
    VTL_TRY
        if (fStdFile) {
            ::fclose(fStdFile);
            fStdFile = nullptr;
            LOG_NOTE(Utils::stringWithFormat("closed %s", fFilePath.c_str()));
        }
    VTL_CATCH
}

namespace {

// The stream of a file opened for reading; null with the reason when it cannot be opened.
FILE* openForReading(const std::string& path, std::string& problem)
{
#ifdef _WIN32
    FILE* retVal = ::fopen(path.c_str(), "r");
#else
    // Not blocking: a named pipe that nobody writes reads as empty rather than holding the
    // runtime's thread in the open.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    const int statusFlags = fd < 0 ? -1 : ::fcntl(fd, F_GETFL);
    FILE* retVal = statusFlags < 0 || ::fcntl(fd, F_SETFL, statusFlags & ~O_NONBLOCK) != 0 ? nullptr : ::fdopen(fd, "r");
    if (!retVal && fd >= 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
    }
#endif
    if (!retVal) {
        problem = std::strerror(errno);
    }
    return retVal;
}

// The stream of a file opened for writing or appending (see Dirs::openOutputFile); null with the
// reason when it cannot be opened. A new file is this user's alone, as writeFile makes it.
FILE* openForWriting(const std::string& path, FileMode mode, std::string& problem)
{
    const OutputFile output = Dirs::openOutputFile(
        path, mode == FILE_MODE_APPEND ? OutputOpening::APPEND : OutputOpening::TRUNCATE, OutputKind::ANY, 0600);
    if (output.fd < 0) {
        problem = output.problem;
        return nullptr;
    }
#ifdef _WIN32
    // Line ends translated, as the C library's text mode has always written them here.
    ::_setmode(output.fd, _O_TEXT);
#endif
    FILE* retVal = ::fdopen(output.fd, mode == FILE_MODE_APPEND ? "a" : "w");
    if (!retVal) {
        problem = std::strerror(errno);
        ::close(output.fd);
    }
    return retVal;
}

} // namespace

OpenedFilePtr OpenedFile::open(const std::string& path, FileMode mode, std::string& problem)
{
    OpenedFilePtr retVal;
    problem.clear();
    VTL_TRY
        if (mode != FILE_MODE_READ && mode != FILE_MODE_WRITE && mode != FILE_MODE_APPEND) {
            problem = "unexpected file mode";
            break;
        }
        FILE* file = mode == FILE_MODE_READ ? openForReading(path, problem) : openForWriting(path, mode, problem);
        if (!file) {
            break;
        }
        LOG_NOTE(Utils::stringWithFormat("opened %s", path.c_str()));
        ++fLastFileId;
        retVal = std::make_shared<OpenedFile>(path, mode, file, fLastFileId);
        openedFiles()[fLastFileId] = retVal;
    VTL_CATCH
    return retVal;
}

OpenedFilePtr OpenedFile::getFile(int64_t fileId)
{
    OpenedFilePtr retVal;
    VTL_TRY
        // An id the script made up or closed already is its mistake, which its caller says.
        const auto iter = openedFiles().find(fileId);
        if (iter != openedFiles().end()) {
            retVal = iter->second;
        }
    VTL_CATCH
    return retVal;
}

bool OpenedFile::close(std::string& problem)
{
    bool retVal = false;
    problem.clear();
    VTL_TRY
        SANITY_CHECK(fStdFile);
        SANITY_CHECK(fFileId);
        const auto iter = openedFiles().find(fFileId);
        SANITY_CHECK_AS("iter != fOpenedFiles.end()", iter != openedFiles().end());
        LOG_NOTE(Utils::stringWithFormat("closed %s", fFilePath.c_str()));
        // The caller holds its own reference, so dropping the table's keeps this object alive.
        openedFiles().erase(iter);
        fFileId = 0;
        // Closed and its id gone either way; a failed close may have lost data (a file system that
        // reports a full disk or an error only then), which the caller says.
        const bool isClosed = ::fclose(fStdFile) == 0;
        if (! isClosed) {
            problem = std::strerror(errno);
        }
        fStdFile = nullptr;
        fMode = FILE_MODE_NONE;
        retVal = isClosed;
    VTL_CATCH
    return retVal;
}

void OpenedFile::closeAll()
{
    VTL_TRY
        for (auto& entry : openedFiles()) {
            OpenedFile& file = *entry.second;
            if (file.fStdFile) {
                ::fclose(file.fStdFile);
                LOG_NOTE(Utils::stringWithFormat("closed %s", file.fFilePath.c_str()));
                file.fStdFile = nullptr;
            }
        }
        openedFiles().clear();
    VTL_CATCH
}

// ---------------------------------------------------------------------------------------------
// File and directory built-ins
// ---------------------------------------------------------------------------------------------

namespace {

// The open file that a script's id names; reports the script error and gives null otherwise.
OpenedFilePtr scriptFile(const IOMNodePtr& idNode)
{
    OMInt fileId = 0;
    if (! truncatedOMInt(OMAccessor(idNode).getAsNum(), fileId) || fileId < 1) {
        OMNode::logScriptError("fileId <= 0");
        return nullptr;
    }
    OpenedFilePtr file = OpenedFile::getFile(fileId);
    if (! file) {
        OMNode::logScriptError("file not open");
    }
    return file;
}

// The built-ins whose result is whether an operation on the path in their first argument held.
IOMNodePtr pathTest(const OMScopePtr& scope, OMExpressionLValueResolution& resolution,
                    bool (*test)(const std::string&))
{
    IOMNodePtr retVal = OMStored::undefinedFactory();
    VTL_TRY
        retVal->set(test(scriptPath(scope, resolution.getArgNode(0))));
    VTL_CATCH
    return retVal;
}

} // namespace

IOMNodePtr OMExpressionLValueToken::ftn_fileOpen(AccessType, const OMScopePtr& scope,
                                                 OMExpressionLValueResolution& resolution) const
{
    IOMNodePtr retVal = OMStored::undefinedFactory();
    VTL_TRY
        const size_t count = resolution.getArgumentCount();
        if (count == 0) {
            OMNode::logScriptError("insufficient arguments");
            break;
        }
        const std::string path = scriptPath(scope, resolution.getArgNode(0));
        FileMode mode = FILE_MODE_READ;
        if (count >= 2) {
            const std::string modeText = Utils::toLowerCase(Utils::despace(OMAccessor(resolution.getArgNode(1)).getAsString()));
            const char first = modeText.empty() ? '\0' : modeText[0];
            mode = first == 'r' ? FILE_MODE_READ : first == 'w' ? FILE_MODE_WRITE : first == 'a' ? FILE_MODE_APPEND
                                                                                                  : FILE_MODE_NONE;
        }
        std::string problem;
        const OpenedFilePtr file = OpenedFile::open(path, mode, problem);
        if (! file) {
            const std::string message = mode == FILE_MODE_NONE ? problem
                                                               : Utils::stringWithFormat("cannot open file %s: %s",
                                                                                         path.c_str(), problem.c_str());
            OMNode::logScriptError(message.c_str());
            break;
        }
        retVal->set(static_cast<OMInt>(file->getFileId()));
    VTL_CATCH
    return retVal;
}

IOMNodePtr OMExpressionLValueToken::ftn_fileRead(AccessType, const OMScopePtr&,
                                                 OMExpressionLValueResolution& resolution) const
{
    IOMNodePtr retVal = OMStored::undefinedFactory();
    VTL_TRY
        const size_t count = resolution.getArgumentCount();
        if (count == 0) {
            OMNode::logScriptError("insufficient arguments");
            break;
        }
        const OpenedFilePtr file = scriptFile(resolution.getArgNode(0));
        if (! file) {
            break;
        }
        OMInt limit = 0;
        std::string delimiter;
        if (count >= 2) {
            const IOMNodePtr limitNode = resolution.getArgNode(1);
            SANITY_CHECK(limitNode);
            OMAccessor accessor(limitNode);
            if (! truncatedOMInt(accessor.getAsNum(), limit) || limit < 1) {
                limit = 0;
                delimiter = accessor.getAsString();
            }
        }
        if (file->getMode() != FILE_MODE_READ) {
            OMNode::logScriptError("file not opened for read");
            break;
        }
        FILE* stream = file->getStdFile();
        // No read goes past the length of a String: the rest stays for the next read (a device
        // such as /dev/zero has no end).
        const OMInt maxLength = static_cast<OMInt>(Limits::get(Limit::MAX_STRING_LENGTH));
        const bool isCutByTheBound = limit == 0 || limit > maxLength;
        if (isCutByTheBound) {
            limit = maxLength;
        }
        std::string text;
        int ch = 0;
        while (static_cast<OMInt>(text.size()) < limit && (ch = ::fgetc(stream)) != EOF) {
            text.push_back(static_cast<char>(ch));
            if (! delimiter.empty() && text.size() >= delimiter.size() &&
                text.compare(text.size() - delimiter.size(), delimiter.size(), delimiter) == 0) {
                break;
            }
        }
        if (isCutByTheBound && static_cast<OMInt>(text.size()) == limit) {
            LOG_WARNING(Limits::exceededText(Limit::MAX_STRING_LENGTH) + ": fileRead stops there");
        }
        retVal->set(text);
    VTL_CATCH
    return retVal;
}

IOMNodePtr OMExpressionLValueToken::ftn_fileWrite(AccessType, const OMScopePtr&,
                                                  OMExpressionLValueResolution& resolution) const
{
    IOMNodePtr retVal = OMStored::undefinedFactory();
    VTL_TRY
        if (resolution.getArgumentCount() < 2) {
            OMNode::logScriptError("insufficient arguments");
            break;
        }
        const OpenedFilePtr file = scriptFile(resolution.getArgNode(0));
        if (! file) {
            break;
        }
        const std::string text = OMAccessor(resolution.getArgNode(1)).getAsString();
        if (file->getMode() != FILE_MODE_WRITE && file->getMode() != FILE_MODE_APPEND) {
            OMNode::logScriptError("file not opened for writing");
            break;
        }
        // Written through the descriptor, nothing held in the stream's buffer: what the file did not
        // take (a full disk, a reader that stopped taking it: a pipe or a device waits for its
        // reader within the bounds of writeOutput) is said by this call, not lost unseen later.
        std::string problem;
        const bool isWritten = writeOutput(::fileno(file->getStdFile()), text, problem);
        if (! isWritten) {
            OMNode::logScriptError(
                Utils::stringWithFormat("cannot write %s: %s", file->getFilePath().c_str(), problem.c_str()).c_str());
        }
        retVal->set(static_cast<OMInt>(isWritten ? 1 : 0));
    VTL_CATCH
    return retVal;
}

IOMNodePtr OMExpressionLValueToken::ftn_fileClose(AccessType, const OMScopePtr&,
                                                  OMExpressionLValueResolution& resolution) const
{
    IOMNodePtr retVal = OMStored::undefinedFactory();
    VTL_TRY
        const OpenedFilePtr file = scriptFile(resolution.getArgNode(0));
        if (! file) {
            break;
        }
        std::string problem;
        if (! file->close(problem)) {
            OMNode::logScriptError(
                Utils::stringWithFormat("cannot close %s: %s", file->getFilePath().c_str(), problem.c_str()).c_str());
            retVal->set(false);
            break;
        }
        retVal->set(true);
    VTL_CATCH
    return retVal;
}

IOMNodePtr OMExpressionLValueToken::ftn_fileDelete(AccessType, const OMScopePtr& scope,
                                                   OMExpressionLValueResolution& resolution) const
{
    return pathTest(scope, resolution, [](const std::string& path) { return Dirs::deleteFile(path); });
}

// A script asks whether a file or a folder is there, with or without a separator at the end: the
// question is valid either way, so the C++ callers' check on that separator is not made here.
IOMNodePtr OMExpressionLValueToken::ftn_fileExists(AccessType, const OMScopePtr& scope,
                                                   OMExpressionLValueResolution& resolution) const
{
    return pathTest(scope, resolution,
                    [](const std::string& path) { return Dirs::fileExists(path, TrailingPathCharHandling::Ignore); });
}

IOMNodePtr OMExpressionLValueToken::ftn_dirCreate(AccessType, const OMScopePtr& scope,
                                                  OMExpressionLValueResolution& resolution) const
{
    return pathTest(scope, resolution, [](const std::string& path) {
        return ! path.empty() && Dirs::mkDir(path, DirRecurse::RECURSE, Dirs::PATH_SEPARATOR);
    });
}

IOMNodePtr OMExpressionLValueToken::ftn_dirDelete(AccessType, const OMScopePtr& scope,
                                                  OMExpressionLValueResolution& resolution) const
{
    IOMNodePtr retVal = OMStored::undefinedFactory();
    VTL_TRY
        const IOMNodePtr recurseNode = resolution.getArgNode(1);
        const bool isRecursive = recurseNode && recurseNode->getType() == OMType::Bool && recurseNode->getBool();
        const std::string path = scriptPath(scope, resolution.getArgNode(0));
        // Nothing there counts as removed, something else than a folder is not removed; a folder is
        // named as rmDir expects a folder to be, with the separator at the end.
        bool isRemoved = false;
        if (! path.empty() && ! Dirs::exists(path)) {
            isRemoved = true;
        } else if (! path.empty() && Dirs::dirExists(path, TrailingPathCharHandling::Ignore)) {
            isRemoved = Dirs::rmDir(Dirs::addTrailingSeparator(path),
                                    isRecursive ? DirRecurse::RECURSE : DirRecurse::DONT_RECURSE, Dirs::PATH_SEPARATOR);
        }
        retVal->set(isRemoved);
    VTL_CATCH
    return retVal;
}

IOMNodePtr OMExpressionLValueToken::ftn_dirExists(AccessType, const OMScopePtr& scope,
                                                  OMExpressionLValueResolution& resolution) const
{
    return pathTest(scope, resolution,
                    [](const std::string& path) { return Dirs::dirExists(path, TrailingPathCharHandling::Ignore); });
}

IOMNodePtr OMExpressionLValueToken::ftn_dirScan(AccessType, const OMScopePtr& scope,
                                                OMExpressionLValueResolution& resolution) const
{
    IOMNodePtr retVal = OMStored::undefinedFactory();
    VTL_TRY
        const std::string path = scriptPath(scope, resolution.getArgNode(0));
        IOMNodePtr names = OMStored::arrayFactory();
        for (const std::string& name : Dirs::scanDir(path)) {
            names->push(OMStored::factory(name));
        }
        retVal = names;
    VTL_CATCH
    return retVal;
}

IOMNodePtr OMExpressionLValueToken::ftn_getEnv(AccessType, const OMScopePtr&,
                                               OMExpressionLValueResolution& resolution) const
{
    IOMNodePtr retVal = OMStored::undefinedFactory();
    VTL_TRY
        const char* value = ::getenv(OMAccessor(resolution.getArgNode(0)).getAsString().c_str());
        retVal->set(std::string(value ? value : ""));
    VTL_CATCH
    return retVal;
}

IOMNodePtr OMExpressionLValueToken::ftn_parentPath(AccessType, const OMScopePtr&,
                                                   OMExpressionLValueResolution& resolution) const
{
    IOMNodePtr retVal = OMStored::undefinedFactory();
    VTL_TRY
        retVal->set(Dirs::getParentPath(OMAccessor(resolution.getArgNode(0)).getAsString(), Dirs::PATH_SEPARATOR));
    VTL_CATCH
    return retVal;
}

namespace {

IOMNodePtr pathSegment(OMExpressionLValueResolution& resolution, bool isFromLeft)
{
    IOMNodePtr retVal = OMStored::undefinedFactory();
    VTL_TRY
        const size_t count = resolution.getArgumentCount();
        if (count == 0) {
            OMNode::logScriptError("insufficient arguments");
            break;
        }
        const std::string path = OMAccessor(resolution.getArgNode(0)).getAsString();
        OMInt index = 0;
        if (count >= 2 && ! truncatedOMInt(OMAccessor(resolution.getArgNode(1)).getAsNum(), index)) {
            index = -1;
        }
        char separator = '\0';
        if (count >= 3) {
            const std::string text = OMAccessor(resolution.getArgNode(2)).getAsString();
            separator = text.empty() ? '\0' : text[0];
        }
        if (index < 0) {
            retVal->set(std::string());
            break;
        }
        const size_t position = static_cast<size_t>(index);
        retVal->set(isFromLeft ? Dirs::getPathSegmentFromLeft(path, position, separator)
                               : Dirs::getPathSegmentFromRight(path, position, separator));
    VTL_CATCH
    return retVal;
}

} // namespace

IOMNodePtr OMExpressionLValueToken::ftn_pathSegmentFromLeft(AccessType, const OMScopePtr&,
                                                            OMExpressionLValueResolution& resolution) const
{
    return pathSegment(resolution, true);
}

IOMNodePtr OMExpressionLValueToken::ftn_pathSegmentFromRight(AccessType, const OMScopePtr&,
                                                             OMExpressionLValueResolution& resolution) const
{
    return pathSegment(resolution, false);
}

IOMNodePtr OMExpressionLValueToken::ftn_readFile(AccessType, const OMScopePtr& scope,
                                                 OMExpressionLValueResolution& resolution) const
{
    IOMNodePtr retVal = OMStored::undefinedFactory();
    VTL_TRY
        const std::string path = scriptPath(scope, resolution.getArgNode(0));
        LOG_NOTE(Utils::stringWithFormat("reading %s", path.c_str()));
        // A file longer than a String may be is refused by its size, before it is read; a missing
        // file reads as the empty text (fileExists tells the two apart).
        std::string content;
        std::string problem;
        if (! Dirs::readWholeFile(path, content, problem) && ! problem.empty()) {
            OMNode::logScriptError(problem.c_str());
            break;
        }
        retVal->set(content);
    VTL_CATCH
    return retVal;
}

IOMNodePtr OMExpressionLValueToken::ftn_writeFile(AccessType, const OMScopePtr& scope,
                                                  OMExpressionLValueResolution& resolution) const
{
    IOMNodePtr retVal = OMStored::undefinedFactory();
    VTL_TRY
        if (resolution.getArgumentCount() < 2) {
            OMNode::logScriptError("insufficient arguments");
            break;
        }
        const std::string path = scriptPath(scope, resolution.getArgNode(0));
        const std::string text = OMAccessor(resolution.getArgNode(1)).getAsString();
        // The failure is the script's error, said once with its reason.
        std::string problem = "cannot write file: no path";
        if (path.empty() || ! Dirs::writeFile(path, text, problem)) {
            OMNode::logScriptError((problem.empty() ? "cannot write " + path : problem).c_str());
            retVal->set(false);
            break;
        }
        retVal->set(text);
    VTL_CATCH
    return retVal;
}

IOMNodePtr OMExpressionLValueToken::ftn_scriptFilePath(AccessType, const OMScopePtr& scope,
                                                       OMExpressionLValueResolution&) const
{
    IOMNodePtr retVal;
    VTL_TRY
        SANITY_CHECK(scope);
        retVal = OMStored::factory(scope->getCurScriptFilePath());
    VTL_CATCH
    return retVal;
}

} // namespace Vtl
