/* The room list (Pidgin's Tools > Room List, bitlbee's `chat list`): the
 * radio's channels as its last list gave them, with slot and kind, and
 * after them the room servers of its contact list, of the kind "room
 * server".  Joining from it hands libpurple the fields as components, so
 * the hidden "channel" (a room's key prefix, which names it a room) and the
 * "channel_id" field carry what a join resolves. */
#include "channels/channels_internal.h"
#include "messaging/contacts.h"
#include "messaging/messaging.h"

#include <debug.h>

namespace {

using namespace meshcore::channels;

GList *room_fields() {
    GList *fields = nullptr;
    fields = g_list_append(fields, purple_roomlist_field_new(PURPLE_ROOMLIST_FIELD_STRING, "",
                                                             "channel", TRUE));
    fields = g_list_append(fields, purple_roomlist_field_new(PURPLE_ROOMLIST_FIELD_STRING,
                                                             "Slot", "channel_id", FALSE));
    fields = g_list_append(fields, purple_roomlist_field_new(PURPLE_ROOMLIST_FIELD_STRING,
                                                             "Kind", "kind", FALSE));
    return fields;
}

void add_room(PurpleRoomlist *list, meshcore::Connection *conn, gint32 slot) {
    std::string shown = conversation_name(conn, slot);
    const char *name = shown.c_str();
    const char *kind = slot_kind(conn, slot);
    PurpleRoomlistRoom *room =
        purple_roomlist_room_new(PURPLE_ROOMLIST_ROOMTYPE_ROOM, name, nullptr);
    std::string number = std::to_string(slot);
    purple_roomlist_room_add_field(list, room, name);
    purple_roomlist_room_add_field(list, room, number.c_str());
    purple_roomlist_room_add_field(list, room, kind ? kind : "");
    purple_roomlist_room_add(list, room);
}

/* A room server, under its advertised name; joined by its key prefix. */
void add_room_server(PurpleRoomlist *list, const meshcore::messaging::Contact &server) {
    std::string name = server.name.empty()
                           ? server.prefix
                           : meshcore::messaging::printable_name(server.name.c_str());
    PurpleRoomlistRoom *room =
        purple_roomlist_room_new(PURPLE_ROOMLIST_ROOMTYPE_ROOM, name.c_str(), nullptr);
    purple_roomlist_room_add_field(list, room, server.prefix.c_str());
    purple_roomlist_room_add_field(list, room, "");
    purple_roomlist_room_add_field(list, room, "room server");
    purple_roomlist_room_add(list, room);
}

} // namespace

extern "C" PurpleRoomlist *meshcore_roomlist_get_list(PurpleConnection *gc) noexcept {
    meshcore::Connection *conn = connection_of(gc);
    if (!conn)
        return nullptr;
    PurpleRoomlist *list = purple_roomlist_new(purple_connection_get_account(gc));
    purple_roomlist_set_fields(list, room_fields());
    for (gint32 slot = 0; slot < kSlotLimit; ++slot)
        if (slot_name(conn, slot))
            add_room(list, conn, slot);
    if (conn->messaging())
        for (const meshcore::messaging::Contact *server : meshcore::messaging::room_servers(conn))
            add_room_server(list, *server);
    if (!conn->channels().known)
        purple_debug_info(MESHCORE_DEBUG_CATEGORY,
                          "Room list: the radio's channel list is not read yet\n");
    purple_roomlist_set_in_progress(list, FALSE);
    return list;
}
