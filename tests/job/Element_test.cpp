// Elements: wire forms, round trips, contexts by registry, bounds, fuzzed input, expression operations.
#include "job/Element.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <functional>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "stream/OxStream.h"

namespace {

constexpr int kTestSubType = 901;

// A small context: an int, a text and an optional child element, ended by a marker like a real context's
// 4001.
class TestContext : public Element {
public:
    ~TestContext() override { discard(child); }
    OX_Type type() const override { return OX_CONTEXT; }
    OX_Type sub_type() const override { return OX_Type(kTestSubType); }
    int route(OxStream& s) override {
        int hasChild = child != nullptr;
        int end = 4001;
        if (!s.route(id) || !s.route(name) || !s.route(hasChild)) return 0;
        if (hasChild && !s.route(child)) return 0;
        return s.route(end) && end == 4001;
    }
    void deallocate() override {}  // lives by its references, like every context

    int id = 0;
    string name;
    Element* child = nullptr;
};

Element* allocTestContext(int) { return new TestContext(); }

// Installs the test context's allocator for the life of a test.
class ElementTest : public ::testing::Test {
protected:
    void SetUp() override { saved_ = Element::registerContextAllocator(kTestSubType, &allocTestContext); }
    void TearDown() override { Element::registerContextAllocator(kTestSubType, saved_); }

private:
    ContextAllocator saved_ = nullptr;
};

std::vector<char> encode(Element* e) {
    OxMemoryStream w;
    EXPECT_TRUE(w.route(e));
    EXPECT_TRUE(w.endofrecord(TRUE));
    return w.bytes();
}

Element* decode(const std::vector<char>& bytes, int* rc = nullptr) {
    OxMemoryStream r(bytes.data(), bytes.size());
    Element* e = nullptr;
    int ok = r.route(e);
    if (rc) *rc = ok;
    EXPECT_EQ(ok != 0, e != nullptr);
    return e;
}

std::vector<char> words(std::initializer_list<uint32_t> ws) {
    std::vector<char> out;
    for (uint32_t w : ws)
        for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(w >> shift));
    return out;
}

// A record of the given body words, with its mark.
std::vector<char> record(std::initializer_list<uint32_t> body) {
    std::vector<char> bytes = words(body);
    std::vector<char> mark = words({0x80000000u | static_cast<uint32_t>(bytes.size())});
    mark.insert(mark.end(), bytes.begin(), bytes.end());
    return mark;
}

string text(const Element* e) {
    string s;
    return e->to_string(s);
}

struct WireCase {
    const char* name;
    std::function<Element*()> make;
    std::vector<char> wire;  // record mark included
};

std::vector<WireCase> wireCases() {
    return {
        {"null", [] { return Element::allocate_null(); }, record({0})},
        {"integer", [] { return Element::allocate_int(-5); }, record({29, 0xfffffffbu})},
        {"int64", [] { return Element::allocate_int64(0x123456789LL); }, record({28, 1, 0x23456789u})},
        {"float", [] { return Element::allocate_float(1.5); }, record({27, 0x3ff80000u, 0})},
        {"logical", [] { return Element::allocate_logical(true); }, record({21, 1})},
        {"string", [] { return Element::allocate_string("abcde"); },
         record({55, 5, 0x61626364u, 0x65000000u})},
        {"integer array", [] { return Element::allocate_array(std::vector<int>{1, -2}); },
         record({14, 29, 2, 1, 0xfffffffeu})},
        {"int64 array", [] { return Element::allocate_array(std::vector<int64_t>{-1}); },
         record({14, 28, 1, 0xffffffffu, 0xffffffffu})},
        {"string array", [] { return Element::allocate_array(std::vector<string>{"a", ""}); },
         record({14, 55, 2, 1, 0x61000000u, 0})},
        {"empty array", [] { return Element::allocate_array(OX_STRING); }, record({14, 55, 0})},
    };
}

TEST_F(ElementTest, EveryValueTypeHasItsWireFormAndRoundTrips) {
    for (const WireCase& c : wireCases()) {
        Element* e = c.make();
        EXPECT_EQ(c.wire, encode(e)) << c.name;
        Element* back = decode(c.wire);
        ASSERT_NE(nullptr, back) << c.name;
        EXPECT_EQ(e->type(), back->type()) << c.name;
        EXPECT_EQ(text(e), text(back)) << c.name;
        if (e->type() == OX_ARRAY) {
            EXPECT_EQ(static_cast<ArrayElement*>(e)->item_type(),
                      static_cast<ArrayElement*>(back)->item_type());
        }
        back->deallocate();
        e->deallocate();
    }
}

