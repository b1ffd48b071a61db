// What a machine stanza says of the machine's run policy and its consumable resources.
#pragma once

class OxResourceList;
class OxRunpolicy;
class Stanza;

// A new run policy (reference count 0) from a machine stanza: machine_mode; start, suspend, continue,
// vacate and kill as statements ("START = (LoadAvg < 4.0)"; empty when not configured); max_starters and
// dstg_max_starters (negative: no limit); one run class per item of class, in order, with its count as
// the class's starters ("small(2) large" gives small 2 and large 1).
OxRunpolicy* runpolicy_from_stanza(const Stanza& stanza);

// Gives every resource of the stanza's resources its configured amount as initial amount and total,
// appending the ones the list lacks; what steps use of a resource already listed stays. A memory resource
// (ConsumableMemory, ConsumableVirtualMemory, ConsumableLargePageMemory) is kept in megabytes, as the
// machine's memories are (its text takes a unit; a bare number counts megabytes, as in job command files);
// any other resource counts units. ALL marks the resource
// OxResource::kAll with amount 0 until the startd's count is known. Resources the stanza does not name
// are left as they are.
void fill_resources_from_stanza(const Stanza& stanza, OxResourceList& list);
