// The fair-share calls of the command-side interface: the orders (ox_fair_share, FairShareOrder 155) and the
// fair-share query (ox_query(10), QueryFairShare 154) with its one answer object.
#pragma once

#include <cstdint>

#include "client/OxQuery.h"
#include "job/Context.h"
#include "log/OxError.h"
#include "util/String.h"
#include "util/Vector.h"

// The order handed to ox_fair_share: operation 1 saves into savedir; 0 restores from savedfile, or resets
// when savedfile is null.
struct OxFairShareOrder {
    int operation = 0;
    char* savedir = nullptr;
    char* savedfile = nullptr;
};

// Sends the order to the central manager. 0 when it was done; otherwise the central manager's refusal code
// (-38 a schedd is down or did not acknowledge, -39 not BACKFILL, -40 fair share off, -41 not an
// administrator, -42 the file cannot be read, -43 it cannot be written) or -2 when the central manager could
// not be reached. *error gets a new error object (the caller deletes it): for a save that was done, the name
// of the file written ("<savedir>/fair_share.<YYYYmmddHHMMSS>"); otherwise what went wrong.
int ox_fair_share(int version, OxError** error, OxFairShareOrder* order);
// The file a save into dir writes at time t.
string fair_share_save_name(const char* dir, int64_t t);

// Sub-type of the answer object (made by the library, never sent).
inline constexpr int kTypeFairShareAnswer = 141;

// The answer of a fair-share query: the central manager's time and settings and one entry per user or group.
class FairShareAnswer : public Context {
public:
    OX_Type sub_type() const override { return OX_Type(kTypeFairShareAnswer); }

    int64_t current_time = 0;
    int total_shares = 0;
    int interval = 0;
    Vector<string> names{0, 16};
    Vector<int> types{0, 16};
    Vector<int> allocated{0, 16};
    Vector<int> used{0, 16};
    Vector<int> used_tl{0, 16};
};

// The data codes of the answer object (4900-4908): 0 stored, -1 for another code.
int fair_share_data(FairShareAnswer* answer, int code, void* value);

// The fair-share query: users (QUERY_USER), groups (QUERY_GROUP) or everything (QUERY_ALL).
class OxQueryFairShare : public OxQueryBase {
public:
    OxQueryFairShare();
    int setRequest(int flag, char** list, int filter, int commandType) override;

protected:
    int accept(Element* element) override;
    // number_of_entries (a refusal code when negative), current time, total shares, interval, the five
    // vectors and the ending integer.
    int readOwnAnswer(OxStream& stream, const string& target) override;
};

OxQueryBase* new_fair_share_query();
