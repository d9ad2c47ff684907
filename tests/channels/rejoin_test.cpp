/* A channel's conversation keeps its channel across a reconnect and a
 * restart of the host: whatever turns its name back into components, text
 * typed into it must not go out on another channel. */
#include "channel_fixture.h"

#include <server.h>
#include <signals.h>

#include <algorithm>

namespace {

using namespace channeltest;
using testhost::log_has;

constexpr const char *G = MESHCORE_CHANNELS_GROUP;

GHashTable *defaults_for(PurpleConnection *gc, const char *name) {
    return PURPLE_PLUGIN_PROTOCOL_INFO(testhost::plugin())->chat_info_defaults(gc, name);
}

/* Where text typed into the conversation would go: its chat id, through
 * the record's chat id -> channel map. */
int destination(PurpleAccount *account, PurpleConversation *conv) {
    int channel = -12345;
    mapped_channel(account, purple_conv_chat_get_id(purple_conversation_get_chat_data(conv)),
                   &channel);
    return channel;
}

/* Pidgin's and Finch's rejoin: chats open at sign-off are marked, and at
 * sign-on each is joined again with its buddy-list entry's components or,
 * without an entry, with the protocol's defaults for its name. */
struct PidginRejoin {
    std::vector<std::pair<std::string, int>> rejoined; /* name, destination at rejoin */

    static void signing_off(PurpleConnection *gc, PidginRejoin *) {
        for (GList *item = purple_get_chats(); item; item = item->next) {
            auto *conv = static_cast<PurpleConversation *>(item->data);
            if (purple_conversation_get_account(conv) == purple_connection_get_account(gc) &&
                !purple_conv_chat_has_left(purple_conversation_get_chat_data(conv)))
                purple_conversation_set_data(conv, "want-to-rejoin", GINT_TO_POINTER(TRUE));
        }
    }

    static void signed_on(PurpleConnection *gc, PidginRejoin *self) {
        PurpleAccount *account = purple_connection_get_account(gc);
        for (GList *item = purple_get_chats(); item; item = item->next) {
            auto *conv = static_cast<PurpleConversation *>(item->data);
            if (purple_conversation_get_account(conv) != account ||
                !purple_conversation_get_data(conv, "want-to-rejoin"))
                continue;
            purple_conversation_set_data(conv, "want-to-rejoin", nullptr);
            const char *name = purple_conversation_get_name(conv);
            PurpleChat *entry = purple_blist_find_chat(account, name);
            GHashTable *components =
                entry ? purple_chat_get_components(entry) : defaults_for(gc, name);
            serv_join_chat(gc, components);
            if (!entry)
                g_hash_table_destroy(components);
            self->rejoined.emplace_back(name, destination(account, conv));
        }
    }

    PidginRejoin() {
        void *conns = purple_connections_get_handle();
        purple_signal_connect(conns, "signing-off", this, PURPLE_CALLBACK(signing_off), this);
        purple_signal_connect(conns, "signed-on", this, PURPLE_CALLBACK(signed_on), this);
    }
    ~PidginRejoin() { purple_signals_disconnect_by_handle(this); }
};

/* With its entry, or (deleted by the user) through the defaults. */
class ChannelReconnect : public ChannelTest, public testing::WithParamInterface<bool> {};

TEST_P(ChannelReconnect, RejoinedConversationsKeepTheirChannels) {
    bool keep_entries = GetParam();
    name_channels(radio());
    PurpleAccount *a = online();
    PurpleConversation *general = chats_named(a, "General")[0];
    if (!keep_entries)
        delete_group(G);

    PidginRejoin rejoin;
    testhost::disconnect(a);
    ASSERT_TRUE(purple_conv_chat_has_left(purple_conversation_get_chat_data(general)));
    ASSERT_TRUE(testhost::connect_and_wait(a));
    ASSERT_TRUE(testhost::run_until([&] { return idle(a); }));

    /* At sign-on, before this connection's first discovery pass. */
    std::vector<std::pair<std::string, int>> expected = {
        {"General", 5}, {"Ops", 2}, {"Public", 0}};
    std::sort(rejoin.rejoined.begin(), rejoin.rejoined.end());
    EXPECT_EQ(rejoin.rejoined, expected);
    if (!keep_entries) {
        EXPECT_TRUE(log_has("Using provided channel ID: 5 for 'General'\n"));
    }

    /* After it: the same windows, one per channel, on their channels. */
    EXPECT_EQ(chats_named(a, "General"), std::vector<PurpleConversation *>{general});
    EXPECT_EQ(joined_chats(a), kChats);
    EXPECT_EQ(destination(a, general), 5);
    EXPECT_EQ(purple_find_chat(purple_account_get_connection(a), 5), general);
    EXPECT_EQ(chat_entries(a), kEntries);
}

INSTANTIATE_TEST_SUITE_P(Entries, ChannelReconnect, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool> &info) {
                             return std::string(info.param ? "EntryKept" : "EntryDeleted");
                         });

/* What the defaults carry, from what the account has seen of a name. */
struct DefaultsCase {
    const char *label;
    bool reconnect;          /* a new connection that has joined nothing yet */
    bool close_conversation; /* the user closed it before the reconnect */
    bool delete_entries;
    const char *name;
    const char *channel_id; /* NULL: none */
    int chat_id;            /* where the join with these defaults puts the name */
};

