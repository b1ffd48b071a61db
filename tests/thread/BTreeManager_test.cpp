// BTreeManager: references held and handed out, locks, walks that delete, get-or-create and its fatal ends.
#include "thread/BTreeManager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "util/RefCounted.h"
#include "util/String.h"

namespace {

// A counted element that reports its end.
class Item : public RefCounted {
public:
    // The tests that pass freed count destructions through it, so that int has to outlive the
    // item. With the default null the destructor reports nothing.
    Item(int key, int* freed = nullptr) : key(key), freed_(freed) {}
    ~Item() override {
        if (freed_) ++*freed_;
    }
    int key;

private:
    int* freed_;
};

// The key comes first and is itself an Item here, so an item can be looked up by another one that
// has the same number. The result is negative when the key sorts before the element: key 1 against
// element 2 gives -1.
int item_compare(const void* key, const void* element) {
    return static_cast<const Item*>(key)->key - static_cast<const Item*>(element)->key;
}

// Only the element side is an Item; the key is a bare int. The keys in these tests run from 0 to
// 20000, so the difference always fits an int and its sign can be trusted as the order.
int key_compare(const void* key, const void* element) {
    return *static_cast<const int*>(key) - static_cast<const Item*>(element)->key;
}

using ItemTree = BTreeManager<Item, Item>;
using KeyedTree = BTreeManager<Item, int>;

TEST(BTreeManagerTest, EnqueueTakesOneReferenceOnce) {
    ItemTree tree(item_compare, "items", kRankLeaf);
    Item* e = new Item(1);
    // An accepted enqueue returns 1 and raises the count from 0 to 1. A refused one returns 0 and
    // leaves the count alone, which is why twin can live on the stack: no reference to it is ever
    // taken or dropped.
    EXPECT_EQ(tree.enqueue(e, nullptr), 1);
    EXPECT_EQ(e->ref_count(), 1);
    EXPECT_EQ(tree.enqueue(e, nullptr), 0);
    Item twin(1);  // same key, another object: refused, untouched
    EXPECT_EQ(tree.enqueue(&twin, nullptr), 0);
    EXPECT_EQ(twin.ref_count(), 0);
    EXPECT_EQ(e->ref_count(), 1);
    EXPECT_EQ(tree.count(), 1);
    EXPECT_EQ(tree.enqueue(nullptr, nullptr), 0);

    int freed = 0;
    // A second item with a counter of its own, since e carries none. Its count goes from 0 to 1 on
    // enqueue and back to 0 on dequeue, and freed becoming 1 shows that the last release deletes
    // the item. The pointer must not be used after that.
    Item* last = new Item(2, &freed);
    // With Item as the key type an element can be passed as its own key. The null passed above
    // works too: twin was refused for its key 1 although no key was given.
    EXPECT_EQ(tree.enqueue(last, last), 1);
    EXPECT_EQ(tree.dequeue(last), 1);  // the index was its last holder
    EXPECT_EQ(freed, 1);
    EXPECT_EQ(tree.dequeue(&twin), 1);  // found by key: removes e
    EXPECT_EQ(tree.dequeue(&twin), 0);
    EXPECT_EQ(tree.dequeue(nullptr), 0);
    EXPECT_EQ(tree.count(), 0);
}

TEST(BTreeManagerTest, EmptyIndex) {
    KeyedTree tree(key_compare, "empty", kRankLeaf);
    int calls = 0;
    // The callback captures nothing and reaches its counter through the untyped argument that scan
    // hands on.
    tree.scan([](Item*, void* n, void*) { ++*static_cast<int*>(n); }, &calls, nullptr);
    BT_Path::Stack s;
    tree.scan(s, [](Item*, void* n, void*) { ++*static_cast<int*>(n); }, &calls, nullptr);
    EXPECT_EQ(calls, 0);
    int k = 3;
    EXPECT_EQ(tree.first(), nullptr);
    EXPECT_EQ(tree.next(), nullptr);
    EXPECT_EQ(tree.find(&k), nullptr);
    EXPECT_EQ(tree.find_r(&k), nullptr);
    EXPECT_EQ(tree.dequeue(&k), 0);
    EXPECT_EQ(tree.count(), 0);
}

// Every lookup form hands the caller one reference; an absent key changes no count.
TEST(BTreeManagerTest, LookupsTakeAReferenceForTheCaller) {
    KeyedTree tree(key_compare, "lookups", kRankLeaf);
    Item* e = new Item(7);
    int seven = 7;
    ASSERT_EQ(tree.enqueue(e, &seven), 1);
    BT_Path::Stack s;
    // Each form is wrapped to one signature so that the loop can put all five through the same
    // checks. The two stack forms share s, which goes from a failed lookup to a successful one
    // without being reset.
    const std::vector<std::pair<const char*, std::function<Item*(const int*)>>> forms = {
        {"find", [&](const int* k) { return tree.find(k); }},
        {"find with stack", [&](const int* k) { return tree.find(s, k); }},
        {"find_r", [&](const int* k) { return tree.find_r(k); }},
        {"do_find", [&](const int* k) { return tree.do_find(k); }},
        {"do_find with stack", [&](const int* k) { return tree.do_find(s, k); }},
    };
    int absent = 8;
    for (const auto& [name, lookup] : forms) {
        SCOPED_TRACE(name);
        EXPECT_EQ(lookup(&absent), nullptr);
        EXPECT_EQ(lookup(nullptr), nullptr);
        EXPECT_EQ(e->ref_count(), 1);
        ASSERT_EQ(lookup(&seven), e);
        EXPECT_EQ(e->ref_count(), 2);
        // Gives back the caller's reference, so the count falls from 2 to 1 and the next form
        // starts from the same state. Without it the check for 1 would fail in the second round.
        e->rel_ref(nullptr);
    }
    // Only the index's reference is left by now, so this dequeue also frees e.
    EXPECT_EQ(tree.dequeue(&seven), 1);
}

TEST(BTreeManagerTest, DestroyingTheIndexKeepsReferences) {
    Item* e = new Item(1);
    // The test takes a reference of its own before the tree adds one, so e is still there to be
    // asked for its count whatever the tree's destructor does.
    e->get_ref("test");
    {
        ItemTree tree(item_compare, "doomed", kRankLeaf);
        ASSERT_EQ(tree.enqueue(e, nullptr), 1);
        EXPECT_EQ(e->ref_count(), 2);
    }
    EXPECT_EQ(e->ref_count(), 2);
    // Two releases for two references: the test's own, and the one the index took and did not give
    // back when it was destroyed. After the second one e is gone.
    e->rel_ref("test");
    e->rel_ref("test");
}

TEST(BTreeManagerTest, LocksAreHeldOnlyInsideOperations) {
    KeyedTree tree(key_compare, "locked", kRankLeaf);
    // An untouched semaphore supplies the text that state() gives for a free lock, so the test
    // compares with that instead of spelling the text out.
    Semaphore idle("idle", kRankLeaf);
    std::vector<Item*> items;
    for (int k = 1; k <= 3; ++k) {
        items.push_back(new Item(k));
        // The address of the loop variable will do as the key, because key_compare reads a stored
        // element's key from the element and not from what was passed here.
        tree.enqueue(items.back(), &k);
    }
    EXPECT_STREQ(tree.lock().state(), idle.state());
    EXPECT_STREQ(tree.lock().name(), "locked");

    struct Seen {
        KeyedTree* tree;
        std::string idle_state;
        // Starts at -1 so that a probe that never ran cannot pass for the 0 readers expected under
        // the write lock.
        int readers = -1;
        bool held = false;
    } seen{&tree, idle.state()};
    // Runs for each of the three items and overwrites its findings, so the checks see the last
    // visit. A state that differs from the idle text means the lock is held in some mode, and
    // reader_count() then tells read from write.
    auto probe = [](Item*, void* arg, void*) {
        auto* w = static_cast<Seen*>(arg);
        w->readers = w->tree->lock().reader_count();
        w->held = w->idle_state != w->tree->lock().state();
    };
    tree.scan(probe, &seen, nullptr);  // moves the shared path: write lock
    EXPECT_TRUE(seen.held);
    EXPECT_EQ(seen.readers, 0);
    BT_Path::Stack s;
    tree.scan(s, probe, &seen, nullptr);  // the caller's stack: read lock
    EXPECT_TRUE(seen.held);
    EXPECT_EQ(seen.readers, 1);
    EXPECT_STREQ(tree.lock().state(), idle.state());
    // Destroying the tree would leave the references in place, so the items have to be dequeued to
    // be freed.
    for (int k = 1; k <= 3; ++k) tree.dequeue(&k);
}

TEST(BTreeManagerTest, FirstNextWalksInOrderAndMayDequeue) {
    KeyedTree tree(key_compare, "walk", kRankLeaf);
    std::mt19937 rng(7);
    // The 3000 even keys from 0 to 5998 go in shuffled, so the ascending walk cannot be a mere
    // echo of the order of insertion. The fixed seed lets a failing run be repeated.
    std::vector<int> keys(3000);
    for (size_t i = 0; i < keys.size(); ++i) keys[i] = static_cast<int>(i) * 2;
    std::shuffle(keys.begin(), keys.end(), rng);
    int freed = 0;
    for (int k : keys) ASSERT_EQ(tree.enqueue(new Item(k, &freed), &k), 1);

    int expect = 0;
    // Unlike the lookups, first and next add no reference, so nothing is released in this loop.
    // Both use the tree's shared path.
    for (Item* e = tree.first(); e; e = tree.next()) {
        ASSERT_EQ(e->key, expect);
        expect += 2;
        // Among even keys these are the multiples of 6, from 0 to 5994: 1000 items go and 2000
        // stay. The key is copied to k first because the dequeue deletes e, and a pointer to
        // e->key would then point into a freed item.
        if (e->key % 3 == 0) {
            int k = e->key;
            ASSERT_EQ(tree.do_dequeue(&k), 1);  // frees e; the walk goes on with its successor
        }
    }
    EXPECT_EQ(expect, 6000);
    EXPECT_EQ(freed, 1000);
    EXPECT_EQ(tree.count(), 2000);

    // A scan on the shared path whose callback removes its element also visits everything once.
    std::vector<int> visited;
    struct Ctx {
        KeyedTree* tree;
        std::vector<int>* visited;
    } ctx{&tree, &visited};
    tree.scan(
        [](Item* e, void* a, void*) {
            auto* c = static_cast<Ctx*>(a);
            c->visited->push_back(e->key);
            int k = e->key;
            // The scan holds the tree's lock for writing while the callback runs, so the removal
            // has to use the form that can be called with the lock held. The key was copied for
            // the same reason as in the loop above.
            c->tree->do_dequeue(&k);
        },
        &ctx, nullptr);
    // is_sorted alone would accept a key seen twice or one left out. The count of 2000 together
    // with the empty tree afterwards rules out both.
    EXPECT_EQ(visited.size(), 2000u);
    EXPECT_TRUE(std::is_sorted(visited.begin(), visited.end()));
    EXPECT_EQ(tree.count(), 0);
    EXPECT_EQ(freed, 3000);
}

// Seeded random enqueues, dequeues and lookups checked against std::map, with every reference accounted.
TEST(BTreeManagerTest, RandomSequencesMatchAMap) {
    KeyedTree tree(key_compare, "random", kRankLeaf);
    std::map<int, Item*> model;
    std::mt19937 rng(20240611);
    // There are 20001 possible keys for 60000 rounds, so keys come up repeatedly and both outcomes
    // of each operation get exercised: accepted and refused, present and absent.
    std::uniform_int_distribution<int> key(0, 20000);
    int freed = 0;
    int created = 0;
    for (int i = 0; i < 60000; ++i) {
        int k = key(rng);
        // The digits 0 to 4 enqueue, 5 to 7 dequeue, and 8 and 9 look up. With more insertions
        // than removals the tree grows while it is being changed.
        unsigned op = rng() % 10;
        if (op < 5) {
            Item* e = new Item(k, &freed);
            ++created;
            int r = tree.enqueue(e, &k);
            ASSERT_EQ(r, model.count(k) ? 0 : 1);
            if (r) model[k] = e;
            else delete e;  // refused: still ours, with no references
        } else if (op < 8) {
            int before = freed;
            // Erasing a key from a map gives 0 or 1. That number is both what dequeue must return
            // and how far freed must move.
            int present = static_cast<int>(model.erase(k));
            ASSERT_EQ(tree.dequeue(&k), present);
            ASSERT_EQ(freed - before, present);  // the index was the only holder
        } else {
            Item* e = tree.find_r(&k);
            auto it = model.find(k);
            ASSERT_EQ(e, it == model.end() ? nullptr : it->second);
            if (e) {
                // One reference belongs to the index and one was taken for this caller. If any
                // earlier round had leaked one on this item, the count would be above 2.
                ASSERT_EQ(e->ref_count(), 2);
                e->rel_ref(nullptr);
            }
        }
    }
    ASSERT_EQ(tree.count(), static_cast<int>(model.size()));
    ASSERT_TRUE(tree.tree().check());
    auto it = model.begin();
    // Walks tree and map in step. The check inside the loop catches a tree that runs longer than
    // the map, and the one after the loop catches a tree that ends too early.
    for (Item* e = tree.first(); e; e = tree.next(), ++it) {
        ASSERT_NE(it, model.end());
        ASSERT_EQ(e, it->second);
        ASSERT_EQ(e->ref_count(), 1);
    }
    ASSERT_EQ(it, model.end());
    // Each dequeue frees the item, so the map's pointer dangles from then on; only the key is used
    // here.
    for (auto& [k, e] : model) ASSERT_EQ(tree.dequeue(&k), 1);
    EXPECT_EQ(freed, created);  // refused and removed elements alike are gone
    EXPECT_EQ(tree.count(), 0);
}

// find holds the lock for reading and leaves the shared path where it was, so a walker on it goes on.
const KeyedTree* g_observed = nullptr;
int g_readers_seen = -1;
// Looks at the lock from inside a search, at the moment the tree compares keys. g_observed is null
// except around the one find under test, so filling the tree and walking it record nothing.
int observing_compare(const void* key, const void* element) {
    if (g_observed) g_readers_seen = const_cast<KeyedTree*>(g_observed)->lock().reader_count();
    return key_compare(key, element);
}

TEST(BTreeManagerTest, FindReadsUnderTheReadLockAndLeavesTheSharedPath) {
    KeyedTree tree(observing_compare, "observed", kRankLeaf);
    for (int k = 0; k < 300; ++k) tree.enqueue(new Item(k), &k);
    // first() lands on key 0 and next() on key 1. If the find of 250 moved the shared path, the
    // next() after it would not give 2.
    Item* walker = tree.first();
    walker = tree.next();
    g_observed = &tree;
    int k = 250;
    Item* e = tree.find(&k);
    g_observed = nullptr;
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->key, 250);
    EXPECT_EQ(g_readers_seen, 1);
    e->rel_ref(nullptr);
    EXPECT_EQ(tree.next()->key, walker->key + 1);
    for (int i = 0; i < 300; ++i) ASSERT_EQ(tree.dequeue(&i), 1);
}

