/* Reading the tool's JSON replies.
 *
 * Every reply meshcore-cli prints comes in here as text: parse() turns it
 * into a json-glib parser (the caller owns it), refusing nesting deep enough
 * to overrun the stack in json-glib's recursive descent and keeping a NUL
 * escape from cutting a peer's text short.  The readers below then take one
 * member at a time out of an object the parser owns: what they return is
 * borrowed from that parser and lives as long as it does.
 *
 * The replies come from a radio any peer can send to, so no member is
 * trusted to have the type it should.  The typed readers never raise
 * json-glib's criticals (which its own accessors do for an object or array
 * where a value was asked for): they say "not found" or give the fallback.
 */
#ifndef MESHCORE_JSON_H
#define MESHCORE_JSON_H

#include "meshcore.h"

#include <json-glib/json-glib.h>

namespace meshcore {
namespace json {

/* Parses `text` (NULL reads as empty); NULL, with the parser's message in
 * *error, on failure. */
GObjectPtr<JsonParser> parse(const char *text, GError **error);
/* The root object of a parsed reply; NULL for no parser or another root. */
JsonObject *root_object(JsonParser *parser);
/* TRUE when `text` is a JSON object without an "error" member: the only form
 * in which the tool reports that a command was carried out. */
bool reply_is_success(const char *text);

/* A node as an object or array; NULL for no node or one of another kind. */
JsonObject *object_of(JsonNode *node);
JsonArray *array_of(JsonNode *node);

/* Strict readers: the member when it has that type, else "not found". */
/* A string member; NULL when missing, null or not a string. */
const char *string_member(JsonObject *object, const char *name);
/* An integer member into *value; FALSE (and *value untouched) when it is
 * missing or not an integer (52.0 is a number, not an integer). */
bool find_integer_member(JsonObject *object, const char *name, gint64 *value);
gint64 integer_member_or(JsonObject *object, const char *name, gint64 fallback);
/* A number, integer or not; `fallback` for anything else. */
double number_member_or(JsonObject *object, const char *name, double fallback);
JsonObject *object_member(JsonObject *object, const char *name);
JsonArray *array_member(JsonObject *object, const char *name);

/* Readers that convert as json_object_get_int_member and
 * json_object_get_double_member do: `fallback` only when the member is
 * missing; a double, integer or boolean converted (a double beyond what an
 * integer holds gives 0, where a C cast would be undefined); anything else,
 * null included, 0. */
gint64 coerced_integer_member(JsonObject *object, const char *name, gint64 fallback);
double coerced_number_member(JsonObject *object, const char *name, double fallback);

} // namespace json
} // namespace meshcore

#endif
