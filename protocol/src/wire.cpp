/*
 * Turns requests and replies into JSON and back, and wraps the text in frames with a 4-byte
 * length. Both decoders first bound the nesting with a plain scan, then parse, then insist on the
 * exact members expected. Requests go through a streaming reader to spare copies, while replies
 * are parsed into a JSON value and read according to the request they answer. FrameDecoder gathers
 * a frame across as many feed calls as it takes.
 */
#include "vonelo/protocol/messages.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <optional>

namespace vonelo::protocol {

using Json = nlohmann::json;

namespace {

constexpr std::string_view kGetVersion = "getVersion";
constexpr std::string_view kStartCore = "startCore";
constexpr std::string_view kStopCore = "stopCore";
constexpr std::string_view kGetCoreStatus = "getCoreStatus";

// Merges several lambdas into one visitor. std::visit must be able to call it for each
// alternative, so a message type added to a variant without a lambda here fails to compile.
template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// Returns false so that a decoder can set the error and leave in one statement.
bool fail(std::string& error, std::string text) {
    error = std::move(text);
    return false;
}

// True when no array or object in the text is nested deeper than `limit`. Brackets
// inside strings do not count. It looks at each byte once and allocates nothing, so
// a frame of a million '[' costs no more than reading it (the parser would build a
// value for each level).
bool nestedAtMost(std::string_view text, std::size_t limit) {
    std::size_t depth = 0;
    bool inString = false;
    bool escaped = false;
    for (char c : text) {
        // Inside a string only an unescaped quote matters. In `"\"["` the backslash makes the next
        // quote plain text, so the string goes on and the bracket is not counted.
        if (inString) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            // With a limit of 1, `{"a":[1]}` fails at the '[', where depth becomes 2.
            if (++depth > limit)
                return false;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return true;
}

// With exceptions turned off, malformed text yields a discarded value, which has to be tested
// before the type is.
bool parseObject(std::string_view text, Json& json, std::string& error) {
    if (!nestedAtMost(text, kMaxRequestDepth))
        return fail(error, "nested too deeply");
    // nlohmann rejects ill-formed UTF-8 inside strings while parsing.
    json = Json::parse(text.begin(), text.end(), nullptr, false);
    if (json.is_discarded())
        error = "not JSON";
    else if (!json.is_object())
        error = "not a JSON object";
    else
        return true;
    return false;
}

// A request is one object of strings. It is read with a handler of our own rather
// than into a JSON value, so each string is moved out of the parser instead of
// copied: a config can fill most of a 32 MiB frame, and each copy of it counts.
// Members that are not strings are kept as empty optionals; nesting is refused.
using FlatObject = std::map<std::string, std::optional<std::string>, std::less<>>;

// Receives the parser's events in order: key stores a name, and the value event that follows files
// it through member. Returning false from a handler stops the parse, and error then tells why.
class FlatObjectReader {
  public:
    explicit FlatObjectReader(FlatObject& out) : out_(out) {}

    bool null() { return member(std::nullopt); }
    bool boolean(bool) { return member(std::nullopt); }
    bool number_integer(Json::number_integer_t) { return member(std::nullopt); }
    bool number_unsigned(Json::number_unsigned_t) { return member(std::nullopt); }
    bool number_float(Json::number_float_t, const Json::string_t&) { return member(std::nullopt); }
    bool string(Json::string_t& value) { return member(std::move(value)); }
    bool binary(Json::binary_t&) { return refuse("not a JSON object"); }
    // The first object raises the depth from 0 to 1 and is accepted; one met inside it finds depth
    // 1 and is refused.
    bool start_object(std::size_t) {
        if (depth_++ == 0)
            return true;
        return refuse("a request holds only strings");
    }
    bool key(Json::string_t& name) {
        // Repeats are caught here because emplace would silently keep the first value and drop the
        // second.
        if (out_.contains(name))
            return refuse("a member appears twice");
        key_ = std::move(name);
        return true;
    }
    bool end_object() {
        --depth_;
        return true;
    }
    // The same event has two meanings: at depth 0 the whole text is an array, deeper down it is a
    // member's value.
    bool start_array(std::size_t) {
        return refuse(depth_ == 0 ? "not a JSON object" : "a request holds only strings");
    }
    bool end_array() { return true; }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
        return refuse("not JSON");
    }

    const std::string& error() const { return error_; }

  private:
    // At depth 0 there is no key yet: the text is a bare value such as `"x"` or `7`.
    bool member(std::optional<std::string> value) {
        if (depth_ == 0)
            return refuse("not a JSON object");
        out_.emplace(std::move(key_), std::move(value));
        return true;
    }
    bool refuse(std::string why) {
        // Keeps the first reason, so a later refusal cannot hide the cause.
        if (error_.empty())
            error_ = std::move(why);
        return false;
    }

    // Only a reference, so the map must outlive the reader.
    FlatObject& out_;
    std::size_t depth_ = 0;
    std::string key_;
    std::string error_;
};

// On failure the map may still hold the members read before the parse stopped, so use it only when
// this returns true.
bool parseFlatObject(std::string_view text, FlatObject& members, std::string& error) {
    if (!nestedAtMost(text, kMaxRequestDepth))
        return fail(error, "nested too deeply");
    FlatObjectReader reader(members);
    // nlohmann rejects ill-formed UTF-8 inside strings while parsing.
    if (!Json::sax_parse(text.begin(), text.end(), &reader))
        return fail(error, reader.error().empty() ? "not JSON" : reader.error());
    return true;
}

// Exactly these members, each a string.
bool hasExactStringMembers(const Json& object, std::initializer_list<std::string_view> names) {
    // Equal sizes plus each name being found rule out extra members, provided the names given are
    // distinct.
    if (object.size() != names.size())
        return false;
    for (auto name : names) {
        auto it = object.find(std::string(name));
        if (it == object.end() || !it->is_string())
            return false;
    }
    return true;
}

} // namespace

std::string_view operationName(const Request& request) {
    return std::visit(Overloaded{
                          [](const GetVersionRequest&) { return kGetVersion; },
                          [](const StartCoreRequest&) { return kStartCore; },
                          [](const StopCoreRequest&) { return kStopCore; },
                          [](const GetCoreStatusRequest&) { return kGetCoreStatus; },
                      },
                      request);
}

// Writes compact JSON: a StopCoreRequest becomes `{"op":"stopCore"}`. Only a start request adds
// members, and decodeRequest demands exactly these names.
std::string encodeRequest(const Request& request) {
    Json json = Json::object();
    json["op"] = operationName(request);
    if (auto* start = std::get_if<StartCoreRequest>(&request)) {
        json["corePath"] = start->corePath;
        json["resourceDir"] = start->resourceDir;
        json["config"] = start->config;
    }
    // Texts that are not UTF-8 cannot travel; they become U+FFFD rather than an exception.
    return json.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The reply carries no operation name, so decodeReply has to be told which request it answers.
std::string encodeReply(const Reply& reply) {
    Json json = std::visit(Overloaded{
                               [](const VersionReply& r) { return Json{{"version", r.version}}; },
                               [](const StartReply& r) {
                                   return Json{{"message", r.message ? Json(*r.message) : Json(nullptr)}};
                               },
                               [](const StopReply&) { return Json::object(); },
                               [](const StatusReply& r) {
                                   // No number while no core runs: the answer stays what it always was.
                                   Json status{{"running", r.running}};
                                   // Run 0 stands for no run and is left out; decodeReply turns a
                                   // missing number back into 0.
                                   if (r.run != 0)
                                       status["run"] = r.run;
                                   if (r.ended)
                                       status["ended"] =
                                           Json{{"run", r.ended->run}, {"error", r.ended->lastError}};
                                   return status;
                               },
                           },
                           reply);
    return json.dump(-1, ' ', false, Json::error_handler_t::replace);
}

namespace codec {

// Assigns out only on success; on failure error holds the reason and out is unchanged.
bool decodeRequest(std::string_view text, Request& out, std::string& error) {
    FlatObject members;
    if (!parseFlatObject(text, members, error))
        return false;
    auto op = members.find("op");
    // An op that is present but not a string was stored as an empty optional, and counts as
    // missing too.
    if (op == members.end() || !op->second)
        return fail(error, "missing operation");
    const std::string name = *op->second;
    if (name == kGetVersion || name == kStopCore || name == kGetCoreStatus) {
        // These operations take no arguments, so op must be the only member.
        if (members.size() != 1)
            return fail(error, "unexpected members for " + name);
        if (name == kGetVersion)
            out = GetVersionRequest{};
        else if (name == kStopCore)
            out = StopCoreRequest{};
        else
            out = GetCoreStatusRequest{};
        return true;
    }
    if (name == kStartCore) {
        // Asks contains first because operator[] would insert a missing key.
        auto isText = [&](const char* key) { return members.contains(key) && members[key].has_value(); };
        if (members.size() != 4 || !isText("corePath") || !isText("resourceDir") || !isText("config"))
            return fail(error, "startCore needs exactly the strings corePath, resourceDir and config");
        // Moves the texts out of the map, which the checks above make valid: each optional is
        // known to hold a string. The config can be large, so copying it would cost memory.
        StartCoreRequest start{std::move(*members["corePath"]), std::move(*members["resourceDir"]),
                               std::move(*members["config"])};
        // The helper hands these to the C library, which would read a path only up to
        // the NUL: "/etc/shadow\0/anything" must not become "/etc/shadow".
        for (const std::string* member : {&start.corePath, &start.resourceDir, &start.config})
            if (member->find('\0') != std::string::npos)
                return fail(error, "a string holds a NUL character");
        out = std::move(start);
        return true;
    }
    return fail(error, "unknown operation");
}

// Picks the expected shape from the request, not from the reply's content. As in decodeRequest,
// out is assigned only once every check has passed.
bool decodeReply(std::string_view text, const Request& answering, Reply& out, std::string& error) {
    Json json;
    if (!parseObject(text, json, error))
        return false;
    return std::visit(
        Overloaded{
            [&](const GetVersionRequest&) {
                if (!hasExactStringMembers(json, {"version"}))
                    return fail(error, "version reply needs exactly the string version");
                out = VersionReply{json["version"].get<std::string>()};
                return true;
            },
            [&](const StartCoreRequest&) {
                auto it = json.find("message");
                // The member must be present even when there is nothing to report:
                // `{"message":null}` is accepted and `{}` is not.
                if (json.size() != 1 || it == json.end() || !(it->is_null() || it->is_string()))
                    return fail(error, "start reply needs exactly message (string or null)");
                out = it->is_null() ? StartReply{} : StartReply{it->get<std::string>()};
                return true;
            },
            [&](const StopCoreRequest&) {
                if (!json.empty())
                    return fail(error, "stop reply must be empty");
                out = StopReply{};
                return true;
            },
            [&](const GetCoreStatusRequest&) {
                // A helper of an earlier build says only whether a core runs.
                auto isRun = [](const Json& value) {
                    // A negative or fractional number is not stored as unsigned, so -1 and 1.0
                    // both fail before get is called.
                    return value.is_number_unsigned() && value.get<std::uint64_t>() <= kMaxRun;
                };
                auto it = json.find("running");
                auto run = json.find("run");
                auto ended = json.find("ended");
                const bool runValid = run == json.end() || isRun(*run);
                // An end is told only while nothing runs, and names the run it ended.
                const bool endedValid =
                    ended == json.end() ||
                    (it != json.end() && *it == false && ended->is_object() && ended->size() == 2 &&
                     ended->contains("run") && isRun((*ended)["run"]) && (*ended)["run"] != 0 &&
                     ended->contains("error") && (*ended)["error"].is_string());
                // Counts the members that are allowed and present, so any other one makes the
                // sizes differ. `{"running":false,"run":3}` gives 2 and matches; adding an unknown
                // key makes the object's size 3 and is refused.
                const std::size_t members = 1 + (run != json.end()) + (ended != json.end());
                if (json.size() != members || it == json.end() || !it->is_boolean() || !runValid ||
                    !endedValid)
                    return fail(error, "status reply needs the boolean running and at most "
                                       "the run number and how the last run ended");
                StatusReply status{it->get<bool>(), run == json.end() ? 0 : run->get<std::uint64_t>()};
                if (ended != json.end())
                    status.ended =
                        RunEnd{(*ended)["run"].get<std::uint64_t>(), (*ended)["error"].get<std::string>()};
                out = std::move(status);
                return true;
            },
        },
        answering);
}

} // namespace codec

// Takes what the current frame still needs and returns how many bytes that was; the caller keeps
// the rest. Once the status has left needMore, further calls take nothing.
std::size_t FrameDecoder::feed(std::string_view bytes) {
    std::size_t taken = 0;
    if (status_ != Status::needMore)
        return taken;
    if (headerSize_ < kFrameHeaderSize) {
        // The header may arrive split over several calls, so its bytes are collected until all are
        // there.
        while (headerSize_ < kFrameHeaderSize && taken < bytes.size())
            header_[headerSize_++] = bytes[taken++];
        if (headerSize_ < kFrameHeaderSize)
            return taken;
        // The length is big-endian: bytes 0, 0, 1, 2 give 258. The cast to uint8_t stops a byte of
        // 0x80 or above from being sign-extended where char is signed.
        length_ = (std::size_t(std::uint8_t(header_[0])) << 24) |
                  (std::size_t(std::uint8_t(header_[1])) << 16) |
                  (std::size_t(std::uint8_t(header_[2])) << 8) | std::size_t(std::uint8_t(header_[3]));
        // Refused on the header alone, before any payload is stored.
        if (length_ > maxSize_) {
            status_ = Status::tooLarge;
            return taken;
        }
    }
    // Stops at the end of this payload: with 10 bytes wanted, 4 held and 9 offered, it takes 6.
    std::size_t part = std::min(length_ - payload_.size(), bytes.size() - taken);
    if (part > 0) {
        // Room for the whole payload only once some of it has come: a header alone
        // makes nobody hold megabytes.
        if (payload_.empty())
            payload_.reserve(length_);
        payload_.append(bytes.substr(taken, part));
        taken += part;
    }
    // Also completes a frame of length 0 as soon as its header is read.
    if (payload_.size() == length_)
        status_ = Status::complete;
    return taken;
}

// Until the header is complete the length is unknown, so only the rest of the header is reported.
// While the status is needMore the result is above zero, which receiveFrame relies on: it takes a
// read of zero bytes for a closed connection.
std::size_t FrameDecoder::missing() const {
    if (status_ != Status::needMore)
        return 0;
    if (headerSize_ < kFrameHeaderSize)
        return kFrameHeaderSize - headerSize_;
    return length_ - payload_.size();
}

// Writes the length with the highest byte first, matching feed: 300 becomes the bytes 0, 0, 1, 44.
// The size has to fit in 32 bits, and sendFrame checks its limit before calling this.
std::string encodeFrame(std::string_view payload) {
    std::string frame;
    frame.reserve(4 + payload.size());
    auto n = static_cast<std::uint32_t>(payload.size());
    frame += static_cast<char>(n >> 24);
    frame += static_cast<char>(n >> 16);
    frame += static_cast<char>(n >> 8);
    frame += static_cast<char>(n);
    frame += payload;
    return frame;
}

} // namespace vonelo::protocol
