/* Joining a channel: the chat's components (chat_info), the join itself,
 * and the offer to add a channel the radio does not have. */
#include "channels/channels_internal.h"
#include "messaging/messaging.h"

#include <debug.h>
#include <notify.h>
#include <request.h>
#include <server.h>

#include <cstring>
#include <string>

/* The join-chat form and the components a channel conversation is known by.
 *
 * libpurple takes the first chat-info entry's identifier as the key holding
 * a chat's name, both to find a buddy-list chat by name and to name an entry
 * without alias, so "channel" must come first. */
namespace meshcore {
namespace channels {

GHashTable *components_new(const char *channel, const char *channel_id) {
    GHashTable *components = g_hash_table_new_full(g_str_hash, g_str_equal, nullptr, g_free);
    g_hash_table_insert(components, const_cast<char *>("channel"), g_strdup(channel));
    if (channel_id)
        g_hash_table_insert(components, const_cast<char *>("channel_id"), g_strdup(channel_id));
    return components;
}

} // namespace channels
} // namespace meshcore

extern "C" {

GList *meshcore_chat_info(PurpleConnection *) noexcept {
    GList *entries = nullptr;
    struct proto_chat_entry *channel = g_new0(struct proto_chat_entry, 1);
    channel->label = "Channel";
    channel->identifier = "channel";
    channel->required = TRUE;
    entries = g_list_append(entries, channel);

    struct proto_chat_entry *channel_id = g_new0(struct proto_chat_entry, 1);
    channel_id->label = "Channel ID";
    channel_id->identifier = "channel_id";
    channel_id->required = FALSE;
    entries = g_list_append(entries, channel_id);

    /* A room server's password; a channel has none. */
    struct proto_chat_entry *password = g_new0(struct proto_chat_entry, 1);
    password->label = "Room server password";
    password->identifier = meshcore::messaging::kPasswordComponent;
    password->required = FALSE;
    password->secret = TRUE;
    entries = g_list_append(entries, password);
    return entries;
}

/* libpurple (Pidgin's rejoin after a reconnect, Finch, bitlbee) turns a
 * conversation's name back into components with these.  The join resolves
 * a name through the radio's own list, so the name alone is enough; the
 * slot goes along when the list names it, as an entry would carry it. */
GHashTable *meshcore_chat_info_defaults(PurpleConnection *gc, const char *chat_name) noexcept {
    const char *name = chat_name ? chat_name : "Public";
    GHashTable *defaults = meshcore::channels::components_new(name, nullptr);
    meshcore::Connection *conn = meshcore::channels::connection_of(gc);
    gint32 slot;
    if (meshcore::channels::slot_of_name(conn, name, &slot) ||
        meshcore::channels::slot_of_conversation_name(conn, name, &slot))
        g_hash_table_insert(defaults, const_cast<char *>("channel_id"),
                            g_strdup_printf("%d", slot));
    else if (meshcore::messaging::may_name_room(conn, name))
        g_hash_table_insert(defaults, const_cast<char *>(meshcore::messaging::kRoomComponent),
                            g_strdup("1"));
    return defaults;
}

} // extern "C"

/* Joining a channel: the components resolved through the radio's slot
 * table, never guessed.
 *
 * "channel_id", when it holds a slot number the radio names as "channel",
 * picks that slot (two slots may share a name); otherwise a name the radio
 * has gives its lowest slot, and "Channel_N" gives slot N when the radio has
 * it.  Anything else is refused where the user sees it: text typed into a
 * channel the radio does not have would go out on some other channel.
 * Joining is local: nothing goes to the radio. */
