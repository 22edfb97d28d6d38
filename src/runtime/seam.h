// A seam: one call whose target is chosen at run time. It is built with a default function, which it
// calls until something is installed in its place. There are two uses, and only these. A lower library
// declares a seam where it has to reach a library above it (which it may not include or link), and that
// library installs the real function at start-up; the default is what the node does without it. Or a
// library declares a seam at one of its own calls so that tests can install a stand-in; the default is
// then the real function and production installs nothing. Every other call is a plain call.
// Rule: the comment at each seam's declaration says who installs it (or that tests install a stand-in)
// and what the default does. Calls through seams are written as calls, Library::Name(args), so a reader
// finds the declaration, and in it the default, from the call site.
// Each seam has its own small mutex, held only to copy the installed function; the call itself runs on
// the caller's thread, outside that mutex, with whatever locks the caller holds.
#pragma once

#include <functional>
#include <utility>

#include "runtime/sync.h"

template <typename Signature>
class CSeam;

template <typename R, typename... Args>
class CSeam<R(Args...)> {
public:
    using Function = std::function<R(Args...)>;

    // fnDefault must not be empty.
    explicit CSeam(Function fnDefault) : fnDefault_(std::move(fnDefault)), fnInstalled_(fnDefault_) {}
    CSeam(const CSeam&) = delete;
    CSeam& operator=(const CSeam&) = delete;

    // Replaces whatever was installed; an empty function restores the default. Calls already running
    // finish with the function they copied.
    void Install(Function fn) {
        LOCK(csSeam_);
        fnInstalled_ = fn ? std::move(fn) : fnDefault_;
    }

    // The function calls go to now (the default when nothing is installed): for a test to wrap it and
    // put it back afterwards, or for a caller about to make many calls in a row to copy it once.
    Function Installed() const {
        LOCK(csSeam_);
        return fnInstalled_;
    }

    R operator()(Args... args) const {
        const Function fn = Installed();
        return fn(std::forward<Args>(args)...);
    }

private:
    const Function fnDefault_;
    mutable CRecursiveMutex csSeam_{LockRank::HookSlot, "csSeam"};
    Function fnInstalled_;  // guarded by csSeam_
};