TEST_F(ElementTest, NullPointerIsWrittenAsTheNullElement) {
    Element* none = nullptr;
    OxMemoryStream w;
    ASSERT_TRUE(w.route(none) && w.endofrecord(TRUE));
    EXPECT_EQ(record({0}), w.bytes());
    Element* back = decode(w.bytes());
    ASSERT_NE(nullptr, back);
    EXPECT_TRUE(back->is_null());
    back->deallocate();
}

TEST_F(ElementTest, ContextsTravelThroughTheRegistry) {
    auto* root = new TestContext();
    root->id = 7;
    root->name = "root";
    auto* kid = new TestContext();
    kid->id = 8;
    kid->child = Element::allocate_array(std::vector<string>{"x", "y"});
    root->child = kid;
    std::vector<char> bytes = encode(root);
    EXPECT_EQ(words({17, kTestSubType, 7}), std::vector<char>(bytes.begin() + 4, bytes.begin() + 16));

    Element* back = decode(bytes);
    ASSERT_NE(nullptr, back);
    ASSERT_EQ(OX_Type(kTestSubType), back->sub_type());
    auto* r = static_cast<TestContext*>(back);
    EXPECT_EQ(7, r->id);
    EXPECT_EQ(string("root"), r->name);
    ASSERT_NE(nullptr, r->child);
    auto* k = static_cast<TestContext*>(r->child);
    EXPECT_EQ(8, k->id);
    ASSERT_NE(nullptr, k->child);
    EXPECT_EQ(string("x y"), text(k->child));
    Element::discard(back);
    Element::discard(root);
}

TEST_F(ElementTest, DecodingIntoATargetKeepsTheObject) {
    TestContext target;
    target.get_ref("test");  // held, as a list's element is
    target.id = 1;
    auto* src = new TestContext();
    src->id = 99;
    src->name = "new";
    std::vector<char> bytes = encode(src);
    Element::discard(src);

    OxMemoryStream r(bytes.data(), bytes.size());
    Element* t = &target;
    ASSERT_TRUE(Element::route_decode(r, t));
    EXPECT_EQ(&target, t);
    EXPECT_EQ(99, target.id);
    EXPECT_EQ(string("new"), target.name);

    // A received type that is not the target's fails and leaves the target alone.
    Element* i = Element::allocate_int(3);
    bytes = encode(i);
    i->deallocate();
    OxMemoryStream r2(bytes.data(), bytes.size());
    t = &target;
    EXPECT_FALSE(r2.route(*t));
    EXPECT_EQ(99, target.id);
}

TEST_F(ElementTest, UnregisteredSubTypeFailsTheDecode) {
    int rc = 1;
    EXPECT_EQ(nullptr, decode(record({17, kTestSubType + 1, 0}), &rc));
    EXPECT_EQ(0, rc);

    auto* c = new TestContext();
    std::vector<char> bytes = encode(c);
    Element::discard(c);
    EXPECT_EQ(&allocTestContext, Element::registerContextAllocator(kTestSubType, nullptr));
    rc = 1;
    EXPECT_EQ(nullptr, decode(bytes, &rc));
    EXPECT_EQ(0, rc);
    EXPECT_EQ(nullptr, Element::registerContextAllocator(kTestSubType, &allocTestContext));
    Element* back = decode(bytes);
    ASSERT_NE(nullptr, back);
    Element::discard(back);
}

