/* Following the nesting of JSON text a character at a time: brackets count
 * only outside strings, and an escaped quote does not end a string.  The
 * tool's replies are told apart by it, whole (a chain's output) or as they
 * stream in (the live session).
 *
 * These are the rules of the JSON the tool prints (Python's json: strings in
 * double quotes only).  The scan json.cpp makes before parsing follows other
 * rules on purpose, json-glib's (single-quoted strings and C comments too),
 * since its bound must count every bracket json-glib descends into: by the
 * rules here a double quote inside single quotes would hide the brackets
 * after it.  Framing by json-glib's rules instead would let one stray quote
 * or "/" "*" in a line of noise swallow the replies after it.  So the two
 * stay apart. */
#ifndef MESHCORE_JSON_NESTING_H
#define MESHCORE_JSON_NESTING_H

namespace meshcore {
namespace json {

class Nesting {
public:
    void feed(char c) {
        if (in_string_) {
            if (escaped_)
                escaped_ = false;
            else if (c == '\\')
                escaped_ = true;
            else if (c == '"')
                in_string_ = false;
        } else if (c == '"') {
            in_string_ = true;
        } else if (c == '{' || c == '[') {
            ++depth_;
        } else if (c == '}' || c == ']') {
            --depth_;
        }
    }
    /* Every bracket opened so far is closed, outside any string. */
    bool closed() const { return depth_ <= 0 && !in_string_; }
    void reset() { *this = Nesting(); }

private:
    int depth_ = 0;
    bool in_string_ = false;
    bool escaped_ = false;
};

} // namespace json
} // namespace meshcore

#endif
