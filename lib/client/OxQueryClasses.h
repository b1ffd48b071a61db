// The class query (kind 6) and the multicluster query (kind 8) of the command-side interface, their answer
// objects, the schedd lists of a multicluster and the text forms the class listings use.
//
// The central manager answers a class query with four parallel lists (names, maximum slots, free slots,
// constraint flags) and the ending integer; the library makes one class object per name and completes it
// from the class stanza of its own configuration. A schedd answers the multicluster query with one record
// per cluster stanza of its administration file.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "client/OxQuery.h"
#include "job/Context.h"
#include "util/String.h"

class OxConfig;
class Stanza;

// Sub-type of the multicluster record (client block 186-187).
inline constexpr int kTypeMClusterRecord = 186;

// One resource of a class's resource lists: its name and amount (memory amounts in bytes).
class ClassResourceItem : public Context {
  public:
    string name;
    int64_t value = 0;
};

// One user_limits entry of a class.
class ClassUserLimit : public Context {
  public:
    string name;
    int maxidle = -1;
    int maxqueued = -1;
    int maxjobs = -1;
    int max_total_tasks = -1;
};

// One class of a class query's answer. Limits are (hard, soft) pairs, INT64_MAX unlimited.
class ClassAnswer : public Context {
  public:
    struct Limit {
        int64_t hard = INT64_MAX;
        int64_t soft = INT64_MAX;
    };

    ClassAnswer() = default;
    // Drops what the first/next codes remember of its lists.
    ~ClassAnswer() override;

    // The central manager's figures.
    string name;
    int free_slots = 0;
    int maximum_slots = 0;
    int constraints = 0;

    // The rest from the class stanza of the tool's configuration (its "default" stanza when it has none).
    void fillFromStanza(const Stanza& stanza, const OxConfig& config);
    bool filled = false;
    int priority = 0;
    std::vector<string> exclude_users, include_users, exclude_groups, include_groups, exclude_tl, include_tl,
        admins;
    int allow_scale_across = 0;
    int max_node = -1;
    int maxjobs = -1;
    int max_total_tasks = -1;
    int nice = 0;
    string comment;
    string ckpt_dir;
    string preempt_class;
    string start_class;
    string restart;  // "yes" or "no"
    Limit ckpt, wall_clock, default_wall_clock, job_cpu, cpu, data, as, nproc, memlock, locks, nofile, core,
        file, stack, rss;
    std::vector<std::unique_ptr<ClassResourceItem>> resources, node_resources, max_resources,
        max_node_resources;
    std::vector<std::unique_ptr<ClassUserLimit>> user_limits;
};

// The class query: its objects are ClassAnswers, in the order of the central manager's lists.
class OxQueryClasses : public OxQueryBase {
  public:
    OxQueryClasses();

  protected:
    int readOwnAnswer(OxStream& stream, const string& target) override;
};

// One cluster stanza as a schedd reads it.
class MClusterRecord : public Context {
    OX_FIELDS(MClusterRecord)

    MClusterRecord() = default;
    OX_Type sub_type() const override { return OX_Type(kTypeMClusterRecord); }

    // The stanza's values; lists joined by single blanks.
    void fill(const Stanza& stanza);

    string name_;
    int local_ = 0;
    int inbound_schedd_port_ = 0;
    string inbound_hosts_;
    string outbound_hosts_;
    string include_users_;
    string exclude_users_;
    string include_groups_;
    string exclude_groups_;
    string include_classes_;
    string exclude_classes_;
    int main_scale_across_ = 0;
    int allow_scale_across_jobs_ = 0;
    // Where the answering schedd's own cluster (its local stanza) has its central manager: the machine and
    // the stream port; empty and 0 on the other stanzas' records. The commands of another member send a -X
    // request there.
    string cm_host_;
    int cm_port_ = 0;
};

// The multicluster query: its objects are MClusterRecords. The text a schedd gateway gives of its version
// is not sent by our schedds: version() stays empty.
class OxQueryMClusters : public OxQueryBase {
  public:
    OxQueryMClusters();
    const string& version() const { return version_; }

  protected:
    int accept(Element* element) override;

  private:
    string version_;
};

// The records of every cluster stanza of the configuration (not "default"), in name order; the caller owns
// them (one reference each).
std::vector<MClusterRecord*> mcluster_records(const OxConfig& config);

// The schedds to ask for the multicluster definition of the local cluster: the outbound_hosts of its
// cluster stanza in the process's configuration. 0 when some were listed, -1 when none.
int getLocalOutboundScheddList(const string& clusterName, std::vector<string>& schedds);
// The same for a remote cluster: the inbound_hosts of its stanza. 0 when some were listed; -1 when none,
// with why in text.
int getRemoteInboundScheddList(const string& clusterName, std::vector<string>& schedds, string& text);

// ox_get_data of the objects of this file; -1 for any other object or an unknown code.
int ox_get_class_data(Element* object, int code, void* value);

// The text forms of the class listings.
namespace class_text {
// "d+hh:mm:ss" (no days part below a day: "hh:mm:ss").
string AbbreviatedTimeFormat(int64_t seconds);
// The library's abbreviated byte form ("512 mb").
string AbbreviatedByteFormat3(int64_t bytes);
// "hard, soft" of a pair of time, byte or count limits; "unlimited" for an unset one.
string FormatTimeLimits(int64_t hard, int64_t soft);
string FormatByteLimits(int64_t hard, int64_t soft);
string FormatUnitLimits(int64_t hard, int64_t soft);
}  // namespace class_text
