// Elements from a peer: Element::route_decode builds any value or registered record; what it accepts
// writes again, and that writing reads back into the same bytes.
#include "FuzzTarget.h"
#include "fakes/TestContexts.h"
#include "job/Element.h"

namespace {

const int kModes[] = {0, 1, 2, 5};

// Writing must succeed for whatever is passed in, be it a sample or an element the decoder
// accepted.
std::string encode(Element* e, int version) {
    OxMemoryStream w;
    w.setPeerVersion(version);
    FUZZ_CHECK(w.route(e));
    return record_bytes(w);
}

// Returns an element the caller must discard, or null if the bytes are refused. Both outcomes are
// checked: a refusal may not leave a partly built element behind in e, and a success may not leave
// it null.
Element* decode(const std::string& bytes, int version, int mode) {
    OxMemoryStream r(bytes.data(), bytes.size());
    r.setPeerVersion(version);
    r.setDecodeMode(mode);
    Element* e = nullptr;
    if (!Element::route_decode(r, e)) {
        FUZZ_CHECK(e == nullptr);
        return nullptr;
    }
    FUZZ_CHECK(e != nullptr);
    return e;
}

}  // namespace

// Settings: peer version, decode mode; then the record.
void fuzz_one(const uint8_t* data, size_t size) {
    const int live = g_live_test_records.load();
    FuzzBytes in(data, size);
    const int version = in.pick(kFuzzVersions);
    const int mode = in.pick(kModes);
    Element* e = decode(std::string(reinterpret_cast<const char*>(in.rest()), in.restSize()), version, mode);
    if (e) {
        string text;
        e->to_string(text);
        // The converted values are not used; the calls run only to show that each conversion copes
        // with any type of element.
        int i;
        int64_t l;
        double d;
        e->to_int(i);
        e->to_int64(l);
        e->to_float(d);
        // copy() may hand back the element itself, and deallocating that would destroy e while the
        // steps below still need it.
        if (Element* c = e->copy(); c != e) c->deallocate();
        // Unknown fields are dropped on the first reading; from then on the form is stable.
        const std::string once = encode(e, version);
        // Read with the same version and mode as the first time, so a difference in the bytes
        // comes from the element and not from the settings.
        Element* again = decode(once, version, mode);
        FUZZ_CHECK(again != nullptr);
        FUZZ_CHECK(again->type() == e->type() && again->sub_type() == e->sub_type());
        FUZZ_CHECK(encode(again, version) == once);
        Element::discard(again);
        // Both elements must go before the live count is compared below.
        Element::discard(e);
    }
    FUZZ_CHECK(g_live_test_records.load() == live);
}

namespace {

// Nests records at several depths: a child, two groups with a plain and an extended item each, and
// an item of the job's own.
TestJob* sample_job() {
    auto* job = new TestJob();
    job->name_ = "job.1";
    job->child_.reset(new TestItem("child", 1));
    job->child_->tags_[0] = "t";
    for (const char* n : {"g1", "g2"}) {
        auto* g = new TestGroup(n);
        g->items_.insert_last(new TestItem("x", 3));
        auto* plus = new TestItemPlus("y", 4);
        plus->extra_ = 9;
        g->items_.insert_last(plus);
        job->groups_.insert_last(g);
    }
    job->items_.insert_last(new TestItem("i", 4));
    return job;
}

TestItem* sample_item() {
    auto* item = new TestItem("item", 7);
    // 1LL << 40 is 1099511627776, which does not fit in 32 bits, so a field cut short on the way
    // would show.
    item->size_ = 1LL << 40;
    item->ratio_ = 2.5;
    item->flag_ = true;
    item->tags_[0] = "a";
    item->tags_[1] = "b";
    item->ids_[0] = 3;
    item->sizes_[0] = -1;
    item->color_ = TestColor::kBlue;
    return item;
}

}  // namespace

std::vector<std::string> fuzz_seeds() {
    std::vector<Element*> samples = {
        Element::allocate_null(),
        Element::allocate_int(-12),
        Element::allocate_int64(-9000000000LL),
        Element::allocate_float(0.1),
        Element::allocate_logical(true),
        Element::allocate_string("a b"),
        Element::allocate_array(std::vector<int>{1, 2, 3}),
        Element::allocate_array(std::vector<int64_t>{1LL << 40, -1}),
        Element::allocate_array(std::vector<string>{"gpu", "ib"}),
        sample_item(),
        sample_job(),
    };
    auto* other = new TestOther();
    other->value_ = "other";
    samples.push_back(other);
    std::vector<std::string> seeds;
    for (Element* e : samples) {
        for (int version : {OxStream::kUnknownVersion, 99, 212}) {
            // Plain values are written for version 212 only, while records get one seed for each
            // of the three versions.
            if (e->type() != OX_CONTEXT && version != 212) continue;
            seeds.push_back(with_settings({setting_of(kFuzzVersions, version), 0}, encode(e, version)));
        }
    }
    // Discarded only now, since the loop above encodes the same record once per version.
    for (Element* e : samples) Element::discard(e);
    return seeds;
}

std::vector<std::string> fuzz_dictionary() { return {}; }
