// Who may have what done: another Vantrel process asks the host program to run its own language
// through any service, directly or through a request it makes this process send.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "HostSupport.h"
#include "MessagingSupport.h"
#include "SiblingSupport.h"
#include "TestSupport.h"
#include "VtlObject/VtlGUIDClass.h"
#include "VtlParser/VtlValues/VtlOMAccessor.h"
#include "VtlParser/VtlValues/VtlOMStored.h"
#include "VtlUtils/VtlPipes.h"
#include "VtlUtils/VtlUtils.h"

using namespace VtlTest;

namespace {

void writeConfig(const std::string& lines)
{
    const std::string path = std::string(::getenv("XDG_DATA_HOME")) + "/net.vantrel/SysConfig/config.ini";
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    writeFile(path, "[config]\n" + lines);
}

// The host program unloads the library, whose process-long tables would then count as leaks.
Child startProgram(const std::string& home, const std::vector<std::string>& args, const std::string& tag,
                   bool keepStdin = false)
{
    ChildStart start;
    start.isStdinPipe = keepStdin;
    start.environment = environmentWith({"ASAN_OPTIONS=detect_leaks=0"});
    return VtlTest::startChild(args, home + "/" + tag + ".out", home + "/" + tag + ".err", start);
}

// The log lines at the warning level that hold the text (the host program echoes each line too).
size_t warningsWith(const std::string& text, const std::string& needle)
{
    size_t count = 0;
    for (const std::string& line : Vtl::Utils::lineStrSplit(text, true)) {
        if (line.find("WARN") != std::string::npos && line.find(needle) != std::string::npos) {
            ++count;
        }
    }
    return count;
}

} // namespace

// The host runs its own language only for work of its process or of a coordinator the setting
// names, whichever service the request reached: "default" as well as "ESDLL", and a request that
// the peer's evaluation sends from the host's own process to its ESDLL service.
TEST(HostGate, AnotherProcessMakesTheHostRunScriptThroughNoServiceUnlessNamed)
{
    struct Case {
        const char* config;
        bool isServed;
    };
    const std::vector<Case> cases = {
        {"", false},
        {"hostEvalAllowedCoordinators=net.vantrel.coordinator.main\n", true},
    };
    TempHome home;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.config);
        writeConfig(c.config);
        const std::string direct = home.home() + "/direct.txt";
        const std::string relayed = home.home() + "/relayed.txt";
        std::filesystem::remove(direct);
        std::filesystem::remove(relayed);
        Child host = startProgram(home.home(), {VTL_HOST_EXE, "-n", "test.host"}, "host", true);
        ASSERT_NE(host.pid, 0);
        ASSERT_TRUE(waitForFile(home.home() + "/.local/share/net.vantrel/SessionData/test.host.pid"))
            << readFile(host.errPath);
        const std::string script = home.home() + "/requester.vql";
        writeFile(script,
                  "stdOut('B:' + eval('1 + 2', 'vtl:///test.host/default', 20000) + '\\n');\n"
                  "stdOut('C:' + eval(\"evalExtendScript('1 + 1', function(r) { writeFile('" + direct +
                      "', 'C ' + r); }); 1\", 'vtl:///test.host/default', 20000) + '\\n');\n"
                      "stdOut('D:' + eval(\"eval(\\\"evalExtendScript('2 + 2', function(r) { writeFile('" +
                      relayed + "', 'D ' + r); }); 1\\\", 'vtl:///test.host/ESDLL', 20000)\", "
                                "'vtl:///test.host/default', 20000) + '\\n');\n");
        Child requester = startProgram(home.home(), {VTL_VANTREL_EXE, "-f", script}, "requester");
        ASSERT_NE(requester.pid, 0);
        // Refused at the host's ESDLL service, the relayed evaluation is a script error of the
        // host's evaluation, which comes back to the requester's script as its own.
        EXPECT_EQ(waitForExit(requester, std::chrono::seconds(120)), c.isServed ? 0 : 1)
            << readFile(requester.errPath);
        // The host program serves its queue after each line it evaluates.
        ASSERT_EQ(::write(host.stdinWrite, "0\n", 2), 2);
        if (c.isServed) {
            EXPECT_TRUE(waitForFile(direct)) << readFile(host.errPath);
            EXPECT_TRUE(waitForFile(relayed)) << readFile(host.errPath);
        }
        EXPECT_EQ(waitForExit(host, std::chrono::seconds(120)), 0);
        const std::string out = readFile(requester.outPath);
        const std::string hostErr = readFile(host.errPath);
        EXPECT_NE(out.find("B:3\n"), std::string::npos) << out << readFile(requester.errPath);
        if (c.isServed) {
            EXPECT_EQ(readFile(direct), "C 2");
            EXPECT_EQ(readFile(relayed), "D 4");
            EXPECT_NE(out.find("C:1\n"), std::string::npos) << out;
            EXPECT_EQ(hostErr.find("refused"), std::string::npos) << hostErr;
        } else {
            EXPECT_FALSE(pathExists(direct));
            EXPECT_FALSE(pathExists(relayed));
            // The peer's evaluation fails rather than answering as if the host had run it.
            EXPECT_EQ(out.find("C:1"), std::string::npos) << out;
            EXPECT_NE(out.find("C:"), std::string::npos) << out;
            EXPECT_EQ(out.find("D:1"), std::string::npos) << out;
            const std::string requesterErr = readFile(requester.errPath);
            // Refused directly, the evaluation is a script error of the requester that says why.
            EXPECT_NE(requesterErr.find("requester.vql:2: vtl:///test.host/default/0 says: evalExtendScript refused: "
                                        "the host runs scripts of other coordinators only when the setting "
                                        "hostEvalAllowedCoordinators names them\n"),
                      std::string::npos)
                << requesterErr;
            EXPECT_NE(requesterErr.find("requester.vql:3: vtl:///test.host/default"), std::string::npos)
                << requesterErr;
            EXPECT_NE(requesterErr.find("/ESDLL/0 says: refused: the host runs scripts of other coordinators only when the "
                                        "setting hostEvalAllowedCoordinators names them\n"),
                      std::string::npos)
                << requesterErr;
            // One warning per refusal, naming the requester.
            EXPECT_EQ(warningsWith(hostErr, "evalExtendScript for "), 1u) << hostErr;
            EXPECT_EQ(warningsWith(hostErr, "(net.vantrel.coordinator.main) refused"), 2u) << hostErr;
        }
    }
}

