// ResourceReqList: lookups and the statement form of the requirement list.
#include "job/ResourceReqList.h"

#include <strings.h>

#include "job/ParseConsumableResourceNameCount.h"

// Searches, extends, replaces and walks the requirement list, in list order throughout. A lookup
// also stamps the matching requirement with the caller's mpl id, so it changes the record it
// finds.
OxResourceReq* ResourceReqList::getResourceReq(const char* name, int mplId) {
    if (!name) return nullptr;
    cursor_t cur = nullptr;
    while (OxResourceReq* r = list().next(cur)) {
        if (::strcasecmp(r->name().c_str(), name) == 0) {
            r->set_mpl_id(mplId);
            return r;
        }
    }
    return nullptr;
}

OxResourceReq* ResourceReqList::add(const char* name, int64_t amount) {
    auto* r = new OxResourceReq(name, amount);
    insert_last(r);
    return r;
}

int ResourceReqList::setFromStatement(const char* statement, string& error) {
    std::vector<ConsumableResourceCount> items;
    if (ParseConsumableResourceNameCount(statement, items, error) != 0) return -1;
    // The list is cleared only after the whole statement has parsed, so a refused statement leaves
    // the old requirements in place.
    clearList();
    for (const ConsumableResourceCount& c : items) add(c.name.c_str(), c.amount);
    return 0;
}

int ResourceReqList::traverse(ResourceReqFunctor& f) const {
    // Starting at 1 makes an empty list answer like a walk that was never stopped.
    int rc = 1;
    cursor_t cur = nullptr;
    while (OxResourceReq* r = list().next(cur)) {
        rc = f(r);
        if (!rc) break;
    }
    return rc;
}
