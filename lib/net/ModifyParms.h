// The record of a job modification (ModifyJob 35): one keyword's new value for one step. oxmodify sends it
// to the central manager, which checks and applies it and forwards the same record to the step's schedd.
#pragma once

#include <cstdint>
#include <vector>

#include "net/CmdParms.h"

// Field codes (wire numbers: only add).
inline constexpr OX_Specification kSpecModifyTypes = OX_Specification(101701);
inline constexpr OX_Specification kSpecModifySteps = OX_Specification(101702);
inline constexpr OX_Specification kSpecModifyNumbers = OX_Specification(101703);
inline constexpr OX_Specification kSpecModifyText = OX_Specification(101704);

// The keywords a request changes, by their wire code (entry 0 of types_).
enum ModifyKeyword : int {
    MODIFY_CONSUMABLE_CPUS = 1,
    MODIFY_CONSUMABLE_MEMORY = 2,
    MODIFY_WCLIMIT_ADD_MIN = 3,
    MODIFY_JOB_CLASS = 4,
    MODIFY_ACCOUNT_NO = 5,
    MODIFY_PREEMPTABLE = 6,
    MODIFY_SYSPRIO = 7,
    MODIFY_TL_SIZE = 8,
    MODIFY_TL_SHAPE = 9,
    MODIFY_TL_CONNECTION = 10,
    MODIFY_TL_PARTITION = 11,
    MODIFY_TL_ROTATE = 12,
    MODIFY_TL_REQUIREMENTS = 13,
    MODIFY_RESOURCES = 14,
    MODIFY_NODE_RESOURCES = 15,
    MODIFY_CLUSTER_OPTION = 16,
    MODIFY_DSTG_RESOURCES = 17,
    MODIFY_TL_PARTITION_TYPE = 18,
    MODIFY_TL_USER_LIST = 19,
    MODIFY_STARTDATE = 20,
    MODIFY_WALL_CLOCK_LIMIT = 21,
};

// Bits the central manager ORs into the types before it forwards the record: the hard limit changed, the
// soft limit changed (entry 0; entry 1 for WALL_CLOCK_LIMIT on a waiting step), the external scheduler
// runs (entry 0).
inline constexpr int kModifyHardChanged = 0x10000;
inline constexpr int kModifySoftChanged = 0x100000;
inline constexpr int kModifyExternal = 0x1000;
inline constexpr int kModifyKeywordMask = 0xfff;

// The keyword's name as the daemons print it ("JOB_CLASS"); "UNKNOWN" outside 1-21.
const char* modify_keyword_name(int keyword);
// Whether the keyword's value is text (else numbers).
bool modify_keyword_is_text(int keyword);

class OxModifyParms : public CmdParms {
    OX_FIELDS(OxModifyParms)

    OxModifyParms() = default;
    OX_Type sub_type() const override { return OX_Type(kTypeModifyParms); }

    // Entry 0 of types_, without the change bits; 0 when there is none.
    int keyword() const { return types_.size() > 0 ? types_[0] & kModifyKeywordMask : 0; }
    // The first number (0 when none) and the text value.
    int64_t number(int i = 0) const { return numbers_.size() > i ? numbers_[i] : 0; }

    // Entry 0 the keyword (plus change bits), entry 1 the soft-limit bit of WALL_CLOCK_LIMIT.
    Vector<int> types_{0, 5};
    // The steps named; only the first is acted on.
    Vector<string> steps_{0, 5};
    // The number values: one for the integer keywords, hard and soft seconds for WALL_CLOCK_LIMIT.
    Vector<int64_t> numbers_{0, 5};
    // The text value of the text keywords.
    string text_;
};

// Fills a record for one step: keyword, its numbers (null or count 0 for a text keyword) and its text.
// -1 for a keyword outside 1-21 or no step id.
int setOxModifyParms(OxModifyParms& p, int keyword, const int64_t* numbers, int count, const char* text,
                     const char* stepId);

class Step;

// The consumable-requirement test of ENFORCE_RESOURCE_SUBMISSION: true when every task of the step (the
// master task of a parallel step aside) requests each consumable named in enforced (the resources
// ENFORCE_RESOURCE_USAGE enforces), in its own resources or its node's; a list holding "deactivate"
// enforces nothing. missing (may be null) gets the first name not requested.
bool step_requests_enforced(Step& step, const std::vector<string>& enforced, string* missing);

struct ConsumableResourceCount;

// A Torusline user list's words (split at runs of blanks) joined by single blanks; empty for no words.
string modify_user_list(const string& text);

// A consumable-resource statement of a modification (resources, node_resources, dstg_resources), read.
struct ModifyResources {
    std::vector<ConsumableResourceCount> list;  // the requirements it makes, in statement order
    std::vector<string> notes;                  // the messages the central manager logs of it, in order
    string refusal;                             // the message of a statement refused
};

// Reads the statement of keyword entry by entry. A name given again is noted and its first amount kept (a
// second requirement of one resource would be counted besides the first); an amount beyond the largest
// 64-bit value is noted and cut to it. false with the refusal for a statement that is not resource items
// (2512-355), a name that is not one of a resource, or an amount that is not valid. Every message names
// program first.
bool parse_modify_resources(const char* text, const char* keyword, const char* program, ModifyResources* out);

// Applies an accepted modification (as the central manager forwards it, change bits included) to a
// schedd's copy of the step: the fields the keyword names. false when the record names no keyword.
bool apply_modify_to_step(Step& step, const OxModifyParms& p);
