#include "connection_work.h"

#include "connection/connection_probe.h"
#include "messaging/contacts.h"
#include "channels/channels.h"

#include <eventloop.h>

#include <cstdio>

namespace testhost {

bool runs_done(meshcore::Connection *record) {
    /* A poll or a discovery pass is pending exactly while its run is queued
     * or running: its callback, which ends it, runs before the loop turns. */
    return record && meshcore::tool::pending_runs(record->runner()) == 0 &&
           messages_shown(record) && channels_opened(record);
}

bool channels_opened(meshcore::Connection *record) {
    /* A big radio's channels open a slice of the loop at a time. */
    return record->channels().to_open.empty();
}

bool messages_shown(meshcore::Connection *record) {
    /* A large batch is shown a slice at a time: what it does (a list read
     * for a stranger, a channel opened) comes with its slice. */
    return !record->messaging() || record->messaging()->unshown.empty();
}

bool poll_once(meshcore::Connection *record, int timeout_ms) {
    meshcore::connection::poll_at_next_tick(record);
    meshcore_check_messages(record);
    return run_until([&] { return runs_done(record); }, timeout_ms);
}

bool discover_once(meshcore::Connection *record, int timeout_ms) {
    meshcore_discover_network(record);
    return run_until([&] { return runs_done(record); }, timeout_ms);
}

void stop_timers(meshcore::Connection *record) {
    record->stop_timers();
}

PurpleAccount *log_in_quietly(const std::string &device, const std::string &user,
                              Transport transport, int timeout_ms) {
    PurpleAccount *account = new_account(device, user, transport);
    if (!connect_and_wait(account, timeout_ms)) {
        fprintf(stderr, "test host: the login of %s did not complete\n", user.c_str());
        return nullptr;
    }
    meshcore::Connection *record = record_of(account);
    if (!run_until([&] { return runs_done(record); }, timeout_ms)) {
        fprintf(stderr, "test host: the runs of %s's login did not end\n", user.c_str());
        return nullptr;
    }
    stop_timers(record);
    return account;
}

} // namespace testhost
