// Field tables: each routable class lists its fields once, and the table drives every form of the record.
#pragma once

#include <cstdint>
#include <algorithm>
#include <initializer_list>
#include <memory>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "job/ExprContext.h"
#include "job/FieldCodes.h"
#include "util/String.h"
#include "util/Vector.h"

class Context;
class Element;
class OxStream;
template <class T>
class ContextRef;

// What a field holds, and so how it travels.
//
//   kind          member type          full form (after the code)          fast path
//   Int           int (or an enum)     integer element (29)                XDR int
//   Int64         int64_t              int64 element (28)                  XDR hyper
//   Double        double               float element (27)                  XDR double
//   Bool          bool                 logical element (21)                XDR bool
//   String        string               string element (55)                 XDR string
//   IntVector     Vector<int>          array element (14) of items 29      Vector form
//   Int64Vector   Vector<int64_t>      array element (14) of items 28      Vector form
//   StringVector  Vector<string>       array element (14) of items 55      Vector form
//   Record        ContextRef<T>        null element (0), or context element (17): sub-type, full form
//                                                                          XDR int sub-type (0 for none), fast path
//   Embedded      a Context by value   its own full form (a list: tags 5001-5004)   its own fast path
//                 (a ContextList ...)
//
// Reading the full form converts between the number elements where the value fits (an integer into an
// Int64 field, an int64 that fits into an Int field, a logical into an Int field, any number into a
// Double field); any other element fails the decode.
enum class FieldKind : unsigned char {
    Int,
    Int64,
    Double,
    Bool,
    String,
    IntVector,
    Int64Vector,
    StringVector,
    Record,
    Embedded,
};

// One field of a table. Built with field<&Class::member_>(code, name) or
// accessor<&Class::get, &Class::set>(code, name); see below.
struct FieldDesc {
    OX_Specification code = kSpecNone;
    const char* name = "";
    FieldKind kind = FieldKind::Int;
    bool is_key = false;
    // Member fields: the member's storage (of the kind's member type).
    void* (*member)(Context&) = nullptr;
    // Accessor fields (and enums): copy the value out and in, as the kind's member type; a null set
    // drops what is read.
    void (*get)(const Context&, void* out) = nullptr;
    void (*set)(Context&, const void* in) = nullptr;
    // Record fields: the record held (or null), storing one (the holder takes its reference, null
    // lets it go), and whether a record is of the class the field holds.
    Context* (*held)(const Context&) = nullptr;
    void (*hold)(Context&, Context*) = nullptr;
    bool (*accepts)(const Context*) = nullptr;
    // Embedded fields: the member itself.
    Context* (*embedded)(Context&) = nullptr;

    // This field names the record in lists: Context::key() and matches() use it.
    FieldDesc key() const {
        FieldDesc d = *this;
        d.is_key = true;
        return d;
    }
};

// The fields of one class, after those of its base's table. Built once per class as a function-local
// static; a code or a name (without regard to case) used twice in a class and its bases is a broken
// invariant.
class FieldTable {
public:
    FieldTable(const char* className, const FieldTable* base, std::initializer_list<FieldDesc> fields);
    FieldTable(const FieldTable&) = delete;
    FieldTable& operator=(const FieldTable&) = delete;

    const char* class_name() const { return class_name_; }
    // "virtual int <class>::encode(OxStream&)": the caller named in the routing traces.
    const char* encode_where() const { return encode_where_.c_str(); }
    const FieldTable* base() const { return base_; }
    // Every field in wire order: the base's first.
    const std::vector<const FieldDesc*>& all() const { return all_; }
    const FieldDesc* find(OX_Specification code) const;
    const FieldDesc* find(const char* name) const;
    const FieldDesc* key_field() const { return key_; }

    // Writes every field as (XDR int code, value); where names the caller in the traces.
    int encode(Context& c, OxStream& s, const char* where) const;
    // Every field in table order without codes, in the stream's direction.
    int route_fast(Context& c, OxStream& s) const;
    // Empties every field: the free direction of both forms (s is a freeing stream).
    void release(Context& c, OxStream& s) const;

    // Routes one field's value in the stream's direction: the full form (tagged) or the fast path.
    static int route_value(const FieldDesc& f, Context& c, OxStream& s, bool tagged);
    // A new element holding the field's value (a record field: the record itself, or null).
    static Element* fetch(const FieldDesc& f, Context& c);
    // Stores an element into the field; 0 when it does not fit the field's kind.
    static int store(const FieldDesc& f, Context& c, const Element* value);

    // ---- expression variables ----
    // The variables of a class whose contexts answer names as Context::fetch(name) does: its fields by
    // name, without regard to case. Such a class returns &fields().variables() from expr_class().
    const ExprClass& variables() const { return variables_; }
    // How an expression reads the field of that name: kRead with read_variable, or kUnknown when the table
    // has no such field.
    ExprBinding bind_variable(const char* name) const;
    // Reads the field (arg, a FieldDesc of the table of context's class; context is a Context) as fetch()
    // would give it: numbers and truth values copied, texts and text lists borrowed from the record,
    // anything else as the element fetch() answers. False where fetch() answers null (an empty record
    // field).
    static bool read_variable(ExprContext& context, const void* arg, const char* name, ExprValue& out);

private:
    class Variables final : public ExprClass {
    public:
        explicit Variables(const FieldTable& table) : table_(table) {}
        ExprBinding bind(const char* name) const override { return table_.bind_variable(name); }

    private:
        const FieldTable& table_;
    };

