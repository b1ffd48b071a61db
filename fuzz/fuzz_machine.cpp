// Machines from a peer: a startd's or schedd's report in the full form and the fast path, read new, into a
// held machine, and in the machine lists that read known names into the registry's records.
#include "FuzzMachines.h"
#include "FuzzTarget.h"
#include "fakes/SampleMachine.h"
#include "job/AttributedList.h"
#include "job/ContextList.h"
#include "job/Status.h"
#include "machine/OxMachine.h"

namespace {

// Decodes input as machine records and checks that what was accepted survives being written and
// read again. fuzz_one takes the settings, gives the remaining bytes to a stream set to the chosen
// peer version and decode mode, and runs one scenario. kNew and kFast compare two encodings byte
// for byte, kIntoHeld decodes over a filled machine, and the two list scenarios decode a list and
// encode what it then holds. fuzz_seeds builds its inputs with the same encoding helpers, so its
// setting bytes must keep the order in which fuzz_one reads them.
enum Scenario : uint8_t { kNew, kFast, kIntoHeld, kList, kStepMachines, kScenarioCount };
const int kModes[] = {0, 1, 2};
// Seeds use the name under which fuzz_one resets its registered machine, so a decoded list entry
// can meet a known record.
const char* const kKnown = "known.fuzz";

std::string full_form(Element* e, int version) {
    OxMemoryStream w;
    w.setPeerVersion(version);
    FUZZ_CHECK(w.route(e));
    return record_bytes(w);
}

std::string fast_form(OxMachine& m, int version) {
    OxMemoryStream w;
    w.setPeerVersion(version);
    FUZZ_CHECK(m.routeFastPath(w));
    return record_bytes(w);
}

// Reads whatever the stream holds into what the scenario holds; writes it back.
template <class List>
void read_list(OxStream& r, bool fast, int version) {
    List got;
    // The result is not checked: a list refused halfway is still encoded below, so partly filled
    // lists are exercised too.
    fast ? got.routeFastPath(r) : got.route(r);
    OxMemoryStream w;
    w.setPeerVersion(version);
    fast ? got.routeFastPath(w) : got.route(w);
}

// A list holding the machines, in the form asked for.
template <class List>
std::string list_form(List& list, std::initializer_list<OxMachine*> machines, bool fast, int version) {
    for (OxMachine* m : machines) list.insert_last(m);
    OxMemoryStream w;
    w.setPeerVersion(version);
    fast ? list.routeFastPath(w) : list.route(w);
    return record_bytes(w);
}

}  // namespace

// Settings: scenario, peer version, decode mode, list form; then the record.
void fuzz_one(const uint8_t* data, size_t size) {
    Machine* known = reset_known_machine(kKnown);
    // Counted after the known machine is reset, so that machine belongs to the baseline of the
    // closing check.
    const int registered = Machine::machineCount();
    FuzzBytes in(data, size);
    // The remainder makes each byte a valid scenario: 7 % 5 gives 2, kIntoHeld. The kScenarioCount
    // case is therefore not reached.
    const auto scenario = static_cast<Scenario>(in.byte() % kScenarioCount);
    const int version = in.pick(kFuzzVersions);
    const int mode = in.pick(kModes);
    // Read in all scenarios, though just the list ones use it, so that the record starts at the
    // same place.
    const bool fastList = in.byte() & 1;
    OxMemoryStream r(in.rest(), in.restSize());
    r.setPeerVersion(version);
    r.setDecodeMode(mode);
    switch (scenario) {
        case kNew: {
            Element* e = nullptr;
            if (!Element::route_decode(r, e)) break;
            e->get_ref("fuzz");
            // Unknown fields go on the first reading; then the form is stable.
            const std::string once = full_form(e, version);
            OxMemoryStream back(once.data(), once.size());
            back.setPeerVersion(version);
            Element* again = nullptr;
            // Here the decode mode stays at its default; the input's choice applies to the first
            // reading alone.
            FUZZ_CHECK(Element::route_decode(back, again));
            again->get_ref("fuzz");
            FUZZ_CHECK(full_form(again, version) == once);
            again->rel_ref("fuzz");
            e->rel_ref("fuzz");
            break;
        }
        case kFast: {
            auto* m = new OxMachine();
            m->get_ref("fuzz");
            if (m->routeFastPath(r)) {
                const std::string once = fast_form(*m, version);
                auto* again = new OxMachine();
                again->get_ref("fuzz");
                OxMemoryStream back(once.data(), once.size());
                back.setPeerVersion(version);
                FUZZ_CHECK(again->routeFastPath(back));
                FUZZ_CHECK(fast_form(*again, version) == once);
                again->rel_ref("fuzz");
            }
            m->rel_ref("fuzz");
            break;
        }
        case kIntoHeld: {
            auto* held = new OxMachine("held.fuzz");
            held->get_ref("fuzz");
            fill_sample_machine(*held);
            Element* target = held;
            r.route(target);
            // A non-null target asks for decoding into the held object. The result is ignored
            // because a refused or partial record must also leave the same object, still able to
            // encode.
            FUZZ_CHECK(target == held);
            full_form(held, version);
            held->rel_ref("fuzz");
            break;
        }
        case kList: read_list<ContextList<OxMachine>>(r, fastList, version); break;
        case kStepMachines: read_list<AttributedList<OxMachine, Status>>(r, fastList, version); break;
        case kScenarioCount: break;
    }
    // Given back before the count, so the check also covers what this release does to the
    // registry.
    known->rel_ref("fuzz");
    // Nothing a peer sends joins the registry or keeps a record alive.
    FUZZ_CHECK(Machine::machineCount() == registered);
}

std::vector<std::string> fuzz_seeds() {
    std::vector<std::string> seeds;
    for (int version : {OxStream::kUnknownVersion, 212, 150}) {
        const uint8_t v = setting_of(kFuzzVersions, version);
        auto* m = new OxMachine(kKnown);
        m->get_ref("seed");
        fill_sample_machine(*m);
        const std::string full = full_form(m, version);
        seeds.push_back(with_settings({kNew, v, 0, 0}, full));
        seeds.push_back(with_settings({kIntoHeld, v, 0, 0}, full));
        seeds.push_back(with_settings({kFast, v, 0, 0}, fast_form(*m, version)));
        // Nothing but the name is set here, so reading this record into the filled machine covers
        // fields that the sender left unset.
        auto* bare = new OxMachine("bare.fuzz");
        bare->get_ref("seed");
        seeds.push_back(with_settings({kIntoHeld, v, 0, 0}, full_form(bare, version)));
        for (bool fast : {false, true}) {
            ContextList<OxMachine> list(0, 1);
            AttributedList<OxMachine, Status> step;
            seeds.push_back(with_settings({kList, v, 1, uint8_t(fast)}, list_form(list, {m, bare}, fast, version)));
            seeds.push_back(
                with_settings({kStepMachines, v, 0, uint8_t(fast)}, list_form(step, {m, bare}, fast, version)));
        }
        bare->rel_ref("seed");
        m->rel_ref("seed");
    }
    return seeds;
}

std::vector<std::string> fuzz_dictionary() { return {}; }
