// ox_modify and the value checks of oxmodify.
#include "client/OxModify.h"

#include <strings.h>
#include <unistd.h>

#include <cctype>
#include <cstring>

#include "client/OxJobCommands.h"
#include "job/Element.h"
#include "job/Expr.h"
#include "net/AllCommands.h"
#include "net/Authentication.h"
#include "stream/OxStream.h"
#include "util/TextHelpers.h"

namespace {

// Sends one change for one or more steps to the central manager and turns its reply into a return
// code plus printable lines. ox_modify fills the caller's record with step ids and a user name,
// lets OxModifyRequest carry out the exchange, then pairs codes, ids and messages by index. An
// OxModifyError created at the start collects all of this and ends up either with the caller or
// deleted. A code that comes without a message gets its wording from the table here. The value
// checks at the end stand apart: they touch no connection and can run before a request is built.
const char* refusal_meaning(int code) {
    switch (code) {
        case -12:
            return "the step is not idle";
        case -13:
            return "only an administrator may change this keyword";
        case -14:
            return "the requester is neither the step's owner nor an administrator";
        case -15:
            return "no such step";
        case -16:
            return "the step is neither idle nor running";
        case -17:
            return "the class is not open to the user";
        case -18:
            return "the class is not open to the group";
        case -19:
            return "the longer run would overlap a reservation";
        case -20:
            return "the step is ending";
        case -21:
            return "the step overlaps a reservation";
        case -22:
            return "the shape is not three dimensions above zero";
        case -23:
            return "the step is not a Torusline step";
        case -24:
            return "the size is below 1";
        case -25:
            return "the value is out of range";
        case -26:
            return "the value is empty";
        case -27:
            return "the step names a Torusline partition";
        case -28:
            return "the resources statement is refused";
        case -30:
            return "the cluster option is refused";
        case -31:
            return "the keyword cannot be changed for a scale-across step";
        case -32:
            return "the step is a scale-across top dog";
        case -33:
            return "the class cannot be changed to or from data_stage";
        case -34:
            return "the step cannot be made preemptable";
        case -35:
            return "wall-clock limits can only grow";
        default:
            return "the central manager refused the change";
    }
}

// Reads an array element of the item type into out; 0 when the next element is not one.
int read_array(OxStream& s, OX_Type itemType, std::vector<int64_t>* numbers, std::vector<string>* texts) {
    // Starts null because the decoder fills it; a failed decode and a missing element both count
    // as "no array here".
    Element* e = nullptr;
    if (!Element::route_decode(s, e) || !e) return 0;
    // The element's type is tested before the cast, so an integer or context in this place yields
    // null instead of being read as an array.
    auto* a = e->type() == OX_ARRAY ? static_cast<ArrayElement*>(e) : nullptr;
    const bool ok = a && a->item_type() == itemType;
    if (ok && numbers) *numbers = a->numbers();
    if (ok && texts) *texts = a->texts();
    // Done after the copies and on both outcomes, since a and its contents belong to e.
    Element::discard(e);
    return ok ? 1 : 0;
}

// The request of one modification (the program name is the command's).
class OxModifyRequest : public OxCmRequest {
  public:
    using OxCmRequest::OxCmRequest;

    // The answer: 0, or -1 and the vectors; kNotSent when no answer came.
    int send(OxModifyParms& p, OxModifyError& refused) {
        return exchangeReading(MODIFY_JOB, &p, [&](OxStream& s) {
            int answer = 0;
            if (!s.route(answer)) {
                setWhy("the central manager sent no answer");
                return kNotSent;
            }
            // Moves past the record holding the answer; the arrays of a refusal are read after it.
            s.skiprecord();
            if (answer == 0) return kSent;
            // The codes go to a local first and reach refused only once the ids were read too. An
            // unreadable refusal thus leaves refused.codes empty, which is how ox_modify
            // recognises it.
            std::vector<int64_t> codes;
            // A refusal: the codes, the step ids and, from a central manager that sends them, the messages.
            if (!read_array(s, OX_INTEGER, &codes, nullptr) ||
                !read_array(s, OX_STRING, nullptr, &refused.stepIds)) {
                setWhy("the central manager's refusal cannot be read");
                return kRefused;
            }
            // The result is ignored on purpose: without this array texts stays empty and ox_modify
            // writes its own line for each code.
            read_array(s, OX_STRING, nullptr, &refused.texts);
            s.skiprecord();
            for (int64_t c : codes) refused.codes.push_back(static_cast<int>(c));
            return kRefused;
        });
    }
};

}  // namespace

// With a null program, code -12 and step "h.7.0" this gives "oxmodify: h.7.0 cannot be modified:
// the step is not idle (-12)." and a newline.
string modify_refusal_text(const char* program, int code, const string& stepId) {
    return string::format("%s: %s cannot be modified: %s (%d).\n", program ? program : "oxmodify",
                          stepId.c_str(), refusal_meaning(code), code);
}

