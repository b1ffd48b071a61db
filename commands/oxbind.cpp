// oxbind: binds job steps to a reservation, or unbinds them from theirs.
#include <cstdlib>
#include <string>
#include <vector>

#include "client/OxGetOpt.h"
#include "client/OxReservation.h"
#include "commands/CommandFrame.h"
#include "commands/JobCommandWords.h"
#include "commands/ResvCommands.h"
#include "commands/ResvFrame.h"
#include "log/Log.h"
#include "log/OxError.h"
#include "machine/Reservation.h"
#include "util/TextHelpers.h"

namespace {

constexpr const char* kUsage =
    "Usage: %1$s { -? | -H | -v | [ -q ] [ -m binding_method ] { -r | -R reservation_id } jobsteplist }\n";

void usage() {
    dprintfx(0x83, 42, 103, kUsage, MyName);
}

void help() {
    dprintfx(3, "\n");
    usage();
    dprintfx(
        0x83, 46, 3,
        "Options:\n"
        "  -R reservation_id  Binds the job steps to this reservation, [host.]rid[.r[.oid]].\n"
        "  -r                 Unbinds the job steps from the reservations they are bound to or ask for.\n"
        "  -m binding_method  soft or firm.\n"
        "  -q                 Quiet: no success message.\n"
        "  jobsteplist        [host.]jobid[.stepid] words; a job without stepid means all its steps.\n");
}

std::string g_id;
bool g_unbind = false;

void bind_failed(int rc) {
    dprintfx(0x83, 45, 22, "%1$s: 2512-867 Unable to complete the request. %2$s returns %3$s.\n", MyName,
             "ox_bind()", reservation_rc(rc));
    if (g_unbind)
        dprintfx(
            0x83, 47, 4,
            "%1$s: 2512-883 Unbind request failed. The job steps have not been unbound from their respective "
            "reservations.\n",
            MyName);
    else
        dprintfx(0x83, 47, 3,
                 "%1$s: 2512-882 Bind request failed. The job steps are not bound to reservation %2$s.\n",
                 MyName, g_id.c_str());
}

}  // namespace

int oxbind_main(int count, char** words) {
    resv::start("oxbind", count, words, usage, help);

    bool quiet = false, haveR = false;
    int method = 0;
    std::vector<std::string> steps;

    OxGetOpt scan(count, words, "qm:rR:");
    char letter = 0;
    while (scan.next(&letter) == 0) {
        switch (letter) {
            case '@':
                // Every bare word names a step, wherever it stands on the line.
                steps.push_back(scan.value());
                break;
            case 'R':
                if (scan.value().empty()) {
                    dprintfx(
                        0x83, 47, 2,
                        "%1$s: 2512-881 The ID of an existing reservation must be provided when binding job "
                        "steps to a reservation.\n",
                        MyName);
                    resv::usage_exit(usage);
                }
                if (parseReservationIdType(scan.value().c_str()) == RID_INVALID) {
                    resv::bad_id();
                    resv::usage_exit(usage);
                }
                g_id = scan.value();
                haveR = true;
                break;
            case 'm': {
                if (scan.listsize() == 0) break;
                const std::string v = scan.value();
                if (strcasecmpx(v.c_str(), "firm") == 0) {
                    method = RESERVATION_FIRM_BINDING;
                } else if (strcasecmpx(v.c_str(), "soft") == 0) {
                    method = RESERVATION_SOFT_BINDING;
                } else {
                    resv::bad_binding();
                    resv::usage_exit(usage);
                }
                break;
            }
            case 'r':
                g_unbind = true;
                break;
            case 'q':
                quiet = true;
                break;
            default:
                resv::usage_exit(usage);
        }
    }
    if (haveR == g_unbind) resv::usage_exit(usage);
    if (steps.empty()) {
        dprintfx(0x83, 47, 1,
                 "%1$s: 2512-880 A list of job steps must be specified when binding to or unbinding from a "
                 "reservation.\n",
                 MyName);
        resv::usage_exit(usage);
    }

    jobwords::CList stepList(steps, false);
    OX_BIND_PARM parm{stepList.get(), g_unbind ? nullptr : g_id.data(), g_unbind ? 1 : 0, method};
    OX_BIND_PARM* record = &parm;
    OxError* error = nullptr;
    const int rc = ox_bind(kReservationApiVersion, &error, &record);
    if (rc == 0) {
        if (!quiet) {
            if (g_unbind)
                dprintfx(
                    0x83, 46, 2,
                    "%1$s: Request to unbind job steps from their respective reservations has been sent to "
                    "Oxbarrow.\n",
                    MyName);
            else
                dprintfx(0x83, 46, 1,
                         "%1$s: Request to bind job steps to reservation %2$s has been sent to Oxbarrow.\n",
                         MyName, g_id.c_str());
        }
    } else {
        resv::report_failure(rc, &error, "ox_bind()", "oxq", bind_failed);
    }
    delete error;
    resv::finish(rc);
}