TEST_F(ElementTest, MalformedInputFailsCleanly) {
    struct Case {
        const char* what;
        std::vector<char> bytes;
    } cases[] = {
        {"unknown type code", record({99})},
        {"array count above the bound", record({14, 29, NetStream::kMaxArrayItems + 1})},
        {"negative array count", record({14, 29, 0xffffffffu})},
        {"array of an item type that is not allowed", record({14, 27, 1, 0, 0})},
        {"array of contexts", record({14, 17, 1, kTestSubType})},
        {"array shorter than its count", record({14, 29, 3, 1, 2})},
        {"string longer than the bound", record({55, NetStream::kMaxStringBytes + 1})},
        {"string in an array longer than the bound", record({14, 55, 1, 0x7fffffffu})},
        {"string longer than the record", record({55, 100, 0x61616161u})},
        {"context without its end", record({17, kTestSubType, 5, 0, 0})},
        {"type code cut short", words({0x80000002u, 0})},
        {"empty input", {}},
    };
    for (const Case& c : cases) {
        int rc = 1;
        Element* e = decode(c.bytes, &rc);
        EXPECT_EQ(0, rc) << c.what;
        EXPECT_EQ(nullptr, e) << c.what;
    }
}

TEST_F(ElementTest, ArrayAtTheBoundIsAccepted) {
    std::vector<int> items(static_cast<size_t>(NetStream::kMaxArrayItems), 3);
    ArrayElement* a = Element::allocate_array(items);
    Element* back = decode(encode(a));
    ASSERT_NE(nullptr, back);
    EXPECT_EQ(NetStream::kMaxArrayItems, static_cast<ArrayElement*>(back)->count());
    back->deallocate();
    a->deallocate();
}

TEST_F(ElementTest, EveryTruncationOfAValidRecordFails) {
    auto* root = new TestContext();
    root->id = 5;
    root->name = "truncated";
    root->child = Element::allocate_array(std::vector<int64_t>{1, 2, 3});
    std::vector<char> bytes = encode(root);
    Element::discard(root);
    for (size_t n = 0; n < bytes.size(); ++n) {
        std::vector<char> cut(bytes.begin(), bytes.begin() + static_cast<long>(n));
        int rc = 1;
        EXPECT_EQ(nullptr, decode(cut, &rc)) << n;
        EXPECT_EQ(0, rc) << n;
    }
}

TEST_F(ElementTest, NestingDeeperThanTheGuardFails) {
    for (int depth : {OxStream::kMaxNesting, OxStream::kMaxNesting + 1}) {
        Element* top = Element::allocate_int(0);
        for (int k = 1; k < depth; ++k) {
            auto* c = new TestContext();
            c->child = top;
            top = c;
        }
        std::vector<char> bytes = encode(top);
        Element::discard(top);
        int rc = 0;
        Element* back = decode(bytes, &rc);
        EXPECT_EQ(depth <= OxStream::kMaxNesting, rc != 0) << depth;
        Element::discard(back);
    }
}

TEST_F(ElementTest, ElementsCrossASocketPair) {
    int fd[2];
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, fd));
    std::vector<WireCase> cases = wireCases();
    std::thread writer([&] {
        OxStream w(std::make_unique<FdDescriptor>(fd[0], true), XDR_ENCODE);
        for (const WireCase& c : cases) {
            Element* e = c.make();
            EXPECT_TRUE(w.route(e));
            e->deallocate();
        }
        auto* ctx = new TestContext();
        ctx->name = "over the wire";
        ctx->child = Element::allocate_float(-2.25);
        EXPECT_TRUE(w.route(static_cast<Element*>(ctx)) && w.endofrecord(TRUE));
        Element::discard(ctx);
    });
    OxStream r(std::make_unique<FdDescriptor>(fd[1], true), XDR_DECODE);
    for (const WireCase& c : cases) {
        Element* e = nullptr;
        ASSERT_TRUE(r.route(e)) << c.name;
        Element* expect = c.make();
        EXPECT_EQ(expect->type(), e->type()) << c.name;
        EXPECT_EQ(text(expect), text(e)) << c.name;
        expect->deallocate();
        r.setOp(XDR_FREE);
        EXPECT_TRUE(r.route(e));
        EXPECT_EQ(nullptr, e);
        r.decode();
    }
    Element* e = nullptr;
    ASSERT_TRUE(r.route(e));
    ASSERT_EQ(OX_Type(kTestSubType), e->sub_type());
    EXPECT_EQ(string("over the wire"), static_cast<TestContext*>(e)->name);
    EXPECT_EQ(string("-2.25"), text(static_cast<TestContext*>(e)->child));
    Element::discard(e);
    writer.join();
}

