/* Following the radio: after each channel list, the buddy list, the open
 * conversations and the slot table say what the radio says.
 *
 * A renamed slot renames its entry and its conversation; an emptied slot
 * loses its entry, and its conversation is marked gone so that nothing typed
 * there goes out; a new slot gets an entry and is joined.  A channel the
 * user left stays closed; one whose conversation only a disconnect left is
 * joined again. */
#include "channels_internal.h"

#include <debug.h>

#include <vector>

namespace meshcore {
namespace channels {
namespace {

std::vector<PurpleConversation *> account_chats(PurpleAccount *account) {
    std::vector<PurpleConversation *> chats;
    for (GList *item = purple_get_chats(); item; item = item->next) {
        auto *conv = static_cast<PurpleConversation *>(item->data);
        if (purple_conversation_get_account(conv) == account &&
            purple_conversation_get_chat_data(conv))
            chats.push_back(conv);
    }
    return chats;
}

bool name_taken(PurpleAccount *account, PurpleConversation *except, const std::string &name) {
    for (PurpleConversation *conv : account_chats(account))
        if (conv != except && name == purple_conversation_get_name(conv))
            return true;
    return false;
}

void follow_conversations(meshcore::Connection *record, const SlotTable &table) {
    PurpleAccount *account = purple_connection_get_account(record->gc());
    for (PurpleConversation *conv : account_chats(account)) {
        PurpleConvChat *chat = purple_conversation_get_chat_data(conv);
        gint32 slot = purple_conv_chat_get_id(chat);
        auto listed = table.find(slot);
        if (listed == table.end()) {
            if (!purple_conv_chat_has_left(chat))
                mark_gone(conv, slot);
            continue;
        }
        /* Two windows of one name would be one to libpurple's lookups. */
        if (listed->second != purple_conversation_get_name(conv) &&
            !name_taken(account, conv, listed->second)) {
            purple_debug_info(MESHCORE_DEBUG_CATEGORY, "Channel '%s' is now '%s'\n",
                              purple_conversation_get_name(conv), listed->second.c_str());
            purple_conversation_set_name(conv, listed->second.c_str());
        }
    }
}

void join_listed(meshcore::Connection *record, const SlotTable &table) {
    PurpleAccount *account = purple_connection_get_account(record->gc());
    for (const auto &listed : table) {
        gint32 slot = listed.first;
        if (!joined_conversation(record->gc(), slot) && user_left(account, slot)) {
            purple_debug_info(MESHCORE_DEBUG_CATEGORY,
                              "Channel '%s' (slot %d) was left; not joined\n",
                              listed.second.c_str(), slot);
            continue;
        }
        open_slot(record, slot);
    }
}

} // namespace

void follow_radio(meshcore::Connection *record, const SlotTable &table, const SlotKinds &kinds) {
    /* A radio that does not answer makes the tool list no channel at all;
     * every radio has its public channel, so that is no list to follow. */
    if (table.empty()) {
        purple_debug_warning(MESHCORE_DEBUG_CATEGORY,
                             "The radio listed no channel; keeping the channels known\n");
        return;
    }
    store_table(record, table, kinds);
    follow_entries(record, table);
    follow_conversations(record, table);
    join_listed(record, table);
    resolve_pending_joins(record);
}

} // namespace channels
} // namespace meshcore
