/*
 * Builds, serializes, rebuilds and logs the messages that services and coordinators exchange. The
 * public factories all end in newMessage, which registers the object before anyone sees it; the
 * factory for serialized input starts from an empty message and fills it through
 * serializeDeserializeContent. A failed check leaves the block early, so callers get null, false
 * or the text gathered so far. For the IPC log, logIPCMessage asks toString for an entry, which in
 * turn gets address aliases from a table and a counter shared by the whole process, together with
 * the switch and the file path.
 */
#include "VtlMessage/VtlMessage.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <unordered_map>

#include "VtlAddress/VtlAddress_abstract.h"
#include "VtlAddress/VtlAddressable.h"
#include "VtlAddress/VtlInternalAddress.h"
#include "VtlAddress/VtlLocalResolvedAddress.h"
#include "VtlAddress/VtlLocalUnresolvedAddress.h"
#include "VtlAddress/VtlRemoteResolvedAddress.h"
#include "VtlAddress/VtlRemoteUnresolvedAddress.h"
#include "VtlData/VtlOMText.h"
#include "VtlLogger/VtlLogger.h"
#include "VtlLogger/VtlStandardOutput.h"
#include "VtlSerializer/VtlSerializer_abstract.h"
#include "VtlUtils/VtlUtils.h"

