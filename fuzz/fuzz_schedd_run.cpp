// The schedd's run file (SPOOL/schedd_running: the started steps, their machines and the reports the central
// manager has not answered), read by ScheddRun::load at start, into a table of its own.
#include "FuzzTarget.h"
#include "peers/ScheddRun.h"

void fuzz_one(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    ScheddRun run;
    const bool ok = run.load(text);
    // A file that does not open with its head line holds nothing.
    if (text.rfind("#oxbar-schedd-running 1\n", 0) != 0 && text != "#oxbar-schedd-running 1") {
        FUZZ_CHECK(!ok && run.runs() == 0 && run.unsentReports() == 0);
    }
}

// Run files in the form the schedd writes (a head line, the report counter, each run with its machines, the
// outbox; fields tab-separated, a tab, line end or '%' in a text as %XX).
std::vector<std::string> fuzz_seeds() {
    const std::string head = "#oxbar-schedd-running 1\n";
    return {
        head + "seq\t1\n",
        head +
            "seq\t4\n"
            "step\tnode1.example.org.17.0\t1700000100\t0\t-1\t0\t\t1\n"
            "machine\tnode1.example.org.17.0\tnode2\t2\t2\t0\t0\t0\t0\t0\t0\n"
            "machine\tnode1.example.org.17.0\tnode3\t1\t1\t0\t0\t0\t0\t0\t0\n"
            "report\t3\t114\tnode1.example.org.17.0\t1700000100\t0\t\n",
        head +
            "seq\t9\n"
            "step\tnode1.example.org.18.1\t1700000200\t1\t-1\t256\t\t1\n"
            "machine\tnode1.example.org.18.1\tnode2\t1\t3\t256\t0\t12\t345678\t1\t2000\n"
            "step\tnode1.example.org.19.0\t1700000300\t2\t-1\t0\tnode%09four\t0\n"
            "machine\tnode1.example.org.19.0\tnode4\t1\t0\t0\t0\t0\t0\t0\t0\n"
            "report\t7\t10\tnode1.example.org.18.1\t1700000200\t256\t\n"
            "report\t8\t11\tnode1.example.org.19.0\t1700000300\t0\tnode%09four\n",
        head +
            "seq\t2\n"
            "step\tnode1.example.org.20.0\t1700000400\t3\t0\t0\t\t1\n"
            "machine\tnode1.example.org.20.0\tnode5\t4\t3\t9\t1\t0\t0\t0\t0\n"
            "report\t1\t12\tnode1.example.org.20.0\t1700000400\t1\t\n",
    };
}

std::vector<std::string> fuzz_dictionary() {
    return {"#oxbar-schedd-running 1\n",
            "seq\t",
            "step\t",
            "machine\t",
            "report\t",
            "\t",
            "%09",
            "%25",
            "\n",
            "9223372036854775807",
            "4611686018427387904",
            "-9223372036854775808",
            "2147483647"};
}
