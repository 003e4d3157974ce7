/*
 * Turns the text of an address URL into an address object of one of the five kinds, and defines
 * small helpers shared by the address classes. A one-pass scanner first splits the text into its
 * parts, and factoryFromURL then picks the kind from them. A host that is a GUID text, followed by
 * a slash, selects the GUID form; otherwise the coordinator name and the indices count. In both
 * forms the host decides between a local and a remote kind, and an empty host counts as local.
 */
#include "VtlAddress/VtlAddress_abstract.h"

#include "VtlAddress/VtlInternalAddress.h"
#include "VtlAddress/VtlLocalResolvedAddress.h"
#include "VtlAddress/VtlLocalUnresolvedAddress.h"
#include "VtlAddress/VtlRemoteResolvedAddress.h"
#include "VtlAddress/VtlRemoteUnresolvedAddress.h"
#include "VtlAddress/VtlAddressRouting.h"
#include "VtlAddress/VtlAddressable.h"
#include "VtlLogger/VtlLogger.h"
#include "VtlUtils/VtlRuntimeHost.h"

namespace Vtl {

namespace {

// The URL scheme of all addresses.
const char* const ADDRESS_URL_SCHEME = "vtl";

// The part of the URL the scanner is in. HOST is the fork: it leads to COORDINATOR and INDEX in
// the name form, or to ADDRESSED_GUID in the GUID form. Nothing leads out of TAIL.
enum class URLScanState {
    START,
    SCHEME,
    AFTER_COLON,
    AFTER_FIRST_SLASH,
    HOST,
    COORDINATOR,
    INDEX,
    ADDRESSED_GUID,
    TAIL,
};

bool isURLBlank(char c)
{
    return c == '\t' || c == '\n' || c == '\r' || c == ' ';
}

// The parts of a URL, collected in one pass that reads a byte at a time and never looks ahead.
struct ScannedURL {
    std::string scheme;
    std::string host;
    std::string coordinator;
    // The pieces of the indices, never empty strings, since an empty piece ends the address
    // instead.
    StringList segments;
    // Filled only in the GUID form, so whether it is empty tells the two forms apart.
    std::string upstreamGUIDText;
    std::string addressedGUIDText;
};

// Appends to scanned and tail without clearing them, so both must be empty on entry. Malformed
// text is not reported here; the caller has to check the parts.
void scanURL(const std::string& text, ScannedURL& scanned, std::string& tail)
{
    URLScanState state = URLScanState::START;
    std::string segment;
    bool separatorPending = false;
    for (char c : text) {
        switch (state) {
        case URLScanState::START:
            // Blanks are skipped only ahead of the scheme; later ones become part of the text
            // being read.
            if (isURLBlank(c)) {
                break;
            }
            // A leading slash leaves the scheme empty, which factoryFromURL turns down.
            if (c == '/') {
                state = URLScanState::HOST;
                break;
            }
            scanned.scheme += c;
            state = URLScanState::SCHEME;
            break;
        case URLScanState::SCHEME:
            if (c == ':') {
                state = URLScanState::AFTER_COLON;
                break;
            }
            scanned.scheme += c;
            break;
        case URLScanState::AFTER_COLON:
            if (c == '/') {
                state = URLScanState::AFTER_FIRST_SLASH;
                break;
            }
            scanned.host += c;
            state = URLScanState::HOST;
            break;
        case URLScanState::AFTER_FIRST_SLASH:
            // After a single slash this byte is already the first of the host and must be kept; a
            // second slash is dropped.
            if (c != '/') {
                scanned.host += c;
            }
            state = URLScanState::HOST;
            break;
        case URLScanState::HOST:
            if (c != '/') {
                scanned.host += c;
                break;
            }
            // A host that is a GUID text starts the GUID form.
            if (GUIDClass::isGUIDStr(scanned.host)) {
                scanned.upstreamGUIDText.swap(scanned.host);
                scanned.host.clear();
                state = URLScanState::ADDRESSED_GUID;
                break;
            }
            state = URLScanState::COORDINATOR;
            break;
        case URLScanState::COORDINATOR:
            if (c == '/') {
                state = URLScanState::INDEX;
                break;
            }
            scanned.coordinator += c;
            break;
        case URLScanState::INDEX:
            if (c != '/') {
                segment += c;
                break;
            }
            // An empty segment ends the address.
            if (segment.empty()) {
                state = URLScanState::TAIL;
                break;
            }
            scanned.segments.push_back(segment);
            segment.clear();
            break;
        case URLScanState::ADDRESSED_GUID:
            if (c == '/') {
                // One slash ends the address here, where the name form needs two in a row.
                state = URLScanState::TAIL;
                break;
            }
            scanned.addressedGUIDText += c;
            break;
        case URLScanState::TAIL:
            if (c == '/') {
                separatorPending = true;
                break;
            }
            // Slashes are written only between two pieces of text, so "/a//b/" gives "a/b":
            // leading and trailing ones vanish and a run shrinks to one.
            if (separatorPending && !tail.empty()) {
                tail += '/';
            }
            tail += c;
            separatorPending = false;
            break;
        }
    }
    // The last segment has no slash after it to store it: "top/0" still holds "0" here, while
    // "top/0/" has stored it already.
    if (!segment.empty()) {
        scanned.segments.push_back(segment);
    }
}

} // namespace

void AddressDetail::LowerCaseKeyTable::define(const std::string& key, const std::string& value)
{
    // Defining a key again, in whatever case, replaces its value.
    fValueByLowerCaseKey[Utils::toLowerCase(key)] = value;
}

// The result refers either to the table's entry or to the caller's fallback, so a temporary passed
// as fallback must not be used through it after the full expression.
const std::string& AddressDetail::LowerCaseKeyTable::lookup(const std::string& key, const std::string& fallback) const
{
    auto iter = fValueByLowerCaseKey.find(Utils::toLowerCase(key));
    return iter != fValueByLowerCaseKey.end() ? iter->second : fallback;
}

const std::string& AddressDetail::guidText(GUID guid)
{
    return guid ? guid->toString(GUIDStringFormat::UPPERCASE_DASHED) : Utils::EMPTY_STR;
}

// A null obj passes through the cast as null and so gives null as well.
ConstIObjectPtr AddressDetail::serviceAddressObj(const ConstIObjectPtr& obj)
{
    std::shared_ptr<const IAddressable> service = std::dynamic_pointer_cast<const IAddressable>(obj);
    return service ? service->getAddressObj() : nullptr;
}

IObjectPtr Address_abstract::factoryFromURL(const std::string& url, std::string& tail)
{
    IObjectPtr retVal;
    tail.clear();
    VTL_TRY
        const std::string text = RemoteUnresolvedAddress::replaceURLKey(url);
        ScannedURL scanned;
        scanURL(text, scanned, tail);
        // The comparison is case-sensitive. By now the tail is already filled, so the caller gets
        // it even though the result stays null.
        if (scanned.scheme != ADDRESS_URL_SCHEME) {
            break;
        }
        std::shared_ptr<IAddressRouting> internalCoordinator;
        ASSIGN_INTERNAL_COORDINATOR(IAddressRouting);
        // A GUID text with no slash after it is still in host and comes this way, where the first
        // check below meets it.
        if (scanned.upstreamGUIDText.empty()) {
            // Only what prints back to the same URL: a host that is a GUID text would print as
            // the GUID form, and a coordinator name that is no identifier is refused when the
            // address is read back from its serialized form.
            VERIFY(! GUIDClass::isGUIDStr(scanned.host));
            VERIFY(scanned.coordinator.empty() || Utils::isIdentifierName(scanned.coordinator));
            std::string indices;
            for (const std::string& segment : scanned.segments) {
                indices += (indices.empty() ? "" : "/") + segment;
            }
            const std::string coordinator =
                scanned.coordinator.empty() ? IRuntimeHost::get().getCoordinatorName() : scanned.coordinator;
            if (scanned.host.empty() || IRuntimeHost::get().isLocalHost(scanned.host)) {
                if (coordinator == IRuntimeHost::get().getCoordinatorName()) {
                    retVal = InternalAddress::factoryFromIndices(indices);
                }
                else {
                    retVal = LocalUnresolvedAddress::factoryFromCoordinatorNameIndices(coordinator, indices);
                }
            }
            else {
                retVal = RemoteUnresolvedAddress::factoryFromCoordinatorNameIndicesHostName(coordinator, indices,
                                                                                            scanned.host);
            }
            SANITY_CHECK(retVal);
            break;
        }
        GUID guid = GUIDClass::factory(scanned.addressedGUIDText);
        SANITY_CHECK(guid);
        GUID upstreamCoordinatorGUID = GUIDClass::factory(scanned.upstreamGUIDText);
        SANITY_CHECK(upstreamCoordinatorGUID);
        const std::string& hostName = internalCoordinator->getHostName(upstreamCoordinatorGUID);
        // The GUID form carries no host, so the internal coordinator is asked for the one that
        // belongs to the upstream GUID.
        if (hostName.empty() || IRuntimeHost::get().isLocalHost(hostName)) {
            retVal = LocalResolvedAddress::factoryFromGUIDs(guid, upstreamCoordinatorGUID);
        }
        else {
            retVal = RemoteResolvedAddress::factoryFromGUIDs(guid, upstreamCoordinatorGUID);
        }
        SANITY_CHECK(retVal);
    VTL_CATCH
    return retVal;
}

} // namespace Vtl
