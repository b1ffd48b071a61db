// ContextList: the reports and flag routing shared by every list instance.
#include "job/ContextList.h"

#include <cstdio>


namespace context_list_detail {

void report_fetch_unknown(OX_Specification spec) {
    dprintfx(0x81, 32, 8, "%s: 2539-591 %s (%d) not recognized by fetch()\n", dprintf_command(),
             specification_name(spec), int(spec));
}

void report_insert_unknown(OX_Specification spec, const char* where) {
    std::fprintf(stderr, "%s(%d) not recognized by %s\n", specification_name(spec), int(spec), where);
    dprintfx(0x81, 32, 9, "%s: 2539-592 %s (%d) not recognized by insert()\n", dprintf_command(),
             specification_name(spec), int(spec));
}

int route_flag_value(OxStream& s, OX_Specification spec, int value, const char* where) {
    int code = spec;
    IntegerElement e(value);
    int ok = s.route(code) && s.route(static_cast<Element&>(e));
    log_routed(spec, ok, where);
    return ok;
}

int decode_merge_mode(OxStream& s, const char* refusal, int* mode) {
    Element* e = nullptr;
    if (!Element::route_decode(s, e)) return 0;
    int ok = e->type() != OX_FLOAT && e->to_int(*mode);
    Element::discard(e);
    if (!ok) return s.refuse("%s", refusal);
    s.setDecodeMode(*mode);
    return 1;
}

}  // namespace context_list_detail
