// The request record of FairShareOrder 155: save, restore or reset the central manager's fair-share table.
#pragma once

#include "net/CmdParms.h"

inline constexpr int kTypeFairShareParms = 188;

inline constexpr OX_Specification kSpecFairShareOrder = OX_Specification(102001);
inline constexpr OX_Specification kSpecFairShareSaveDirGiven = OX_Specification(102002);
inline constexpr OX_Specification kSpecFairShareFile = OX_Specification(102003);

// order_: 1 save into file_; 0 restore from file_, or reset when file_ is empty. savedir_given_: non-zero when
// the command named a save directory.
class OxFairShareParms : public CmdParms {
    OX_FIELDS(OxFairShareParms)

    enum Operation : int { kResetOrRestore = 0, kSave = 1 };

    OxFairShareParms() = default;
    OX_Type sub_type() const override { return OX_Type(kTypeFairShareParms); }
    // Logs the request's fields (debug flag fairshare).
    void printData(const char* caller) const;

    int order_ = kResetOrRestore;
    int savedir_given_ = 0;
    string file_;
};
