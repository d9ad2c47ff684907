/* What the plugin shows libpurple before any account logs in. */
#include "host_test.h"

#include <accountopt.h>
#include <status.h>
#include <version.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

PurplePluginProtocolInfo *protocol() {
    PurplePlugin *prpl = purple_find_prpl(MESHCORE_PLUGIN_ID);
    return prpl ? PURPLE_PLUGIN_PROTOCOL_INFO(prpl) : nullptr;
}

TEST(Descriptor, RegistersTheMeshcoreProtocol) {
    PurplePlugin *prpl = purple_find_prpl(MESHCORE_PLUGIN_ID);
    ASSERT_NE(prpl, nullptr);
    /* The name the account editor offers as the protocol. */
    EXPECT_STREQ(purple_plugin_get_name(prpl), "Meshcore");
    /* The plugin list shows a version, a summary and a description. */
    for (const char *shown : {purple_plugin_get_version(prpl), purple_plugin_get_summary(prpl),
                              purple_plugin_get_description(prpl)}) {
        ASSERT_NE(shown, nullptr);
        EXPECT_NE(*shown, '\0');
        EXPECT_TRUE(g_utf8_validate(shown, -1, nullptr)) << shown;
    }
    EXPECT_EQ(prpl->info->magic, PURPLE_PLUGIN_MAGIC);
    /* The libpurple it was built against, whichever release that is: a host
     * refuses a plugin of another major or a newer minor version. */
    EXPECT_EQ(prpl->info->major_version, guint(PURPLE_MAJOR_VERSION));
    EXPECT_EQ(prpl->info->minor_version, guint(PURPLE_MINOR_VERSION));
    EXPECT_EQ(prpl->info->type, PURPLE_PLUGIN_PROTOCOL);
    EXPECT_NE(purple_plugin_get_author(prpl), nullptr);
    /* No homepage until the project has one: hosts show none then. */
    EXPECT_EQ(purple_plugin_get_homepage(prpl), nullptr);
    EXPECT_TRUE(purple_plugin_is_loaded(prpl));
}

/* Hosts read the slots after struct_size only as far as the record says it
 * reaches: it must be the layout of the libpurple it was built against, and
 * the slots there that the protocol lacks must read as absent. */
TEST(Descriptor, ProtocolRecordHasTheHostsLayout) {
    PurplePluginProtocolInfo *info = protocol();
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->struct_size, sizeof(PurplePluginProtocolInfo));
    EXPECT_FALSE(PURPLE_PROTOCOL_PLUGIN_HAS_FUNC(info, initiate_media));
    EXPECT_FALSE(PURPLE_PROTOCOL_PLUGIN_HAS_FUNC(info, get_moods));
    EXPECT_FALSE(PURPLE_PROTOCOL_PLUGIN_HAS_FUNC(info, get_cb_alias));
    EXPECT_EQ(info->user_splits, nullptr);
    EXPECT_EQ(info->icon_spec.format, nullptr);
    EXPECT_EQ(info->icon_spec.min_width, 0);
    EXPECT_EQ(info->icon_spec.max_filesize, 0u);
    /* Slots the protocol does not have stay empty, so hosts hide the
     * features (invite, typing, file transfer, ...).  Leaving a channel
     * is one: the protocol must hear of it, so that the channel stays left. */
    EXPECT_EQ(info->chat_leave, meshcore_chat_leave);
    EXPECT_EQ(info->chat_invite, nullptr);
    EXPECT_EQ(info->send_typing, nullptr);
    EXPECT_EQ(info->roomlist_get_list, meshcore_roomlist_get_list);
    EXPECT_EQ(info->send_file, nullptr);
    EXPECT_EQ(info->get_account_text_table, nullptr);
}

/* Hosts show a channel's topic only when the protocol declares topics, and
 * let the user edit it only when there is a slot to set one: the radio
 * keeps none, so the topic is read-only. */
TEST(Descriptor, NeedsNoPasswordAndDeclaresReadOnlyChatTopics) {
    PurplePluginProtocolInfo *info = protocol();
    ASSERT_NE(info, nullptr);
    EXPECT_TRUE(info->options & OPT_PROTO_NO_PASSWORD);
    EXPECT_TRUE(info->options & OPT_PROTO_CHAT_TOPIC);
    EXPECT_EQ(info->options & ~(OPT_PROTO_NO_PASSWORD | OPT_PROTO_CHAT_TOPIC), 0);
    EXPECT_EQ(info->set_chat_topic, nullptr);
}

class ChannelTopic : public HostTest {};

/* What Pidgin's topic bar and its tooltip of a joined channel show. */
TEST_F(ChannelTopic, JoinedChannelsShowWhatTheyAre) {
    radio().control({"channel", "2", "Ops"});
    PurpleAccount *a = online();
    PurpleConnection *gc = purple_account_get_connection(a);
    const std::pair<int, const char *> expected[] = {{0, "Slot 0, public channel"},
                                                     {2, "Slot 2, private channel"}};
    for (const auto &slot : expected) {
        PurpleConversation *conv = purple_find_chat(gc, slot.first);
        ASSERT_NE(conv, nullptr) << "slot " << slot.first << " was not joined";
        EXPECT_STREQ(purple_conv_chat_get_topic(purple_conversation_get_chat_data(conv)),
                     slot.second);
    }
}

