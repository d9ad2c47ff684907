// How the sim's own files (the state file and the run logs) hold values.
// Byte strings are JSON strings when they are valid UTF-8 without NULs and
// {"hex": "..."} otherwise, so texts of any bytes survive a save. Reading
// goes through json-glib, with each member's type checked: a member of the
// wrong type reads as its fallback, a broken hex string is a StateError.
#pragma once

#include "json_writer.h"

#include <json-glib/json-glib.h>

#include <memory>
#include <string>
#include <string_view>

namespace sim {

void write_bytes_value(JsonWriter& w, std::string_view bytes);
void write_bytes(JsonWriter& w, std::string_view name, std::string_view bytes);

struct ParserUnref {
    void operator()(JsonParser* parser) const { g_object_unref(parser); }
};
using ParserPtr = std::unique_ptr<JsonParser, ParserUnref>;

// The parsed document, or nothing (with `error` set) when `text` is not JSON.
ParserPtr parse_document(std::string_view text, std::string* error);
JsonNode* document_root(const ParserPtr& parser);

JsonArray* array_member(JsonObject* obj, const char* name);
JsonObject* object_member(JsonObject* obj, const char* name);
bool has_number(JsonObject* obj, const char* name);
long long int_member(JsonObject* obj, const char* name, long long fallback = 0);
double number_member(JsonObject* obj, const char* name, double fallback = 0);
bool bool_member(JsonObject* obj, const char* name, bool fallback = false);
std::string bytes_value(JsonNode* node);
std::string bytes_member(JsonObject* obj, const char* name);

}  // namespace sim
