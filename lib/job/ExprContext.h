// Where expression variables come from: the lookup interface and the ordered list of places searched.
#pragma once

#include <cstddef>
#include <initializer_list>

class Element;

// Something that answers expression variables by name (a machine, a step, a job, a base partition, a set of
// stored statements). Names are compared without regard to case.
class ExprContext {
public:
    // A new element holding the variable's value, which the caller releases with deallocate(); null when this
    // context does not know the name.
    virtual Element* fetch(const char* name) = 0;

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
