// Queue information for the job query (each idle step's dispatch queue and position there) and the debug
// dumps of the per-user, per-group and per-class queues and of every step.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "cm/queues/cmQueues.h"
#include "cm/records/ClassRec.h"
#include "log/DebugFlags.h"
#include "log/Log.h"
#include "log/OxExcept.h"

namespace {
constexpr const char* kSrc = "cm/Queues";

void listSteps(StepIndex& queue) {
    BT_Path::Stack stack;
    for (cmStep* s = queue.first(stack); s; s = queue.next(stack))
        dprintfx(D_QUEUES, "\t\t\tFound step %s\n", s->id().c_str());
}

void showUserClass(const char* user, AuxClassRec* aux) {
    const char* cls = aux->classRec()->name().c_str();
    dprintfx(D_QUEUES, "\t\tUser %s class %s queued queue\n", user, cls);
    listSteps(aux->queue);
    dprintfx(D_QUEUES, "\t\tUser %s class %s not queued queue\n", user, cls);
    listSteps(aux->notqueued_queue);
}

void showGroupClass(const char* group, AuxClassRec* aux) {
    const char* cls = aux->classRec()->name().c_str();
    dprintfx(D_QUEUES, "\t\tGroup %s class %s queued queue\n", group, cls);
    listSteps(aux->queue);
    dprintfx(D_QUEUES, "\t\tGroup %s class %s not queued queue\n", group, cls);
    listSteps(aux->notqueued_queue);
}
}  // namespace

void cmQueues::set_queue_info(cmStep* step, void* id, void* counter) {
    if (!step || !id || !counter)
        OXEXCEPT(kSrc, "Invalid entry to set_queue_info(%p %p %p).", static_cast<void*>(step), id, counter);
    int& position = *static_cast<int*>(counter);
    step->classQueuePosition(*static_cast<int*>(id));
    step->queuePosition(position);
    ++position;
}

void cmQueues::update_queue_info() {
    // The bits are taken and cleared at once: an insertion or removal during the walks sets its bit
    // again, so the next query renumbers what this one may have missed. "queue_dirty_flags" is a leaf and
    // is never held while a queue's lock is taken.
    queue_dirty_flags_lock_.p_traced("void cm::update_queue_info()");
    const unsigned dirty = queue_dirty_flags_;
    queue_dirty_flags_ = 0;
    queue_dirty_flags_lock_.v_traced("void cm::update_queue_info()");
    if (dirty == 0) return;
    struct {
        unsigned bit;
        BTreeManager<cmStep, cmStep>* queue;
    } const walks[] = {{kDirtySystemPreempted, &systempreemptedpath},
                       {kDirtyGlobalWait, &globalwaitpath},
                       {kDirtyFastPath, &fastpath}};
    for (const auto& w : walks) {
        if (!(dirty & w.bit)) continue;
        int id = static_cast<int>(w.bit);
        int position = 1;
        BT_Path::Stack stack;
        w.queue->scan(stack, set_queue_info, &id, &position);
    }
}

void cmQueues::show_queues(cmStep* step) {
    if (!dprintf_flag_is_set(D_QUEUES)) return;
    if (!step->userClassRec() || !step->groupClassRec() || !step->classRec()) return;
    showUserClass(step->userRec()->name().c_str(), step->userClassRec());
    showGroupClass(step->groupRec()->name().c_str(), step->groupClassRec());
    const char* cls = step->classRec()->name().c_str();
    dprintfx(D_QUEUES, "\t\tClass %s waiting queue\n", cls);
    listSteps(step->classRec()->class_queue);
    dprintfx(D_QUEUES, "\t\tClass %s not queued queue\n", cls);
    listSteps(step->classRec()->class_notqueued_queue);
}

void cmQueues::show_queues_usergroup() {
    if (!dprintf_flag_is_set(D_QUEUES) || !the()) return;
    BT_Path::Stack us;
    for (UserRec* u = the()->userpath.first(us); u; u = the()->userpath.next(us)) {
        BT_Path::Stack cs;
        for (AuxClassRec* aux = u->classes.first(cs); aux; aux = u->classes.next(cs))
            showUserClass(u->name().c_str(), aux);
    }
    BT_Path::Stack gs;
    for (GroupRec* g = the()->grouppath.first(gs); g; g = the()->grouppath.next(gs)) {
        BT_Path::Stack cs;
        for (AuxClassRec* aux = g->classes.first(cs); aux; aux = g->classes.next(cs))
            showGroupClass(g->name().c_str(), aux);
    }
}

void cmQueues::dump_queues(const char* title) {
    if (!dprintf_flag_is_set(D_QUEUES)) return;
    dprintfx(D_QUEUES, "\n");
    dprintfx(D_QUEUES, "%s", title);
    show_queues_usergroup();
    dprintfx(D_QUEUES, "\n");
}

// ---- the debug dump of every step ----

void print_cmStep(const char* file) {
    cmQueues* queues = cmQueues::the();
    if (!dprintf_flag_is_set(0x400000) || !queues) return;
    // The dump's folder is shared by every user: a link planted at its name is not followed.
    const int fd = file ? open(file, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600) : -1;
    FILE* out = fd >= 0 ? fdopen(fd, "w") : nullptr;
    if (fd >= 0 && !out) close(fd);
    // A dump that cannot be written is said once, instead of losing every line in silence.
    if (!out) dprintfx(0x1, "print_cmStep: cannot open %s for writing.\n", file ? file : "(null)");
    queues->orphanpath.lock().p();
    if (out) {
        for (cmStep* s = queues->orphanpath.first(); s; s = queues->orphanpath.next())
            fprintf(out, "orphanpath: %s\n", s->id().c_str());
        fputs("\n\n", out);
    }
    queues->orphanpath.lock().v();
    if (!out) return;
    queues->global_steppath.lock().pr();
    BTreeManager<cmStep, cmStep>::Stack stack;
    string text;
    for (void* p = queues->global_steppath.path().BT_Path::locate_first(stack); p;
         p = queues->global_steppath.path().BT_Path::locate_next(stack)) {
        static_cast<cmStep*>(p)->to_string(text);
        fprintf(out, "%s\n", text.c_str());
    }
    fclose(out);
    queues->global_steppath.lock().v();
}
