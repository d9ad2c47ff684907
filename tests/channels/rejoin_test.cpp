/* A channel's conversation keeps its channel across a reconnect and a
 * restart of the host: whatever turns its name back into components, text
 * typed into it must not go out on another channel. */
#include "channel_fixture.h"

#include <log.h>
#include <prefs.h>
#include <server.h>
#include <signals.h>

#include <algorithm>

namespace {

using namespace channeltest;

constexpr const char *G = MESHCORE_CHANNELS_GROUP;

GHashTable *defaults_for(PurpleConnection *gc, const char *name) {
    return PURPLE_PLUGIN_PROTOCOL_INFO(testhost::plugin())->chat_info_defaults(gc, name);
}

/* Where text typed into the conversation would go. */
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

    /* At sign-on, before this connection has read the channel list: the
     * joins wait for it, and nothing can be sent meanwhile. */
    std::vector<std::pair<std::string, int>> expected = {
        {"General", -12345}, {"Ops", -12345}, {"Public", -12345}};
    std::sort(rejoin.rejoined.begin(), rejoin.rejoined.end());
    EXPECT_EQ(rejoin.rejoined, expected);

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

/* A rejoin at sign-on of a channel the radio changed while the account was
 * off: nothing asks the user (no dialog, no notice window), the window
 * that was open says what became of its channel, and what is typed there
 * meets a refusal it shows (not silence). */
struct OfflineChange {
    const char *name;
    const char *slot;       /* where the channel was */
    const char *renamed_to; /* the slot's name now; nullptr: the slot is emptied */
    const char *window;     /* the window's name after sign-on */
    bool window_joined;     /* it was taken over by the slot's new name */
};

class ChannelOfflineChange : public ChannelTest,
                             public testing::WithParamInterface<OfflineChange> {};

TEST_P(ChannelOfflineChange, RejoinAtSignOnAsksNothing) {
    const OfflineChange &c = GetParam();
    name_channels(radio());
    radio().control({"channel", c.slot, c.name});
    PurpleAccount *a = online();
    ASSERT_EQ(chats_named(a, c.name).size(), 1u);
    PurpleConversation *window = chats_named(a, c.name)[0];
    delete_group(G); /* Pidgin's rejoin then goes by the name alone */

    PidginRejoin rejoin;
    testhost::disconnect(a);
    if (c.renamed_to)
        radio().control({"channel", c.slot, c.renamed_to});
    else
        radio().control({"remove-channel", c.slot});
    testhost::reset_captured();
    ASSERT_TRUE(testhost::connect_and_wait(a));
    ASSERT_TRUE(testhost::run_until([&] { return idle(a); }));

    EXPECT_TRUE(testhost::captured().requests.empty()) << "a rejoin asked the user";
    EXPECT_TRUE(testhost::captured().notices.empty()) << "a rejoin put up a notice";
    EXPECT_EQ(chats_named(a, c.window), std::vector<PurpleConversation *>{window});
    PurpleConvChat *chat = purple_conversation_get_chat_data(window);
    EXPECT_EQ(!purple_conv_chat_has_left(chat), c.window_joined);
    if (c.window_joined)
        return;
    EXPECT_EQ(testhost::writes_containing("no longer on the radio", PURPLE_MESSAGE_SYSTEM), 1)
        << "the window does not say its channel is gone";

    /* Finch and Pidgin send from a left window all the same. */
    testhost::reset_captured();
    purple_conv_chat_send(chat, "still there?");
    ASSERT_TRUE(testhost::run_until([&] { return idle(a); }));
    EXPECT_TRUE(radio().sent().empty()) << "sent from a channel the radio no longer has";
    EXPECT_EQ(testhost::writes_containing("still there?", PURPLE_MESSAGE_ERROR), 1)
        << "the text vanished without a word";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ChannelOfflineChange,
    testing::Values(OfflineChange{"Family Smith", "3", "Family Jones", "Family Jones", true},
                    OfflineChange{"Family Smith", "3", nullptr, "Family Smith", false},
                    OfflineChange{"#family", "3", nullptr, "#family", false}),
    [](const testing::TestParamInfo<OfflineChange> &info) {
        std::string name = info.param.renamed_to ? "Renamed" : "Removed";
        return name + (info.param.name[0] == '#' ? "Hashtag" : "Named");
    });

/* Two slots of one name are two windows, two titles and two logs: a
 * message on either shows and is logged in its own, each window's entry
 * is its own slot's, and across a reconnect each window comes back on its
 * own slot.  The lower slot keeps the plain name (and so its log folder). */
class ChannelSharedName : public ChannelTest {};

const char *component_of(PurpleChat *entry, const char *key) {
    return entry ? static_cast<const char *>(
                       g_hash_table_lookup(purple_chat_get_components(entry), key))
                 : nullptr;
}

TEST_F(ChannelSharedName, EachSlotHasItsOwnWindowTitleAndLog) {
    radio().control({"channel", "2", "General"});
    radio().control({"channel", "5", "General"});
    purple_prefs_set_bool("/purple/logging/log_chats", TRUE);
    PurpleAccount *a = online();
    std::vector<PurpleConversation *> low = chats_named(a, "General");
    std::vector<PurpleConversation *> high = chats_named(a, "General (slot 5)");
    ASSERT_EQ(low.size(), 1u);
    ASSERT_EQ(high.size(), 1u);
    EXPECT_EQ(destination(a, low[0]), 2);
    EXPECT_EQ(destination(a, high[0]), 5);
    EXPECT_STREQ(purple_conversation_get_title(low[0]), "General");
    EXPECT_STREQ(purple_conversation_get_title(high[0]), "General (slot 5)");
    EXPECT_STREQ(component_of(purple_blist_find_chat(a, "General"), "channel_id"), "2");
    EXPECT_STREQ(component_of(purple_blist_find_chat(a, "General (slot 5)"), "channel_id"),
                 "5");

    radio().control({"queue-chan", "5", "Alice: on five"});
    radio().control({"queue-chan", "2", "Bob: on two"});
    ASSERT_TRUE(testhost::run_until([] {
        return testhost::writes_containing("on five", PURPLE_MESSAGE_RECV) == 1 &&
               testhost::writes_containing("on two", PURPLE_MESSAGE_RECV) == 1;
    }));
    for (const testhost::ConvWrite &w : testhost::captured().writes) {
        if (w.message.find("on five") != std::string::npos) {
            EXPECT_EQ(w.conversation, "General (slot 5)");
        } else if (w.message.find("on two") != std::string::npos) {
            EXPECT_EQ(w.conversation, "General");
        }
    }
    struct Expected {
        const char *name;
        const char *own;
        const char *other;
    };
    for (const Expected &e : {Expected{"General", "on two", "on five"},
                              Expected{"General (slot 5)", "on five", "on two"}}) {
        SCOPED_TRACE(e.name);
        std::string logged = testhost::chat_logs(a, e.name);
        EXPECT_NE(logged.find(e.own), std::string::npos) << logged;
        EXPECT_EQ(logged.find(e.other), std::string::npos) << logged;
    }

    PidginRejoin rejoin;
    testhost::disconnect(a);
    ASSERT_TRUE(testhost::connect_and_wait(a));
    ASSERT_TRUE(testhost::run_until([&] { return idle(a); }));
    EXPECT_EQ(chats_named(a, "General"), low);
    EXPECT_EQ(chats_named(a, "General (slot 5)"), high);
    EXPECT_EQ(destination(a, low[0]), 2);
    EXPECT_EQ(destination(a, high[0]), 5);
}

/* bitlbee's auto_join of a `chat add` channel (and Pidgin's autojoin of a
 * buddy-list chat): at sign-on, inside the host's being told the account is
 * online, the host joins by the name alone, with no window open before. */
struct HostAutoJoin {
    std::vector<std::string> names;

