/* Framing of an interactive meshcore-cli session's standard output: see the
 * header for what the tool prints and how replies are told from pushes. */
#include "tool/framing.h"

#include "json/json.h"

#include <algorithm>
#include <cstring>

namespace meshcore {
namespace tool {
namespace {

/* U+E0B0 (a powerline arrow) ends the prompt. */
constexpr const char kArrowPrompt[] = "\xee\x82\xb0";
/* Real values are a few kilobytes; a line or value this long is not the
 * tool's, and holding it would let a broken tool grow us without bound. */
constexpr std::size_t kMaxValueBytes = 1024 * 1024;

bool is_blank(char c) { return c == ' ' || c == '\t'; }

/* Both take the line over, and copy nothing when nothing is to go: a tool
 * gone wild may print a hundred thousand lines. */
std::string without_carriage_returns(std::string line) {
    line.erase(std::remove(line.begin(), line.end(), '\r'), line.end());
    return line;
}

std::string trimmed(std::string line) {
    std::size_t start = 0, end = line.size();
    while (start < end && is_blank(line[start]))
        ++start;
    while (end > start && is_blank(line[end - 1]))
        --end;
    line.erase(end);
    line.erase(0, start);
    return line;
}

/* Commands whose reply is made of messages the tool also prints as pushes. */
bool repeats_pushes(const std::string &word) {
    return word == "sync_msgs" || word == "sm" || word == "recv" || word == "r" ||
           word == "wait_msg" || word == "wm" || word == "trywait_msg" || word == "wmt";
}

/* The one-line error forms the tool prints on standard output. */
bool is_error_line(const std::string &line) {
    return line.rfind("Error", 0) == 0;
}

/* How every line of the tool's packet log opens (handle_log_rx prints the
 * record meshcore_py builds, "raw_hex" first). */
constexpr const char kHeardPacketOpening[] = "{\"raw_hex\": \"";

bool opens_as_heard_packet(const std::string &line) {
    return line.compare(0, sizeof kHeardPacketOpening - 1, kHeardPacketOpening) == 0;
}

/* How the tool's lines about the radio's contacts open (handle_advert,
 * handle_path_update in JSON mode: json.dumps of event and key). */
constexpr const char kAdvertOpening[] = "{\"event\": \"advert\", \"public_key\": \"";
constexpr const char kPathUpdateOpening[] = "{\"event\": \"path_update\", \"public_key\": \"";

bool opens_with(const std::string &line, const char *opening) {
    return line.compare(0, std::strlen(opening), opening) == 0;
}

} // namespace

const char *session_line_contact_news(const std::string &line) {
    const char *kind = opens_with(line, kAdvertOpening)       ? "advert"
                       : opens_with(line, kPathUpdateOpening) ? "path_update"
                                                              : nullptr;
    if (!kind)
        return nullptr;
    json::Nesting nesting;
    for (char c : line)
        nesting.feed(c);
    return nesting.closed() ? kind : nullptr;
}

bool session_line_is_heard_packet(const std::string &line) {
    if (!opens_as_heard_packet(line))
        return false;
    json::Nesting nesting;
    for (char c : line)
        nesting.feed(c);
    return nesting.closed();
}

bool session_value_is_message(const std::string &value) {
    if (value.empty() || value[0] != '{' || value.find('\n') != std::string::npos)
        return false;
    GObjectPtr<JsonParser> parser = json::parse(value.c_str(), nullptr);
    const char *type = json::string_member(json::root_object(parser.get()), "type");
    return type && (g_str_equal(type, "CHAN") || g_str_equal(type, "PRIV"));
}

void SessionFramer::command_sent(const std::string &word) {
    state_ = State::Sent;
    repeats_pushes_ = repeats_pushes(word);
    reply_.clear();
    pushed_.clear();
}

void SessionFramer::feed(const char *data, std::size_t length, std::vector<SessionEvent> &events) {
    std::size_t i = 0;
    while (i < length) {
        const char *newline = static_cast<const char *>(std::memchr(data + i, '\n', length - i));
        std::size_t end = newline ? std::size_t(newline - data) : length;
        std::size_t room = kMaxValueBytes > pending_line_.size() ? kMaxValueBytes - pending_line_.size() : 0;
        pending_line_.append(data + i, std::min(end - i, room));
        if (!newline)
            break;
        std::string line = std::move(pending_line_);
        pending_line_.clear();
        on_line(without_carriage_returns(std::move(line)), events);
        i = end + 1;
    }
}

bool SessionFramer::prompt_in(const std::string &line, bool *echo) const {
    std::size_t arrow = line.find(kArrowPrompt);
    std::size_t after = std::string::npos;
    if (arrow != std::string::npos && arrow > 0) {
        after = arrow + std::strlen(kArrowPrompt);
    } else if (!plain_name_.empty() && line.rfind(plain_name_ + ">", 0) == 0) {
        after = plain_name_.size() + 1;
    }
    if (after == std::string::npos)
        return false;
    *echo = !trimmed(line.substr(after)).empty();
    return true;
}

void SessionFramer::on_line(std::string raw, std::vector<SessionEvent> &events) {
    std::string line = trimmed(raw);
    bool echo = false;
    if (prompt_in(line, &echo)) {
        if (!value_.empty())
            abandon_value(events);
        on_prompt(echo, events);
        return;
    }
    /* Framed first, by its shape: never a reply, never the start of one. */
    if (value_.empty() && opens_as_heard_packet(line)) {
        bool whole = session_line_is_heard_packet(line);
        events.push_back({whole ? SessionEvent::Kind::Heard : SessionEvent::Kind::Noise,
                          std::move(line)});
        return;
    }
    if (value_.empty() && (opens_with(line, kAdvertOpening) || opens_with(line, kPathUpdateOpening))) {
        bool whole = session_line_contact_news(line) != nullptr;
        events.push_back({whole ? SessionEvent::Kind::ContactNews : SessionEvent::Kind::Noise,
                          std::move(line)});
        return;
    }
    if (value_.empty() && (line.empty() || (line[0] != '{' && line[0] != '['))) {
        if (line.empty())
            return;
        if (is_error_line(line))
            on_error_line(std::move(line), events);
        else
            events.push_back({SessionEvent::Kind::Noise, std::move(line)});
        return;
    }
    /* Inside or at the start of a value: follow its nesting. */
    if (!value_.empty())
        value_.push_back('\n');
    for (char c : raw) {
        if (c == '\r')
            continue;
        value_.push_back(c);
        nesting_.feed(c);
    }
    if (value_.size() > kMaxValueBytes) {
        abandon_value(events);
        return;
    }
    if (nesting_.closed()) {
        std::string value = trimmed(value_);
        value_.clear();
        nesting_.reset();
        on_value(std::move(value), events);
    }
}

void SessionFramer::abandon_value(std::vector<SessionEvent> &events) {
    events.push_back({SessionEvent::Kind::Noise, std::move(value_)});
    value_.clear();
    nesting_.reset();
}

void SessionFramer::on_prompt(bool echo, std::vector<SessionEvent> &events) {
    switch (state_) {
    case State::Starting:
        state_ = State::Idle;
        events.push_back({SessionEvent::Kind::Ready, {}});
        break;
    case State::Idle:
        break;
    case State::Sent:
        if (echo)
            state_ = State::InCommand;
        break;
    case State::InCommand:
        if (echo)
            break; /* the line redrawn, as the tool sometimes does */
        std::string text;
        for (const std::string &part : reply_)
            text += part + "\n";
        reply_.clear();
        state_ = State::Idle;
        events.push_back({SessionEvent::Kind::Reply, std::move(text)});
        break;
    }
}

void SessionFramer::on_value(std::string value, std::vector<SessionEvent> &events) {
    if (state_ != State::InCommand) {
        events.push_back({SessionEvent::Kind::Push, std::move(value)});
        return;
    }
    if (session_value_is_message(value)) {
        /* `recv` prints the message it was pushed once more as its reply. */
        bool repeat = repeats_pushes_ &&
                      std::find(pushed_.begin(), pushed_.end(), value) != pushed_.end();
        if (repeat) {
            events.push_back({SessionEvent::Kind::Noise, "repeated by the command: " + value});
        } else {
            pushed_.push_back(value);
            events.push_back({SessionEvent::Kind::Push, std::move(value)});
        }
        return;
    }
    if (repeats_pushes_ && value[0] == '[') {
        events.push_back({SessionEvent::Kind::Noise, "repeated by sync_msgs: " + value});
        value = "[]";
    }
    reply_.push_back(std::move(value));
}

void SessionFramer::on_error_line(std::string line, std::vector<SessionEvent> &events) {
    if (state_ == State::InCommand)
        reply_.push_back(std::move(line));
    else
        events.push_back({SessionEvent::Kind::Noise, std::move(line)});
}

} // namespace tool
} // namespace meshcore