// Random trees of elements, encoded; the fuzz loop mutates and cuts them.
Element* randomElement(std::mt19937& rng, int depth) {
    switch (rng() % (depth > 0 ? 8 : 7)) {
        case 0: return Element::allocate_int(static_cast<int>(rng()));
        case 1: return Element::allocate_int64(static_cast<int64_t>(rng()) << 20);
        case 2: return Element::allocate_float(static_cast<double>(rng()) / 7.0);
        case 3: return Element::allocate_logical(rng() % 2);
        case 4: return Element::allocate_string(string::format("s%u", static_cast<unsigned>(rng() % 1000)));
        case 5: {
            ArrayElement* a = Element::allocate_array(rng() % 2 ? OX_STRING : OX_INT64);
            for (unsigned k = rng() % 4; k > 0; --k)
                a->item_type() == OX_STRING ? a->append(string("item")) : a->append(int64_t{k});
            return a;
        }
        case 6: return Element::allocate_null();
        default: {
            auto* c = new TestContext();
            c->id = static_cast<int>(rng() % 100);
            c->name = "ctx";
            c->child = randomElement(rng, depth - 1);
            return c;
        }
    }
}

TEST_F(ElementTest, FuzzedInputNeverCrashesOrLeaks) {
    std::mt19937 rng(20240601);
    int accepted = 0, refused = 0;
    for (int iter = 0; iter < 6000; ++iter) {
        std::vector<char> bytes;
        if (iter % 3 == 0) {
            // Noise behind a plausible record mark.
            size_t n = rng() % 64;
            bytes = words({(rng() % 2 ? 0x80000000u : 0u) | static_cast<uint32_t>(rng() % 80)});
            for (size_t k = 0; k < n; ++k) bytes.push_back(static_cast<char>(rng() % 4 ? rng() % 4 : rng()));
        } else {
            Element* e = randomElement(rng, 4);
            bytes = encode(e);
            Element::discard(e);
            // Flip a few bytes and maybe cut the tail.
            for (unsigned k = rng() % 4; k > 0 && !bytes.empty(); --k)
                bytes[rng() % bytes.size()] = static_cast<char>(rng());
            if (rng() % 3 == 0 && !bytes.empty()) bytes.resize(rng() % bytes.size());
        }
        int rc = 0;
        Element* e = decode(bytes, &rc);
        if (rc) {
            ++accepted;
            string s;
            e->to_string(s);
            // A decoded element writes itself again.
            OxMemoryStream w;
            EXPECT_TRUE(w.route(e));
            Element::discard(e);
        } else {
            ++refused;
        }
    }
    EXPECT_GT(accepted, 100);
    EXPECT_GT(refused, 100);
}

TEST(ElementValues, PrintText) {
    struct Case {
        Element* e;
        const char* text;
    } cases[] = {
        {Element::allocate_int(-12), "-12"},
        {Element::allocate_int64(-9000000000LL), "-9000000000"},
        {Element::allocate_float(2.0), "2.0"},
        {Element::allocate_float(0.1), "0.1"},
        {Element::allocate_float(1e300), "1e+300"},
        {Element::allocate_float(INFINITY), "inf"},
        {Element::allocate_logical(false), "FALSE"},
        {Element::allocate_string("a b"), "a b"},
        {Element::allocate_array(std::vector<int>{1, 2, 3}), "1 2 3"},
        {Element::allocate_null(), ""},
    };
    for (Case& c : cases) {
        EXPECT_EQ(string(c.text), text(c.e));
        c.e->deallocate();
    }
}

TEST(ElementValues, Conversions) {
    int i = 77;
    int64_t l = 77;
    double d = 77;
    std::unique_ptr<Element> big(Element::allocate_int64(1LL << 40));
    EXPECT_EQ(0, big->to_int(i));
    EXPECT_EQ(77, i) << "a failed conversion leaves the output alone";
    EXPECT_EQ(1, big->to_float(d));
    EXPECT_EQ(std::ldexp(1.0, 40), d);
    std::unique_ptr<Element> f(Element::allocate_float(-3.75));
    EXPECT_EQ(1, f->to_int(i));
    EXPECT_EQ(-3, i);
    std::unique_ptr<Element> huge(Element::allocate_float(1e19));
    EXPECT_EQ(0, huge->to_int64(l));
    std::unique_ptr<Element> nan(Element::allocate_float(NAN));
    EXPECT_EQ(0, nan->to_int(i));
    std::unique_ptr<Element> s(Element::allocate_string("12"));
    EXPECT_EQ(0, s->to_int(i)) << "strings are not numbers";
    std::unique_ptr<Element> t(Element::allocate_logical(true));
    EXPECT_EQ(1, t->to_int(i));
    EXPECT_EQ(1, i);
}

