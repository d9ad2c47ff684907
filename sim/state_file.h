// The state file on disk. Every load-modify-save runs under flock(2) on
// "PORT.lock", and saves go through a temporary file and rename(2), so a
// reader never sees half a file and concurrent runs never lose an update.
#pragma once

#include "state_codec.h"

#include <functional>
#include <string>

namespace sim {

bool state_exists(const std::string& port);

// Reads without the lock: renames are atomic, so this sees one whole version.
RadioState load_state(const std::string& port);

// Holds PORT.lock while alive. Blocks until the lock is free.
class StateLock {
public:
    explicit StateLock(const std::string& port);
    ~StateLock();
    StateLock(const StateLock&) = delete;
    StateLock& operator=(const StateLock&) = delete;

private:
    int fd_ = -1;
};

// Caller must hold the StateLock for `port`.
void save_state(const std::string& port, const RadioState& state);

// Lock, load, let `change` modify, save. Nothing is saved if `change` throws.
void update_state(const std::string& port, const std::function<void(RadioState&)>& change);

// Lock and write `state` over whatever the port held.
void replace_state(const std::string& port, const RadioState& state);

}  // namespace sim
