#include "fuzz_host.h"
#include "channels/channels.h"
#include "connection/connection_probe.h"
#include "connection_work.h"
#include "messaging/messaging.h"
#include "purple_host.h"
#include "radio.h"
#include "ui_invariants.h"

#include <blist.h>
#include <conversation.h>

#include <cstdio>
#include <cstdlib>

namespace fuzzhost {
namespace {

meshcore::Connection *the_record = nullptr;
PurpleAccount *the_account = nullptr;
std::string empty_path;

/* Channels a login would have opened: the public one and a numbered one. */
struct OpenChannel {
    const char *name;
    const char *id;
};
const OpenChannel kOpenChannels[] = {{"Public", "0"}, {"#test", "1"}};

struct Snapshot {
    guint conversations = 0;
    guint members = 0;
    guint history = 0;
    guint blist_nodes = 0;
    guint channel_names = 0;
    bool operator==(const Snapshot &o) const {
        return conversations == o.conversations && members == o.members &&
               history == o.history && blist_nodes == o.blist_nodes &&
               channel_names == o.channel_names;
    }
};
Snapshot baseline;

Snapshot snapshot() {
    Snapshot s;
    for (GList *c = purple_get_conversations(); c; c = c->next) {
        auto *conv = static_cast<PurpleConversation *>(c->data);
        ++s.conversations;
        s.history += g_list_length(purple_conversation_get_message_history(conv));
        if (purple_conversation_get_type(conv) == PURPLE_CONV_TYPE_CHAT)
            s.members += g_list_length(purple_conv_chat_get_users(PURPLE_CONV_CHAT(conv)));
    }
    for (PurpleBlistNode *n = purple_blist_get_root(); n; n = purple_blist_node_next(n, TRUE))
        ++s.blist_nodes;
    s.channel_names = g_hash_table_size(the_record->channels().names.get());
    return s;
}

/* Joins resolve through the radio's channel list; the fuzzed radio is never
 * asked, so the host hands over the list such a radio would give. */
const char *kChannelList = R"([{"channel_idx": 0, "channel_name": "Public"},
                               {"channel_idx": 1, "channel_name": "#test"}])";

void open_channels() {
    meshcore::channels::apply_channel_list(the_record, kChannelList);
    for (const OpenChannel &c : kOpenChannels) {
        GHashTable *components = g_hash_table_new_full(g_str_hash, g_str_equal, nullptr, g_free);
        g_hash_table_insert(components, const_cast<char *>("channel"), g_strdup(c.name));
        g_hash_table_insert(components, const_cast<char *>("channel_id"), g_strdup(c.id));
        meshcore_join_chat(the_record->gc(), components);
        g_hash_table_destroy(components);
    }
}

void remove_blist_entries() {
    PurpleBlistNode *n = purple_blist_get_root();
    while (n) {
        PurpleBlistNode *next = purple_blist_node_next(n, TRUE);
        if (PURPLE_BLIST_NODE_IS_CHAT(n) || PURPLE_BLIST_NODE_IS_BUDDY(n)) {
            /* Removing a node frees it: find a successor outside it first. */
            next = n->next ? n->next : purple_blist_node_next(n, TRUE);
            if (PURPLE_BLIST_NODE_IS_CHAT(n))
                purple_blist_remove_chat(PURPLE_CHAT(n));
            else
                purple_blist_remove_buddy(PURPLE_BUDDY(n));
            n = purple_blist_get_root();
            continue;
        }
        n = next;
    }
}

void reset_world() {
    while (GList *c = purple_get_conversations())
        purple_conversation_destroy(static_cast<PurpleConversation *>(c->data));
    remove_blist_entries();
    g_hash_table_remove_all(the_record->channels().names.get());
    open_channels();
    for (GList *c = purple_get_conversations(); c; c = c->next)
        purple_conversation_clear_message_history(static_cast<PurpleConversation *>(c->data));
}

void run_queued_runs() {
    for (int i = 0; i < 1000 && meshcore::tool::pending_runs(the_record->runner()) > 0; ++i)
        g_main_context_iteration(nullptr, FALSE);
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

/* abort(), not GLib's fatal breakpoint: libFuzzer keeps the input of an
 * abort, while a trap would end the run without it. */
void abort_on_critical(const gchar *domain, GLogLevelFlags level, const gchar *message,
                       gpointer) {
    g_log_default_handler(domain, level, message, nullptr);
    if (level & (G_LOG_LEVEL_CRITICAL | G_LOG_FLAG_FATAL))
        abort();
}

void start() {
    testhost::start();
    /* A critical is libpurple refusing what the plugin handed it: a finding. */
    g_log_set_default_handler(abort_on_critical, nullptr);
    gchar *dir = g_dir_make_tmp("meshcore-fuzz-nopath-XXXXXX", nullptr);
    empty_path = dir;
    g_free(dir);
    /* Login reads a radio (the stand-in's, an empty one) before the account
     * is online; after that no tool is found, so every run the readers
     * cause fails to start and nothing waits on a process.  The radio's
     * folder lives as long as the process. */
    static testhost::Radio *radio = new testhost::Radio();
    testhost::set_path(testhost::sim_bin_dir(), true);
    the_account = testhost::log_in_quietly(radio->device(), "fuzzer",
                                           testhost::Transport::PerRun);
    if (!the_account)
        abort();
    the_record = testhost::record_of(the_account);
    testhost::set_path(empty_path, true);
    reset_world();
    baseline = snapshot();
    testhost::reset_captured();
}

} // namespace

meshcore::Connection *record() {
    if (!the_record)
        start();
    return the_record;
}

std::string as_tool_output(const uint8_t *data, size_t size) {
    std::string text(reinterpret_cast<const char *>(data), size);
    size_t nul = text.find('\0');
    if (nul != std::string::npos)
        text.resize(nul);
    return text;
}

void check_invariants() {
    std::string broken = uichecks::first_broken();
    if (!broken.empty()) {
        fprintf(stderr, "fuzz host: %s\n", broken.c_str());
        abort();
    }
}

void settle_and_reset() {
    run_queued_runs();
    /* The runs an input caused found no tool; a few of them in a row would
     * end the connection as a lost radio does, which no input is about. */
    meshcore::connection::Probe::forget_missing_radio_runs(the_record);
    /* The contact list and held messages of one input must not name the
     * senders of the next: messaging's state is made anew, as at login. */
    meshcore::messaging::free_state(the_record);
    meshcore::messaging::open_state(the_record);
    if (!(snapshot() == baseline))
        reset_world();
    testhost::reset_captured();
}

} // namespace fuzzhost