    static void signed_on(PurpleConnection *gc, HostAutoJoin *self) {
        for (const std::string &name : self->names) {
            meshcore::GHashTablePtr components(defaults_for(gc, name.c_str()));
            serv_join_chat(gc, components.get());
        }
    }

    explicit HostAutoJoin(std::vector<std::string> joined) : names(std::move(joined)) {
        purple_signal_connect(purple_connections_get_handle(), "signed-on", this,
                              PURPLE_CALLBACK(signed_on), this);
    }
    ~HostAutoJoin() { purple_signals_disconnect_by_handle(this); }
};

/* A channel the radio lacks, auto-joined at sign-on, asks nothing: its
 * window says so and how to add it, and sends nothing; the same join typed
 * by the user afterwards still offers to add a "#name" (or tells which
 * channels there are).  A listed channel auto-joined is simply joined. */
struct MissingAtSignOn {
    const char *name;
    const char *told;      /* what the window says, in part */
    bool offered_if_typed; /* a typed join asks to add it; else a notice */
};

class ChannelAutoJoinAtSignOn : public ChannelTest,
                                public testing::WithParamInterface<MissingAtSignOn> {};

TEST_P(ChannelAutoJoinAtSignOn, AsksNothingAndSaysSoInTheChannel) {
    const MissingAtSignOn &c = GetParam();
    name_channels(radio());
    HostAutoJoin autojoin({c.name, "General"});
    testhost::reset_captured();
    PurpleAccount *a = online();

    EXPECT_TRUE(testhost::captured().requests.empty()) << "the host's auto-join asked the user";
    EXPECT_TRUE(testhost::captured().notices.empty()) << "the host's auto-join put up a notice";
    EXPECT_EQ(joined_chats(a), kChats) << "the listed channel was not joined as before";
    std::vector<PurpleConversation *> windows = chats_named(a, c.name);
    ASSERT_EQ(windows.size(), 1u) << "no window says what became of the join";
    PurpleConvChat *chat = purple_conversation_get_chat_data(windows[0]);
    EXPECT_TRUE(purple_conv_chat_has_left(chat));
    int told = 0;
    for (const testhost::ConvWrite &w : testhost::captured().writes)
        if (w.conversation == c.name && (w.flags & PURPLE_MESSAGE_SYSTEM) &&
            w.message.find(c.told) != std::string::npos)
            ++told;
    EXPECT_EQ(told, 1) << "the window does not say the radio lacks the channel";

    testhost::reset_captured();
    purple_conv_chat_send(chat, "anyone?");
    ASSERT_TRUE(testhost::run_until([&] { return idle(a); }));
    EXPECT_TRUE(radio().sent().empty()) << "sent from a channel the radio does not have";
    EXPECT_EQ(testhost::writes_containing("anyone?", PURPLE_MESSAGE_ERROR), 1)
        << "the text vanished without a word";

    /* The user closes the window and joins by hand: now the plugin asks. */
    purple_conversation_destroy(windows[0]);
    testhost::reset_captured();
    join(a, c.name, nullptr);
    EXPECT_EQ(testhost::captured().requests.size(), c.offered_if_typed ? 1u : 0u);
    EXPECT_EQ(testhost::captured().notices.size(), c.offered_if_typed ? 0u : 1u);
    EXPECT_EQ(joined_chats(a), kChats);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ChannelAutoJoinAtSignOn,
    testing::Values(MissingAtSignOn{"#hidden", "join it again yourself", true},
                    MissingAtSignOn{"Secret", "General (5)", false}),
    [](const testing::TestParamInfo<MissingAtSignOn> &info) {
        return std::string(info.param.name[0] == '#' ? "Hashtag" : "Named");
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

    static std::string saved_list() { return testhost::user_dir() + "/blist.xml"; }

    /* The saved list holds `needle` (libpurple saves a few seconds late). */
    static bool saved(const std::string &needle) {
        return testhost::run_until([&] { return file_holds(saved_list(), needle); }, 20000);
    }

    /* This test again, in a new process, on the list this one saved. */
    static void run_restarted(const char *test_name) {
        gchar *self = g_file_read_link("/proc/self/exe", nullptr);
        std::string filter = std::string("--gtest_filter=ChannelRestart.") + test_name;
        char *argv[] = {self, const_cast<char *>(filter.c_str()), nullptr};
        gchar **env =
            g_environ_setenv(g_get_environ(), kSavedListVariable, saved_list().c_str(), TRUE);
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

    /* The restarted host: the saved list read back before the account
     * signs on, as a client does at start. */
    PurpleAccount *restart_on(const char *saved_file) {
        PurpleAccount *a = account();
        gchar *text = nullptr;
        gsize length = 0;
        EXPECT_TRUE(g_file_get_contents(saved_file, &text, &length, nullptr));
        EXPECT_TRUE(g_file_set_contents(saved_list().c_str(), text, length, nullptr));
        g_free(text);
        purple_blist_load();
        return a;
    }

    bool sign_on(PurpleAccount *a) {
        return testhost::connect_and_wait(a) && testhost::run_until([&] { return idle(a); });
    }
};

TEST_F(ChannelRestart, EntriesSurviveARestartOfTheHost) {
    name_channels(radio());
    if (const char *file = g_getenv(kSavedListVariable)) {
        PurpleAccount *a = restart_on(file);
        EXPECT_EQ(chat_entries(a), kEntries) << "entries not read back";
        ASSERT_TRUE(sign_on(a));
        EXPECT_EQ(chat_entries(a), kEntries) << "a pass duplicated a saved entry";
        EXPECT_EQ(joined_chats(a), kChats);
        return;
    }
    save_like_a_ui();
    online();
    ASSERT_TRUE(saved("<component name='channel_id'>5</component>"))
        << "libpurple did not save the buddy list";
    run_restarted("EntriesSurviveARestartOfTheHost");
}

/* Leaving sticks across a restart; joining again undoes it, also across a
 * restart.  Quitting (the connection ends before the windows close) is no
 * leaving: the other channels open again. */
TEST_F(ChannelRestart, LeavingSticksAcrossARestart) {
    name_channels(radio());
    std::vector<ChatConv> without_general = {{"Ops", 2}, {"Public", 0}};
    if (const char *file = g_getenv(kSavedListVariable)) {
        PurpleAccount *a = restart_on(file);
        ASSERT_TRUE(sign_on(a));
        EXPECT_EQ(joined_chats(a), without_general);
        EXPECT_EQ(chat_entries(a), kEntries) << "the left channel's entry must stay listed";
        join(a, "General", "5");
        EXPECT_EQ(joined_chats(a), kChats);
        return;
    }
    save_like_a_ui();
    PurpleAccount *a = online();
    purple_conversation_destroy(chats_named(a, "General")[0]);
    EXPECT_EQ(joined_chats(a), without_general);
    ASSERT_TRUE(saved("meshcore-left")) << "leaving was not saved with the entry";
    /* The core's own order at quit: connections end, then conversations. */
    testhost::disconnect(a);
    for (PurpleConversation *conv : chats_named(a, "Ops"))
        purple_conversation_destroy(conv);
    run_restarted("LeavingSticksAcrossARestart");
}

/* What the process keeps of an account between its connections goes by the
 * account's name.  bitlbee removes the account at every sign-off and signs
 * on with a new one of the same name: the channel left stays closed, and
 * what came on it meanwhile is shown once it is joined.  An account the
 * user deleted is gone with what it kept: a new one of its name starts
 * afresh. */
struct AccountEnd {
    const char *name;
    bool deleted; /* purple_accounts_delete, else purple_accounts_remove */
};

void PrintTo(const AccountEnd &c, std::ostream *os) {
    *os << c.name;
}

int writes_saying(const std::string &text) {
    int n = 0;
    for (const testhost::ConvWrite &w : testhost::captured().writes)
        n += w.conversation == "General" && w.message.find(text) != std::string::npos;
    return n;
}

class AccountMadeAgain : public ChannelTest, public testing::WithParamInterface<AccountEnd> {};

TEST_P(AccountMadeAgain, FindsWhatTheProcessKeptUnlessTheOldOneWasDeleted) {
    name_channels(radio());
    PurpleAccount *first = online();
    purple_conversation_destroy(chats_named(first, "General")[0]);
    radio().control({"queue-chan", "5", "Ann: while it was closed"});
    ASSERT_TRUE(meshcore_check_messages(testhost::record_of(first)));
    ASSERT_TRUE(testhost::run_until([&] { return idle(first); }));
    ASSERT_EQ(writes_saying("while it was closed"), 0);
    testhost::disconnect(first);
    if (GetParam().deleted) {
        testhost::remove_account(first);
        accounts_.erase(std::find(accounts_.begin(), accounts_.end(), first));
    } else {
        /* Still in accounts_: the fixture deletes it at the end. */
        purple_accounts_remove(first);
    }

    testhost::reset_captured();
    PurpleAccount *again = online();
    if (GetParam().deleted) {
        EXPECT_EQ(joined_chats(again), kChats);
        EXPECT_EQ(writes_saying("while it was closed"), 0);
        return;
    }
    EXPECT_EQ(joined_chats(again), (std::vector<ChatConv>{{"Ops", 2}, {"Public", 0}}));
    join(again, "General", nullptr);
    EXPECT_EQ(joined_chats(again), kChats);
    EXPECT_EQ(writes_saying("while it was closed"), 1);
}

INSTANTIATE_TEST_SUITE_P(Ends, AccountMadeAgain,
                         testing::Values(AccountEnd{"RemovedAsBitlbeeDoes", false},
                                         AccountEnd{"DeletedByTheUser", true}),
                         [](const testing::TestParamInfo<AccountEnd> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
