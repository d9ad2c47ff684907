// Overlap detection. The real tool corrupts both runs when two share a port,
// so every run holds flock(2) on "PORT.busy" for its whole life, and a run
// that finds it taken knows it overlapped another.
#pragma once

#include <string>

namespace sim {

class BusyGuard {
public:
    explicit BusyGuard(const std::string& port);
    ~BusyGuard();
    BusyGuard(const BusyGuard&) = delete;
    BusyGuard& operator=(const BusyGuard&) = delete;

    bool overlapped() const { return overlapped_; }

private:
    int fd_ = -1;
    bool overlapped_ = false;
};

}  // namespace sim