TEST(BTreeManagerTest, ReadersSearchConcurrently) {
    KeyedTree tree(key_compare, "shared", kRankLeaf);
    for (int k = 0; k < 2000; k += 2) tree.enqueue(new Item(k), &k);
    std::vector<std::thread> readers;
    // Each thread gets a counter and a stack of its own, so the readers share nothing but the
    // tree. Both vectors have their full size before the threads start, since the threads refer to
    // their elements.
    std::vector<int> found(4, 0);
    std::vector<BT_Path::Stack> s(4);
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&, t] {
            for (int k = 0; k < 2000; ++k) {
                // Threads 1 and 3 search without a stack, 0 and 2 with their own. A hit may also
                // be an odd key that the writer has in the tree for a moment.
                if (Item* e = t % 2 ? tree.find(&k) : tree.find(s[t], &k)) {
                    ++found[t];
                    // If the writer has dequeued an odd key since it was found, this is the last
                    // reference and the item is freed here, in the reader.
                    e->rel_ref(nullptr);
                }
            }
        });
    }
    // A writer works on odd keys meanwhile; the readers never see them half-made.
    for (int k = 1; k < 2000; k += 2) {
        tree.enqueue(new Item(k), &k);
        tree.dequeue(&k);
    }
    for (auto& r : readers) r.join();
    // The 1000 even keys are there throughout, so each reader must find them all. Odd keys caught
    // in passing can push the number higher, hence no exact check.
    for (int n : found) EXPECT_GE(n, 1000);
    for (int k = 0; k < 2000; k += 2) ASSERT_EQ(tree.dequeue(&k), 1);
}

