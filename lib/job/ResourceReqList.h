// ResourceReqList: the resource requirements of a task or a node, routed as a context list.
#pragma once

#include <cstdint>

#include "job/ContextList.h"
#include "job/ModelTypes.h"
#include "job/OxResourceReq.h"

// Visits requirements in order; answering 0 ends the walk.
class ResourceReqFunctor {
public:
    virtual ~ResourceReqFunctor() = default;
    virtual int operator()(OxResourceReq* req) = 0;
};

class ResourceReqList : public ContextList<OxResourceReq> {
public:
    ResourceReqList() : ContextList<OxResourceReq>(1, 0) {}
    OX_Type sub_type() const override { return OX_Type(kTypeResourceReqList); }

    // The first requirement whose name equals name without regard to case, after set_mpl_id(mplId) on
    // it; null when none matches.
    OxResourceReq* getResourceReq(const char* name, int mplId);
    // Appends a requirement (the list takes its reference).
    OxResourceReq* add(const char* name, int64_t amount);
    // Replaces the requirements with those of a resource statement ("Name(amount[ unit]) ...");
    // 0, or -1 with the parser's message in error and the list unchanged.
    int setFromStatement(const char* statement, string& error);
    // Calls f on each requirement in order until it answers 0; answers the last answer (1 for none).
    int traverse(ResourceReqFunctor& f) const;
};
