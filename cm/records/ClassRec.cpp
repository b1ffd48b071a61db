// The central manager's class, user and group records and a machine's run-class records.
#include "cm/records/ClassRec.h"

#include <cstdlib>
#include <new>

#include "cm/records/RecordHost.h"
#include "cm/records/cmStep.h"
#include "log/DebugFlags.h"
#include "log/Log.h"
#include "log/OxExcept.h"
#include "thread/LockRanks.h"
#include "util/TextHelpers.h"

namespace {

constexpr int kRunClassTreeOrder = 16;
constexpr int kAuxClassTreeOrder = 16;
constexpr char kSource[] = "cm/ClassRec";

}  // namespace

// The path ranks as a leaf in the lock order, and the index keeps only pointers, so a step has to
// leave the index before it is freed.
StepIndex::StepIndex(BT_Compare compare, const char* lock_name)
    : tree_(kOrder, compare), path_(&tree_, lock_name, kRankLeaf) {}

// The search that rules out a duplicate also leaves the path at the gap where the step belongs,
// and insert_element files it there. Nothing may move the path between the two calls.
int StepIndex::insert(cmStep* step) {
    if (!step || path_.locate_value(step)) return 0;
    return path_.insert_element(step);
}

int StepIndex::remove(cmStep* step) {
    // Two different steps can order as equal, so the pointer found is compared with the one asked
    // for. Without that, removing step A could take out its equal B, because delete_element
    // removes whatever the path stands on.
    if (!step || path_.locate_value(step) != step) return 0;
    path_.delete_element();
    return 1;
}

// Searches on a local stack, so a first/next walk in progress on the shared path keeps its place.
bool StepIndex::contains(cmStep* step) {
    BT_Path::Stack stack;
    bool found = step && path_.BT_Path::locate_value(stack, step) == step;
    stack.clear();
    return found;
}

// dstg_ is computed from name_, which works because the header declares name_ first. A null name
// becomes an empty one, and "DATA_STAGE" sets the mark as well as "data_stage".
ClassRec::ClassRec(const char* name)
    : class_queue(step_prio_compare, "class_queue"),
      class_notqueued_queue(step_prio_compare, "class_notqueued_queue"),
      name_(name ? name : ""),
      dstg_(strcasecmpx(name_.c_str(), "data_stage") == 0) {
    readStanza();
    readPreemptClass();
    // Without a RecordHost there is no class tree to search, so the rule's terms are kept by name
    // with null class pointers.
    readStartClass(RecordHost::the() ? &RecordHost::the()->classTree() : nullptr);
}

ClassRec::~ClassRec() = default;

// The key is a bare name, not a record, so a lookup needs no temporary ClassRec.
int class_name_compare(const void* key, const void* element) {
    return strcmpx(static_cast<const char*>(key), static_cast<const ClassRec*>(element)->name().c_str());
}

AuxClassRec::AuxClassRec(ClassRec* cls, BT_Compare order)
    : queue(order, "uclass_queue"), notqueued_queue(order, "uclass_notqueued_queue"), class_(cls) {}

// Read through the class record on each call, and the per-class trees order by it, so the class
// must outlive this record.
const string& AuxClassRec::name() const {
    return class_->name();
}

void AuxClassRec::incrementStepsQueued() {
    ++steps_queued_;
    // A group's record has no owner, so the user part of the message is then empty.
    dprintfx(D_QUEUES, "class-user %s-%s steps_queued incremented to %d.\n", class_->name().c_str(),
             owner_ ? owner_->name().c_str() : "", steps_queued_);
}

void AuxClassRec::decrementStepsQueued() {
    --steps_queued_;
    dprintfx(D_QUEUES, "class-user %s-%s steps_queued decremented to %d.\n", class_->name().c_str(),
             owner_ ? owner_->name().c_str() : "", steps_queued_);
}

void AuxClassRec::incrementDependentStepsQueued() {
    ++dependent_steps_queued_;
    dprintfx(D_QUEUES, "class-user %s-%s dependent_steps_queued incremented to %d.\n", class_->name().c_str(),
             owner_ ? owner_->name().c_str() : "", dependent_steps_queued_);
}

void AuxClassRec::decrementDependentStepsQueued() {
    --dependent_steps_queued_;
    dprintfx(D_QUEUES, "class-user %s-%s dependent_steps_queued decremented to %d.\n", class_->name().c_str(),
             owner_ ? owner_->name().c_str() : "", dependent_steps_queued_);
}

int auxclass_name_compare(const void* key, const void* element) {
    return strcmpx(static_cast<const char*>(key), static_cast<const AuxClassRec*>(element)->name().c_str());
}