TEST(Descriptor, AccountSettingsInOrderWithDefaults) {
    PurplePluginProtocolInfo *info = protocol();
    ASSERT_NE(info, nullptr);
    ASSERT_EQ(g_list_length(info->protocol_options), 3u);
    auto *device = static_cast<PurpleAccountOption *>(g_list_nth_data(info->protocol_options, 0));
    auto *baud = static_cast<PurpleAccountOption *>(g_list_nth_data(info->protocol_options, 1));
    EXPECT_EQ(purple_account_option_get_type(device), PURPLE_PREF_STRING);
    /* The label names every form the setting takes (and the serial
     * devices found, which vary by machine). */
    EXPECT_TRUE(g_str_has_prefix(purple_account_option_get_text(device),
                                 "Device Path (serial device, HOST:PORT for TCP, or ble:ADDRESS)"))
        << purple_account_option_get_text(device);
    EXPECT_STREQ(purple_account_option_get_setting(device), "device_path");
    EXPECT_STREQ(purple_account_option_get_default_string(device), "/dev/ttyUSB0");
    EXPECT_EQ(purple_account_option_get_type(baud), PURPLE_PREF_INT);
    EXPECT_STREQ(purple_account_option_get_text(baud), "Baudrate");
    EXPECT_STREQ(purple_account_option_get_setting(baud), "baudrate");
    EXPECT_EQ(purple_account_option_get_default_int(baud), 115200);
    auto *session = static_cast<PurpleAccountOption *>(g_list_nth_data(info->protocol_options, 2));
    EXPECT_EQ(purple_account_option_get_type(session), PURPLE_PREF_BOOLEAN);
    EXPECT_STREQ(purple_account_option_get_text(session), "Keep the radio tool running");
    EXPECT_STREQ(purple_account_option_get_setting(session), "keep_tool_running");
    EXPECT_TRUE(purple_account_option_get_default_bool(session));

    /* What the account editor stores reads back through the account API. */
    PurpleAccount *account = purple_account_new("settings-check", MESHCORE_PLUGIN_ID);
    purple_account_set_int(account, "baudrate", 9600);
    EXPECT_EQ(purple_account_get_int(account, "baudrate", 115200), 9600);
    EXPECT_STREQ(purple_account_get_string(account, "device_path", "/dev/ttyUSB0"),
                 "/dev/ttyUSB0");
    purple_account_destroy(account);
}

/* What the status menu offers the user (the statuses one may choose, each
 * excluding the others), and what a contact can show: away is what contacts
 * not heard lately show, and the radio has no away of its own to set the
 * account to.  The ids are what saved statuses and accounts store. */
TEST(Descriptor, StatusTypesAreAvailableOfflineAndAnAwayForContacts) {
    PurplePluginProtocolInfo *info = protocol();
    GList *first = info->status_types(nullptr);
    GList *second = info->status_types(nullptr);
    ASSERT_EQ(g_list_length(first), g_list_length(second));
    std::vector<std::pair<std::string, PurpleStatusPrimitive>> offered, shown;
    for (GList *l = first; l; l = l->next) {
        auto *type = static_cast<PurpleStatusType *>(l->data);
        std::pair<std::string, PurpleStatusPrimitive> status(purple_status_type_get_id(type),
                                                             purple_status_type_get_primitive(type));
        shown.push_back(status);
        if (purple_status_type_is_user_settable(type) && !purple_status_type_is_independent(type))
            offered.push_back(status);
    }
    using Statuses = std::vector<std::pair<std::string, PurpleStatusPrimitive>>;
    EXPECT_EQ(offered, (Statuses{{"available", PURPLE_STATUS_AVAILABLE},
                                 {"offline", PURPLE_STATUS_OFFLINE}}));
    EXPECT_EQ(shown, (Statuses{{"available", PURPLE_STATUS_AVAILABLE},
                               {"offline", PURPLE_STATUS_OFFLINE},
                               {"away", PURPLE_STATUS_AWAY}}));
    /* Each call builds new objects: libpurple takes them over per account. */
    for (guint i = 0; i < 3; ++i)
        EXPECT_NE(g_list_nth_data(first, i), g_list_nth_data(second, i));
    g_list_free_full(first, (GDestroyNotify)purple_status_type_destroy);
    g_list_free_full(second, (GDestroyNotify)purple_status_type_destroy);
}

TEST(Descriptor, ListIconIsMeshcoreForAnyAccountOrBuddy) {
    PurplePluginProtocolInfo *info = protocol();
    EXPECT_STREQ(info->list_icon(nullptr, nullptr), "meshcore");
    PurpleAccount *account = purple_account_new("icon-check", MESHCORE_PLUGIN_ID);
    PurpleBuddy *buddy = purple_buddy_new(account, "alice", nullptr);
    EXPECT_STREQ(info->list_icon(account, buddy), "meshcore");
    purple_buddy_destroy(buddy);
    purple_account_destroy(account);
}

class StatusChange : public HostTest {};

/* The radio has no presence of its own: choosing a status sends nothing to
 * it and leaves the account as it was. */
TEST_F(StatusChange, SendsNothingToTheRadioAndKeepsTheAccountOnline) {
    PurpleAccount *a = online();
    size_t commands_before = radio().commands().size();
    testhost::reset_captured();
    if (protocol()->set_status)
        protocol()->set_status(a, purple_account_get_active_status(a));
    purple_account_set_status(a, "available", TRUE, NULL);
    testhost::run_for(100);
    EXPECT_EQ(radio().commands().size(), commands_before);
    EXPECT_TRUE(radio().sent().empty());
    EXPECT_TRUE(purple_account_is_connected(a));
    EXPECT_TRUE(testhost::captured().errors.empty());
    EXPECT_TRUE(testhost::captured().notices.empty());
    EXPECT_TRUE(testhost::captured().writes.empty());
}

} // namespace
