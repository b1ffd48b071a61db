// Hashtable: separate chaining over prime bucket counts; entries keep their full hash and never move.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "util/Primes.h"
#include "util/String.h"

// Hash of a key. Strings: h = c + 5h over every byte (as 0..255), wrapping; integers and pointers
// hash to their own value.
template <class K, class Enable = void>
struct hashfunction;

template <>
struct hashfunction<string> {
    uint64_t operator()(const string& key) const noexcept {
        uint64_t h = 0;
        for (char c : key.view()) h = static_cast<unsigned char>(c) + 5 * h;
        return h;
    }
};

template <class K>
struct hashfunction<K, std::enable_if_t<std::is_integral_v<K> || std::is_enum_v<K>>> {
    uint64_t operator()(K key) const noexcept { return static_cast<uint64_t>(key); }
};

template <class K>
struct hashfunction<K*> {
    uint64_t operator()(K* key) const noexcept { return reinterpret_cast<uintptr_t>(key); }
};

// The table owns its entries and their key copies; pointer values are never deleted. Pointers to
// stored values stay valid until their entry is removed or the table destroyed: rehashing relinks
// entries without moving them.
template <class K, class V, class Hash = hashfunction<K>, class Eq = std::equal_to<K>>
class Hashtable {
    struct Link {
        Link* next;
        Link* prev;
    };

public:
    struct Entry {
        const K key;
        V value;
        const uint64_t hash;
    };

private:
    struct Node : Link {
        Node(const K& k, const V& v, uint64_t h) : Link{nullptr, nullptr}, entry{k, v, h} {}
        Entry entry;
    };

    // Circular list with its own header; new entries go at the end.
    struct Bucket {
        Bucket() : header{&header, &header} {}
        bool empty() const { return header.next == &header; }
        Node* first() const { return empty() ? nullptr : static_cast<Node*>(header.next); }
        void append(Node* n) {
            n->prev = header.prev;
            n->next = &header;
            header.prev->next = n;
            header.prev = n;
        }
        static void unlink(Node* n) {
            n->prev->next = n->next;
            n->next->prev = n->prev;
        }
        Link header;
    };

public:
    class iterator {
    public:
        Entry& operator*() const { return static_cast<Node*>(link_)->entry; }
        Entry* operator->() const { return &**this; }
        iterator& operator++() {
            if (index_ >= table_->buckets_.size()) return *this;  // end stays end
            link_ = link_->next;
            if (link_ == &table_->buckets_[index_]->header) *this = table_->first_from(index_ + 1);
            return *this;
        }
        bool operator==(const iterator& o) const { return link_ == o.link_ && index_ == o.index_; }

    private:
        friend class Hashtable;
        iterator(Link* link, uint64_t index, const Hashtable* table) : link_(link), index_(index), table_(table) {}
        Link* link_;
        uint64_t index_;
        const Hashtable* table_;
    };

    // The bucket count is next_prime(initial_size); a negative size counts as 0. The load factor
    // must be above 0: the table rehashes whenever count + 1 reaches buckets x load_factor.
    explicit Hashtable(int initial_size = 19, float load_factor = 0.75f)
        : buckets_(next_prime(initial_size < 0 ? 0 : static_cast<uint64_t>(initial_size))),
          load_factor_(load_factor) {
        threshold_ = threshold_for(buckets_.size());
        buckets_.back() = std::make_unique<Bucket>();
    }
    Hashtable(const Hashtable&) = delete;
    Hashtable& operator=(const Hashtable&) = delete;
    ~Hashtable() { clear(); }

    uint64_t count() const { return count_; }
    uint64_t bucket_count() const { return buckets_.size(); }
    uint64_t threshold() const { return threshold_; }

    // Stores value under key, replacing the value of an equal key (whose stored key stays).
    void insert(const K& key, const V& value) {
        if (count_ + 1 >= threshold_) rehash();
        uint64_t h = hash_(key);
        uint64_t index = h % buckets_.size();
        if (Node* n = find_in(index, key)) {
            n->entry.value = value;
            return;
        }
        auto& bucket = buckets_[index];
        if (!bucket) bucket = std::make_unique<Bucket>();
        bucket->append(new Node(key, value, h));
        ++count_;
    }

    // Address of the value stored under key, or null.
    V* find(const K& key) {
        Node* n = find_in(hash_(key) % buckets_.size(), key);
        return n ? &n->entry.value : nullptr;
    }
    const V* find(const K& key) const { return const_cast<Hashtable*>(this)->find(key); }

    // Drops the entry of key (its bucket's list stays); false when there was none.
    bool remove(const K& key) {
        Node* n = find_in(hash_(key) % buckets_.size(), key);
        if (!n) return false;
        Bucket::unlink(n);
        delete n;
        --count_;
        return true;
    }

    // Exchanges the whole contents (entries, bucket counts, load factors) with other.
    void swap(Hashtable& other) noexcept {
        buckets_.swap(other.buckets_);
        std::swap(count_, other.count_);
        std::swap(threshold_, other.threshold_);
        std::swap(load_factor_, other.load_factor_);
    }

    // Bucket order, then insertion order within a bucket.
    iterator begin() const { return first_from(0); }
    iterator end() const { return iterator(&buckets_.back()->header, buckets_.size(), this); }

private:
    uint64_t threshold_for(uint64_t buckets) const {
        return static_cast<uint64_t>(static_cast<double>(buckets) * static_cast<double>(load_factor_));
    }

    Node* find_in(uint64_t index, const K& key) const {
        const auto& bucket = buckets_[index];
        if (!bucket) return nullptr;
        for (Link* l = bucket->header.next; l != &bucket->header; l = l->next) {
            Node* n = static_cast<Node*>(l);
            if (eq_(n->entry.key, key)) return n;
        }
        return nullptr;
    }

    iterator first_from(uint64_t index) const {
        for (; index < buckets_.size(); ++index) {
            const auto& bucket = buckets_[index];
            if (bucket && !bucket->empty()) return iterator(bucket->header.next, index, this);
        }
        return end();
    }

    void rehash() {
        uint64_t size = next_prime(buckets_.size() + 1);
        if (size == buckets_.size()) return;  // already at the largest prime
        std::vector<std::unique_ptr<Bucket>> fresh(size);
        for (auto& old : buckets_) {
            if (!old) continue;
            while (Node* n = old->first()) {
                Bucket::unlink(n);
                auto& target = fresh[n->entry.hash % size];
                if (!target) target = std::make_unique<Bucket>();
                target->append(n);
            }
        }
        buckets_ = std::move(fresh);
        threshold_ = threshold_for(size);
        if (!buckets_.back()) buckets_.back() = std::make_unique<Bucket>();
    }

    void clear() {
        for (auto& bucket : buckets_) {
            if (!bucket) continue;
            while (Node* n = bucket->first()) {
                Bucket::unlink(n);
                delete n;
            }
        }
        count_ = 0;
        buckets_.clear();
    }

    std::vector<std::unique_ptr<Bucket>> buckets_;
    uint64_t count_ = 0;
    float load_factor_;
    uint64_t threshold_ = 0;
    [[no_unique_address]] Hash hash_;
    [[no_unique_address]] Eq eq_;
};