// One operation: lhs op rhs, or a unary one when rhs is null and op is negative.
struct OpCase {
    std::function<Element*()> lhs, rhs;
    int op;
    OX_Type type;        // OX_NULL: no result
    const char* result;  // print text of the result
};

Element* I(int v) { return Element::allocate_int(v); }
Element* L(int64_t v) { return Element::allocate_int64(v); }
Element* F(double v) { return Element::allocate_float(v); }
Element* B(bool v) { return Element::allocate_logical(v); }
Element* S(const char* v) { return Element::allocate_string(v); }
Element* U() { return Element::allocate_null(); }
Element* List() { return Element::allocate_array(std::vector<string>{"gpu", "ssd"}); }

constexpr int kNeg = -1, kPos = -2, kNot = -3;

TEST(ElementValues, ExpressionOperations) {
    std::vector<OpCase> cases = {
        {[] { return I(7); }, [] { return I(2); }, OX_OP_PLUS, OX_INTEGER, "9"},
        {[] { return I(7); }, [] { return I(2); }, OX_OP_DIVIDE, OX_INTEGER, "3"},
        {[] { return I(-7); }, [] { return I(2); }, OX_OP_MODULO, OX_INTEGER, "-1"},
        {[] { return I(2147483647); }, [] { return I(1); }, OX_OP_PLUS, OX_INT64, "2147483648"},
        {[] { return L(INT64_MAX); }, [] { return I(1); }, OX_OP_PLUS, OX_NULL, ""},
        {[] { return L(INT64_MIN); }, [] { return I(-1); }, OX_OP_DIVIDE, OX_NULL, ""},
        {[] { return L(INT64_MIN); }, [] { return I(-1); }, OX_OP_MODULO, OX_INT64, "0"},
        {[] { return I(1); }, [] { return I(0); }, OX_OP_DIVIDE, OX_NULL, ""},
        {[] { return I(1); }, [] { return I(0); }, OX_OP_MODULO, OX_NULL, ""},
        {[] { return I(3); }, [] { return F(0.5); }, OX_OP_MULTIPLY, OX_FLOAT, "1.5"},
        {[] { return F(1); }, [] { return F(0); }, OX_OP_DIVIDE, OX_NULL, ""},
        {[] { return S("a"); }, [] { return I(1); }, OX_OP_PLUS, OX_NULL, ""},
        {[] { return I(1); }, [] { return U(); }, OX_OP_PLUS, OX_NULL, ""},
        {[] { return I(2); }, [] { return F(2.0); }, OX_OP_EQ, OX_LOGICAL, "TRUE"},
        {[] { return L(5); }, [] { return I(6); }, OX_OP_LT, OX_LOGICAL, "TRUE"},
        {[] { return F(2.5); }, [] { return I(2); }, OX_OP_LE, OX_LOGICAL, "FALSE"},
        {[] { return F(NAN); }, [] { return I(2); }, OX_OP_EQ, OX_NULL, ""},
        {[] { return S("abc"); }, [] { return S("abd"); }, OX_OP_LT, OX_LOGICAL, "TRUE"},
        {[] { return S("ab"); }, [] { return S("abc"); }, OX_OP_GE, OX_LOGICAL, "FALSE"},
        {[] { return S("X86"); }, [] { return S("x86"); }, OX_OP_EQ, OX_LOGICAL, "FALSE"},
        {[] { return S("1"); }, [] { return I(1); }, OX_OP_EQ, OX_NULL, ""},
        {[] { return List(); }, [] { return S("gpu"); }, OX_OP_EQ, OX_LOGICAL, "TRUE"},
        {[] { return S("tape"); }, [] { return List(); }, OX_OP_NE, OX_LOGICAL, "TRUE"},
        {[] { return List(); }, [] { return S("gpu"); }, OX_OP_LT, OX_NULL, ""},
        {[] { return B(true); }, [] { return B(true); }, OX_OP_EQ, OX_LOGICAL, "TRUE"},
        {[] { return B(true); }, [] { return B(false); }, OX_OP_LT, OX_NULL, ""},
        {[] { return B(true); }, [] { return I(0); }, OX_OP_AND, OX_LOGICAL, "FALSE"},
        {[] { return B(false); }, [] { return B(true); }, OX_OP_OR, OX_LOGICAL, "TRUE"},
        {[] { return B(false); }, [] { return U(); }, OX_OP_AND, OX_LOGICAL, "FALSE"},
        {[] { return U(); }, [] { return B(true); }, OX_OP_OR, OX_LOGICAL, "TRUE"},
        {[] { return U(); }, [] { return B(true); }, OX_OP_AND, OX_NULL, ""},
        {[] { return B(true); }, [] { return S("x"); }, OX_OP_OR, OX_LOGICAL, "TRUE"},
        {[] { return B(false); }, [] { return S("x"); }, OX_OP_OR, OX_NULL, ""},
        {[] { return U(); }, [] { return U(); }, OX_OP_EQ, OX_NULL, ""},
        {[] { return I(-2147483647 - 1); }, nullptr, kNeg, OX_INT64, "2147483648"},
        {[] { return L(INT64_MIN); }, nullptr, kNeg, OX_NULL, ""},
        {[] { return F(0.5); }, nullptr, kNeg, OX_FLOAT, "-0.5"},
        {[] { return I(4); }, nullptr, kPos, OX_INTEGER, "4"},
        {[] { return S("a"); }, nullptr, kNeg, OX_NULL, ""},
        {[] { return B(false); }, nullptr, kNot, OX_LOGICAL, "TRUE"},
        {[] { return I(3); }, nullptr, kNot, OX_LOGICAL, "FALSE"},
        {[] { return S("a"); }, nullptr, kNot, OX_NULL, ""},
    };
    for (size_t k = 0; k < cases.size(); ++k) {
        const OpCase& c = cases[k];
        Element* a = c.lhs();
        Element* b = c.rhs ? c.rhs() : nullptr;
        Element* r = nullptr;
        if (c.op == kNeg)
            r = a->unary_minus();
        else if (c.op == kPos)
            r = a->unary_plus();
        else if (c.op == kNot)
            r = a->unary_not();
        else if (c.op <= OX_OP_MODULO)
            r = a->arithmetic(b, c.op);
        else
            r = a->logical(b, c.op);
        if (c.type == OX_NULL) {
            EXPECT_EQ(nullptr, r) << "case " << k;
        } else {
            ASSERT_NE(nullptr, r) << "case " << k;
            EXPECT_EQ(c.type, r->type()) << "case " << k;
            EXPECT_EQ(string(c.result), text(r)) << "case " << k;
        }
        for (Element* e : {a, b, r})
            if (e) e->deallocate();
    }
}

