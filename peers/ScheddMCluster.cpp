// The schedd's answer to the multicluster query.
#include "peers/ScheddMCluster.h"

#include "client/OxQueryClasses.h"
#include "client/QueryParms.h"
#include "config/OxConfig.h"
#include "job/Element.h"
#include "log/DebugFlags.h"
#include "log/Log.h"
#include "stream/OxStream.h"
#include "thread/SemaphoreConfig.h"

namespace {
constexpr char kTag[] = "ScheddMClusterQuery";
}

void ScheddMClusterQuery::do_command() {
    OxStream& s = *stream();
    s.decode();
    auto* parms = new QueryParms(0);
    parms->get_ref(kTag);
    Element* target = parms;
    const bool read = Element::route_decode(s, target) && s.skiprecord();
    parms->rel_ref(kTag);
    if (!read) {
        dprintfx(D_ALWAYS, "Multicluster query from %s: cannot read the request.\n", s.userName().c_str());
        status_ = 0;
        return;
    }
    dprintfx(D_ALWAYS, "Got multicluster query from %s.\n", s.userName().c_str());

    std::vector<MClusterRecord*> records;
    SemaphoreConfig& lock = OxConfig::config_lock();
    lock.pr();
    if (const OxConfig* cfg = OxConfig::current(); cfg && cfg->cluster() && cfg->cluster()->multicluster())
        records = mcluster_records(*cfg);
    lock.v();

    s.encode();
    status_ = 1;
    for (MClusterRecord* r : records) {
        int type = OX_CONTEXT;
        int sub = static_cast<int>(r->sub_type());
        if (status_) status_ = s.route(type) && s.route(sub) && r->routeFastPath(s) && s.endofrecord(FALSE);
        r->rel_ref("mcluster_records");
    }
    if (status_) {
        Element* end = Element::allocate_int(0);
        status_ = s.route(*end) && s.endofrecord(TRUE);
        end->deallocate();
    }
    if (!status_) dprintfx(D_ALWAYS, "Multicluster query: cannot send the answer.\n");
}
