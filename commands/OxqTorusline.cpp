// oxq's machine-family values of a step.
#include "commands/OxqTorusline.h"

#include <charconv>

#include "job/Step.h"
#include "torusline/TlTypes.h"

namespace oxq {

namespace {

// The gate for the values that come from the library step: a step of another type gives null, and
// so does a Torusline step without a library step, so callers test the pointer before they read a
// field.
const Step* tl_step(const _oxq_step& s) {
    return s.step_type == Step::kJobTorusline ? s.step.get() : nullptr;
}

string first_two(const char* text) {
    return string(text).substr(0, 2);
}

}  // namespace

bool tl_holds_partition(const _oxq_step& s) {
    const Step* step = tl_step(s);
    return step && step->tl_partition_count_ > 0;
}

string tl_job_state_code(const _oxq_step& s) {
    // This test also proves that s.step is set, which is why the next line may dereference it
    // without a check of its own.
    if (!tl_holds_partition(s)) return string();
    return first_two(enum_to_string(static_cast<tl_job_state_t>(s.step->tl_job_state_)));
}

string tl_partition_state_code(const _oxq_step& s) {
    if (!tl_holds_partition(s)) return string();
    return first_two(enum_to_string(static_cast<tl_partition_state_t>(s.step->tl_partition_state_)));
}

string tl_partition_name(const _oxq_step& s) {
    const Step* step = tl_step(s);
    return step ? step->tl_partition_id_ : string();
}

string tl_size_text(const _oxq_step& s, bool zero_empty) {
    const Step* step = tl_step(s);
    // With zero_empty false a size of 0 is printed as "0"; a null step gives the empty string
    // either way.
    if (!step || (zero_empty && step->tl_size_ == 0)) return string();
    char buffer[16];
    // to_chars writes no terminating null, so the string's length is taken from the returned end
    // pointer.
    return string(buffer, static_cast<size_t>(
                              std::to_chars(buffer, buffer + sizeof buffer, step->tl_size_).ptr - buffer));
}

string tl_join(const Vector<string>& list) {
    string out;
    for (int i = 0; i < list.size(); ++i) {
        if (i) out += ',';
        out += list[i];
    }
    return out;
}

}  // namespace oxq