TEST(ElementValues, ArraysRefuseItemsOfAnotherType) {
    ArrayElement* ints = Element::allocate_array(OX_INTEGER);
    EXPECT_EQ(0, ints->append(int64_t{5}));
    EXPECT_EQ(-1, ints->append(int64_t{1} << 40));
    EXPECT_EQ(-1, ints->append(string("x")));
    EXPECT_EQ(1, ints->count());
    EXPECT_EQ(0, ints->number(7));
    ArrayElement* texts = Element::allocate_array(OX_STRING);
    EXPECT_EQ(-1, texts->append(int64_t{1}));
    EXPECT_TRUE(texts->text(0).empty());
    ints->deallocate();
    texts->deallocate();
}

TEST(ElementValues, DeallocateSparesReferencedElements) {
    Element* e = Element::allocate_string("held");
    e->get_ref("holder");
    e->deallocate();  // still held: not deleted
    EXPECT_EQ(string("held"), text(e));
    EXPECT_EQ(0, e->rel_ref("holder"));  // the last reference deletes it
}

TEST(ElementValues, CopiesAreIndependent) {
    ArrayElement* a = Element::allocate_array(std::vector<string>{"x"});
    Element* c = a->copy();
    a->append(string("y"));
    EXPECT_EQ(string("x"), text(c));
    c->deallocate();
    a->deallocate();
    TestContext ctx;
    EXPECT_EQ(&ctx, ctx.copy()) << "a context's copy is the context itself";
}

}  // namespace