namespace meshcore {
namespace channels {
namespace {

using meshcore::GCharPtr;

const char *lookup(GHashTable *components, const char *key) {
    return static_cast<const char *>(g_hash_table_lookup(components, key));
}

bool resolve(meshcore::Connection *conn, const char *name, const char *id_text,
             gint32 *slot) {
    gint32 id;
    if (read_slot_number(id_text, &id) && (g_strcmp0(slot_name(conn, id), name) == 0 ||
                                           conversation_name(conn, id) == name)) {
        *slot = id;
        return true;
    }
    if (slot_of_name(conn, name, slot) || slot_of_conversation_name(conn, name, slot))
        return true;
    gint32 numbered;
    if (g_str_has_prefix(name, kPlaceholderPrefix) &&
        read_slot_number(name + std::strlen(kPlaceholderPrefix), &numbered) &&
        slot_name(conn, numbered)) {
        *slot = numbered;
        return true;
    }
    return false;
}

/* The key a join waiting for the list carries when a window of its name
 * was open as it came: the host rejoining what was open at sign-off
 * (Pidgin, Finch), not the user asking.  Its value is that window's slot. */
constexpr const char *kRejoinKey = "meshcore-rejoin-slot";
/* The key of a join that waited for a fresh read of the list: it is
 * answered from that list, not made to wait again. */
constexpr const char *kAfterReadKey = "meshcore-after-read";

/* A chat window of the account by name, joined or left. */
PurpleConversation *chat_window_named(meshcore::Connection *conn, const char *name) {
    PurpleAccount *account = purple_connection_get_account(conn->gc());
    for (GList *item = purple_get_chats(); item; item = item->next) {
        auto *conv = static_cast<PurpleConversation *>(item->data);
        if (purple_conversation_get_account(conv) == account &&
            g_strcmp0(purple_conversation_get_name(conv), name) == 0)
            return conv;
    }
    return nullptr;
}

/* A rejoin at sign-on the radio cannot honour asks nothing: the user did
 * not ask for it.  Its window was taken over by the slot's new name when
 * the channel was renamed (follow_radio), or it says quietly that the
 * channel is gone; a window closed since only hears of it in the log. */
void refuse_rejoin(meshcore::Connection *conn, const char *name, const char *slot_text) {
    gint32 slot = -1;
    bool had_slot = read_slot_number(slot_text, &slot);
    if (had_slot && joined_conversation(conn->gc(), slot)) {
        purple_debug_info(MESHCORE_DEBUG_CATEGORY,
                          "Rejoin of '%s': its slot %d is now '%s'\n", name, slot,
                          slot_name(conn, slot) ? slot_name(conn, slot) : "");
        return;
    }
    purple_debug_info(MESHCORE_DEBUG_CATEGORY,
                      "Rejoin of '%s' at sign-on: the radio no longer has it\n", name);
    PurpleConversation *conv = chat_window_named(conn, name);
    if (!conv && had_slot)
        conv = slot_conversation(conn->gc(), slot);
    if (conv)
        mark_gone(conv, purple_conv_chat_get_id(purple_conversation_get_chat_data(conv)));
}

/* The key a join waiting for the list carries when the host made it while
 * being told the account is online (Pidgin's and Finch's autojoin,
 * bitlbee's auto_join of a `chat add` channel): no one typed it. */
constexpr const char *kSignOnKey = "meshcore-at-sign-on";

/* A join the host made at sign-on asks nothing either: the channel's
 * window (bitlbee's IRC channel) says that the radio lacks it and how to
 * add it; a join typed afterwards gets the offer. */
void refuse_sign_on_join(meshcore::Connection *conn, const char *name) {
    purple_debug_info(MESHCORE_DEBUG_CATEGORY,
                      "Join of '%s' at sign-on: the radio has no such channel; not asking\n",
                      name);
    std::string notice =
        name[0] == '#'
            ? "The radio has no channel \"" + std::string(name) +
                  "\"; nothing typed here is sent. To add it to the radio, leave this "
                  "channel and join it again yourself: you will be asked."
            : "The radio has no channel \"" + std::string(name) +
                  "\"; nothing typed here is sent. The radio's channels: " + listing(conn) +
                  ". Set the channel up on the radio, then join it again.";
    GCharPtr shown(g_markup_escape_text(notice.c_str(), -1));
    mark_missing(conn, chat_window_named(conn, name), name, shown.get());
}

void refuse(meshcore::Connection *conn, GHashTable *components, const char *name) {
    purple_debug_info(MESHCORE_DEBUG_CATEGORY,
                      "Join of '%s' refused: the radio has no such channel\n", name);
    purple_serv_got_join_chat_failed(conn->gc(), components);
    if (const char *rejoined_slot = lookup(components, kRejoinKey)) {
        refuse_rejoin(conn, name, rejoined_slot);
        return;
    }
    if (lookup(components, kSignOnKey)) {
        refuse_sign_on_join(conn, name);
        return;
    }
    if (name[0] == '#') {
        offer_to_add(conn, name);
        return;
    }
    GCharPtr primary(g_strdup_printf("The radio has no channel \"%s\".", name));
    GCharPtr secondary(g_strdup_printf(
        "Nothing was joined. The radio's channels: %s. Join one of them, or add the channel "
        "to the radio first.",
        listing(conn).c_str()));
    purple_notify_error(conn->gc(), "Join a channel", primary.get(), secondary.get());
}

GHashTable *copy_components(GHashTable *components) {
    GHashTable *copy = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
    GHashTableIter iter;
    gpointer key, value;
    g_hash_table_iter_init(&iter, components);
    while (g_hash_table_iter_next(&iter, &key, &value))
        g_hash_table_insert(copy, g_strdup(static_cast<const char *>(key)),
                            g_strdup(static_cast<const char *>(value)));
    return copy;
}

} // namespace

bool join_listed_name(meshcore::Connection *conn, const char *name) {
    gint32 slot;
    if (!slot_of_name(conn, name, &slot))
        return false;
    remember_left(conn, slot, false);
    if (!open_slot(conn, slot))
        return false;
    meshcore::messaging::show_held_channel_messages(conn, slot);
    return true;
}

void resolve_pending_joins(meshcore::Connection *conn) {
    std::vector<GHashTablePtr> waiting;
    waiting.swap(conn->channels().pending_joins);
    for (const GHashTablePtr &components : waiting)
        meshcore_join_chat(conn->gc(), components.get());
}

} // namespace channels
} // namespace meshcore