namespace Vtl {

const std::string Message::TYPENAME = "Message";
bool Message::fLogIPCMessages = false;
VTL_CONSTINIT_STRING std::string Message::fIPCMessagesLogFilePath;
// Raised before it is used, so the first alias is A1. It is not reset when the log is switched
// off, so numbers are not handed out twice.
size_t Message::fShortHandCounter = 0;

namespace {

// Address text to its alias in the IPC log, for the whole process.
std::unordered_map<std::string, std::string>& shortHandAddress()
{
    // Built at the first call. Two keys may lead to one alias: the address's own text and the text
    // of what it resolves to.
    static std::unordered_map<std::string, std::string> fShortHandAddress;
    return fShortHandAddress;
}

// A message's sender and receiver slots hold addresses: any other class read there would let
// peer text nest messages inside messages.
bool isAddressTypeName(const std::string& typeName)
{
    return typeName == InternalAddress::TYPENAME || typeName == LocalUnresolvedAddress::TYPENAME ||
           typeName == LocalResolvedAddress::TYPENAME || typeName == RemoteUnresolvedAddress::TYPENAME ||
           typeName == RemoteResolvedAddress::TYPENAME;
}

} // namespace

// Null addresses are accepted here, because factoryFromSerialized needs an empty message to fill.
// The origin starts null, meaning work of this process, until setOrigin is called.
Message::Message(ConstIObjectPtr senderAddressObj, ConstIObjectPtr receiverAddressObj, OpCode opCode,
                 const std::string& payload)
    : fOpCode(opCode), fPayload(payload), fSenderAddressObj(senderAddressObj), fReceiverAddressObj(receiverAddressObj)
{
}

IObjectPtr Message::newMessage(ConstIObjectPtr senderAddressObj, ConstIObjectPtr receiverAddressObj, OpCode opCode,
                               const std::string& payload)
{
    // Set only after the registration succeeded; otherwise the local pointer runs the deleter on
    // the new object and the caller gets null. The deleter is passed along because the pointer
    // handed out is typed as the base, while Message::deleter needs the Message itself.
    IObjectPtr retVal;
    VTL_TRY
        IObjectPtr message(new Message(senderAddressObj, receiverAddressObj, opCode, payload), Message::deleter);
        SANITY_CHECK(Object::registerObjectID(message));
        retVal = message;
    VTL_CATCH
    return retVal;
}

IObjectPtr Message::factoryFromSenderDestinationAddressOpCodePayloadStr(ConstIObjectPtr senderObj,
                                                                       ConstIObjectPtr destinationAddressObj,
                                                                       OpCode opCode, const std::string& payloadStr)
{
    IObjectPtr retVal;
    VTL_TRY
        // A message carries the sender's address, never the service itself.
        ConstIAddressPtr senderAddress = std::dynamic_pointer_cast<const IAddress>(senderObj);
        // An address is taken as it is; only an object that is none is tried as a service and
        // asked for its own address. An object that is neither leaves this null and fails the
        // check below.
        if (!senderAddress) {
            std::shared_ptr<const IAddressable> service = std::dynamic_pointer_cast<const IAddressable>(senderObj);
            if (service) {
                senderAddress = std::dynamic_pointer_cast<const IAddress>(service->getAddressObj());
            }
        }
        SANITY_CHECK(senderAddress);
        // Only null is refused here; the class of the destination is not looked at, unlike the
        // sender's.
        SANITY_CHECK(destinationAddressObj);
        retVal = newMessage(senderAddress, destinationAddressObj, opCode, payloadStr);
    VTL_CATCH
    return retVal;
}

IObjectPtr Message::factoryFromSenderDestinationAddressOpCodeOMNode(ConstIObjectPtr senderObj,
                                                                   ConstIObjectPtr destinationAddressObj,
                                                                   OpCode opCode, IOMNodePtr messageNode)
{
    IObjectPtr retVal;
    VTL_TRY
        SANITY_CHECK(messageNode);
        IOMText* omText = IOMText::get();
        SANITY_CHECK(omText);
        const std::string payloadStr = omText->stringify(messageNode);
        // A node without text makes no message: the caller gets null, and no check is reported at
        // this point.
        if (payloadStr.empty()) {
            break;
        }
        retVal = factoryFromSenderDestinationAddressOpCodePayloadStr(senderObj, destinationAddressObj, opCode,
                                                                     payloadStr);
        SANITY_CHECK_LINE("ASSIGN_TYPED failed: 'IMessage retVal = "
                          "Message::factoryFromSenderDestinationAddressOpCodePayloadStr( senderObj, "
                          "destinationAddressObj, opCode, messageNodeAccessor.stringify());'",
                          retVal);
    VTL_CATCH
    return retVal;
}

IObjectPtr Message::factoryFromSerialized(const IObjectPtr& serializerObj)
{
    IObjectPtr retVal;
    VTL_TRY
        ASSIGN_TYPED(Message, message, newMessage(nullptr, nullptr, OpCode::NONE, Utils::EMPTY_STR));
        // The content is read into the empty message made above. When that fails, the partly built
        // object is dropped and null goes back, so a caller does not see a message without its
        // content.
        if (!message->serializeDeserializeContent(SerializeDeserialize::DESERIALIZE, serializerObj)) {
            // A failed address was logged where it failed.
            if (!DeserializationFactoryWrapperClass::isRebuildFailureReported()) {
                SANITY_CHECK_FAILED("message->serializeDeserializeContent( SerializeDeserialize::DESERIALIZE, "
                                    "serializerObj)");
            }
            break;
        }
        retVal = message;
    VTL_CATCH
    return retVal;
}

void Message::deleter(Message* message)
{
    Object::deleter(message);
}

// Names factoryFromSerialized as the function that rebuilds a message, for the class registration
// declared in the header.
VTL_DEFINE_REGISTER_DEREGISTER_CLASS(Message, DeserializationFactory, factoryFromSerialized)

bool Message::needsToLaunchForOpCode(OpCode opCode)
{
    // The range test comes first because a code read from a peer may be any number up to
    // INT32_MAX, and shifting by the width of the type or more is undefined. For code 12, 0xB004
    // >> 12 is 0xB, whose lowest bit is 1, so a launch is needed; for code 14 the shift gives 2,
    // lowest bit 0, so none is.
    const int32_t value = static_cast<int32_t>(opCode);
    // Bits 2 (ping), 12 (eval), 13 (evalFile) and 15 (dataRequest).
    return value >= 0 && value < 16 && ((0xB004 >> value) & 1) != 0;
}

bool Message::serializeDeserializeContent(SerializeDeserialize serializeDeserialize, const IObjectPtr& serializerObj)
{
    bool retVal = false;
    VTL_TRY
        std::shared_ptr<Serializer_abstract> serializer = std::dynamic_pointer_cast<Serializer_abstract>(serializerObj);
        SANITY_CHECK(serializer);
        if (serializeDeserialize == SerializeDeserialize::SERIALIZE) {
            // The order sender, receiver, code, payload is the format itself: the reading branch
            // below takes the strings in the same order, so both must change together.
            SANITY_CHECK(Data_abstract::serialize(fSenderAddressObj, serializer));
            SANITY_CHECK(Data_abstract::serialize(fReceiverAddressObj, serializer));
            const std::string opCodeStr = std::to_string(static_cast<int32_t>(fOpCode));
            SANITY_CHECK(serializer->putString(opCodeStr));
            SANITY_CHECK(serializer->putString(fPayload));
        }
        else if (serializeDeserialize == SerializeDeserialize::DESERIALIZE) {
            SANITY_CHECK(! serializer->atEnd());
            // "DataNull" gives no address; an address that cannot be read fails the message.
            // The nested reads log their own failures.
            IObjectPtr senderAddressObj;
            // The type filter is applied to the name in front of the object, so a peer can place
            // only one of the five address classes in this slot. The results go to locals first;
            // the members are set at the end, once the last check has passed, and a failed read
            // leaves them as they were.
            if (!Data_abstract::deserializeTypePrefixed(serializer, senderAddressObj, isAddressTypeName)) {
                break;
            }
            IObjectPtr receiverAddressObj;
            if (!Data_abstract::deserializeTypePrefixed(serializer, receiverAddressObj, isAddressTypeName)) {
                break;
            }
            SANITY_CHECK(serializer->isStringAvailable());
            const std::string opCodeStr = serializer->getString();
            OpCode opCode = OpCode::NONE;
            // An empty code string is accepted and stays OpCode::NONE.
            if (!opCodeStr.empty()) {
                SANITY_CHECK(Utils::isNumeric(opCodeStr));
                // A code above the table stays as read, but it must be one that is written back
                // the same: a wider one would reach the next hop changed, and be refused there.
                const size_t firstSignificant = opCodeStr.find_first_not_of('0');
                const std::string significant =
                    firstSignificant == std::string::npos ? std::string("0") : opCodeStr.substr(firstSignificant);
                // INT32_MAX is 2147483647, ten digits, so a longer number cannot fit and is
                // refused before it is converted. Leading zeros are cut first so that they do not
                // count: "00000000012" has eleven characters but becomes "12" and passes, while
                // "2147483648" has ten digits and fails the comparison. Without this the narrowing
                // cast below could change the value.
                SANITY_CHECK(significant.size() <= 10 && Utils::toOMInt(significant) <= INT32_MAX);
                opCode = static_cast<OpCode>(static_cast<int32_t>(Utils::toOMInt(significant)));
            }
            SANITY_CHECK(serializer->isStringAvailable());
            fPayload = serializer->getString();
            fSenderAddressObj = senderAddressObj;
            fReceiverAddressObj = receiverAddressObj;
            fOpCode = opCode;
        }
        else {
            // Reached for a direction that is neither of the two; the result stays false.
            LOG_ERROR("no serializeDeserialize");
            break;
        }
        retVal = true;
    VTL_CATCH
    return retVal;
}

OMStoredPtr Message::getAsOMNode() const
{
    OMStoredPtr retVal;
    VTL_TRY
        SANITY_CHECK(! fPayload.empty());
        IOMText* omText = IOMText::get();
        SANITY_CHECK(omText);
        retVal = omText->undefinedFactory();
        SANITY_CHECK(retVal);
        // A failed parse is logged, and the node comes back with what the parse left in it.
        SANITY_CHECK_AS("ParseTask::call(retVal, fPayload)", omText->parseInto(retVal, fPayload));
    VTL_CATCH
    return retVal;
}

bool Message::setReceiverAddressObj(ConstIObjectPtr newReceiverAddressObj)
{
    bool retVal = false;
    VTL_TRY
        SANITY_CHECK(newReceiverAddressObj);
        // Compares the pointers, not the addresses they hold: an equal address in another object
        // still replaces the old one. Null is refused above, and the receiver then stays as it
        // was.
        if (newReceiverAddressObj != fReceiverAddressObj) {
            fReceiverAddressObj = newReceiverAddressObj;
        }
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool Message::operator==(const IObject& other) const
{
    bool retVal = false;
    VTL_TRY
        retVal = equalsAs(*this, other, [](const Message& a, const Message& b) {
            // The origin takes no part either, so a message from outside can equal one of this
            // process when the addresses and payload match.
            return objectFieldsMatch(a.fSenderAddressObj, b.fSenderAddressObj) &&
                   objectFieldsMatch(a.fReceiverAddressObj, b.fReceiverAddressObj) && a.fPayload == b.fPayload;
        });
    VTL_CATCH
    return retVal;
}

bool Message::appendAddressAlias(const ConstIObjectPtr& addressObj, std::string& alias, std::string& text)
{
    bool retVal = false;
    VTL_TRY
        ConstIAddressPtr address = std::dynamic_pointer_cast<const IAddress>(addressObj);
        SANITY_CHECK(address);
        // An address may carry names a peer chose: one line each in the log, whatever they hold.
        const std::string addressText = escapeLogText(address->toString());
        ConstIObjectPtr resolvedAddress = address->resolved();
        // The lookup goes by what the address resolves to, so different spellings of one resolved
        // address share an alias. Example: the first address, with own text U and resolved text R,
        // becomes A1, is stored under both and adds the lines "A1 = U" and "A1 = R"; a later
        // address that also resolves to R finds A1 and adds no line.
        const std::string key = resolvedAddress ? escapeLogText(resolvedAddress->toString()) : std::string("-");
        std::unordered_map<std::string, std::string>& aliases = shortHandAddress();
        std::unordered_map<std::string, std::string>::const_iterator iter = aliases.find(key);
        // Comes before the test of the log switch, so an alias made while the log was on is still
        // used after it is switched off.
        if (iter != aliases.end()) {
            alias = iter->second;
            retVal = true;
            break;
        }
        // The process keeps every alias: none is made while the IPC log is off, where the
        // address's own text stands in its place.
        if (!fLogIPCMessages) {
            alias = addressText;
            retVal = true;
            break;
        }
        ++fShortHandCounter;
        alias = Utils::stringWithFormat("A%zu", fShortHandCounter);
        aliases[addressText] = alias;
        text.append("    ").append(alias).append(" = ").append(addressText).append("\n");
        // An address that is its own resolved form has both texts equal, and needs neither a
        // second entry nor a second line.
        if (key != addressText) {
            aliases[key] = alias;
            text.append("    ").append(alias).append(" = ").append(key).append("\n");
        }
        retVal = true;
    VTL_CATCH
    return retVal;
}

std::string Message::toString() const
{
    std::string retVal;
    VTL_TRY
        std::string text =
            Utils::stringWithFormat("%.6f", static_cast<double>(Utils::getNanoSecondTimestamp()) / 1e9) + "\n";
        text += Object::toString() + ":\n";
        text += Utils::getCurTimeDateStr() + "\n";
        // Without a sender or receiver address the text so far is the entry.
        retVal = text;
        ASSIGN_CONST_TYPED(IAddress, senderAddress, fSenderAddressObj);
        std::string senderAlias;
        // Although toString is const, this may add to the shared alias table while the log is on.
        // The lines that introduce a new alias go straight into the text, so they stand ahead of
        // the sender and receiver lines that use it.
        SANITY_CHECK(appendAddressAlias(fSenderAddressObj, senderAlias, text));
        // Saved again so that an entry whose receiver is missing still keeps the lines introducing
        // the sender's alias; otherwise the alias would be in the table without the log ever
        // having explained it.
        retVal = text;
        ASSIGN_CONST_TYPED(IAddress, receiverAddress, fReceiverAddressObj);
        std::string receiverAlias;
        SANITY_CHECK(appendAddressAlias(fReceiverAddressObj, receiverAlias, text));
        text += "  opcode = " + Object::opCodeToString(fOpCode) + "(" +
                std::to_string(static_cast<int32_t>(fOpCode)) + ")\n";
        text += "  sender = " + senderAlias + "\n";
        text += "  receiver = " + receiverAlias + "\n";
        text += "  payload = " + Utils::enquoteString(fPayload, '"') + "\n\n";
        retVal = text;
    VTL_CATCH
    return retVal;
}

void Message::logIPCMessage(ConstIObjectPtr ipcMessageObj)
{
    VTL_TRY
        // Only while the log is on: each new address gets an alias that the process keeps. Asked
        // first: every message routed comes here.
        if (!fLogIPCMessages) {
            break;
        }
        // An object that is not a message fails here and leaves no entry.
        ASSIGN_CONST_TYPED(IMessage, ipcMessage, ipcMessageObj);
        std::string text = ipcMessage->toString();
        text += "\n";
        if (fIPCMessagesLogFilePath.empty()) {
            std::string problem;
            // Goes through writeStandardError rather than stdio, so that held standard output goes
            // first where both show up in one place. The reason for a failed write is not passed
            // on, since this method returns nothing.
            writeStandardError(text, problem);
            break;
        }
        // Opened for this one entry; a file that cannot be opened gets nothing.
        int fd = openLogFile(fIPCMessagesLogFilePath);
        if (fd < 0) {
            break;
        }
        // The entry is handed over as one text, with its alias lines, and the descriptor is closed
        // right after, so none stays open between messages.
        writeLogEntry(fd, fIPCMessagesLogFilePath, text);
        ::close(fd);
    VTL_CATCH
}

void Message::setLogIPCMessages(bool logIPCMessages)
{
    // Switching off keeps the aliases already made, and switching on again goes on with the next
    // number.
    fLogIPCMessages = logIPCMessages;
}

bool Message::getLogIPCMessages()
{
    return fLogIPCMessages;
}

void Message::setIPCMessagesLogFile(const std::string& ipcMessagesLogFilePath)
{
    // The path is read anew for every entry, so a change takes effect with the next message logged
    // and there is no open file to replace.
    fIPCMessagesLogFilePath = ipcMessagesLogFilePath;
}

const std::string& Message::getIPCMessagesLogFile()
{
    // A reference to the shared string itself: a later setIPCMessagesLogFile changes what the
    // caller sees through it.
    return fIPCMessagesLogFilePath;
}

} // namespace Vtl
