// UiList: doubly linked list of element pointers with a built-in cursor; Set is one used as a set.
#pragma once

#include <utility>

template <class T>
struct UiLink {
    UiLink* next = nullptr;
    UiLink* previous = nullptr;
    T* elem = nullptr;
};

// The list owns its nodes and never its elements. A cursor is a node pointer; a null cursor stands
// before the head. Walks end at the tail or at a node whose element is null, so callers that store
// null elements must not expect a walk to see past them.
template <class T>
class UiList {
public:
    using cursor_t = UiLink<T>*;

    UiList() = default;
    UiList(const UiList&) = delete;
    UiList& operator=(const UiList&) = delete;
    UiList(UiList&& other) noexcept { take(other); }
    UiList& operator=(UiList&& other) noexcept {
        if (this != &other) {
            destroy();
            take(other);
        }
        return *this;
    }
    virtual ~UiList() { destroy(); }

    // The cursor that the operations without a cursor argument use.
    virtual cursor_t& get_cur() { return cursor_; }

    int count() const { return count_; }
    cursor_t head() const { return head_; }
    cursor_t tail() const { return tail_; }

    void insert_last(T* elem) { insert_last(elem, get_cur()); }
    // Appends a node and leaves cur on it.
    void insert_last(T* elem, cursor_t& cur) { cur = link_between(elem, tail_, nullptr); }

    void insert_first(T* elem) { insert_first(elem, get_cur()); }
    void insert_first(T* elem, cursor_t& cur) { cur = link_between(elem, nullptr, head_); }

    T* next() { return next(get_cur()); }
    // Moves cur to the following node (the head from a null cursor) and returns its element; at the
    // tail returns null and leaves cur there.
    T* next(cursor_t& cur) const {
        if (cur == tail_) return nullptr;
        cur = cur ? cur->next : head_;
        return cur->elem;
    }

    // Unlinks the head node and returns its element; null on an empty list. No cursor is touched,
    // so a cursor standing on the head must not be used afterwards.
    T* delete_first() {
        if (!head_) return nullptr;
        T* elem = head_->elem;
        unlink(head_);
        return elem;
    }

    T* delete_elem(T* elem) { return delete_elem(elem, get_cur()); }
    // Removes the first node holding elem, searching from the head and stopping at a null element.
    // cur is left on the deleted node's predecessor (null for the head), so a walk may delete its
    // current element and go on with next(). Returns elem, or null when it was not found.
    T* delete_elem(T* elem, cursor_t& cur) {
        cur = nullptr;
        if (!head_) return nullptr;
        for (;;) {
            cur = cur ? cur->next : head_;
            if (!cur->elem) return nullptr;
            if (cur->elem == elem) break;
            if (cur == tail_) return nullptr;
        }
        UiLink<T>* link = cur;
        cur = link->previous;
        unlink(link);
        return elem;
    }

    // Frees every node; the elements stay with their owners.
    void destroy() {
        while (head_) {
            UiLink<T>* link = head_;
            head_ = link->next;
            delete link;
            --count_;
        }
        tail_ = nullptr;
        cursor_ = nullptr;
        count_ = 0;
    }

private:
    UiLink<T>* link_between(T* elem, UiLink<T>* previous, UiLink<T>* next) {
        auto* link = new UiLink<T>{next, previous, elem};
        (previous ? previous->next : head_) = link;
        (next ? next->previous : tail_) = link;
        ++count_;
        return link;
    }

    void unlink(UiLink<T>* link) {
        (link->previous ? link->previous->next : head_) = link->next;
        (link->next ? link->next->previous : tail_) = link->previous;
        delete link;
        --count_;
    }

    void take(UiList& other) {
        head_ = std::exchange(other.head_, nullptr);
        tail_ = std::exchange(other.tail_, nullptr);
        count_ = std::exchange(other.count_, 0);
        cursor_ = std::exchange(other.cursor_, nullptr);
    }

    UiLink<T>* head_ = nullptr;
    UiLink<T>* tail_ = nullptr;
    int count_ = 0;
    UiLink<T>* cursor_ = nullptr;
};
