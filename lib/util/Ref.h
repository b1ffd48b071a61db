// Ref<T>: the owning handle on a counted object.
#pragma once

#include <utility>

inline constexpr char kRefTag[] = "Ref";

// Holds one reference on a counted object (anything with get_ref(tag)/rel_ref(tag), RefCounted first): the
// reference is taken under Tag when the handle is set and dropped under Tag when it is reset, assigned over
// or destroyed, so the trace names the holder. Move-only: a second holder makes a handle of its own.
template <class T, const char* Tag = kRefTag>
class Ref {
public:
    Ref() = default;
    // Takes a reference of its own on p (none for null).
    explicit Ref(T* p) { reset(p); }
    ~Ref() { reset(); }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    Ref& operator=(Ref&& other) noexcept {
        if (this != &other) {
            reset();
            p_ = std::exchange(other.p_, nullptr);
        }
        return *this;
    }

    // A handle over a reference the caller took under Tag; the handle owns it afterwards.
    static Ref adopt(T* p) {
        Ref r;
        r.p_ = p;
        return r;
    }

    // Takes a reference on p, then drops the one on the object held before (p may be that object).
    void reset(T* p = nullptr) {
        if (p) p->get_ref(Tag);
        T* old = std::exchange(p_, p);
        if (old) old->rel_ref(Tag);
    }
    // Hands the reference to the caller, who owns it afterwards (drop it with rel_ref(tag())).
    [[nodiscard]] T* release() { return std::exchange(p_, nullptr); }

    T* get() const { return p_; }
    T* operator->() const { return p_; }
    T& operator*() const { return *p_; }
    explicit operator bool() const { return p_ != nullptr; }
    static constexpr const char* tag() { return Tag; }

private:
    T* p_ = nullptr;
};
