// Job modification from a client: ox_modify sends one keyword's new value for one step to the central
// manager (ModifyJob 35); and the checks oxmodify makes of a value before it sends it.
#pragma once

#include <cstdint>
#include <vector>

#include "log/OxError.h"
#include "net/ModifyParms.h"
#include "util/String.h"

inline constexpr int kModifyVersion = 410;
// ox_modify's answer for a change the central manager accepted with messages to print.
inline constexpr int kModifySentWithMessages = -29;

// What a refused request answered, entry by entry: the refusal codes, the step ids (or the user or group
// name a class refusal names) and the messages the central manager sent (none from an old one). Its
// OxError part holds one printable line per code: the central manager's message, else our own text.
class OxModifyError : public OxError {
  public:
    std::vector<int> codes;
    std::vector<string> stepIds;
    std::vector<string> texts;
};

// The text ox_modify gives a refusal code that came without a message (program name first).
string modify_refusal_text(const char* program, int code, const string& stepId);

// Sends records[0] (the array ends with a null) for the steps (a null-ended array of step ids, of which the
// central manager changes the first) to the central manager. version must be kModifyVersion.
// 0: the change was accepted. kModifySentWithMessages: accepted, with messages in *error. Otherwise the
// request was refused or not sent: the first refusal code (-1 when nothing usable came back), with a new
// OxModifyError in *error (the caller deletes it) holding the codes, step ids and messages.
int ox_modify(int version, OxError** error, OxModifyParms** records, char** steps);

// ---- the checks of oxmodify's values ----
// A Torusline shape "XxYxZ": the dimensions, in order, into dims; answers how many there are (0 for a
// text that is not numbers joined by x).
int parseDimension(const char* text, std::vector<int>* dims);
// A Torusline requirement: it names Memory (any case), and as the statement "DUMMY = text" beside
// "Memory = 0" it evaluates to a logical value.
bool tl_requirements_valid(const char* text);
// A system priority of -s: an optional "-", then digits, fitting in 32 bits.
bool sysprio_option_valid(const char* text);
// A system priority of -k sysprio: leading blanks, an optional "-" or "+", then digits, fitting in 32 bits.
bool sysprio_keyword_valid(const char* text);
