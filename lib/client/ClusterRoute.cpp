// The route of a command's request to another member cluster's central manager.
#include "client/ClusterRoute.h"

#include <cctype>
#include <cstdlib>
#include <string>

#include "client/ApiProcess.h"
#include "client/OxQuery.h"
#include "client/OxQueryClasses.h"
#include "config/OxConfig.h"
#include "machine/OxCluster.h"
#include "machine/OxMCluster.h"

namespace {

// Turns the cluster named in OX_CLUSTER_LIST into the address of that cluster's central manager.
// routed_cluster reduces the variable to a name, empty for the local cluster; find_cm_route looks
// that member up in the configuration, then asks its inbound schedds in turn until one gives a
// usable record. Failures of single schedds are gathered and reported only if none helps.
constexpr char kTag[] = "find_cm_route";

// Null gives an empty word, and "  east west" gives "east". The casts are needed because isspace
// is undefined for negative char values.
std::string first_word(const char* text) {
    std::string out;
    if (!text) return out;
    const char* p = text;
    while (*p && std::isspace(static_cast<unsigned char>(*p))) ++p;
    while (*p && !std::isspace(static_cast<unsigned char>(*p))) out += *p++;
    return out;
}

}  // namespace

string routed_cluster(ApiProcess& process) {
    const std::string name = first_word(std::getenv("OX_CLUSTER_LIST"));
    if (name.empty()) return string();
    const OxConfig* cfg = process.config();
    const OxCluster* own = cfg ? cfg->cluster() : nullptr;
    // Without a configuration there is no own name to compare, so the name stands and
    // find_cm_route then refuses it as no member.
    if (own && own->name() == name.c_str()) return string();
    return string(name.c_str());
}

int find_cm_route(ApiProcess& process, CmRoute* route, string* why) {
    *route = CmRoute();
    const string name = routed_cluster(process);
    if (name.empty()) return 0;
    const OxConfig* cfg = process.config();
    const OxCluster* own = cfg ? cfg->cluster() : nullptr;
    OxMCluster* member = own && own->multicluster() ? own->getRemoteCluster(name, kTag) : nullptr;
    if (!member) {
        *why = string::format("Cluster %s is not a member of this cluster's multicluster.", name.c_str());
        return -1;
    }
    // Copied before the member is released, because the loop below still needs the hosts and
    // ports.
    const OxMClusterUsage usage = member->usage();
    member->rel_ref(kTag);
    if (usage.inbound_hosts.empty()) {
        *why = string::format("The stanza of cluster %s names no inbound schedd.", name.c_str());
        return -1;
    }
    string failures;
    // The first inbound schedd that answers tells where its cluster's central manager is.
    for (const string& inbound : usage.inbound_hosts) {
        OxQueryMClusters query;
        query.setEndpoint(usage.connectHost(inbound), usage.inbound_schedd_port);
        // Set for each schedd's query, so the waits for several silent hosts add up.
        query.setTimeoutMs(15000);
        query.setRequest(QUERY_ALL, nullptr, 0, 0);
        int count = 0, status = 0;
        string found_host;
        int found_port = 0;
        for (OX_element* e = query.getObjs(OX_SCHEDD, inbound.c_str(), &count, &status); e; e = query.nextObj()) {
            auto* r = dynamic_cast<MClusterRecord*>(static_cast<Element*>(e));
            // Only the answering cluster's record of itself counts, and only with both host and
            // port filled in.
            if (r && r->local_ && r->name_ == name && !r->cm_host_.empty() && r->cm_port_ > 0) {
                found_host = r->cm_host_;
                found_port = r->cm_port_;
            }
        }
        // The host and port were copied out above, so the records can go before the route is
        // filled.
        query.freeObjs();
        if (found_port > 0) {
            route->cluster = name;
            route->host = found_host;
            route->address = usage.connectHost(found_host);
            route->port = found_port;
            return 0;
        }
        // Gives text such as "a (status -1), b (status 0)"; a schedd that answered without a
        // usable record is listed too.
        failures += string::format("%s%s (status %d)", failures.empty() ? "" : ", ", inbound.c_str(), status);
    }
    *why = string::format("No inbound schedd of cluster %s told where its central manager is: %s.", name.c_str(),
                          failures.c_str());
    return -1;
}
