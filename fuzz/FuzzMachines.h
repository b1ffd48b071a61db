// Known machines for the targets that read machines: the registry's records, put back to a bare report.
#pragma once

#include <map>
#include <string>

#include "FuzzTarget.h"
#include "machine/OxMachine.h"

// The registry keeps its records for the life of the process, so a known machine is put back to a bare
// report of its name before every input: an input then does the same whatever ran before it. Answers the
// record with a reference for the caller.
inline Machine* reset_known_machine(const char* name) {
    static std::map<std::string, std::string> bare_reports;
    auto [it, first] = bare_reports.try_emplace(name);
    if (first) {
        auto* bare = new OxMachine(name);
        bare->get_ref("fuzz");
        OxMemoryStream w;
        Element* e = bare;
        FUZZ_CHECK(w.route(e));
        it->second = record_bytes(w);
        bare->rel_ref("fuzz");
    }
    Machine* known = Machine::get_machine(name);
    OxMemoryStream r(it->second.data(), it->second.size());
    Element* target = known;
    FUZZ_CHECK(r.route(target));
    // A bare report replaces all that the record routes, whatever the last input left in it.
    OxMemoryStream again;
    FUZZ_CHECK(again.route(target));
    FUZZ_CHECK(record_bytes(again) == it->second);
    return known;
}