namespace {

const std::string HOST = "test.host";

// The text of a message to a service of the host, as a sibling's pipe writer sends it; every
// occurrence of one GUID's text replaced by another's (none when from is empty).
std::string messageText(const Vtl::IObjectPtr& sender, const Vtl::IObjectPtr& receiver, const std::string& script,
                        const std::string& fromGUID = "", const std::string& toGUID = "")
{
    Vtl::OMStoredPtr payload = Vtl::OMStored::mapFactory();
    Vtl::OMAccessor(payload).set("script", script);
    Vtl::IObjectPtr message = Vtl::Message::factoryFromSenderDestinationAddressOpCodeOMNode(
        sender, receiver, Vtl::OpCode::EVAL, payload);
    std::string text = Vtl::Data_abstract::serializeToStr(message);
    for (size_t at; !fromGUID.empty() && (at = text.find(fromGUID)) != std::string::npos;) {
        text.replace(at, fromGUID.size(), toGUID);
    }
    return text;
}

// Writes the text into the coordinator's pipe through the transport's write side, from another
// process; true once all of it has gone.
bool writeIntoPipe(const std::string& path, const std::string& text)
{
    return VtlTest::runInChild([&]() {
        const int32_t handle = Vtl::Pipes::openWriteNamedPipe(path, 0, HOST, Vtl::TrailingPathCharHandling::Check);
        Vtl::WritePipePtr writePipe = Vtl::WritePipe::getPipe(handle);
        if (!writePipe || !Vtl::Pipes::writeToNamedPipe(handle, Vtl::Utils::escapeIPC(text) + "\n")) {
            return std::string("not written");
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!writePipe->getIsBufferEmpty() && std::chrono::steady_clock::now() < deadline) {
            if (!writePipe->poll()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        return std::string(writePipe->getIsBufferEmpty() ? "written" : "not written");
    }) == "written";
}

// A string literal of the text on one line, for the host's engine as for VQL.
std::string quoted(const std::string& text)
{
    std::string literal = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            literal += '\\';
            literal += static_cast<char>(c);
        } else if (c < 0x20) {
            literal += Vtl::Utils::stringWithFormat("\\u%04x", c);
        } else {
            literal += static_cast<char>(c);
        }
    }
    return literal + "\"";
}

} // namespace