// A record kept by name and never counted, as the class records are.
struct Rec {
    explicit Rec(const char* n) : name(n) {}
    std::string name;
};

// The key is the name text itself and not a Rec, so a record can be sought before it exists.
int rec_compare(const void* key, const void* element) {
    return std::strcmp(static_cast<const char*>(key), static_cast<const Rec*>(element)->name.c_str());
}

// A counted element kept by its id text, as the jobs are.
class Job : public RefCounted {
public:
    explicit Job(const char* id) : id(id) {}
    string id;
};

int job_compare(const void* key, const void* element) {
    return std::strcmp(static_cast<const string*>(key)->c_str(), static_cast<const Job*>(element)->id.c_str());
}

// print() is given only the record, so the listing gets out through this global. It has to point
// at a vector before a default listing runs.
std::vector<std::string>* g_listed = nullptr;
bool g_out_of_storage = false;

}  // namespace

// The unnamed namespace is closed for these specialisations because a template can only be
// specialised from a namespace that encloses it.
template <>
struct BTreeTraits<Rec> {
    static constexpr const char* kName = "Rec";
    static Rec* create(const char* name) { return g_out_of_storage ? nullptr : new Rec(name); }
    static void print(Rec* r) { g_listed->push_back(r->name); }
};

// There is no create() here, nor for Job below, so a get for a missing key has nothing to build
// the element with.
template <>
struct BTreeTraits<Item> {
    static constexpr const char* kName = "Item";
};

