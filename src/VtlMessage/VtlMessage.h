#ifndef VTL_MESSAGE_H
#define VTL_MESSAGE_H

#include <memory>
#include <string>

#include "VtlData/VtlData_abstract.h"

namespace Vtl {

class IOMNode;
typedef std::shared_ptr<IOMNode> IOMNodePtr;
class OMStored;
typedef std::shared_ptr<OMStored> OMStoredPtr;

// The unit that services and coordinators exchange.
class IMessage : public virtual IData {
public:
    // The payload parsed as a script value.
    virtual OMStoredPtr getAsOMNode() const = 0;
    virtual OpCode getOpCode() const = 0;
    virtual const std::string& getPayloadStr() const = 0;
    virtual ConstIObjectPtr getReceiverAddressObj() const = 0;
    virtual ConstIObjectPtr getSenderAddressObj() const = 0;
    virtual bool setReceiverAddressObj(ConstIObjectPtr newReceiverAddressObj) = 0;
};

typedef std::shared_ptr<IMessage> IMessagePtr;
typedef std::shared_ptr<const IMessage> ConstIMessagePtr;

// A sender address, a receiver address, an operation code and a payload string. Serialized
// content: the sender and the receiver address objects type-prefixed, the operation code in
// decimal, the payload. Immutable after construction except for its receiver.
class Message : public virtual Data_abstract, public virtual IMessage {
public:
    static const std::string TYPENAME;

    // The sender is an address, or a service whose own address is taken.
    static IObjectPtr factoryFromSenderDestinationAddressOpCodePayloadStr(ConstIObjectPtr senderObj,
                                                                         ConstIObjectPtr destinationAddressObj,
                                                                         OpCode opCode, const std::string& payloadStr);
    // The payload is the JSON text of the node.
    static IObjectPtr factoryFromSenderDestinationAddressOpCodeOMNode(ConstIObjectPtr senderObj,
                                                                     ConstIObjectPtr destinationAddressObj,
                                                                     OpCode opCode, IOMNodePtr messageNode);
    static IObjectPtr factoryFromSerialized(const IObjectPtr& serializerObj);
    static void deleter(Message* message);
    static bool registerDeregisterClass(RegisterDeregister registerDeregister);

    // Whether a coordinator process that is not running is started for a message of this code:
    // ping, eval, evalFile and dataRequest.
    static bool needsToLaunchForOpCode(OpCode opCode);

    // The IPC message log: every message the coordinator relays, with process-wide aliases for
    // the addresses. The file is created readable by the user only: it holds whole payloads.
    static void logIPCMessage(ConstIObjectPtr ipcMessageObj);
    static void setLogIPCMessages(bool logIPCMessages);
    static bool getLogIPCMessages();
    // Empty: standard error.
    static void setIPCMessagesLogFile(const std::string& ipcMessagesLogFilePath);
    static const std::string& getIPCMessagesLogFile();

    // The entry of the IPC log; hands out aliases for addresses not seen before.
    std::string toString() const override;
    const std::string& typeName() const override { return TYPENAME; }
    // The senders, the receivers and the payloads match; the operation code is not compared.
    bool operator==(const IObject& other) const override;
    bool serializeDeserializeContent(SerializeDeserialize serializeDeserialize,
                                     const IObjectPtr& serializerObj) override;

    OMStoredPtr getAsOMNode() const override;
    OpCode getOpCode() const override { return fOpCode; }
    const std::string& getPayloadStr() const override { return fPayload; }
    ConstIObjectPtr getReceiverAddressObj() const override { return fReceiverAddressObj; }
    ConstIObjectPtr getSenderAddressObj() const override { return fSenderAddressObj; }
    bool setReceiverAddressObj(ConstIObjectPtr newReceiverAddressObj) override;

    // Who the work this message asks for is done for: an ExternalOrigin when the message entered
    // from outside (set where it entered) or when a task working for such a message queued it,
    // null for work of this process. It stays in the process (never serialized): an evaluation it
    // asks for here runs for that requester.
    const ConstIObjectPtr& getOrigin() const { return fOrigin; }
    void setOrigin(ConstIObjectPtr origin) { fOrigin = std::move(origin); }

private:
    Message(ConstIObjectPtr senderAddressObj, ConstIObjectPtr receiverAddressObj, OpCode opCode,
            const std::string& payload);

    static IObjectPtr newMessage(ConstIObjectPtr senderAddressObj, ConstIObjectPtr receiverAddressObj, OpCode opCode,
                                 const std::string& payload);
    // The alias of an address in the IPC log; the lines that introduce a new one go to text.
    static bool appendAddressAlias(const ConstIObjectPtr& addressObj, std::string& alias, std::string& text);

    OpCode fOpCode;
    std::string fPayload;
    ConstIObjectPtr fSenderAddressObj;
    ConstIObjectPtr fReceiverAddressObj;
    ConstIObjectPtr fOrigin;

    static bool fLogIPCMessages;
    static std::string fIPCMessagesLogFilePath;
    // The number of the last alias handed out; the aliases themselves are a function-local
    // static of the source file, kept until the process ends.
    static size_t fShortHandCounter;
};

} // namespace Vtl

#endif
