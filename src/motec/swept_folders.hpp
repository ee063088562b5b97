#pragma once

#include <mutex>
#include <set>

// The folders this process has already swept for abandoned temporary files, kept for the whole process (see "What
// the core keeps for the whole process" in ARCHITECTURE.md): each writer sweeps a folder once per run rather than
// once per log. Key is the writer's own name for a folder and an extension. bench/measure-sweep converts 2,000 small
// files in one call, alone in their folder and beside 30,000 unrelated files: with the set the crowded call took 1.04
// times the lone one (0.38 s against 0.36 s), with a sweep per log 8.5 times (7.9 s against 0.93 s), bests of 5. It
// costs one entry per folder written to, never freed.
namespace kestravel::swept_folders {

// Returns true the first time it is called with `key` in this process and false ever after; a failure to remember
// counts as not the first time.
template <class Key>
bool first_time(const Key& key) noexcept {
    static std::mutex mutex;
    // Never destroyed: a detached conversion may still write while the program exits.
    static auto* seen = new std::set<Key>;
    try {
        const std::lock_guard lock(mutex);
        return seen->insert(key).second;
    } catch (...) {
        return false;
    }
}

}  // namespace kestravel::swept_folders