template <>
struct BTreeTraits<Job> {
    static constexpr const char* kName = "Job";
};

namespace {

using RecTree = BTreeManager<Rec, char>;
using JobTree = BTreeManager<Job, string>;

TEST(BTreeManagerTest, GetCreatesMissingRecordsOnce) {
    RecTree tree(rec_compare, "records", kRankRecord);
    // Nothing is stored under this name yet, so create() makes the record. The second get returns
    // the same pointer, and after four gets of two names the count is 2.
    Rec* a = tree.do_get("beta");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->name, "beta");
    EXPECT_EQ(tree.do_get("beta"), a);
    BT_Path::Stack s;
    Rec* b = tree.do_get(s, "alpha");
    EXPECT_EQ(tree.do_get(s, "alpha"), b);
    EXPECT_EQ(tree.do_get(nullptr), nullptr);
    EXPECT_EQ(tree.count(), 2);

    std::vector<std::string> listed;
    g_listed = &listed;
    // With a null callback the scan falls back on print() of the traits, which adds each name to
    // listed.
    tree.do_scan(s, nullptr, nullptr, nullptr);  // the default listing, in name order
    g_listed = nullptr;
    // "beta" went in first, so this result shows the order of the comparison and not that of
    // arrival.
    EXPECT_EQ(listed, (std::vector<std::string>{"alpha", "beta"}));

