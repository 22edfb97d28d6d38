// Process-wide objects that are constructed once and never destroyed: detached threads (tunnel pumps,
// dial and accept threads) may still use them while static destructors run at exit, and what they
// hold stays reachable until the process ends. No locks of its own.
#pragma once

#include <new>
#include <utility>

template <typename T>
class NeverDestroyed {
public:
    template <typename... Args>
    explicit NeverDestroyed(Args&&... args) {
        ::new (static_cast<void*>(storage_)) T(std::forward<Args>(args)...);
    }
    NeverDestroyed(const NeverDestroyed&) = delete;
    NeverDestroyed& operator=(const NeverDestroyed&) = delete;
    ~NeverDestroyed() = default;  // the object in the storage is deliberately left alive

    T& Get() { return *std::launder(reinterpret_cast<T*>(storage_)); }

private:
    alignas(T) unsigned char storage_[sizeof(T)];
};
