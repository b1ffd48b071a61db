// Cost of a log call: a disabled flag (the common case in hot loops), a plain line and a catalogue line.
#include <benchmark/benchmark.h>

#include "log/DebugFlags.h"
#include "log/Log.h"
#include "log/Printer.h"

namespace {

class NullSink : public PrinterObj {
public:
    int dprintfx(const string& text) override { return text.length(); }
};

struct DefaultPrinter {
    DefaultPrinter() {
        Printer* p = new Printer(new NullSink, D_ALWAYS);
        Printer::setDefPrinter(p);
    }
    ~DefaultPrinter() { Printer::setDefPrinter(nullptr); }
};

void BM_DisabledFlag(benchmark::State& state) {
    DefaultPrinter printer;
    for (auto _ : state) dprintfx(D_NEGOTIATE, "BF PR: step %s at %d\n", "node1.3.0", 42);
}
BENCHMARK(BM_DisabledFlag);

void BM_PlainLine(benchmark::State& state) {
    DefaultPrinter printer;
    for (auto _ : state) dprintfx(D_ALWAYS, "BF PR: step %s at %d\n", "node1.3.0", 42);
}
BENCHMARK(BM_PlainLine);

void BM_CatalogueLine(benchmark::State& state) {
    DefaultPrinter printer;
    for (auto _ : state) dprintfx(0x81, 15, 6, "%1$s: step %2$s at %3$d\n", "oxq", "node1.3.0", 42);
}
BENCHMARK(BM_CatalogueLine);

}  // namespace
