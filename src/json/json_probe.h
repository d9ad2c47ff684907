/* Readers of the JSON subsystem that only its tests use: kept beside the
 * others in json.cpp so that they follow the same rules, declared here so
 * that no plugin code picks them up.  Nothing in the plugin needs these. */
#ifndef MESHCORE_JSON_PROBE_H
#define MESHCORE_JSON_PROBE_H

#include "json/json.h"

namespace meshcore {
namespace json {

/* A boolean member; `fallback` for anything else. */
gboolean boolean_member_or(JsonObject *object, const char *name, gboolean fallback);

} // namespace json
} // namespace meshcore

#endif