// Changes the caller's record: its step list is replaced and an empty user name is filled in. Only
// records[0] is read, whatever follows it in the array.
int ox_modify(int version, OxError** error, OxModifyParms** records, char** steps) {
    if (error) *error = nullptr;
    // Allocated before the first check so that each failure path has an object to report through;
    // the accepted path deletes it.
    auto* refused = new OxModifyError;
    // Ends ownership of refused: it goes to the caller or is deleted, so nothing may use it after
    // this call. An empty text adds no line, for callers that have already added theirs.
    auto fail = [&](int code, const string& text) {
        if (!text.empty()) refused->add(1, text);
        if (error)
            *error = refused;
        else
            delete refused;
        return code;
    };
    if (version != kModifyVersion || !records || !records[0] || !steps || !steps[0])
        return fail(-1, "ox_modify: the request names no record or no step.\n");
    OxModifyParms& p = *records[0];
    // Cleared first, so a record used for a second call does not carry the steps of the first.
    p.steps_.clear();
    for (char** s = steps; *s; ++s) p.steps_.insert(string(*s));
    // A name the caller has set stays; otherwise the name of the real user id is used.
    if (p.userName().empty()) p.setUserName(user_name_of(::getuid()));
    OxModifyRequest request("oxmodify");
    if (request.verifyConfig() != 0)
        return fail(-1, "ox_modify: 2512-023 Could not obtain configuration data.\n");
    const int rc = request.send(p, *refused);
    if (rc == OxCmRequest::kSent) {
        delete refused;
        return 0;
    }
    if (rc == OxCmRequest::kNotSent)
        return fail(-1,
                    string::format("ox_modify: the request cannot be sent: %s.\n", request.why().c_str()));
    // No codes means that the refusal could not be read, so the reason comes from the request, or
    // is plain "refused" when it gave none.
    if (refused->codes.empty())
        return fail(-1, string::format("ox_modify: %s.\n",
                                       request.why().empty() ? "refused" : request.why().c_str()));
    // The codes set the number of lines; ids and texts may be shorter. With codes -12 and -14 and
    // a single id, the second line is built with an empty id.
    for (size_t i = 0; i < refused->codes.size(); ++i) {
        const string id = i < refused->stepIds.size() ? refused->stepIds[i] : string();
        string text = i < refused->texts.size() ? refused->texts[i] : string();
        // Testing for empty first also keeps the index length() - 1 below in range.
        if (text.empty())
            text = modify_refusal_text("oxmodify", refused->codes[i], id);
        else if (text.c_str()[text.length() - 1] != '\n')
            text += "\n";
        refused->add(1, text);
    }
    // The lines are already in place, hence the empty text; the first code is read before fail
    // gives the object away.
    return fail(refused->codes.front(), string());
}

// "8x8x16" gives 8, 8, 16 and answers 3. "8x" answers 0, because after the x the loop demands a
// digit. A zero such as in "0x4" passes here, so a caller that needs positive sizes has to test
// them.
int parseDimension(const char* text, std::vector<int>* dims) {
    dims->clear();
    if (!text || !*text) return 0;
    const char* p = text;
    for (;;) {
        if (!std::isdigit(static_cast<unsigned char>(*p))) {
            dims->clear();
            return 0;
        }
        int64_t v = 0;
        while (std::isdigit(static_cast<unsigned char>(*p))) {
            v = v * 10 + (*p - '0');
            // Tested after every digit, so v never grows past about ten times the int limit and
            // cannot overflow its 64 bits; 2147483648 is turned down.
            if (v > 2147483647) {
                dims->clear();
                return 0;
            }
            ++p;
        }
        dims->push_back(static_cast<int>(v));
        if (*p == '\0') break;
        if (*p != 'x' && *p != 'X') {
            dims->clear();
            return 0;
        }
        ++p;
    }
    return static_cast<int>(dims->size());
}

bool tl_requirements_valid(const char* text) {
    if (!text) return false;
    bool memory = false;
    // Looks for the word at every position, so it may stand anywhere in the text, also inside a
    // longer name.
    for (const char* p = text; *p && !memory; ++p) memory = strncasecmp(p, "memory", 6) == 0;
    if (!memory) return false;
    StatementContext context;
    // Gives Memory a value before DUMMY is evaluated, so that an expression naming it can be
    // worked out: "Memory >= 512" becomes a comparison of 0 with 512, whose result is logical,
    // though false.
    context.store(scan("Memory = 0"));
    string statement("DUMMY = ");
    statement += text;
    EXPR* dummy = scan(statement.c_str());
    if (!dummy) return false;
    context.store(dummy);
    Element* value = context.fetch("DUMMY");
    // The type decides, not the truth: a false comparison is valid, while "Memory + 1" yields a
    // number and is not.
    const bool ok = value && value->type() == OX_LOGICAL;
    if (value) value->deallocate();
    return ok;
}

bool sysprio_option_valid(const char* text) {
    if (!text) return false;
    // Skips the sign for the digit test only; the conversion below gets the whole text, sign
    // included.
    const char* digits = *text == '-' ? text + 1 : text;
    if (!IsStringOfDigits(digits)) return false;
    int err = 0;
    atoi32x(text, &err);
    return err == 0;
}

bool sysprio_keyword_valid(const char* text) {
    if (!text) return false;
    const char* p = text;
    while (*p == ' ' || *p == '\t') ++p;
    // One sign at most: in "+-5" the second sign fails the digit test.
    if (*p == '-' || *p == '+') ++p;
    if (!IsStringOfDigits(p)) return false;
    int err = 0;
    atoi32x(text, &err);
    return err == 0;
}
