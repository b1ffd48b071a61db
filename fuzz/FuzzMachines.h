// Known machines for the targets that read machines: the registry's records, put back to a bare report.
#pragma once

#include <string>

#include "FuzzTarget.h"
#include "machine/OxMachine.h"

// The registry keeps its records for the life of the process, so a known machine is put back to a bare
// report of its name before every input: an input then does the same whatever ran before it. Answers the
// record with a reference for the caller.
inline Machine* reset_known_machine(const char* name) {
    auto* bare = new OxMachine(name);
    bare->get_ref("fuzz");
    OxMemoryStream w;
    Element* e = bare;
    FUZZ_CHECK(w.route(e));
    const std::string bytes = record_bytes(w);
    bare->rel_ref("fuzz");

    Machine* known = Machine::get_machine(name);
    OxMemoryStream r(bytes.data(), bytes.size());
    Element* target = known;
    FUZZ_CHECK(r.route(target));
    OxMemoryStream again;
    target = known;
    FUZZ_CHECK(again.route(target));
    FUZZ_CHECK(record_bytes(again) == bytes);
    return known;
}