    const char* class_name_;
    string encode_where_;
    const FieldTable* base_;
    std::vector<FieldDesc> own_;
    std::vector<const FieldDesc*> all_;
    std::unordered_map<int, const FieldDesc*> by_code_;
    std::unordered_map<string, const FieldDesc*, StringHash> by_name_;  // lower-case names
    const FieldDesc* key_ = nullptr;
    Variables variables_{*this};
};

// The fields of a narrowed answer: those whose codes a request names, and in every record the fields that
// identify it (its key) or link it to others (record and embedded fields, so that the nested records come
// too, each narrowed the same way). Both ends build it from the same codes, so the fast path stays in step.
// One thread at a time: the selected fields of each table are worked out on first use and kept.
class FieldSelection {
public:
    explicit FieldSelection(const Vector<int>& codes);
    FieldSelection(const FieldSelection&) = delete;
    FieldSelection& operator=(const FieldSelection&) = delete;

    bool names(int code) const;
    // The fields of the table that travel, in wire order.
    const std::vector<const FieldDesc*>& selected(const FieldTable& table) const;

private:
    std::vector<int> codes_;  // sorted
    // A narrowed answer meets a dozen tables, each once per record: a short list searched in order beats a
    // hash look-up. Each table's fields stay where they were made, as callers keep references to them.
    mutable std::vector<std::pair<const FieldTable*, std::unique_ptr<std::vector<const FieldDesc*>>>> by_table_;
};

namespace field_detail {

template <class P>
struct MemberPointer;
template <class C, class M>
struct MemberPointer<M C::*> {
    using Class = C;
    using Type = M;
};

template <class T>
struct IsContextRef : std::false_type {};
template <class T>
struct IsContextRef<ContextRef<T>> : std::true_type {
    using Held = T;
};

// The kind of a member type, and the type its storage has for the table's routines.
template <class M>
constexpr FieldKind kind_of() {
    if constexpr (std::is_enum_v<M> || std::is_same_v<M, int>) {
        return FieldKind::Int;
    } else if constexpr (std::is_same_v<M, int64_t>) {
        return FieldKind::Int64;
    } else if constexpr (std::is_same_v<M, double>) {
        return FieldKind::Double;
    } else if constexpr (std::is_same_v<M, bool>) {
        return FieldKind::Bool;
    } else if constexpr (std::is_same_v<M, string>) {
        return FieldKind::String;
    } else if constexpr (std::is_same_v<M, Vector<int>>) {
        return FieldKind::IntVector;
    } else if constexpr (std::is_same_v<M, Vector<int64_t>>) {
        return FieldKind::Int64Vector;
    } else if constexpr (std::is_same_v<M, Vector<string>>) {
        return FieldKind::StringVector;
    } else if constexpr (IsContextRef<M>::value) {
        return FieldKind::Record;
    } else {
        static_assert(std::is_base_of_v<Context, M>, "field of a kind the tables do not route");
        return FieldKind::Embedded;
    }
}

// Storage type of a value kind (enums travel as int).
template <class M>
using StorageOf = std::conditional_t<std::is_enum_v<M>, int, M>;

}  // namespace field_detail

// A field backed by a data member: field<&Class::member_>(code, name).
template <auto Member>
FieldDesc field(OX_Specification code, const char* name) {
    using MP = field_detail::MemberPointer<decltype(Member)>;
    using C = typename MP::Class;
    using M = typename MP::Type;
    FieldDesc d;
    d.code = code;
    d.name = name;
    d.kind = field_detail::kind_of<M>();
    if constexpr (field_detail::IsContextRef<M>::value) {
        using T = typename field_detail::IsContextRef<M>::Held;
        d.held = [](const Context& c) -> Context* { return (static_cast<const C&>(c).*Member).get(); };
        d.hold = [](Context& c, Context* v) { (static_cast<C&>(c).*Member).reset(static_cast<T*>(v)); };
        d.accepts = [](const Context* v) { return dynamic_cast<const T*>(v) != nullptr; };
    } else if constexpr (std::is_base_of_v<Context, M>) {
        d.embedded = [](Context& c) -> Context* { return &(static_cast<C&>(c).*Member); };
    } else if constexpr (std::is_enum_v<M>) {
        d.get = [](const Context& c, void* out) {
            *static_cast<int*>(out) = static_cast<int>(static_cast<const C&>(c).*Member);
        };
        d.set = [](Context& c, const void* in) {
            static_cast<C&>(c).*Member = static_cast<M>(*static_cast<const int*>(in));
        };
    } else {
        d.member = [](Context& c) -> void* { return &(static_cast<C&>(c).*Member); };
    }
    return d;
}

// A field backed by a getter and a setter (or nullptr: the value is sent but what is read is
// dropped): accessor<&Class::getX, &Class::setX>(code, name). Value kinds only.
template <auto Getter, auto Setter = nullptr>
FieldDesc accessor(OX_Specification code, const char* name) {
    using G = decltype(Getter);
    using C = typename field_detail::MemberPointer<G>::Class;
    using R = std::remove_cvref_t<decltype((std::declval<const C&>().*Getter)())>;
    using S = field_detail::StorageOf<R>;
    FieldDesc d;
    d.code = code;
    d.name = name;
    d.kind = field_detail::kind_of<R>();
    static_assert(!field_detail::IsContextRef<R>::value && !std::is_base_of_v<Context, R>,
                  "records are fields of their own, not accessors");
    d.get = [](const Context& c, void* out) { *static_cast<S*>(out) = S((static_cast<const C&>(c).*Getter)()); };
    if constexpr (!std::is_same_v<decltype(Setter), std::nullptr_t>) {
        d.set = [](Context& c, const void* in) { (static_cast<C&>(c).*Setter)(R(*static_cast<const S*>(in))); };
    }
    return d;
}
