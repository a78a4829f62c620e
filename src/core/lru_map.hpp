// lru_map: a map of fixed capacity that forgets its least recently used entry first.
// A lookup through get() makes the entry the most recently used. The hash index is reserved
// for the full capacity up front, so the map never rehashes. Not synchronised (see Guarded).
#pragma once

#include <cassert>
#include <cstddef>
#include <functional>
#include <list>
#include <optional>
#include <unordered_map>
#include <utility>

namespace qm::core {

template <class K, class V, class Hash = std::hash<K>>
class LruMap {
public:
    explicit LruMap(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) { index_.reserve(capacity_); }

    // The value, now the most recently used; nullopt when absent.
    std::optional<V> get(const K& key) {
        auto it = index_.find(key);
        if (it == index_.end()) return std::nullopt;
        order_.splice(order_.begin(), order_, it->second);
        return it->second->second;
    }

    // Looks without touching the order.
    bool contains(const K& key) const { return index_.contains(key); }

    // Inserts or replaces; a new key into a full map first evicts the least recently used.
    void put(K key, V value) {
        if (auto it = index_.find(key); it != index_.end()) {
            it->second->second = std::move(value);
            order_.splice(order_.begin(), order_, it->second);
            return;
        }
        if (index_.size() == capacity_) {
            index_.erase(order_.back().first);
            order_.pop_back();
        }
        order_.emplace_front(key, std::move(value));
        index_.emplace(std::move(key), order_.begin());
        assert(index_.size() == order_.size());
    }

    bool erase(const K& key) {
        auto it = index_.find(key);
        if (it == index_.end()) return false;
        order_.erase(it->second);
        index_.erase(it);
        return true;
    }

    void clear() {
        index_.clear();
        order_.clear();
    }

    std::size_t size() const { return index_.size(); }
    std::size_t capacity() const { return capacity_; }
    std::size_t bucket_count() const { return index_.bucket_count(); }

private:
    using Order = std::list<std::pair<K, V>>;
    std::size_t capacity_;
    Order order_;  // most recently used first
    std::unordered_map<K, typename Order::iterator, Hash> index_;
};

}  // namespace qm::core
