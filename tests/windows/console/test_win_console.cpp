#include <gtest/gtest.h>

#include <deque>
#include <memory>

#include "VtlParser/VtlParsing/VtlInputStreamConsole.h"
#include "VtlParser/VtlValues/VtlScriptHost.h"
#include "VtlUtils/VtlRuntimeHost.h"

using namespace Vtl;

namespace {

// Keys as the console's keyboard would deliver them, and how many codes were read.
class ScriptedKeyboard : public ConsoleKeyboard {
public:
    bool isKeyWaiting() override { return !fCodes.empty(); }
    int readKey() override
    {
        ++fReads;
        int code = fCodes.front();
        fCodes.pop_front();
        return code;
    }

    std::deque<int> fCodes;
    int fReads = 0;
};

// The running coordinator as the console sees it: there or not, terminating or not.
class CoordinatorState : public IRuntimeHost, public IScriptHost {
public:
    bool makeCoordinator() override { return fIsThere; }
    bool isTerminating() override { return fIsTerminating; }

    bool fIsThere = true;
    bool fIsTerminating = false;
};

std::shared_ptr<CoordinatorState> gCoordinator;

class ConsoleTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        gCoordinator = std::make_shared<CoordinatorState>();
        IRuntimeHost::install(gCoordinator.get());
        IScriptHost::install(gCoordinator.get());
        InputStreamConsole::setKeyboard(fKeyboard);
        fConsole = InputStreamConsole::factory();
        ASSERT_TRUE(fConsole);
    }
    void TearDown() override
    {
        InputStreamConsole::setKeyboard(nullptr);
        IScriptHost::install(nullptr);
        IRuntimeHost::install(nullptr);
    }

    std::shared_ptr<ScriptedKeyboard> fKeyboard = std::make_shared<ScriptedKeyboard>();
    InputStreamConsolePtr fConsole;
};

} // namespace

TEST_F(ConsoleTest, NoKeyIsNoCharacterYet)
{
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(fConsole->getChar(), -2);
    }
    EXPECT_FALSE(fConsole->advance());
    EXPECT_EQ(fConsole->getPos(), 0u);
    EXPECT_EQ(fKeyboard->fReads, 0);
}

// A key is held until it is consumed: asked twice, one key is read; then the next one.
TEST_F(ConsoleTest, HeldKeyIsReadOnce)
{
    fKeyboard->fCodes = {'a', 'b'};
    EXPECT_EQ(fConsole->getChar(), 'a');
    EXPECT_EQ(fConsole->getChar(), 'a');
    EXPECT_EQ(fKeyboard->fReads, 1);
    EXPECT_TRUE(fConsole->advance());
    EXPECT_EQ(fConsole->getPos(), 1u);
    EXPECT_EQ(fConsole->getChar(), 'b');
    EXPECT_TRUE(fConsole->advance());
    EXPECT_EQ(fConsole->getChar(), -2);
    EXPECT_EQ(fConsole->getPos(), 2u);
}

// A key of two codes (a lead code, then the key's code) reaches the parser as two characters.
TEST_F(ConsoleTest, TwoCodeKeyGivesTwoCharacters)
{
    fKeyboard->fCodes = {0xE0, 0x48, 0x00, 0x3B};
    std::vector<int> seen;
    for (int c = fConsole->getChar(); c >= 0; c = fConsole->getChar()) {
        seen.push_back(c);
        fConsole->advance();
    }
    EXPECT_EQ(seen, (std::vector<int>{0xE0, 0x48, 0x00, 0x3B}));
}

TEST_F(ConsoleTest, TerminatingCoordinatorEndsTheInputForGood)
{
    fKeyboard->fCodes = {'x'};
    gCoordinator->fIsTerminating = true;
    EXPECT_EQ(fConsole->getChar(), -1);
    gCoordinator->fIsTerminating = false;
    EXPECT_EQ(fConsole->getChar(), -1);
    EXPECT_EQ(fKeyboard->fReads, 0);
    EXPECT_TRUE(fConsole->atEOF());
}

TEST_F(ConsoleTest, EndOfKeyboardInputEndsTheInput)
{
    fKeyboard->fCodes = {-1, 'y'};
    EXPECT_EQ(fConsole->getChar(), -1);
    EXPECT_EQ(fConsole->getChar(), -1);
    EXPECT_EQ(fKeyboard->fReads, 1);
}

TEST_F(ConsoleTest, WithoutCoordinatorNothingIsRead)
{
    gCoordinator->fIsThere = false;
    fKeyboard->fCodes = {'z'};
    EXPECT_EQ(fConsole->getChar(), -2);
    EXPECT_EQ(fKeyboard->fReads, 0);
}

// The echo type is only kept: typed characters are never echoed on Windows.
TEST_F(ConsoleTest, EchoTypeIsKept)
{
    for (EchoType type : {0, 1, 2, 3, 1, -1}) {
        EXPECT_TRUE(fConsole->setEchoType(type));
        EXPECT_EQ(fConsole->getEchoType(), type);
    }
}
