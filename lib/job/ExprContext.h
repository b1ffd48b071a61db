// Where expression variables come from: the lookup interface, the per-class bindings that let an expression
// read a variable without asking by name, and the ordered list of places searched.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>

class Element;
class ExprContext;
struct ExprValue;

// How every context of one class answers one variable name. An expression asks the class once per name and
// keeps the answer, so a binding may depend on the class and the name only, never on one context's state.
struct ExprBinding {
    enum Kind : uint8_t {
        kAsk,      // ask each context through fetch(name)
        kUnknown,  // no context of the class knows the name: the search goes on to the next context
        kRead,     // read() answers it
    };
    Kind kind = kAsk;
    // Stores the value of the variable named name into out and answers true, or answers false when this
    // context does not know the name now (as fetch() answering null). arg is the binding's own.
    bool (*read)(ExprContext& context, const void* arg, const char* name, ExprValue& out) = nullptr;
    const void* arg = nullptr;
};

// The variables of one class of contexts. Shared by all its contexts and by every thread: bind() must be
// safe to call concurrently. Expressions know a class by its address, so it lives as long as they may (a
// static of the class).
class ExprClass {
public:
    virtual ExprBinding bind(const char* name) const = 0;

protected:
    ExprClass() = default;
    ExprClass(const ExprClass&) = default;
    ExprClass& operator=(const ExprClass&) = default;
    ~ExprClass() = default;
};

// Something that answers expression variables by name (a machine, a step, a job, a base partition, a set of
// stored statements). Names are compared without regard to case.
class ExprContext {
public:
    // A new element holding the variable's value, which the caller releases with deallocate(); null when this
    // context does not know the name.
    virtual Element* fetch(const char* name) = 0;
    // The variables of this context's class, or null (the default) to have every variable asked through
    // fetch(). A class that answers a name otherwise than its ExprClass says (a subclass overriding fetch)
    // must override this too.
    virtual const ExprClass* expr_class() const { return nullptr; }

protected:
    ExprContext() = default;
    ExprContext(const ExprContext&) = default;
    ExprContext& operator=(const ExprContext&) = default;
    ~ExprContext() = default;
};

// The contexts of one evaluation, searched in order; null entries are skipped, so a caller can pass
// {machine, step, job} with no step. Holds the pointers by value and owns nothing.
class ExprContextList {
public:
    static constexpr size_t kMaxContexts = 4;

    ExprContextList() = default;
    // More than kMaxContexts entries is a programming error (fatal).
    ExprContextList(std::initializer_list<ExprContext*> contexts);

    size_t size() const { return count_; }
    ExprContext* const* begin() const { return items_; }
    ExprContext* const* end() const { return items_ + count_; }

private:
    ExprContext* items_[kMaxContexts] = {};
    size_t count_ = 0;
};
