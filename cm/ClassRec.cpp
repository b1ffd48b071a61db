// The central manager's class records and a machine's run-class records.
#include "cm/ClassRec.h"

#include "thread/LockRanks.h"
#include "util/TextHelpers.h"

namespace {

// Builds the class records and the run-class records of a machine, and files each kind in a B-tree
// ordered by name. The trees own their records and delete those still filed when they are
// destroyed. The comparators receive a plain C string as the key, never a record.
constexpr int kRunClassTreeOrder = 16;

}  // namespace

ClassRec::ClassRec(const char* name)
    : name_(name ? name : ""), dstg_(strcasecmpx(name_.c_str(), "data_stage") == 0) {}

int class_name_compare(const void* key, const void* element) {
    return strcmpx(static_cast<const char*>(key), static_cast<const ClassRec*>(element)->name().c_str());
}

ClassTree::ClassTree() : BTreeManager<ClassRec, char>(class_name_compare, "classpath", kRankClasspath) {}

ClassTree::~ClassTree() {
    BT_Path::Stack stack;
    for (void* p = path().BT_Path::locate_first(stack); p; p = path().BT_Path::locate_next(stack))
        delete static_cast<ClassRec*>(p);
    stack.clear();
}

int runclass_name_compare(const void* key, const void* element) {
    return strcmpx(static_cast<const char*>(key), static_cast<const RunClassRec*>(element)->name().c_str());
}

RunClassTree::RunClassTree() : tree_(kRunClassTreeOrder, runclass_name_compare), path_(&tree_, "runClasses") {}

RunClassTree::~RunClassTree() {
    for (RunClassRec* r = path_.locate_first(); r; r = path_.locate_next()) delete r;
}

int RunClassTree::insert(RunClassRec* rec) {
    // Looking the name up before the insertion keeps names unique in the tree; a null record gets
    // the same 0 as a duplicate, with nothing changed.
    if (!rec || path_.locate_value(rec->name().c_str())) return 0;
    return path_.insert_element(rec);
}

void RunClassTree::removeCurrent() { delete path_.delete_element(); }