// Another process of the user writes an evaluation request into the host's pipe, or a peer host
// relays one through the gateway, with a sender that claims to be the host itself (its own GUID)
// or names no coordinator: whether work is the host's own is where it entered, so each is refused
// with one warning, and the host runs none of their scripts, even with a setting that names the
// coordinator the forged sender names.
TEST(HostGate, AForgedSenderRunsNoScriptOfTheHost)
{
    TempHome home;
    writeConfig("hostEvalAllowedCoordinators=net.vantrel.coordinator.main\n");
    const std::string vantrelFolder = home.home() + "/.local/share/net.vantrel/";
    Child host = startProgram(home.home(), {VTL_HOST_EXE, "-n", HOST}, "host", true);
    ASSERT_NE(host.pid, 0);
    ASSERT_TRUE(waitForFile(vantrelFolder + "SessionData/" + HOST + ".pid")) << readFile(host.errPath);
    const std::string hostPipe = vantrelFolder + "NamedPipes/" + HOST;
    ASSERT_TRUE(repeatUntil([&] { return Vtl::Pipes::namedPipeExists(hostPipe); },
                            [] { std::this_thread::sleep_for(std::chrono::milliseconds(10)); },
                            std::chrono::milliseconds(60000)))
        << readFile(host.errPath);

    // This process is the main coordinator: the host's GUID is in the reply to a ping.
    ASSERT_TRUE(Vtl::InternalCoordinator::setName("net.vantrel.coordinator.main"));
    ASSERT_TRUE(Vtl::InternalCoordinator::init(0, nullptr)) << Vtl::InternalCoordinator::getInitFailureReason();
    ::signal(SIGCHLD, SIG_DFL);
    auto recorder = RecorderService::make("recorder");
    ASSERT_TRUE(recorder->send(HOST, "net.vantrel.service.ping", Vtl::OpCode::PING, "ping"));
    ASSERT_TRUE(runEventLoopUntil([&] { return recorder->count(Vtl::OpCode::PING_REPLY) > 0; }))
        << readFile(host.errPath);
    const std::string replySender = recorder->received.back().senderURL;
    ASSERT_EQ(replySender.rfind("vtl://", 0), 0u) << replySender;
    const std::string hostGUID = replySender.substr(6, replySender.find('/', 6) - 6);
    ASSERT_TRUE(Vtl::GUIDClass::factory(hostGUID)) << replySender;
    auto coordinator = VtlTest::coordinator();
    const std::string ownGUID = Vtl::AddressDetail::guidText(coordinator->createGUID());

    auto callbackScript = [&](const std::string& tag) {
        return "evalExtendScript('1 + 1', function(r) { writeFile('" + home.home() + "/" + tag +
               ".txt', 'forged ' + r); }); 1";
    };
    struct Case {
        std::string tag;
        std::string warning;
    };
    // A peer of another host relayed into the pipe (by the gateway coordinator) may be known by
    // its GUIDs alone: it is let in, and the gate refuses it.
    const Vtl::GUID farSenderGUID = Vtl::GUIDClass::randomFactory();
    const Vtl::GUID farCoordinatorGUID = Vtl::GUIDClass::randomFactory();
    const std::string farURL = "vtl://" + Vtl::AddressDetail::guidText(farCoordinatorGUID) + "/" +
                               Vtl::AddressDetail::guidText(farSenderGUID);
    const std::vector<Case> cases = {
        {"other-host", "request from " + farURL + " refused"},
        {"no-name", "refused: its sender names no coordinator"},
        {"own-guid", "refused: its sender carries a GUID of this coordinator"},
        {"gateway", "gateway message from peer.example: its sender carries a GUID of this process - refused"},
    };
    // The peer's address: its GUIDs, no coordinator name, its host's name (here, where its
    // coordinator is unknown, an address of its GUIDs is a local one: its text is changed).
    std::string farText = messageText(Vtl::RemoteResolvedAddress::factoryFromGUIDs(farSenderGUID, farCoordinatorGUID),
                                      Vtl::LocalUnresolvedAddress::factoryFromCoordinatorNameIndices(HOST, "ESDLL"),
                                      callbackScript("other-host"));
    const std::string guids =
        Vtl::AddressDetail::guidText(farSenderGUID) + "\n" + Vtl::AddressDetail::guidText(farCoordinatorGUID) + "\n";
    const std::string localText = "LocalResolvedAddress\n" + guids + "\n";
    ASSERT_NE(farText.find(localText), std::string::npos) << farText;
    farText.replace(farText.find(localText), localText.size(), "RemoteResolvedAddress\n" + guids + "\nfarhost\n");
    ASSERT_TRUE(writeIntoPipe(hostPipe, farText));
    // No coordinator's name, to ESDLL; the host's GUID with this coordinator's name (which the
    // setting allows), to default; the host's GUID through the gateway.
    const Vtl::IObjectPtr unknown = Vtl::RemoteResolvedAddress::factoryFromGUIDs(Vtl::GUIDClass::randomFactory(),
                                                                                Vtl::GUIDClass::randomFactory());
    ASSERT_TRUE(writeIntoPipe(hostPipe, messageText(unknown,
                                                    Vtl::LocalUnresolvedAddress::factoryFromCoordinatorNameIndices(HOST, "ESDLL"),
                                                    callbackScript("no-name"))));
    const Vtl::IObjectPtr ownNamed =
        Vtl::LocalResolvedAddress::factoryFromGUIDs(Vtl::GUIDClass::randomFactory(), coordinator->createGUID());
    ASSERT_TRUE(writeIntoPipe(hostPipe, messageText(ownNamed,
                                                    Vtl::LocalUnresolvedAddress::factoryFromCoordinatorNameIndices(HOST, "default"),
                                                    callbackScript("own-guid"), ownGUID, hostGUID)));
    const std::string relayed = messageText(
        Vtl::RemoteResolvedAddress::factoryFromGUIDs(Vtl::GUIDClass::randomFactory(), coordinator->createGUID()),
        Vtl::RemoteUnresolvedAddress::factoryFromCoordinatorNameIndicesHostName(HOST, "ESDLL", "localhost"),
        callbackScript("gateway"), ownGUID, hostGUID);
    // The host's engine relays it, as a host hands in what its gateway received: a line of the
    // host's input has its own service queue that script for the engine, which the host runs
    // after the line.
    const std::string relay = "vantrel.vtlRelayHostMessage(\"peer.example\", " + quoted(relayed) + ")";
    const std::string queueRelay = "evalExtendScript(" + quoted(relay) + ", function(r) {}); 1";
    const std::string lines = "eval(" + quoted(queueRelay) + ", 'vtl:///" + HOST + "/default', 20000)\n";
    ASSERT_EQ(::write(host.stdinWrite, lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));

    for (const Case& c : cases) {
        SCOPED_TRACE(c.tag);
        EXPECT_TRUE(repeatUntil([&] { return warningsWith(readFile(host.errPath), c.warning) > 0; },
                                [] { std::this_thread::sleep_for(std::chrono::milliseconds(10)); },
                                std::chrono::milliseconds(60000)))
            << readFile(host.errPath);
    }
    // The host serves its queue after each line it evaluates, and ends with its input.
    ASSERT_EQ(::write(host.stdinWrite, "0\n", 2), 2);
    EXPECT_EQ(waitForExit(host, std::chrono::seconds(120)), 0);
    const std::string hostErr = readFile(host.errPath);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tag);
        EXPECT_FALSE(pathExists(home.home() + "/" + c.tag + ".txt")) << hostErr;
        EXPECT_EQ(warningsWith(hostErr, c.warning), 1u) << hostErr;
    }
    EXPECT_EQ(hostErr.find("SANITY_CHECK"), std::string::npos) << hostErr;
}
