/* Channel numbering and components, shared inside the channels subsystem. */
#ifndef MESHCORE_CHANNELS_H
#define MESHCORE_CHANNELS_H

#include "meshcore.h"

/* The number a channel name stands for when no "channel_id" is given. */
gint32 meshcore_channel_number_from_name(const char *name);

/* atoi's reading of a number, keeping the low 32 bits of what it reads, so
 * that names and ids beyond the int range agree with the chat ids that
 * discovery derives from the radio's 64-bit channel numbers. */
gint32 meshcore_read_channel_number(const char *text);

/* A components table as the host stores it: "channel" and, when `channel_id`
 * is not NULL, "channel_id".  Values are owned copies. */
GHashTable *meshcore_components_new(const char *channel, const char *channel_id);

/* The channel number under which this connection last joined `name`. */
bool meshcore_known_channel_number(MeshcoreProtocolData *record, const char *name,
                                   gint32 *channel);

#endif