extern "C" void meshcore_join_chat(PurpleConnection *gc, GHashTable *components) noexcept {
    using namespace meshcore::channels;
    meshcore::Connection *conn = connection_of(gc);
    const char *name = components ? lookup(components, "channel") : nullptr;
    /* libpurple cannot hold a chat without a name: it refuses to look one up. */
    if (!name || !*name || !conn)
        return;
    if (meshcore::messaging::components_name_room(conn, components)) {
        meshcore::messaging::join_room(conn, components);
        return;
    }
    const char *id_text = lookup(components, "channel_id");

    if (!conn->channels().known) {
        purple_debug_info(MESHCORE_DEBUG_CATEGORY,
                          "Join of '%s' waits for the radio's channel list\n", name);
        GHashTable *waiting = copy_components(components);
        if (conn->channels().signing_on)
            g_hash_table_replace(waiting, g_strdup(kSignOnKey), g_strdup("1"));
        if (PurpleConversation *open = chat_window_named(conn, name))
            g_hash_table_replace(waiting, g_strdup(kRejoinKey),
                                 g_strdup_printf("%d", purple_conv_chat_get_id(
                                                           purple_conversation_get_chat_data(open))));
        conn->channels().pending_joins.emplace_back(waiting);
        return;
    }
    gint32 slot;
    if (!resolve(conn, name, id_text, &slot)) {
        /* With a live session the list may be minutes old: a channel added
         * on the radio since is read before the join is refused. */
        if (!lookup(components, kAfterReadKey) && conn->connected() &&
            seconds_since_list_read(conn) >= kListFreshSeconds) {
            purple_debug_info(MESHCORE_DEBUG_CATEGORY,
                              "Join of '%s' waits for the radio's channel list, read again\n",
                              name);
            GHashTable *waiting = copy_components(components);
            g_hash_table_replace(waiting, g_strdup(kAfterReadKey), g_strdup("1"));
            conn->channels().pending_joins.emplace_back(waiting);
            meshcore_discover_network(conn);
            return;
        }
        refuse(conn, components, name);
        return;
    }
    purple_debug_info(MESHCORE_DEBUG_CATEGORY, "Join of '%s' resolved to slot %d\n", name, slot);
    remember_left(conn, slot, false);
    if (open_slot(conn, slot))
        meshcore::messaging::show_held_channel_messages(conn, slot);
}

