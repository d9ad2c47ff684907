/* Channel numbering and components, shared inside the channels subsystem. */
#ifndef MESHCORE_CHANNELS_H
#define MESHCORE_CHANNELS_H

#include "meshcore.h"

#include <blist.h>

/* The number a channel name stands for when no "channel_id" is given. */
gint32 meshcore_channel_number_from_name(const char *name);

/* atoi's reading of a number, keeping the low 32 bits of what it reads, so
 * that names and ids beyond the int range agree with the chat ids that
 * discovery derives from the radio's 64-bit channel numbers. */
gint32 meshcore_read_channel_number(const char *text);

/* The channel number under which this connection last joined `name`. */
bool meshcore_known_channel_number(MeshcoreProtocolData *record, const char *name,
                                   gint32 *channel);

/* The chat id of a channel number read from the tool: its low 32 bits, as
 * the join reads the same number back from "channel_id". */
gint32 meshcore_chat_id_of(gint64 channel);

/* A discovered channel: a chat entry in `group` unless the account has one
 * of that name, and a joined conversation unless this connection has one with
 * the channel's chat id. */
void meshcore_add_discovered_channel(MeshcoreProtocolData *record, PurpleGroup *group,
                                     gint64 channel, const char *display_name);

#endif
