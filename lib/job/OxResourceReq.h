// OxResourceReq: one consumable resource a task or node asks for (name and amount).
#pragma once

#include <cstdint>

#include "job/Context.h"
#include "job/ModelTypes.h"

class OxResourceReq : public Context {
    OX_FIELDS(OxResourceReq)

    OxResourceReq() = default;
    OxResourceReq(const char* name, int64_t amount) : name_(name), amount_(amount) {}
    OX_Type sub_type() const override { return OX_Type(kTypeResourceReq); }

    const string& name() const { return name_; }
    int64_t amount() const { return amount_; }
    // The multiprogramming level the requirement is being considered at (not routed).
    int mpl_id() const { return mpl_id_; }
    void set_mpl_id(int id) { mpl_id_ = id; }

    string name_;
    // Memory resources count bytes; every other resource counts units.
    int64_t amount_ = 0;

private:
    int mpl_id_ = 0;
};