/* Adding a hashtag channel the radio does not have, when the user asks to.
 *
 * A "#name" channel's key comes from its name, so everyone who adds the same
 * name shares it: joining one is a matter of adding it to the radio.  That
 * changes the radio, so the user is asked first.  Once the tool has added
 * it, the channel list is read again and the channel joined from it: only
 * the radio's own list says which slot it got. */
namespace meshcore {
namespace channels {
namespace {

using meshcore::GCharPtr;

using Offer = AddOffer;

/* The offer is freed: it must not be used after. */
void forget(Offer *offer) {
    offer->conn->channels().add_offers.remove_if(
        [offer](const std::unique_ptr<Offer> &held) { return held.get() == offer; });
}

void report_not_added(meshcore::Connection *conn, const std::string &name,
                      const std::string &why) {
    purple_debug_warning(MESHCORE_DEBUG_CATEGORY, "Channel '%s' was not added: %s\n",
                         name.c_str(), why.c_str());
    GCharPtr primary(g_strdup_printf("The channel \"%s\" was not added to the radio.",
                                     name.c_str()));
    purple_notify_error(conn->gc(), "Add a channel", primary.get(), why.c_str());
}

void on_list_read(meshcore::Connection *conn, const std::string &name, GCharPtr output) {
    if (output)
        apply_channel_list(conn, output.get());
    if (!join_listed_name(conn, name.c_str()))
        report_not_added(conn, name, "The radio does not list it.");
}

/* The tool exits 0 either way; a refusal is a line "Error adding channel",
 * which carries no reason of the radio's: the tool prints it when the radio
 * has no free slot or refused the channel.  Any other failure is said as
 * the run's verdict says it. */
void on_added(meshcore::Connection *conn, const std::string &name, GCharPtr output,
              const meshcore::tool::RunVerdict &verdict) {
    const char *said = output ? output.get() : verdict.reason.c_str();
    if (std::strstr(said, "Error adding channel")) {
        report_not_added(conn, name,
                         "The radio refused it: it may have no free channel slot.");
        return;
    }
    if (!output || std::strstr(output.get(), "Error")) {
        std::string why = verdict.reason.empty() ? std::string(output ? output.get() : "")
                                                 : verdict.reason;
        GCharPtr shown(g_utf8_make_valid(g_strstrip(&why[0]), -1));
        if (!*shown)
            shown.reset(g_strdup("the radio tool failed"));
        shown.get()[0] = g_ascii_toupper(shown.get()[0]);
        report_not_added(conn, name, std::string(shown.get()) + ".");
        return;
    }
    if (!meshcore::tool::queue_radio_read(conn, {"get_channels"}, meshcore::tool::RunPriority::User,
                              [name](meshcore::Connection *r, GCharPtr listed,
                                     const meshcore::tool::RunVerdict &) {
                                  on_list_read(r, name, std::move(listed));
                              }))
        report_not_added(conn, name, "The radio tool could not be started.");
}

extern "C" void add_chosen(void *data, int) noexcept {
    auto *offer = static_cast<Offer *>(data);
    meshcore::Connection *conn = offer->conn;
    std::string name = offer->name;
    forget(offer);
    purple_debug_info(MESHCORE_DEBUG_CATEGORY, "Adding channel '%s' to the radio\n",
                      name.c_str());
    try {
        /* The tool puts the channel in the first slot its channel list has
         * free; a live session's list is the one it read at its start, and
         * its "free" slot may hold a channel set up since, which the add
         * would overwrite.  So the add runs where the tool reads the list
         * from the radio first. */
        if (!meshcore::tool::queue_radio_read(
                conn, {"add_channel", name}, meshcore::tool::RunPriority::User,
                [name](meshcore::Connection *r, GCharPtr output,
                       const meshcore::tool::RunVerdict &verdict) {
                    on_added(r, name, std::move(output), verdict);
                }))
            report_not_added(conn, name, "The radio tool could not be started.");
    } catch (...) {
        purple_debug_error(MESHCORE_DEBUG_CATEGORY, "Could not queue adding channel '%s'\n",
                           name.c_str());
    }
}

extern "C" void add_declined(void *data, int) noexcept {
    auto *offer = static_cast<Offer *>(data);
    purple_debug_info(MESHCORE_DEBUG_CATEGORY, "Channel '%s' not added: the user declined\n",
                      offer->name.c_str());
    forget(offer);
}

bool already_asked(meshcore::Connection *conn, const char *name) {
    for (const std::unique_ptr<Offer> &offer : conn->channels().add_offers)
        if (offer->name == name)
            return true;
    return false;
}

/* The radio keeps 31 bytes of a name, and its list is shown without
 * control characters or direction marks (printable_name): a name that
 * would come back otherwise would take a slot and never be found in the
 * list, so that the join would fail after the radio was changed. */
constexpr std::size_t kChannelNameBytes = 31;

bool radio_can_keep(const char *name) {
    return std::strlen(name) <= kChannelNameBytes &&
           g_utf8_validate(name, -1, nullptr) &&
           meshcore::messaging::printable_name(name) == name;
}

} // namespace

void offer_to_add(meshcore::Connection *conn, const char *name) {
    if (!radio_can_keep(name)) {
        GCharPtr shown(g_utf8_make_valid(name, -1));
        purple_debug_info(MESHCORE_DEBUG_CATEGORY, "Not offering to add '%s': unfit name\n",
                          shown.get());
        GCharPtr primary(g_strdup_printf("The channel \"%s\" cannot be added to the radio.",
                                         shown.get()));
        GCharPtr secondary(g_strdup_printf(
            "A channel name holds at most %u bytes, and no line breaks, control characters "
            "or direction marks. Nothing was sent to the radio. The radio's channels: %s.",
            unsigned(kChannelNameBytes), listing(conn).c_str()));
        purple_notify_error(conn->gc(), "Add a channel", primary.get(), secondary.get());
        return;
    }
    if (already_asked(conn, name))
        return;
    conn->channels().add_offers.push_front(std::make_unique<Offer>(Offer{conn, name}));
    Offer *offer = conn->channels().add_offers.front().get();
    GCharPtr primary(g_strdup_printf("Add the channel \"%s\" to the radio?", name));
    GCharPtr secondary(g_strdup_printf(
        "The radio has no channel \"%s\". A hashtag channel is shared by everyone who adds "
        "the same name. The radio's channels: %s.",
        name, listing(conn).c_str()));
    purple_request_action(offer, "Add a channel", primary.get(), secondary.get(), 0,
                          purple_connection_get_account(conn->gc()), nullptr, nullptr, offer, 2,
                          "Add to the radio", G_CALLBACK(add_chosen), "Cancel",
                          G_CALLBACK(add_declined));
}

void free_add_offers(meshcore::Connection *conn) {
    std::list<std::unique_ptr<Offer>> offers;
    offers.swap(conn->channels().add_offers);
    for (const std::unique_ptr<Offer> &offer : offers)
        purple_request_close_with_handle(offer.get());
}

} // namespace channels
} // namespace meshcore
