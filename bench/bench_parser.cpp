/*
 * Measures how fast script and data text become stored nodes. Two lazily built texts, kept for the
 * whole run, feed the benchmarks, so building them is paid once and the iterations share the same
 * input. The whole-text benchmarks hand their text to ParseTask::call in one go, while the chunked
 * one registers a task of its own, feeds a stream piece by piece and runs a timeslice after each
 * piece. Every iteration starts from a fresh undefined node, and a failed parse stops the
 * benchmark with an error.
 */
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "VtlParser/VtlParsing/VtlIOStreamPrompted.h"
#include "VtlParser/VtlParsing/VtlInputStreamString.h"
#include "VtlParser/VtlParsing/VtlOutputStreamString.h"
#include "VtlParser/VtlValues/VtlOMExpression.h"
#include "VtlParser/VtlValues/VtlOMStored.h"
#include "VtlTask/VtlParseTask.h"
#include "VtlTask/VtlTask.h"

using namespace Vtl;

namespace {

// About 100 KB of script: functions, loops, maps, strings and comments.
const std::string& script()
{
    static const std::string text = []() {
        std::string s;
        // The size is tested only before a whole group of statements is added, so the text ends on
        // a complete statement and runs slightly past 100 KB.
        for (int i = 0; s.size() < 100 * 1024; ++i) {
            const std::string n = std::to_string(i);
            s += "function f" + n + "(a, b) {\n  var sum = 0;\n  for (k = 0; k < a; ++k) { sum += b * k; }\n"
                 "  return sum;\n}\n";
            s += "m" + n + " = { name: 'entry " + n + "', \"values\": [1, 2.5, " + n + "], nested: { x: -" + n +
                 " } };\n";
            s += "while (m" + n + ".nested.x < 0) { m" + n + ".nested.x = m" + n + ".nested.x + 1 } // count up\n";
            s += "s" + n + " = \"text with \\\"quotes\\\" and \\n escapes\" + f" + n + "(3, " + n + ");\n";
        }
        return s;
    }();
    return text;
}

// About 150 KB of data text as stringify writes it: the records of bench/vql/json.vql.
const std::string& dataText()
{
    static const std::string text = []() {
        std::string s = "[";
        for (int i = 0; i < 2000; ++i) {
            const std::string n = std::to_string(i);
            // Only the first record goes without a leading comma. std::to_string prints six
            // decimals, so i = 3 gives the price 0.750000 and the tags [3,"k3"].
            s += std::string(i ? "," : "") + "{\"id\":" + n + ",\"name\":\"item " + n + "\",\"ok\":true,\"price\":" +
                 std::to_string(i * 0.25) + ",\"tags\":[" + n + ",\"k" + n + "\"]}";
        }
        return s + "]";
    }();
    return text;
}

// Data text read as data objects read theirs; argument 0: through the parser, 1: straight into
// the nodes (the default path).
void BM_ParseData(benchmark::State& state)
{
    const std::string& text = dataText();
    const ParseTask::DataText dataText = state.range(0) ? ParseTask::DataText::READ_DIRECTLY : ParseTask::DataText::PARSE;
    for (auto _ : state) {
        OMStoredPtr node = OMStored::undefinedFactory();
        // The size check catches a parse that reports success but drops records; 2000 must match
        // the loop count in dataText().
        if (!ParseTask::call(node, text, dataText) || node->getSize() != 2000) {
            state.SkipWithError("parse failed");
            break;
        }
        benchmark::DoNotOptimize(node);
    }
    state.SetBytesProcessed(state.iterations() * (int64_t)text.size());
}
BENCHMARK(BM_ParseData)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Runs the parse in a task that reads asynchronously, so a chunk that ends mid-statement
// suspends it until the next chunk. The chunks arrive as at the console: through a prompted
// stream, which keeps the lines of the statement being parsed for going back.
class ChunkedParseTask : public virtual Task {
public:
    // The Task base is initialised before the members, so it gets its copy of the stream before
    // fStream moves the parameter away.
    ChunkedParseTask(InputStreamPtr stream, OMStoredPtr node)
        : Task("ChunkedParseTask", -2, stream), fStream(std::move(stream)), fNode(std::move(node))
    {
    }
    // Each timeslice repeats the same call with the same members, so a parse that was suspended
    // can go on where it stopped. fSuccess is what the benchmark loop reads to see that the parse
    // has finished.
    void timeslice() override { fNode->parseExpressionList_yielding(shared_from_this(), fSuccess, fStream); }

    InputStreamPtr fStream;
    OMStoredPtr fNode;
    bool fSuccess = false;
};

void BM_ParseWhole(benchmark::State& state)
{
    const std::string& text = script();
    for (auto _ : state) {
        OMStoredPtr node = OMStored::undefinedFactory();
        if (!ParseTask::call(node, text)) {
            state.SkipWithError("parse failed");
            break;
        }
        benchmark::DoNotOptimize(node);
    }
    state.SetBytesProcessed(state.iterations() * (int64_t)text.size());
}
BENCHMARK(BM_ParseWhole)->Unit(benchmark::kMillisecond);

void BM_ParseFedInChunks(benchmark::State& state)
{
    const std::string& text = script();
    const size_t chunk = (size_t)state.range(0);
    for (auto _ : state) {
        InputStreamPtr raw = InputStreamString::factory("");
        // A second pointer to the same stream, needed because feed() and setAtEOF() are called on
        // the string stream and not on the prompted wrapper that the task reads.
        auto fed = std::dynamic_pointer_cast<InputStreamString>(raw);
        InputStreamPtr stream = IOStreamPrompted::factory(raw, OutputStreamString::factory());
        auto task = std::make_shared<ChunkedParseTask>(stream, OMStored::undefinedFactory());
        TaskPtr taskPtr = task;
        Task::registerTask(taskPtr);
        taskPtr->pushInteractionLevel(AsyncIOType::ASYNC);
        taskPtr->updateParsingNestLevel(1);
        // substr shortens the last piece: 250 characters in chunks of 100 arrive as 100, 100 and
        // 50. The chunk size must be above zero, or pos would never advance.
        for (size_t pos = 0; pos < text.size(); pos += chunk) {
            fed->feed(text.substr(pos, chunk));
            taskPtr->runTimeslice(1000000);
        }
        // The end is marked only after the last chunk; until then, running out of characters means
        // that more may come.
        fed->setAtEOF();
        // The remaining work may take several timeslices. The limit of 1000 keeps a parse that
        // never finishes from hanging the benchmark.
        for (int i = 0; i < 1000 && !task->fSuccess && !taskPtr->getIsTaskCompleted(); ++i) {
            taskPtr->runTimeslice(1000000);
        }
        if (!task->fSuccess) {
            state.SkipWithError("parse failed");
            break;
        }
        Task::deregisterTask(taskPtr->getTaskId());
    }
    state.SetBytesProcessed(state.iterations() * (int64_t)text.size());
}
BENCHMARK(BM_ParseFedInChunks)->Arg(100)->Unit(benchmark::kMillisecond);

} // namespace
