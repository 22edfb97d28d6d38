// Seams in tests: a function run alongside whatever a seam calls now, and seams put back as they were
// when a test ends.
#pragma once

#include <functional>
#include <utility>
#include <vector>

#include "runtime/seam.h"

namespace orvtest {

// Puts every seam given back to the function it had installed when this object was made, the last
// given first.
class SeamsRestorer {
public:
    template <typename... Seams>
    explicit SeamsRestorer(Seams&... seams) {
        (Add(seams), ...);
    }
    ~SeamsRestorer() {
        for (auto it = vRestore.rbegin(); it != vRestore.rend(); ++it) (*it)();
    }
    SeamsRestorer(const SeamsRestorer&) = delete;
    SeamsRestorer& operator=(const SeamsRestorer&) = delete;

private:
    template <typename Seam>
    void Add(Seam& seam) {
        vRestore.push_back([&seam, fnBefore = seam.Installed()] { seam.Install(fnBefore); });
    }
    std::vector<std::function<void()>> vRestore;
};

// Makes the seam call what it calls now and then fnAlso, with the same arguments.
template <typename... Args, typename Fn>
void InstallAlongside(CSeam<void(Args...)>& seam, Fn fnAlso) {
    seam.Install([fnBefore = seam.Installed(), fnAlso = std::move(fnAlso)](Args... args) {
        fnBefore(args...);
        fnAlso(args...);
    });
}

}  // namespace orvtest
