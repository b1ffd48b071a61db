// The scale-across messages on the wire: every message through a list and back, the forms that depend on
// the peer's version, and what a reader does with a body it cannot take.
#include "machine/MetaMessages.h"

#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "stream/OxStream.h"
#include "stream/StreamDescriptor.h"

namespace {

// Gives a list as one comparable text, so {0, 60, 3600} becomes "[0,60,3600]" and an empty list
// "[]". A lost, added or reordered element changes the text.
std::string ints(const Vector<int>& v) {
    std::ostringstream out;
    out << "[";
    for (int i = 0; i < v.size(); ++i) out << (i ? "," : "") << v[i];
    out << "]";
    return out.str();
}

// Declared ahead because the two functions call each other: describe_share prints its tasks
// through describe, and describe hands a share back to describe_share.
std::string describe(const Context* c);

// The cursor starts at null, which makes next() begin at the head, and the walk ends when next()
// returns null. Tasks are printed in list order, so a share whose parts came back in another order
// compares as different.
std::string describe_share(const MetaResourceAllocation& a) {
    std::ostringstream out;
    out << "share(" << a._start_time_delta << "," << a._index_start_time_delta;
    UiList<TaskAllocation>::cursor_t cur = nullptr;
    for (TaskAllocation* t = a._task_allocations.list().next(cur); t;
         t = a._task_allocations.list().next(cur))
        out << " " << describe(t);
    out << ")";
    return out.str();
}

// A message's class and every routed field.
std::string describe(const Context* c) {
    // Null has a text of its own, so a wrapper without an inner message reads "inner none" and
    // cannot be mistaken for one that holds an empty message.
    if (!c) return "none";
    std::ostringstream out;
    out << meta_type_name(c->sub_type());
    // The two allocation classes are handled and returned before the cast to MetaData, because the
    // text after that cast starts with a step id, which they are not printed with.
    if (auto* n = dynamic_cast<const TaskNodeAllocation*>(c)) {
        out << "(" << n->_node_count << "x" << n->_tasks_per_node << " set " << n->_node_set_id << ")";
        return out.str();
    }
    if (auto* a = dynamic_cast<const MetaResourceAllocation*>(c)) return describe_share(*a);
    auto* m = dynamic_cast<const MetaData*>(c);
    // A context that is neither an allocation nor a message is described by its type name alone.
    if (!m) return out.str();
    out << "{" << m->_step_id.c_str() << "}";
    // The tests below run on a message's class, not on a type number, so each further field is
    // added by the cast that fits. A wrapper recurses into its inner message, which may be null. A
    // new routed field has to be added here too, or the round trip cannot notice that it was lost.
    if (auto* w = dynamic_cast<const MetaOrderForScheduling*>(c)) out << " inner " << describe(w->metaData());
    if (auto* w = dynamic_cast<const MetaResponseForScheduling*>(c))
        out << " inner " << describe(w->metaData());
    // An assign order may hold no share; it then prints "none", while a share that is present but
    // empty prints "share(0,0)".
    if (auto* o = dynamic_cast<const MetaOrderAssignResources*>(c)) out << " " << describe(o->allocation());
    if (auto* o = dynamic_cast<const MetaOrderStartStep*>(c)) out << " at " << o->_dispatch_time;
    if (auto* o = dynamic_cast<const MetaOrderScheduleMaxSubStep*>(c))
        out << " " << ints(o->_proposed_start_time_deltas);
    if (auto* o = dynamic_cast<const MetaOrderSchedulingAid*>(c))
        out << " prior " << o->_time_delta_to_prior_T_NOW;
    if (auto* r = dynamic_cast<const MetaResponseMaxSubStep*>(c)) {
        UiList<MetaResourceAllocation>::cursor_t cur = nullptr;
        for (auto* a = r->_max_sub_steps.list().next(cur); a; a = r->_max_sub_steps.list().next(cur))
            out << " " << describe_share(*a);
    }
    // Both lists are always printed, consume before release, so deltas that arrived in the wrong
    // one show up: "[10][70,90]" is not "[10,70][90]".
    if (auto* r = dynamic_cast<const MetaResponseSchedulingAid*>(c))
        out << " " << ints(r->_resource_consume_time_deltas) << ints(r->_resource_release_time_deltas)
            << " flags " << r->_flags;
    return out.str();
}

// The list's bytes; mode is the merge mode the reader is told to use.
std::vector<char> encode_list(ContextList<MetaData>& list, int version, int mode = 0) {
    // The stream takes ownership of the descriptor, so a plain pointer is kept to read the output
    // afterwards. It is valid only while the stream lives; the bytes are returned by value for
    // that reason.
    auto d = std::make_unique<BufferDescriptor>();
    BufferDescriptor* buffer = d.get();
    OxStream s(std::move(d), XDR_ENCODE);
    s.setPeerVersion(version);
    s.setDecodeMode(mode);
    // These are EXPECT and not ASSERT checks because ASSERT returns without a value, which a
    // function with a result does not allow.
    EXPECT_EQ(1, list.routeFastPath(s));
    EXPECT_TRUE(s.endofrecord(TRUE));
    return buffer->output();
}

// Reads bytes into list; the routing result.
int decode_list(const std::vector<char>& bytes, ContextList<MetaData>& list, int version) {
    // Hands back the routing result unchecked, so the caller decides what it should be. The
    // version must be the one the bytes were encoded with, because the layout of some bodies
    // depends on it.
    OxStream s(std::make_unique<BufferDescriptor>(bytes.data(), bytes.size()), XDR_DECODE);
    s.setPeerVersion(version);
    return list.routeFastPath(s);
}

// Messages are joined with " | " in list order; an empty list gives an empty text, so a message
// that never arrived is seen as a difference.
std::string describe_list(const ContextList<MetaData>& list) {
    std::string out;
    UiList<MetaData>::cursor_t cur = nullptr;
    for (MetaData* m = list.list().next(cur); m; m = list.list().next(cur)) {
        if (!out.empty()) out += " | ";
        out += describe(m);
    }
    return out;
}

TaskNodeAllocation* part(int nodes, int tasks, int set) {
    auto* t = new TaskNodeAllocation();
    t->_node_count = nodes;
    t->_tasks_per_node = tasks;
    t->_node_set_id = set;
    return t;
}

// The parts are inserted in the order given, the order describe_share prints them in. An empty
// vector makes a share with no tasks, which is a case of its own on the wire.
MetaResourceAllocation* share(int start, int index, std::vector<TaskNodeAllocation*> parts) {
    auto* a = new MetaResourceAllocation();
    a->_start_time_delta = start;
    a->_index_start_time_delta = index;
    for (auto* p : parts) a->_task_allocations.insert_last(p);
    return a;
}

// Returns the pointer with its own class rather than as MetaData, so the call can stand around a
// new expression and the result still gives access to the fields of that class.
template <class T>
T* with_id(T* m, const char* id) {
    m->_step_id = id;
    return m;
}

// A null inner message is allowed and gives the empty wrapper. The inner message keeps its own
// step id, separate from the one set on the wrapper.
template <class W>
W* wrap(const char* id, MetaData* inner) {
    auto* w = with_id(new W(), id);
    w->setMetaData(inner);
    return w;
}

TEST(MetaMessagesTest, EveryMessageComesBackAsItWasSent) {
    struct Case {
        const char* name;
        // A function rather than a message, so that each message is created only when its case
        // runs.
        std::function<MetaData*()> build;
        const char* received;  // null: as sent
    };
    const Case cases[] = {
        {"step arrived", [] { return with_id(new MetaResponseStepArrived(), "m1.4.0"); }, nullptr},
        {"synchronize on the dispatch cycle", [] { return new MetaOrderSynchronize(); }, nullptr},
        {"unsynchronize", [] { return with_id(new MetaOrderUnSynchronize(), "m1.4.0"); }, nullptr},
        {"synchronized", [] { return new MetaResponseSynchronize(); }, nullptr},
        {"unassign (decodable only)", [] { return with_id(new MetaOrderUnassignResources(), "s"); }, nullptr},
        {"plain order and response", [] { return with_id(new MetaOrder(), "o"); }, nullptr},
        {"start order",
         [] {
             auto* o = with_id(new MetaOrderStartStep(), "m1.4.0");
             // Below the 32-bit limit of 2147483647, so this time arrives unchanged, unlike the
             // one in the next case.
             o->_dispatch_time = 1767000000;
             return wrap<MetaOrderForScheduling>("m1.4.0", o);
         },
         nullptr},
        {"start order past 32 bits is narrowed",
         [] {
             auto* o = new MetaOrderStartStep();
             // The cast comes before the addition, since INT_MAX + 10 would overflow in int. The
             // value is 2147483657 and is expected as 2147483647: it stops at the limit and does
             // not wrap to a negative number.
             o->_dispatch_time = int64_t(INT_MAX) + 10;
             return wrap<MetaOrderForScheduling>("m1.4.0", o);
         },
         "MetaOrderForScheduling{m1.4.0} inner MetaOrderStartStep{} at 2147483647"},
        {"negative start order",
         [] {
             auto* o = new MetaOrderStartStep();
             o->_dispatch_time = -5;
             return wrap<MetaOrderForScheduling>("x", o);
         },
         nullptr},
        {"proposed starts",
         [] {
             auto* o = new MetaOrderScheduleMaxSubStep();
             for (int d : {0, 60, 3600}) o->_proposed_start_time_deltas.insert(d);
             return wrap<MetaOrderForScheduling>("m1.4.0", o);
         },
         nullptr},
        {"scheduling aid without a prior request",
         [] {
             auto* o = new MetaOrderSchedulingAid();
             o->_time_delta_to_prior_T_NOW = -1;
             return wrap<MetaOrderForScheduling>("m1.4.0", o);
         },
         nullptr},
        {"assigned share",
         [] {
             auto* o = new MetaOrderAssignResources();
             // Two parts with different numbers in every field, so that swapped fields or swapped
             // parts cannot produce the same text.
             o->setAllocation(share(30, 0, {part(2, 4, 1), part(1, 3, 2)}));
             return wrap<MetaOrderForScheduling>("m1.4.0", o);
         },
         nullptr},
        {"assign order without a share sends an empty one",
         [] { return wrap<MetaOrderForScheduling>("m1.4.0", new MetaOrderAssignResources()); },
         "MetaOrderForScheduling{m1.4.0} inner MetaOrderAssignResources{} share(0,0)"},
        {"wrapper without an inner message", [] { return wrap<MetaOrderForScheduling>("m1.4.0", nullptr); },
         nullptr},
        {"largest shares",
         [] {
             auto* r = new MetaResponseMaxSubStep();
             r->_max_sub_steps.insert_last(share(0, 0, {part(1, 1, 0)}));
             // The second share has no tasks: an empty list nested in a list must not disturb what
             // is read after it or before it.
             r->_max_sub_steps.insert_last(share(120, 60, {}));
             return wrap<MetaResponseForScheduling>("m1.4.0", r);
         },
         nullptr},
        {"scheduling aid answer",
         [] {
             auto* r = new MetaResponseSchedulingAid();
             r->_resource_consume_time_deltas.insert(10);
             r->_resource_release_time_deltas.insert(70);
             r->_resource_release_time_deltas.insert(90);
             // The flags survive here only because the lists are routed at version 212; a reader
             // and writer at version 180 would leave them at 0.
             r->_flags = MetaResponseSchedulingAid::kNoMoreTopDogs;
             return wrap<MetaResponseForScheduling>("m1.4.0", r);
         },
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ContextList<MetaData> sent, received;
        sent.insert_last(c.build());
        // A failed ASSERT ends the whole test, so the cases after it do not run; a mere difference
        // in the text below lets the loop go on.
        ASSERT_EQ(1, decode_list(encode_list(sent, 212), received, 212));
        // Without an expected text the sent list describes itself. The explicit texts are for the
        // cases where the received message differs from the sent one by design, such as the share
        // that is missing on one side and empty on the other.
        EXPECT_EQ(c.received ? std::string(c.received) : describe_list(sent), describe_list(received));
    }
}

TEST(MetaMessagesTest, TheWireFormOfAnEmptyWrapperIsItsStepAndAZero) {
    MetaOrderForScheduling w;
    w._step_id = "ab";
    auto d = std::make_unique<BufferDescriptor>();
    BufferDescriptor* buffer = d.get();
    OxStream s(std::move(d), XDR_ENCODE);
    ASSERT_EQ(1, w.routeFastPath(s));
    s.endofrecord(TRUE);
    // The body is 4 + 4 + 4 = 12 bytes. Taking it from the end keeps the check independent of what
    // precedes it in the record.
    const std::vector<char>& out = buffer->output();
    // Past the record mark: string length 2, "ab" padded to 4, then the integer 0.
    const std::vector<char> body(out.end() - 12, out.end());
    EXPECT_EQ((std::vector<char>{0, 0, 0, 2, 'a', 'b', 0, 0, 0, 0, 0, 0}), body);
}

TEST(MetaMessagesTest, TheFlagsOfASchedulingAidTravelOnlyToNewerPeers) {
    size_t sizes[2] = {};
    for (int version : {180, 181}) {
        SCOPED_TRACE(version);
        ContextList<MetaData> sent, received;
        auto* r = new MetaResponseSchedulingAid();
        r->_flags = 1;
        sent.insert_last(wrap<MetaResponseForScheduling>("s", r));
        const std::vector<char> bytes = encode_list(sent, version);
        // Version 180 goes to index 0 and version 181 to index 1, so the array fits exactly these
        // two versions.
        sizes[version - 180] = bytes.size();
        ASSERT_EQ(1, decode_list(bytes, received, version));
        UiList<MetaData>::cursor_t cur = nullptr;
        auto* got = dynamic_cast<MetaResponseForScheduling*>(received.list().next(cur));
        ASSERT_NE(nullptr, got);
        // The sender set the flags to 1 both times. At version 180 the receiver is left with 0,
        // the value of a new answer.
        EXPECT_EQ(version == 180 ? 0 : 1, dynamic_cast<MetaResponseSchedulingAid*>(got->metaData())->_flags);
    }
    // The difference is one 4-byte integer. This shows that the older form leaves the flags out
    // altogether, which a received 0 alone would not prove.
    EXPECT_EQ(sizes[0] + 4, sizes[1]);
}

TEST(MetaMessagesTest, DecodingReplacesWhatAMessageHeld) {
    auto* r = new MetaResponseSchedulingAid();
    // Only the consume list is filled; the release list goes out empty, which matters for the
    // receiving message below.
    r->_resource_consume_time_deltas.insert(5);
    ContextList<MetaData> sent;
    sent.insert_last(with_id(r, "s"));
    const std::vector<char> bytes = encode_list(sent, 212);

    MetaResponseSchedulingAid into;
    // The receiver starts with three release deltas. The empty list on the wire has to remove
    // them, otherwise the text at the end would be "[5][1,2,3]".
    for (int d : {1, 2, 3}) into._resource_release_time_deltas.insert(d);
    OxStream s(std::make_unique<BufferDescriptor>(bytes.data(), bytes.size()), XDR_DECODE);
    // Skip the list's header (locate, delete, mode, key, sub-type) to land on the message body.
    int skip = 0;
    for (int i = 0; i < 3; ++i) s.route(skip);
    Element* key = nullptr;
    // Routing a null key makes the stream create the element, so the test has to give it back
    // itself.
    s.route(key);
    if (key) key->deallocate();
    s.route(skip);
    // Confirms that the skipping ended on the sub-type. If the list's header changes, the test
    // stops here instead of reading the body from a wrong position.
    ASSERT_EQ(kTypeMetaResponseSchedulingAid, skip);
    ASSERT_EQ(1, into.routeFastPath(s));
    EXPECT_EQ("[5][]", ints(into._resource_consume_time_deltas) + ints(into._resource_release_time_deltas));

    ContextList<MetaData> sentOrder, receivedOrder;
    sentOrder.insert_last(wrap<MetaOrderForScheduling>("s", new MetaOrderAssignResources()));
    // Mode 1 is the update mode. The same bytes are read twice into one list, so the second
    // reading meets a message equal to its own.
    const std::vector<char> once = encode_list(sentOrder, 212, 1);
    ASSERT_EQ(1, decode_list(once, receivedOrder, 212));
    ASSERT_EQ(1, decode_list(once, receivedOrder, 212));
    // Update mode never merges into a held message: the second read appends.
    EXPECT_EQ(2, receivedOrder.count());
}

TEST(MetaMessagesTest, AWrapperAroundSomethingElseFailsTheList) {
    struct Case {
        const char* name;
        int innerType;
    };
    // 6 is a machine: a record, but no message; 159 has no factory.
    for (const Case& c : {Case{"not a message", 6}, Case{"no factory", 159}}) {
        SCOPED_TRACE(c.name);
        auto d = std::make_unique<BufferDescriptor>();
        BufferDescriptor* buffer = d.get();
        OxStream s(std::move(d), XDR_ENCODE);
        MetaResponseForScheduling w;
        w._step_id = "s";
        // The qualified name switches off virtual dispatch, so only the part of the base class is
        // written. The inner type is then written by hand, which allows a number that no real
        // wrapper would send.
        ASSERT_EQ(1, static_cast<MetaResponse&>(w).MetaResponse::routeFastPath(s));
        int type = c.innerType;
        s.route(type);
        s.endofrecord(TRUE);
        MetaResponseForScheduling into;
        // The receiver already holds an inner message. After the failed read it must hold none, so
        // that a caller cannot take the old message for the one just received.
        into.setMetaData(new MetaResponseStepArrived());
        OxStream r(std::make_unique<BufferDescriptor>(buffer->output().data(), buffer->output().size()),
                   XDR_DECODE);
        EXPECT_EQ(0, into.routeFastPath(r));
        EXPECT_EQ(nullptr, into.metaData());
    }
}

// For these three classes encode() answers 0, a message as well as both allocations; they are
// routed through routeFastPath instead.
TEST(MetaMessagesTest, TheTaggedFormIsRefused) {
    auto d = std::make_unique<BufferDescriptor>();
    OxStream s(std::move(d), XDR_ENCODE);
    MetaOrderSynchronize m;
    MetaResourceAllocation a;
    TaskNodeAllocation t;
    EXPECT_EQ(0, m.encode(s));
    EXPECT_EQ(0, a.encode(s));
    EXPECT_EQ(0, t.encode(s));
}

}  // namespace
