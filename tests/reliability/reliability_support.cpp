/*
 * Sets how long the repeated runs are and takes the readings that show whether they leave anything
 * behind: heap bytes, open pipes and main-loop sources. A caller takes a reading, drives polls or
 * discoveries to their end, and takes it again. poll_once and discover_once start work on a record
 * and turn the main loop until runs_done holds or the time is up. stop_timers ends the record's
 * timed work, so that none of it starts between two readings.
 */
#include "reliability_support.h"

#include <conversation.h>

#include <cstdlib>
#include <dirent.h>
#include <malloc.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#define MESHCORE_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MESHCORE_UNDER_ASAN 1
#endif
#endif

#ifdef MESHCORE_UNDER_ASAN
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#endif

namespace reliability {

int run_length(int short_count, int full) {
    const char *flag = getenv("MESHCORE_LONG_RUNS");
    return flag && *flag == '1' ? full : short_count;
}

long heap_in_use() {
#ifdef MESHCORE_UNDER_ASAN
    return long(__sanitizer_get_current_allocated_bytes());
#else
    return long(mallinfo2().uordblks);
#endif
}

bool heap_count_is_exact() {
#ifdef MESHCORE_UNDER_ASAN
    return true;
#else
    return false;
#endif
}

int open_pipes() {
    int count = 0;
    DIR *dir = opendir("/proc/self/fd");
    if (!dir)
        return -1;
    while (struct dirent *entry = readdir(dir)) {
        std::string link = std::string("/proc/self/fd/") + entry->d_name;
        char target[256] = {};
        // readlink writes no terminator, so the last byte of the zeroed buffer is left out of the
        // size.
        ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        if (n > 0 && g_str_has_prefix(target, "pipe:"))
            ++count;
    }
    closedir(dir);
    return count;
}

namespace {
gboolean never(gpointer) {
    return G_SOURCE_REMOVE;
}
} // namespace

guint next_source_id() {
    guint id = g_idle_add(never, nullptr);
    g_source_remove(id);
    return id + 1;
}

// The probe that finds the end takes an id itself but is gone before the count. With first_id 41
// and a probe at 45, end is 46 and ids 41 to 45 are looked up, 45 finding nothing.
int live_sources_since(guint first_id) {
    guint end = next_source_id();
    int live = 0;
    for (guint id = first_id; id < end; ++id)
        if (g_main_context_find_source_by_id(nullptr, id))
            ++live;
    return live;
}

bool runs_done(MeshcoreProtocolData *record) {
    return !record->poll_pending && !record->discovery_pending &&
           meshcore::tool::pending_runs(record->runner) == 0;
}

bool poll_once(MeshcoreProtocolData *record, int timeout_ms) {
    meshcore_check_messages(record);
    return testhost::run_until([&] { return runs_done(record); }, timeout_ms);
}

bool discover_once(MeshcoreProtocolData *record, int timeout_ms) {
    meshcore_discover_network(record);
    return testhost::run_until([&] { return runs_done(record); }, timeout_ms);
}

void stop_timers(MeshcoreProtocolData *record) {
    for (guint *timer : {&record->poll_timer, &record->discovery_timer}) {
        if (*timer)
            g_source_remove(*timer);
        *timer = 0;
    }
}

void clear_conversation_histories() {
    for (GList *c = purple_get_conversations(); c; c = c->next)
        purple_conversation_clear_message_history(static_cast<PurpleConversation *>(c->data));
}

} // namespace reliability
