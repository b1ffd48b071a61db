// A machine's run policy: machine mode, control expressions, starter limits and the run classes.
#pragma once

#include "job/Context.h"
#include "job/ContextList.h"
#include "machine/MachineFields.h"
#include "util/String.h"
#include "util/Vector.h"

// One class the machine's startd runs, as the startd reports it: the starters the class may use, how many
// are in use and the ids of the steps running in it.
class OxRunclass : public Context {
    OX_FIELDS(OxRunclass)

    // Flag bits: 0x2 or 0x4, the class is drained or draining on the machine; 0x8 a further draining state.
    static constexpr int kDrainFlags = 0x6;
    static constexpr int kDrainStateFlags = 0xe;

    OxRunclass() = default;
    OxRunclass(const string& name, int maxStarters) : name_(name), max_starters_(maxStarters) {}

    OX_Type sub_type() const override { return OX_Type(kTypeRunclass); }

    const string& name() const { return name_; }
    int maxStarters() const { return max_starters_; }
    void setMaxStarters(int n) { max_starters_ = n; }
    int flags() const { return flags_; }
    void setFlags(int f) { flags_ = f; }
    bool drained() const { return (flags_ & kDrainFlags) != 0; }
    int startersInUse() const { return starters_in_use_; }
    void setStartersInUse(int n) { starters_in_use_ = n; }
    Vector<string>& stepIds() { return step_ids_; }
    const Vector<string>& stepIds() const { return step_ids_; }

private:
    string name_;
    int max_starters_ = 0;
    int flags_ = 0;
    int starters_in_use_ = 0;
    Vector<string> step_ids_;
};

// The machine's run policy. A negative starter limit means no limit.
class OxRunpolicy : public Context {
    OX_FIELDS(OxRunpolicy)

    OxRunpolicy() = default;

    OX_Type sub_type() const override { return OX_Type(kTypeRunpolicy); }

    // "general", "batch", "interactive" or "exclusive".
    const string& machineMode() const { return machine_mode_; }
    void setMachineMode(const string& mode) { machine_mode_ = mode; }
    bool isExclusive() const;

    // The control expressions as statements' texts (empty when not configured).
    const string& startExpr() const { return start_; }
    const string& suspendExpr() const { return suspend_; }
    const string& continueExpr() const { return continue_; }
    const string& vacateExpr() const { return vacate_; }
    const string& killExpr() const { return kill_; }
    void setStartExpr(const string& e) { start_ = e; }
    void setSuspendExpr(const string& e) { suspend_ = e; }
    void setContinueExpr(const string& e) { continue_ = e; }
    void setVacateExpr(const string& e) { vacate_ = e; }
    void setKillExpr(const string& e) { kill_ = e; }

    // Also the machine's maximum of tasks.
    int maxStarters() const { return max_starters_; }
    void setMaxStarters(int n) { max_starters_ = n; }
    int dstgMaxStarters() const { return dstg_max_starters_; }
    void setDstgMaxStarters(int n) { dstg_max_starters_ = n; }
    int prestartedStarters() const { return prestarted_starters_; }

    ContextList<OxRunclass>& runclasses() { return runclasses_; }
    // The run class of that name, or null.
    OxRunclass* get_runclass(const string& name);
    // Appends a run class (the policy takes a reference) and answers it.
    OxRunclass* add_runclass(const string& name, int maxStarters);

private:
    string machine_mode_ = "general";
    string start_;
    string suspend_;
    string continue_;
    string vacate_;
    string kill_;
    int max_starters_ = -1;
    int dstg_max_starters_ = -1;
    int prestarted_starters_ = 0;
    ContextList<OxRunclass> runclasses_;
};
