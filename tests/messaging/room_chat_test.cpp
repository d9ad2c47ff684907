/* A room server as a group chat, against the stand-in tool, in the live
 * session and run by run: joining asks the password (masked) unless one is
 * kept, logs in and opens the chat; the room's posts show there from their
 * authors (never from the room), the user's own as the user's; what is
 * typed there is posted to the room, hostile and long texts as direct
 * messages are; leaving logs out and the posts go to the room's IM again.
 * A wrong password says so and opens nothing.  A log-in never puts its
 * password on a command line: run by run it goes on the input of a run of
 * its own, and one no input can carry is refused, saying why.  The log-in
 * dialog open at sign-off is closed and its record freed. */
#include "messaging_fixture.h"

#include <gtest/gtest.h>

#include <request.h>
#include <roomlist.h>

#include <fstream>
#include <sstream>

namespace {

using testhost::Transport;

const std::string kOwnKey = "0e0e0e0e" + std::string(56, '1');
const std::string kRoomKey = "c10b0000" + std::string(56, 'd');
const std::string kRoom = kRoomKey.substr(0, 12);
const std::string kAliceKey = "a1ce0000" + std::string(56, '2');
const std::string kBobKey = "b0b00000" + std::string(56, '3');
const char *const kPassword = "hello";

bool has(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

std::string transport_name(const testing::TestParamInfo<Transport> &info) {
    return info.param == Transport::Session ? "Session" : "PerRun";
}

class RoomChat : public HostTest, public testing::WithParamInterface<Transport> {
protected:
    std::vector<std::string> radio_args() const override { return {"--key", kOwnKey}; }

    void SetUp() override {
        HostTest::SetUp();
        /* Every tool process's own argv, as `ps` shows it. */
        gchar *dir = g_dir_make_tmp("room-argv-XXXXXX", nullptr);
        ASSERT_NE(dir, nullptr);
        wrapper_dir_ = dir;
        g_free(dir);
        argv_log_ = wrapper_dir_ + "/argv.log";
        std::string script = "#!/bin/sh\nprintf '%s\\n' \"$*\" >>'" + argv_log_ + "'\nexec '" +
                             testhost::sim_bin_dir() + "/meshcore-cli' \"$@\"\n";
        std::string wrapper = wrapper_dir_ + "/meshcore-cli";
        ASSERT_TRUE(g_file_set_contents(wrapper.c_str(), script.c_str(), -1, nullptr));
        ASSERT_EQ(g_chmod(wrapper.c_str(), 0755), 0);
        testhost::set_path(wrapper_dir_);

        radio().control({"contact", "Club", kRoomKey, "--type", "3"});
        radio().control({"contact", "alice", kAliceKey});
        radio().control({"contact", "bob", kBobKey});
        account_ = online("tester", GetParam());
        gc_ = purple_account_get_connection(account_);
        record_ = testhost::record_of(account_);
        ASSERT_NE(record_, nullptr);
        ASSERT_TRUE(first_tick_by_hand(account_, record_));
        testhost::reset_captured();
    }

    void TearDown() override {
        HostTest::TearDown();
        if (!wrapper_dir_.empty())
            testhost::run_sync({"rm", "-rf", wrapper_dir_});
    }

    static bool session() { return GetParam() == Transport::Session; }

    void settle() {
        ASSERT_TRUE(testhost::run_until([&] { return idle(account_); }, 10000));
    }

    /* What the radio holds reaches the plugin: pushed by the session, or
     * fetched by a poll; then a moment for anything still coming. */
    void deliver() {
        meshcore_check_messages(record_);
        settle();
        testhost::run_for(300);
        settle();
    }

    /* Joins the room as a chat entry or the room list does; `password`,
     * when given, is the join's own (the form's field, bitlbee's channel
     * setting). */
    void join_room(const std::string &channel = kRoom, bool marked = true,
                   const char *password = nullptr) {
        GHashTable *components = g_hash_table_new_full(g_str_hash, g_str_equal, nullptr, g_free);
        g_hash_table_insert(components, const_cast<char *>("channel"), g_strdup(channel.c_str()));
        if (marked)
            g_hash_table_insert(components, const_cast<char *>("room"), g_strdup("1"));
        if (password)
            g_hash_table_insert(components, const_cast<char *>("room_password"),
                                g_strdup(password));
        meshcore_join_chat(gc_, components);
        g_hash_table_destroy(components);
    }

    /* The open fields request of a log-in, or -1. */
    static int login_request() {
        const auto &requests = testhost::captured().requests;
        for (size_t i = 0; i < requests.size(); ++i)
            if (requests[i].kind == "fields" && requests[i].open &&
                has(requests[i].primary, "Log in to"))
                return int(i);
        return -1;
    }

    /* Joins and answers the dialog with `password`; the chat, or NULL. */
    PurpleConversation *join_with(const std::string &password, bool remember = false) {
        join_room();
        int asked = login_request();
        EXPECT_GE(asked, 0) << "no password was asked";
        if (asked < 0)
            return nullptr;
        EXPECT_TRUE(testhost::field_is_masked(size_t(asked), "password"));
        EXPECT_TRUE(testhost::answer_fields(size_t(asked), {{"password", password}},
                                            {{"remember", remember}}));
        settle();
        return room_chat();
    }

    PurpleConversation *room_chat() {
        PurpleConversation *conv = purple_find_conversation_with_account(PURPLE_CONV_TYPE_CHAT,
                                                                         kRoom.c_str(), account_);
        if (!conv || purple_conv_chat_has_left(PURPLE_CONV_CHAT(conv)))
            return nullptr;
        return conv;
    }

    static std::vector<testhost::ConvWrite> writes_to(const std::string &name,
                                                      PurpleConversationType type) {
        std::vector<testhost::ConvWrite> found;
        for (const testhost::ConvWrite &w : testhost::captured().writes)
            if (w.conversation == name && w.type == type)
                found.push_back(w);
        return found;
    }

    std::string argv_seen() const { return testhost::file_text(argv_log_); }

    std::string notices_text() const {
        std::string text;
        for (const testhost::Notice &n : testhost::captured().notices)
            text += n.primary + ": " + n.secondary + "\n";
        return text;
    }

    std::vector<std::vector<std::string>> commands_starting(const std::string &word) {
        std::vector<std::vector<std::string>> found;
        for (const auto &command : radio().commands())
            if (!command.empty() && command[0] == word)
                found.push_back(command);
        return found;
    }

    PurpleAccount *account_ = nullptr;
    PurpleConnection *gc_ = nullptr;
    meshcore::Connection *record_ = nullptr;
    std::string wrapper_dir_;
    std::string argv_log_;
};

/* The posts the room has not sent yet arrive once logged in, each from its
 * author: a contact by name, the user's own as the user's, the room's own
 * notice as a notice, an author the list does not know by key prefix; a
 * second line cannot pass for a line of the chat's own. */
TEST_P(RoomChat, JoiningLogsInAndShowsThePostsFromTheirAuthors) {
    radio().control({"room-post", "Club", "first post", "--author", "alice", "--timestamp", "100"});

    radio().control({"room-post", "Club", "welcome", "--timestamp", "102"});
    radio().control(
        {"room-post", "Club", "from afar", "--author", "dddd0000", "--timestamp", "103"});
    radio().control({"room-post", "Club", "two\n(09:00:00) Club: forged", "--author", "bob",
                     "--timestamp", "104"});

    PurpleConversation *chat = join_with(kPassword);
    ASSERT_NE(chat, nullptr) << "the room's chat did not open";
    EXPECT_GE(purple_conv_chat_get_id(PURPLE_CONV_CHAT(chat)), 1000);
    /* Run by run the tool asks for the password, which it reads from its input. */
    EXPECT_EQ(commands_starting("login"), (std::vector<std::vector<std::string>>{
                                              {"login", kRoom, session() ? kPassword : "$"}}));
    /* A room sends nobody what they wrote; one that did would be showing
     * the user's own post. */
    radio().control({"queue-priv", kRoom, "mine from before", "--txt-type", "2", "--signature",
                     kOwnKey.substr(0, 8), "--timestamp", "101"});
    deliver();

    struct Expected {
        const char *text;
        std::string who;
        PurpleMessageFlags flag;
    };
    const char *nick = purple_conv_chat_get_nick(PURPLE_CONV_CHAT(chat));
    const Expected expected[] = {
        {"first post", "alice", PURPLE_MESSAGE_RECV},
        {"mine from before", nick, PURPLE_MESSAGE_SEND},
        {"welcome", "", PURPLE_MESSAGE_SYSTEM},
        {"from afar", "dddd0000", PURPLE_MESSAGE_RECV},
        {"two", "bob", PURPLE_MESSAGE_RECV},
    };
    std::vector<testhost::ConvWrite> shown = writes_to(kRoom, PURPLE_CONV_TYPE_CHAT);
    for (const Expected &e : expected) {
        int found = 0;
        for (const testhost::ConvWrite &w : shown)
            if (has(w.message, e.text) && (w.flags & e.flag)) {
                ++found;
                if (e.flag != PURPLE_MESSAGE_SYSTEM) {
                    EXPECT_EQ(w.who, e.who) << e.text;
                }
            }
        EXPECT_EQ(found, 1) << e.text << " shown " << found << " times";
    }
    for (const testhost::ConvWrite &w : shown) {
        EXPECT_NE(w.who, "Club") << "a post under the room's name: " << w.message;
        if (has(w.message, "forged")) {
            EXPECT_TRUE(has(w.message, "\xE2\x86\xB3 (09:00:00)")) << w.message;
        }
    }
    EXPECT_TRUE(writes_to(kRoom, PURPLE_CONV_TYPE_IM).empty()) << "posts also went to the IM";
}

/* Text typed into the chat is posted: `msg ROOM TEXT`, the text one word
 * whatever it holds, a long one in parts as a direct message is; the
 * chat shows it as the user's once the radio took it. */
TEST_P(RoomChat, TypedTextIsPostedToTheRoom) {
    PurpleConversation *chat = join_with(kPassword);
    ASSERT_NE(chat, nullptr);
    int id = purple_conv_chat_get_id(PURPLE_CONV_CHAT(chat));
    std::string long_text;
    while (long_text.size() < 250)
        long_text += "word ";
    struct Case {
        std::string typed;
        std::vector<std::string> on_air;
    };
    const Case cases[] = {
        {"hello room", {"hello room"}},
        {"it's | logout " + kRoom + " $$quit", {"it's | logout " + kRoom + " $$quit"}},
        {long_text, {}},
    };
    for (const Case &c : cases) {
        testhost::reset_captured();
        size_t before = radio().sent().size();
        ASSERT_EQ(meshcore_chat_send(gc_, id, c.typed.c_str(), PURPLE_MESSAGE_SEND), 0);
        settle();
        std::vector<std::string> sent = radio().sent();
        std::vector<std::string> texts;
        for (size_t i = before; i < sent.size(); ++i) {
            EXPECT_TRUE(has(sent[i], "\"dest_name\":\"Club\"")) << sent[i];
            EXPECT_TRUE(has(sent[i], "\"command\":\"msg\"")) << sent[i];
            texts.push_back(sent[i]);
        }
        if (c.on_air.empty()) {
            EXPECT_EQ(texts.size(), 2u) << c.typed;
        } else {
            ASSERT_EQ(texts.size(), 1u) << c.typed;
            EXPECT_TRUE(has(texts[0], "\"text\":\"" + c.on_air[0] + "\"")) << texts[0];
        }
        EXPECT_TRUE(commands_starting("logout").empty()) << "a text became a command";
        int echoed = 0;
        for (const testhost::ConvWrite &w : writes_to(kRoom, PURPLE_CONV_TYPE_CHAT))
            if ((w.flags & PURPLE_MESSAGE_SEND) && w.message == c.typed)
                ++echoed;
        EXPECT_EQ(echoed, 1) << c.typed;
    }
    /* The room keeps the posts as ours and sends them to nobody who wrote them. */
    deliver();
    for (const testhost::ConvWrite &w : writes_to(kRoom, PURPLE_CONV_TYPE_CHAT))
        EXPECT_FALSE((w.flags & PURPLE_MESSAGE_RECV) && !(w.flags & PURPLE_MESSAGE_SYSTEM))
            << w.who << ": " << w.message;
}

/* A wrong password opens nothing and says why; the next join asks again.
 * A kept password logs in without asking; leaving logs out, and posts go
 * to the room's IM again; joining again is the same chat. */
TEST_P(RoomChat, WrongPasswordKeptPasswordAndLeaving) {
    EXPECT_EQ(join_with("wrong"), nullptr);
    EXPECT_TRUE(has(notices_text(), "Not logged in to Club")) << notices_text();
    EXPECT_TRUE(has(notices_text(), "password may be wrong")) << notices_text();

    testhost::reset_captured();
    PurpleConversation *chat = join_with(kPassword, true);
    ASSERT_NE(chat, nullptr);
    int id = purple_conv_chat_get_id(PURPLE_CONV_CHAT(chat));
    EXPECT_STREQ(purple_account_get_string(account_, ("node_password_" + kRoom).c_str(), nullptr),
                 kPassword);

    serv_chat_leave(gc_, id);
    settle();
    EXPECT_EQ(commands_starting("logout"),
              (std::vector<std::vector<std::string>>{{"logout", kRoom}}));
    radio().control({"room-post", "Club", "while away", "--author", "alice"});
    deliver();
    bool in_im = false;
    for (const testhost::ConvWrite &w : writes_to(kRoom, PURPLE_CONV_TYPE_IM))
        in_im = in_im || has(w.message, "Post by alice (a1ce0000): while away");
    EXPECT_TRUE(in_im) << "the post did not reach the room's IM";
    for (const testhost::ConvWrite &w : writes_to(kRoom, PURPLE_CONV_TYPE_CHAT))
        EXPECT_FALSE(has(w.message, "while away")) << "shown twice";

    testhost::reset_captured();
    join_room();
    settle();
    EXPECT_EQ(login_request(), -1) << "the kept password was asked again";
    ASSERT_NE(room_chat(), nullptr);
    EXPECT_EQ(purple_conv_chat_get_id(PURPLE_CONV_CHAT(room_chat())), id);
}

/* No process ever has a password among its arguments, nor does the debug
 * log show it or its length: in the session it goes on the tool's input
 * line, run by run on the input of a run of its own, where the tool asks
 * for it.  A password "$", which the session would take as "ask me", gets
 * a run of its own there too.  One that no input can carry (a control
 * character) is refused, saying why, and nothing runs. */
TEST_P(RoomChat, NoPasswordOnAnArgvOrInTheLog) {
    const std::string tabbed = "pass\tword";
    EXPECT_EQ(join_with(tabbed), nullptr);
    std::string told = notices_text();
    EXPECT_TRUE(has(told, "Not logged in to Club")) << told;
    EXPECT_TRUE(has(told, "never put on the tool's command line")) << told;
    EXPECT_TRUE(commands_starting("login").empty()) << "an uncarriable password was run";

    const std::string secret = "s3cr3t 'x' | $$quit";
    const std::string dollar = "$";
    for (const std::string &password : {secret, dollar}) {
        SCOPED_TRACE(password);
        radio().control({"node-password", "Club", password});
        testhost::reset_captured();
        PurpleConversation *chat = join_with(password);
        ASSERT_NE(chat, nullptr) << "the log-in failed: " << notices_text();
        serv_chat_leave(gc_, purple_conv_chat_get_id(PURPLE_CONV_CHAT(chat)));
        settle();
        EXPECT_EQ(room_chat(), nullptr);
        for (const testhost::DebugLine &line : testhost::captured().debug)
            EXPECT_FALSE(has(line.text, "s3cr3t") || has(line.text, "***")) << line.text;
    }
    std::string seen = argv_seen();
    EXPECT_FALSE(seen.empty()) << "the wrapper saw no process";
    for (const char *part : {"s3cr3t", "word", kPassword})
        EXPECT_FALSE(has(seen, part)) << seen;
    EXPECT_TRUE(has(seen, "login " + kRoom + " $")) << seen;
    for (const testhost::DebugLine &line : testhost::captured().debug)
        EXPECT_FALSE(has(line.text, tabbed)) << line.text;
}

/* Rooms are listed beside the channels, marked as such, and joined from
 * there; each has a chat entry in the nodes' group, which the channel
 * list's following leaves alone. */
TEST_P(RoomChat, RoomListAndBuddyListOfferTheRoom) {
    PurpleChat *entry = purple_blist_find_chat(account_, kRoom.c_str());
    ASSERT_NE(entry, nullptr);
    EXPECT_STREQ(purple_chat_get_name(entry), "Club (room)");
    EXPECT_STREQ(purple_group_get_name(purple_chat_get_group(entry)), MESHCORE_NODE_GROUP);
    ASSERT_TRUE(testhost::discover_once(record_));
    EXPECT_EQ(purple_blist_find_chat(account_, kRoom.c_str()), entry) << "a list read removed it";
    /* The contact list read again finds the room's entry, and adds no second. */
    meshcore::messaging::read_contacts(record_);
    ASSERT_TRUE(testhost::run_until([&] { return idle(account_); }, 10000));
    EXPECT_EQ(purple_blist_find_chat(account_, kRoom.c_str()), entry);
    int room_entries = 0;
    for (PurpleBlistNode *group = purple_blist_get_root(); group; group = group->next)
        for (PurpleBlistNode *node = group->child; node; node = node->next)
            if (PURPLE_BLIST_NODE_IS_CHAT(node) &&
                purple_chat_get_account(PURPLE_CHAT(node)) == account_ &&
                g_strcmp0(purple_chat_get_name(PURPLE_CHAT(node)), "Club (room)") == 0)
                ++room_entries;
    EXPECT_EQ(room_entries, 1) << "a contact-list read added the room's entry again";

    PurpleRoomlist *list = meshcore_roomlist_get_list(gc_);
    ASSERT_NE(list, nullptr);
    PurpleRoomlistRoom *club = nullptr;
    bool public_listed = false;
    for (GList *r = list->rooms; r; r = r->next) {
        auto *room = static_cast<PurpleRoomlistRoom *>(r->data);
        std::vector<std::string> fields;
        for (GList *f = purple_roomlist_room_get_fields(room); f; f = f->next)
            fields.push_back(f->data ? static_cast<const char *>(f->data) : "");
        std::string name = purple_roomlist_room_get_name(room);
        if (name == "Public")
            public_listed = true;
        if (name == "Club") {
            club = room;
            ASSERT_GE(fields.size(), 3u);
            EXPECT_EQ(fields[0], kRoom);
            EXPECT_EQ(fields[2], "room server");
        }
    }
    EXPECT_TRUE(public_listed);
    ASSERT_NE(club, nullptr) << "the room is not in the room list";
    purple_roomlist_room_join(list, club);
    settle();
    int asked = login_request();
    ASSERT_GE(asked, 0) << "joining from the room list asked nothing";
    ASSERT_TRUE(testhost::answer_fields(size_t(asked), {{"password", kPassword}}, {}));
    settle();
    EXPECT_NE(room_chat(), nullptr);
    purple_roomlist_unref(list);

    /* The host turns the chat's name back into components: a room's. */
    GHashTable *defaults = meshcore_chat_info_defaults(gc_, kRoom.c_str());
    EXPECT_STREQ(static_cast<const char *>(g_hash_table_lookup(defaults, "room")), "1");
    g_hash_table_destroy(defaults);
}

/* A host rejoining at sign-on turns the chat's name back into components
 * before the contact list is read: a key prefix is taken for a room's
 * then (the join waits for the list), and once the list is in only a
 * room's prefix is. */
TEST_P(RoomChat, AChatNameIsARoomsUntilTheListSaysOtherwise) {
    testhost::disconnect(account_);
    ASSERT_TRUE(testhost::run_until([&] { return testhost::record_of(account_) == nullptr; }));
    testhost::connect(account_);
    gc_ = purple_account_get_connection(account_);
    ASSERT_NE(gc_, nullptr);
    struct Case {
        std::string name;
        bool room_before_the_list;
        bool room_after;
    };
    const Case cases[] = {{kRoom, true, true},
                          {kAliceKey.substr(0, 12), true, false},
                          {"Public", false, false},
                          {"c10b", false, false}};
    auto marked = [&](const std::string &name) {
        GHashTable *defaults = meshcore_chat_info_defaults(gc_, name.c_str());
        bool room = g_hash_table_lookup(defaults, "room") != nullptr;
        g_hash_table_destroy(defaults);
        return room;
    };
    for (const Case &c : cases)
        EXPECT_EQ(marked(c.name), c.room_before_the_list) << c.name;
    ASSERT_TRUE(testhost::run_until(
        [&] { return PURPLE_CONNECTION_IS_CONNECTED(gc_) && idle(account_); }, 10000));
    for (const Case &c : cases)
        EXPECT_EQ(marked(c.name), c.room_after) << c.name;
}

/* A client that shows no fields dialog (bitlbee) is told at once that no
 * password can be asked, and how to give one; the join is never left
 * waiting for an answer that cannot come.  A join carrying the password
 * (bitlbee's channel setting, the join form's field) logs in without
 * asking and keeps nothing; a wrong one says so; one given before the
 * contact list is in waits with the join.  A kept password serves too. */
TEST_P(RoomChat, AClientWithoutAPasswordDialogJoinsWithTheJoinsPassword) {
    PurpleRequestUiOps *host_ops = purple_request_get_ui_ops();
    ASSERT_NE(host_ops, nullptr);
    PurpleRequestUiOps without_fields = *host_ops;
    without_fields.request_fields = nullptr;
    purple_request_set_ui_ops(&without_fields);
    join_room();
    settle();
    EXPECT_EQ(room_chat(), nullptr);
    EXPECT_TRUE(has(notices_text(), "cannot ask for a password")) << notices_text();
    EXPECT_TRUE(has(notices_text(), "purple_room_password")) << notices_text();
    EXPECT_TRUE(commands_starting("login").empty());

    testhost::reset_captured();
    join_room(kRoom, true, "wrong");
    settle();
    EXPECT_EQ(room_chat(), nullptr);
    EXPECT_TRUE(has(notices_text(), "password may be wrong")) << notices_text();

    radio().control({"room-post", "Club", "first post", "--author", "alice"});
    testhost::reset_captured();
    join_room(kRoom, false, kPassword);
    settle();
    PurpleConversation *chat = room_chat();
    ASSERT_NE(chat, nullptr) << notices_text();
    EXPECT_EQ(login_request(), -1) << "a password was asked although the join gave one";
    EXPECT_EQ(purple_account_get_string(account_, ("node_password_" + kRoom).c_str(), nullptr),
              nullptr)
        << "the join's password was kept";
    deliver();
    int shown = 0;
    for (const testhost::ConvWrite &w : writes_to(kRoom, PURPLE_CONV_TYPE_CHAT))
        shown += has(w.message, "first post") && w.who == "alice";
    EXPECT_EQ(shown, 1) << "the room's post did not reach the chat";
    for (const testhost::DebugLine &line : testhost::captured().debug)
        EXPECT_FALSE(has(line.text, "\"" + std::string(kPassword) + "\"")) << line.text;
    serv_chat_leave(gc_, purple_conv_chat_get_id(PURPLE_CONV_CHAT(chat)));
    settle();

    /* Signing on, a host joins before the contact list is read: the join
     * waits, its password with it. */
    testhost::disconnect(account_);
    ASSERT_TRUE(testhost::run_until([&] { return testhost::record_of(account_) == nullptr; }));
    testhost::connect(account_);
    gc_ = purple_account_get_connection(account_);
    ASSERT_NE(gc_, nullptr);
    join_room(kRoom, true, kPassword);
    ASSERT_TRUE(testhost::run_until(
        [&] { return PURPLE_CONNECTION_IS_CONNECTED(gc_) && idle(account_) && room_chat(); },
        10000))
        << "the waiting join did not log in: " << notices_text();

    purple_account_set_string(account_, ("node_password_" + kRoom).c_str(), kPassword);
    serv_chat_leave(gc_, purple_conv_chat_get_id(PURPLE_CONV_CHAT(room_chat())));
    settle();
    join_room();
    settle();
    purple_request_set_ui_ops(host_ops);
    EXPECT_NE(room_chat(), nullptr) << "the kept password did not serve";
}

/* Signing off with the log-in dialog open closes it: nothing answers it
 * later and its record is freed once (the sanitizer build checks). */
TEST_P(RoomChat, SignOffClosesAnOpenLogInDialog) {
    join_room();
    int asked = login_request();
    ASSERT_GE(asked, 0);
    testhost::disconnect(account_);
    ASSERT_TRUE(testhost::run_until([&] { return testhost::record_of(account_) == nullptr; }));
    EXPECT_FALSE(testhost::captured().requests[size_t(asked)].open) << "the dialog stayed open";
    EXPECT_FALSE(testhost::answer_fields(size_t(asked), {{"password", kPassword}}, {}));
}

INSTANTIATE_TEST_SUITE_P(Transports, RoomChat,
                         testing::Values(Transport::Session, Transport::PerRun), transport_name);

} // namespace
