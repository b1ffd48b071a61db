// The golden-file helper: masks keep table cells aligned, and a mismatch shows a line diff.
#include "integration/Golden.h"

#include <gtest/gtest.h>

namespace {

TEST(Golden, MasksKeepCellsInTheirColumns) {
    const std::string row = "vm.1.0          root       12/27 07:05 R\nvmware avm xyz\n";
    const std::string masked = golden::mask(
        row, {golden::literal("vm", "HOST"), golden::literal("root", "USER"),
              {R"([ 0-9][0-9]/[0-9][ 0-9] [0-9]{2}:[0-9]{2})", "MM/DD hh:mm"}, {R"(avm (\w+))", "<$1>"}});
    EXPECT_EQ(masked, "HOST.1.0        USER       MM/DD hh:mm R\nvmware <xyz>\n");
}

TEST(Golden, DiffMarksLinesOfEitherSide) {
    EXPECT_EQ(golden::diff("a\nb\nc\n", "a\nx\nc\n"), "  a\n- b\n+ x\n  c\n");
}

}  // namespace