const DefaultsCase kDefaults[] = {
    {"joined_on_this_connection", false, true, true, "General", "5", 5},
    {"conversation_left_by_a_reconnect", true, false, true, "General", "5", 5},
    {"buddy_list_entry", true, true, false, "General", "5", 5},
    {"nothing_seen", true, true, true, "General", nullptr, 0},
    {"unknown_name", false, false, false, "Mystery", nullptr, 0},
    {"case_matters", false, false, false, "general", nullptr, 0},
    {"name_rule_only", false, false, false, "#bot", nullptr, 2},
};

void PrintTo(const DefaultsCase &c, std::ostream *out) { *out << c.label; }

class ChannelDefaults : public ChannelTest, public testing::WithParamInterface<DefaultsCase> {};

TEST_P(ChannelDefaults, CarryTheChannelSeenForTheName) {
    const DefaultsCase &c = GetParam();
    name_channels(radio());
    PurpleAccount *a = online();
    if (c.close_conversation)
        purple_conversation_destroy(chats_named(a, "General")[0]);
    if (c.delete_entries)
        delete_group(G);
    if (c.reconnect) {
        testhost::disconnect(a);
        /* The new connection's login sees no channel on the radio. */
        for (const char *slot : {"0", "2", "5"})
            radio().control({"remove-channel", slot});
        ASSERT_TRUE(testhost::connect_and_wait(a));
        ASSERT_TRUE(testhost::run_until([&] { return idle(a); }));
        radio().control({"channel", "0", "Public"});
        name_channels(radio());
    }
    PurpleConnection *gc = purple_account_get_connection(a);
    meshcore::GHashTablePtr table(defaults_for(gc, c.name));
    EXPECT_STREQ(static_cast<const char *>(g_hash_table_lookup(table.get(), "channel")), c.name);
    EXPECT_STREQ(static_cast<const char *>(g_hash_table_lookup(table.get(), "channel_id")),
                 c.channel_id);

    serv_join_chat(gc, table.get());
    std::vector<PurpleConversation *> convs = chats_named(a, c.name);
    ASSERT_FALSE(convs.empty());
    EXPECT_EQ(destination(a, convs.back()), c.chat_id);
}

INSTANTIATE_TEST_SUITE_P(Table, ChannelDefaults, testing::ValuesIn(kDefaults),
                         [](const testing::TestParamInfo<DefaultsCase> &info) {
                             return std::string(info.param.label);
                         });


/* A restart of the host: libpurple saves the buddy list to blist.xml and a
 * new process reads it back.  A restart cannot happen inside one process, so
 * the test runs itself a second time on the file the first run saved. */
constexpr const char *kSavedListVariable = "MESHCORE_TEST_SAVED_BLIST";

bool file_holds(const std::string &path, const std::string &needle) {
    gchar *text = nullptr;
    if (!g_file_get_contents(path.c_str(), &text, nullptr, nullptr))
        return false;
    bool found = std::string(text).find(needle) != std::string::npos;
    g_free(text);
    return found;
}

class ChannelRestart : public ChannelTest {
protected:
    /* Every real UI installs buddy-list ui ops; with them libpurple saves
     * the list a few seconds after each change. */
    static void save_like_a_ui() {
        static PurpleBlistUiOps ops = {};
        purple_blist_set_ui_ops(&ops);
    }

    void first_run() {
        save_like_a_ui();
        name_channels(radio());
        online();
        std::string saved = testhost::user_dir() + "/blist.xml";
        ASSERT_TRUE(testhost::run_until(
            [&] { return file_holds(saved, "<component name='channel_id'>5</component>"); },
            20000))
            << "libpurple did not save the buddy list";

        gchar *self = g_file_read_link("/proc/self/exe", nullptr);
        const char *filter = "--gtest_filter=ChannelRestart.EntriesSurviveARestartOfTheHost";
        char *argv[] = {self, const_cast<char *>(filter), nullptr};
        gchar **env = g_environ_setenv(g_get_environ(), kSavedListVariable, saved.c_str(), TRUE);
        gchar *out = nullptr;
        gint status = -1;
        GError *error = nullptr;
        gboolean spawned = g_spawn_sync(nullptr, argv, env, G_SPAWN_STDERR_TO_DEV_NULL, nullptr,
                                        nullptr, &out, nullptr, &status, &error);
        std::string output = out ? out : "";
        EXPECT_TRUE(spawned) << (error ? error->message : "");
        EXPECT_TRUE(g_spawn_check_wait_status(status, nullptr)) << output;
        EXPECT_NE(output.find("[  PASSED  ] 1 test."), std::string::npos) << output;
        if (error)
            g_error_free(error);
        g_free(out);
        g_strfreev(env);
        g_free(self);
    }

    void second_run(const char *saved) {
        name_channels(radio());
        PurpleAccount *a = account();
        gchar *text = nullptr;
        gsize length = 0;
        ASSERT_TRUE(g_file_get_contents(saved, &text, &length, nullptr));
        std::string mine = testhost::user_dir() + "/blist.xml";
        ASSERT_TRUE(g_file_set_contents(mine.c_str(), text, length, nullptr));
        g_free(text);
        purple_blist_load();
        EXPECT_EQ(chat_entries(a), kEntries) << "entries not read back";

        ASSERT_TRUE(testhost::connect_and_wait(a));
        ASSERT_TRUE(testhost::run_until([&] { return idle(a); }));
        EXPECT_EQ(chat_entries(a), kEntries) << "a pass duplicated a saved entry";
        EXPECT_EQ(testhost::log_count("already exists in buddy list\n"), 3);
        EXPECT_EQ(joined_chats(a), kChats);
    }
};

TEST_F(ChannelRestart, EntriesSurviveARestartOfTheHost) {
    if (const char *saved = g_getenv(kSavedListVariable))
        second_run(saved);
    else
        first_run();
}

} // namespace
