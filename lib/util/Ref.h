// Ref<T>: the owning handle on a counted object.
#pragma once

#include <atomic>
#include <type_traits>
#include <utility>

inline constexpr char kRefTag[] = "Ref";
// The tag of a handle whose holder is named at run time: Ref<T, kRunTimeTag>(p, tag).
inline constexpr char kRunTimeTag[] = "";

namespace ref_detail {
// Told by the template argument itself: comparing two tags' addresses is no constant expression.
template <const char* Tag>
inline constexpr bool kTagAtRunTime = false;
template <>
inline constexpr bool kTagAtRunTime<kRunTimeTag> = true;
}  // namespace ref_detail

// Holds one reference on a counted object (anything with get_ref(tag)/rel_ref(tag), RefCounted first): the
// reference is taken under Tag when the handle is set and dropped under Tag when it is reset, assigned over
// or destroyed, so the trace names the holder. With kRunTimeTag the handle is given its tag when it is made
// (the text must outlive the handle) and a move carries it along. Move-only: a second holder makes a handle
// of its own. The pointer is atomic, so that readers may load it while one thread fills an empty handle
// (hold_if_empty).
template <class T, const char* Tag = kRefTag>
class Ref {
    static constexpr bool kTagAtRunTime = ref_detail::kTagAtRunTime<Tag>;
    struct NoTag {};

  public:
    Ref() = default;
    // Takes a reference of its own on p (none for null).
    explicit Ref(T* p) requires(!kTagAtRunTime) { reset(p); }
    Ref(T* p, const char* tag) requires kTagAtRunTime : tag_(tag) { reset(p); }
    ~Ref() { reset(); }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& other) noexcept : tag_(other.tag_), p_(other.p_.exchange(nullptr)) {}
    Ref& operator=(Ref&& other) noexcept {
        if (this != &other) {
            reset_taken(other.p_.exchange(nullptr));
            tag_ = other.tag_;
        }
        return *this;
    }

    // A handle over a reference the caller took under Tag; the handle owns it afterwards.
    static Ref adopt(T* p) requires(!kTagAtRunTime) {
        Ref r;
        r.p_.store(p, std::memory_order_release);
        return r;
    }
    static Ref adopt(T* p, const char* tag) requires kTagAtRunTime {
        Ref r;
        r.tag_ = tag;
        r.p_.store(p, std::memory_order_release);
        return r;
    }

    // Takes a reference on p, then drops the one on the object held before (p may be that object).
    void reset(T* p = nullptr) {
        if (p) p->get_ref(tag());
        reset_taken(p);
    }
    // Holds p when nothing is held yet, safely against other threads doing the same at once; answers the
    // object held afterwards: p, or the one another thread set first (p's reference is then dropped).
    T* hold_if_empty(T* p) {
        p->get_ref(tag());
        T* held = nullptr;
        if (p_.compare_exchange_strong(held, p, std::memory_order_acq_rel)) return p;
        p->rel_ref(tag());
        return held;
    }
    // Hands the reference to the caller, who owns it afterwards (drop it with rel_ref(tag())).
    [[nodiscard]] T* release() { return p_.exchange(nullptr, std::memory_order_acq_rel); }

    T* get() const { return p_.load(std::memory_order_acquire); }
    T* operator->() const { return get(); }
    T& operator*() const { return *get(); }
    explicit operator bool() const { return get() != nullptr; }
    constexpr const char* tag() const {
        if constexpr (kTagAtRunTime)
            return tag_;
        else
            return Tag;
    }

  private:
    // Holds p, whose reference is already taken, and drops the one on the object held before.
    void reset_taken(T* p) {
        T* old = p_.exchange(p, std::memory_order_acq_rel);
        if (old) old->rel_ref(tag());
    }

    [[no_unique_address]] std::conditional_t<kTagAtRunTime, const char*, NoTag> tag_{};
    std::atomic<T*> p_{nullptr};
};

// The run-time-tag handle.
template <class T>
using TaggedRef = Ref<T, kRunTimeTag>;
