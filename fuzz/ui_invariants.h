/* What must hold of everything the plugin hands to libpurple for display,
 * whatever the tool printed.  Shared by the fuzz targets (which abort on a
 * broken one) and the reader regression tests (which fail on it). */
#ifndef MESHCORE_UI_INVARIANTS_H
#define MESHCORE_UI_INVARIANTS_H

#include <string>

namespace uichecks {

/* Empty when all hold; else what broke and the text that broke it:
 * - every text written into a conversation is valid UTF-8 and carries no
 *   markup of the radio's (a "<" only as the "<BR>" of a line break);
 * - every sender, member, conversation and buddy-list name is valid UTF-8;
 * - no sender or member name holds a control character, line break or
 *   direction override. */
std::string first_broken();

/* GLib criticals (libpurple's checks on its callers) since the last call. */
int criticals_since_last_call();
/* Counts criticals from now on instead of printing them. */
void count_criticals();

} // namespace uichecks

#endif