    // The records are not counted: removing them leaves them to their owner.
    EXPECT_EQ(tree.dequeue("alpha"), 1);
    EXPECT_EQ(tree.dequeue("beta"), 1);
    delete a;
    delete b;
}

TEST(BTreeManagerTest, GetOfCountedElementTakesReference) {
    KeyedTree tree(key_compare, "get", kRankLeaf);
    int k = 4;
    Item* e = new Item(k);
    tree.enqueue(e, &k);
    EXPECT_EQ(tree.do_get(&k), e);
    // An element that is already there is handed out with a reference for the caller, as a lookup
    // does, so the caller has to release it.
    EXPECT_EQ(e->ref_count(), 2);
    e->rel_ref(nullptr);
    tree.dequeue(&k);
}

TEST(BTreeManagerDeathTest, BrokenGetsAreFatal) {
    // The statement runs in a child process, so the g_out_of_storage it sets does not reach the
    // tests in this one.
    EXPECT_DEATH(
        {
            RecTree tree(rec_compare, "records", kRankRecord);
            g_out_of_storage = true;
            tree.do_get("gamma");
        },
        "No storage for creation of Rec gamma");
    // A missing element that cannot be created is logged and ends the process with SIGBUS (which the
    // sanitizers turn into an exit of their own, hence no check of the signal).
    EXPECT_DEATH(
        {
            JobTree tree(job_compare, "jobs", kRankJobpath);
            Job* j = new Job("node1.4");
            tree.enqueue(j, &j->id);
            string missing("node1.5");
            tree.do_get(&missing);
        },
        "Invalid use of get function for Job node1.5\\.");
}

}  // namespace