AuxClassTree::AuxClassTree()
    : tree_(kAuxClassTreeOrder, auxclass_name_compare), path_(&tree_, "auxClasses") {}

AuxClassTree::~AuxClassTree() {
    // Frees the records but leaves their entries in place; the tree itself goes afterwards, when
    // the members are destroyed.
    for (AuxClassRec* r = path_.locate_first(); r; r = path_.locate_next()) delete r;
}

int AuxClassTree::insert(AuxClassRec* rec) {
    if (!rec || path_.locate_value(rec->name().c_str())) return 0;
    return path_.insert_element(rec);
}

UserRec::UserRec(const char* name) : OwnerRec(name) {
    readStanza("UserRec::UserRec");
}

// A miss creates the record, and initialize sets its owner and limits before it is filed, so a
// later find never returns one without them.
AuxClassRec* UserRec::get_uclass(ClassRec* cls) {
    if (!cls) return nullptr;
    if (AuxClassRec* r = classes.find(cls->name().c_str())) return r;
    auto* r = new (std::nothrow) AuxClassRec(cls, step_uprio_compare);
    if (!r) OXEXCEPT(kSource, "No storage for a uclass.");
    r->initialize(this);
    classes.insert(r);
    return r;
}

GroupRec::GroupRec(const char* name) : OwnerRec(name) {
    readStanza("GroupRec::GroupRec");
}

// Unlike get_uclass this skips initialize, so the owner stays null and the four limits stay at -1,
// meaning no limit.
AuxClassRec* GroupRec::get_gclass(ClassRec* cls) {
    if (!cls) return nullptr;
    if (AuxClassRec* r = classes.find(cls->name().c_str())) return r;
    auto* r = new (std::nothrow) AuxClassRec(cls, step_prio_compare);
    if (!r) OXEXCEPT(kSource, "No storage for creation of gclass.");
    classes.insert(r);
    return r;
}

int user_name_compare(const void* key, const void* element) {
    return strcmpx(static_cast<const char*>(key), static_cast<const UserRec*>(element)->name().c_str());
}

int group_name_compare(const void* key, const void* element) {
    return strcmpx(static_cast<const char*>(key), static_cast<const GroupRec*>(element)->name().c_str());
}

ClassTree::ClassTree() : BTreeManager<ClassRec, char>(class_name_compare, "classpath", kRankClasspath) {}

// Runs before the base class is destroyed, so its path can still be walked here.
ClassTree::~ClassTree() {
    BT_Path::Stack stack;
    for (void* p = path().BT_Path::locate_first(stack); p; p = path().BT_Path::locate_next(stack))
        delete static_cast<ClassRec*>(p);
    stack.clear();
}

// Keeps the who pointer, not a copy, and uses it again on release, so the text must outlive this
// object.
ClasspathUnderStep::ClasspathUnderStep(ClassTree& classes, const char* who) : classes_(classes), who_(who) {
    classes_.lock().p_traced(who_);
}

ClasspathUnderStep::~ClasspathUnderStep() {
    classes_.lock().v_traced(who_);
}

// The constructor already took the lock, and it stays held while a missing class is built and its
// rules are read.
ClassRec* ClasspathUnderStep::get(const char* name) {
    return classes_.do_get(name);
}

ClassRec* ClasspathUnderStep::find(const char* name) {
    return classes_.do_find(name);
}

int runclass_name_compare(const void* key, const void* element) {
    return strcmpx(static_cast<const char*>(key), static_cast<const RunClassRec*>(element)->name().c_str());
}

RunClassTree::RunClassTree()
    : tree_(kRunClassTreeOrder, runclass_name_compare), path_(&tree_, "runClasses") {}

RunClassTree::~RunClassTree() {
    for (RunClassRec* r = path_.locate_first(); r; r = path_.locate_next()) delete r;
}

int RunClassTree::insert(RunClassRec* rec) {
    // On 0 nothing is filed and the caller still has to dispose of rec.
    if (!rec || path_.locate_value(rec->name().c_str())) return 0;
    return path_.insert_element(rec);
}

void RunClassTree::removeCurrent() {
    // The entry leaves the tree before its record is freed, so the path never stands on a deleted
    // record.
    delete path_.delete_element();
}

void record_no_storage(const char* text) {
    // The text goes through "%s", so a percent sign in it is printed rather than read as a format.
    // The abort after it keeps the noreturn promise even if the macro comes back.
    OXEXCEPT(kSource, "%s", text);
    abort();
}
