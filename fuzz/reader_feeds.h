/* How each reader of the tool's output is fed one reply, the way the plugin
 * feeds it: shared by the fuzz targets and the corpus replay tests, which
 * name the readers by their corpus folders. */
#ifndef MESHCORE_READER_FEEDS_H
#define MESHCORE_READER_FEEDS_H

#include "meshcore.h"

#include <string>
#include <vector>

namespace readerfeeds {

/* "channel_list", "received_message", "contact_list", "heard_packet". */
const std::vector<std::string> &readers();

/* One reply (`text`, NUL-terminated as the runner hands it) to `reader`.
 * A contact list is followed by a direct message from each contact it
 * lists (four at most), so that its names reach the conversations. */
void feed(const std::string &reader, meshcore::Connection *record, const char *text);

} // namespace readerfeeds

#endif
