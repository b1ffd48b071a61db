// A command of nothing but the shared frame: -l prints one line, any other option is a usage error.
#include "client/OxGetOpt.h"
#include "commands/CommandFrame.h"
#include "log/Log.h"

namespace {

void usage(int fail) {
    dprintfx(3, "%s: Usage: oxprobe [-H] [-?] [-v] [-l]\n", MyName);
    if (fail) {
        set_rc(1);
        command_exit();
    }
}

void extended_usage() {
    dprintfx(3, "%s: Usage: oxprobe [-H] [-?] [-v] [-l]\n  -l  one line\n", MyName);
    set_rc(0);
    command_exit();
}

}  // namespace

int main(int argc, char** argv) {
    command_printers("oxprobe");
    command_first_scan(argc, argv, CommandUsage{usage, extended_usage});
    command_process();
    OxGetOpt scan(argc, argv, "l");
    char letter = 0;
    while (scan.next(&letter) == 0) {
        if (letter == 'l')
            dprintfx(3, "%s: listing\n", MyName);
        else
            usage(1);
    }
    command_exit();
}
