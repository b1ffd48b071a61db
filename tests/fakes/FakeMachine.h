// A machine-like record for the data-model tests: named, routable at the machine's sub-type, with a registry.
#pragma once

#include <atomic>
#include <map>

#include "job/Context.h"
#include "job/ContextFactory.h"
#include "job/ModelTypes.h"

inline constexpr int kFakeMachineName = kSpecTestFirst + 500;
inline constexpr int kFakeMachineCpus = kSpecTestFirst + 501;

inline std::atomic<int> g_live_fake_machines{0};

// Sub-type 6 like a real machine; the name is its key. Machines made by name are remembered in a
// registry (holding a reference) so that tests can look them up.
class FakeMachine : public Context {
    OX_FIELDS(FakeMachine)

    FakeMachine() { ++g_live_fake_machines; }
    explicit FakeMachine(const char* name, int cpus = 0) : name_(name), cpus_(cpus) {
        ++g_live_fake_machines;
    }
    ~FakeMachine() override { --g_live_fake_machines; }
    OX_Type sub_type() const override { return OX_Type(kTypeMachine); }
    int enableRoute() override { return sendable_; }

    // The lookup of a known machine by key, with a reference for the caller.
    static Context* locate(Element& key) {
        string name;
        key.to_string(name);
        auto it = registry().find(name);
        if (it == registry().end()) return nullptr;
        it->second->get_ref("FakeMachine::locate");
        return it->second;
    }
    static void remember(FakeMachine* m) {
        m->get_ref("FakeMachine registry");
        registry()[m->name_] = m;
    }
    static void forget_all() {
        auto& r = registry();
        while (!r.empty()) {
            FakeMachine* m = r.begin()->second;
            r.erase(r.begin());
            m->rel_ref("FakeMachine registry");
        }
    }

    string name_;
    int cpus_ = 0;
    int sendable_ = 1;

private:
    static std::map<string, FakeMachine*>& registry() {
        static std::map<string, FakeMachine*> r;
        return r;
    }
};

inline const FieldTable& FakeMachine::field_table() {
    static const FieldTable table(
        "FakeMachine", &Context::field_table(),
        {
            field<&FakeMachine::name_>(OX_Specification(kFakeMachineName), "MachineName").key(),
            field<&FakeMachine::cpus_>(OX_Specification(kFakeMachineCpus), "Cpus"),
        });
    return table;
}

// Installs FakeMachine as the record of sub-type 6 (and machine lookups through its registry) while it
// lives; puts back what was there.
class FakeMachineScope {
public:
    FakeMachineScope() {
        previous_ =
            ContextFactory::setAllocator(kTypeMachine, [](int) -> Element* { return new FakeMachine(); });
    }
    ~FakeMachineScope() {
        ContextFactory::setAllocator(kTypeMachine, previous_);
        FakeMachine::forget_all();
    }
    FakeMachineScope(const FakeMachineScope&) = delete;
    FakeMachineScope& operator=(const FakeMachineScope&) = delete;

private:
    ContextAllocator previous_;
};
