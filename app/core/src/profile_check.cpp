/*
 * Decides whether a text can serve as a profile and, when it cannot, gives one message, with the
 * line, column and excerpt where a place is known. A quick scan passes the plain cases; the rest
 * go through ordered checks for emptiness, invalid bytes, JSON nesting, YAML syntax and the kinds
 * of a few top-level keys. During the YAML parse an event handler only gathers facts, which are
 * judged afterwards. The first check that fails gives the answer, so their order decides which
 * problem is shown.
 */
#include "vonelo/app/profile_check.hpp"

#include "vonelo/app/profile_scan.hpp"

#include "vonelo/app/texts.hpp"
#include "vonelo/platform/utf8.hpp"
#include "vonelo/protocol/core_config.hpp"

#include <nlohmann/json.hpp>
#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/parser.h>

#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <vector>

namespace vonelo::app {
namespace {

namespace lines = protocol::config_lines;

// The line as the page cuts it: at LF, with a CR before it dropped.
std::string lineText(std::string_view text, int line) {
    std::size_t begin = 0;
    for (int i = 1; i < line; ++i) {
        const auto end = text.find('\n', begin);
        if (end == std::string_view::npos)
            return {};
        begin = end + 1;
    }
    auto end = text.find('\n', begin);
    auto found = text.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin);
    if (found.ends_with('\r'))
        found.remove_suffix(1);
    return std::string(found);
}

// A line of 0 means the place is unknown, and the excerpt then stays empty.
ProfileProblem problem(std::string_view text, std::string message, int line = 0, int column = 0) {
    ProfileProblem p{std::move(message), line, column, {}};
    if (line > 0)
        p.excerpt = lineText(text, line);
    return p;
}

ProfileProblem problemAt(std::string_view text, std::string message, const YAML::Mark& mark) {
    if (mark.is_null())
        return problem(text, std::move(message));
    return problem(text, std::move(message), mark.line + 1, mark.column + 1);
}

// An alias has a kind of its own because its target is not looked up; the shape checks let it
// through.
enum class Kind { scalar, null, alias, sequence, map };

// Follows the parser's events without building a tree: an alias is one event, however much it stands
// for, so a text of aliases of aliases costs no more than its length.
class Events final : public YAML::EventHandler {
  public:
    struct Member {
        Kind kind;
        YAML::Mark keyMark;
    };

    int documents = 0;
    YAML::Mark secondDocument = YAML::Mark::null_mark();
    // Stays empty when the text holds no document, for instance only comments; an empty optional
    // does not equal Kind::map, so that text is refused too.
    std::optional<Kind> root;
    // The first document's top-level keys, first occurrence each.
    std::map<std::string, Member> topLevel;
    std::optional<YAML::Mark> repeatedKey;

    void OnDocumentStart(const YAML::Mark& mark) override {
        if (++documents == 2)
            secondDocument = mark;
    }
    void OnDocumentEnd() override {}
    void OnNull(const YAML::Mark& mark, YAML::anchor_t) override { leaf(mark, Kind::null, nullptr); }
    void OnAlias(const YAML::Mark& mark, YAML::anchor_t) override { leaf(mark, Kind::alias, nullptr); }
    void OnScalar(const YAML::Mark& mark, const std::string&, YAML::anchor_t,
                  const std::string& value) override {
        leaf(mark, Kind::scalar, &value);
    }
    void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t,
                         YAML::EmitterStyle::value) override {
        open(mark, Kind::sequence);
    }
    void OnSequenceEnd() override { close(); }
    void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t,
                    YAML::EmitterStyle::value) override {
        open(mark, Kind::map);
    }
    void OnMapEnd() override { close(); }

  private:
    struct Frame {
        bool map = false;
        bool atKey = true;
        std::set<std::string, std::less<>> keys;
        std::string key;
        YAML::Mark keyMark;
    };

    // Runs when a node begins, before its own frame is pushed, so frames_.back() is the collection
    // that holds it and no frame means it is the root. Nodes after the first document are ignored.
    void node(const YAML::Mark& mark, Kind kind, const std::string* value) {
        if (documents > 1)
            return;
        if (frames_.empty()) {
            root = kind;
            return;
        }
        Frame& frame = frames_.back();
        if (frame.map && frame.atKey) {
            // A null, alias or collection used as a key comes without text, so it is not compared
            // and cannot count as repeated.
            frame.key = value ? *value : std::string();
            frame.keyMark = mark;
            // A merge key may stand beside keys it brings; only a key written twice is refused.
            if (value && *value != "<<" && !frame.keys.insert(*value).second && !repeatedKey)
                repeatedKey = mark;
        } else if (frame.map && frames_.size() == 1) {
            // One open frame means the parent is the root mapping. For `rules: [a]`, the scalar
            // sets key to "rules", done() turns to the value, and the sequence start is recorded
            // here; `a` then sees two frames.
            topLevel.try_emplace(frame.key, Member{kind, frame.keyMark});
        }
    }
    // A node is complete: in a mapping, keys and values take turns.
    void done() {
        if (!frames_.empty() && frames_.back().map)
            frames_.back().atKey = !frames_.back().atKey;
    }
    void leaf(const YAML::Mark& mark, Kind kind, const std::string* value) {
        node(mark, kind, value);
        done();
    }
    void open(const YAML::Mark& mark, Kind kind) {
        // The parent is told first, since emplace_back makes the new collection the last frame.
        // The parent's turn passes only in close().
        node(mark, kind, nullptr);
        frames_.emplace_back();
        frames_.back().map = kind == Kind::map;
    }
    void close() {
        // Popped before done(), so that the turn changes in the parent and not in the collection
        // just closed.
        if (!frames_.empty())
            frames_.pop_back();
        done();
    }

    std::vector<Frame> frames_;
};

// Where the first byte that is not UTF-8 is, as line and column (characters counted from 1).
std::optional<std::pair<int, int>> firstInvalidByte(std::string_view text) {
    const std::size_t invalid = platform::utf8::firstInvalid(text);
    if (invalid == std::string_view::npos)
        return std::nullopt;
    const std::string_view before = text.substr(0, invalid);
    int line = 1;
    std::size_t lineStart = 0;
    for (std::size_t at = before.find('\n'); at != std::string_view::npos; at = before.find('\n', at + 1)) {
        ++line;
        lineStart = at + 1;
    }
    // The bytes before the invalid one are well formed, so steps of whole characters land on it.
    // After "é", two bytes but one column, a bad byte is at column 2.
    int column = 1;
    for (std::size_t at = lineStart; at < invalid; at += lines::decodeAt(text, at).length)
        ++column;
    return std::pair(line, column);
}

// A JSON object nested deeper than the builder reads.
bool nestedTooDeeply(std::string_view text) {
    using protocol::config_object::Refusal;
    if (!lines::dropLeadingBlanksAndBreaks(text).starts_with('{'))
        return false;
    auto members = protocol::config_object::Members::parse(text);
    if (members)
        return false;
    // The first reader can leave the decision to the library. Refusals other than tooDeep give
    // false, so the YAML parse gets to judge the text.
    if (members.error() == Refusal::leftToLibrary) {
        auto parsed = protocol::config_object::parseWithLibrary(text);
        return !parsed && parsed.error() == Refusal::tooDeep;
    }
    return members.error() == Refusal::tooDeep;
}

} // namespace

std::expected<void, ProfileProblem> checkProfile(std::string_view text) {
    // A false here means only that the scan was unsure, so the text is parsed in full rather than
    // refused.
    if (plainlyAcceptableProfile(text))
        return {};
    return checkProfileByParsing(text);
}

std::expected<void, ProfileProblem> checkProfileByParsing(std::string_view text) {
    if (lines::dropLeadingBlanksAndBreaks(text).empty())
        return std::unexpected(problem(text, std::string(texts::kProfileEmpty)));
    if (auto invalid = firstInvalidByte(text))
        return std::unexpected(
            problem(text, std::string(texts::kProfileNotUTF8), invalid->first, invalid->second));
    if (nestedTooDeeply(text))
        return std::unexpected(problem(text, std::string(protocol::configNestedTooDeeplyText)));

    Events events;
    std::istringstream in{std::string(text)};
    try {
        YAML::Parser parser(in);
        // A second document is refused whatever it holds.
        while (events.documents < 2 && parser.HandleNextDocument(events)) {
        }
    } catch (const YAML::DeepRecursion& e) {
        // DeepRecursion derives from ParserException, so its handler has to come first or it would
        // be reported as unreadable text.
        return std::unexpected(problemAt(text, std::string(texts::kYamlTooDeep), e.mark));
    } catch (const YAML::ParserException& e) {
        // The first problem in the text is the one to show.
        if (events.repeatedKey && events.repeatedKey->pos < e.mark.pos)
            return std::unexpected(
                problemAt(text, std::string(texts::kYamlRepeatedKey), *events.repeatedKey));
        return std::unexpected(
            problemAt(text, std::string(texts::kYamlUnreadable) + "（" + e.msg + "）", e.mark));
    } catch (const YAML::Exception& e) {
        return std::unexpected(
            problemAt(text, std::string(texts::kYamlUnreadable) + "（" + e.msg + "）", e.mark));
    }
    // Tested before the document count: keys are compared only in the first document, so a
    // repeated one stands before the second document.
    if (events.repeatedKey)
        return std::unexpected(problemAt(text, std::string(texts::kYamlRepeatedKey), *events.repeatedKey));
    if (events.documents > 1)
        return std::unexpected(
            problemAt(text, std::string(texts::kYamlSeveralDocuments), events.secondDocument));
    if (events.root != Kind::map)
        return std::unexpected(problem(text, std::string(texts::kNotAProfile), 1, 1));
    for (const std::string_view key : {"proxies", "proxy-groups", "rules"}) {
        auto member = events.topLevel.find(std::string(key));
        // `rules:` with no value and `rules: *r` pass; `rules: abc` and `rules: {a: 1}` are
        // refused, with the key's place rather than the value's.
        if (member != events.topLevel.end() &&
            (member->second.kind == Kind::scalar || member->second.kind == Kind::map))
            return std::unexpected(problemAt(text, texts::notAList(key), member->second.keyMark));
    }
    if (auto providers = events.topLevel.find("proxy-providers");
        providers != events.topLevel.end() &&
        (providers->second.kind == Kind::scalar || providers->second.kind == Kind::sequence))
        return std::unexpected(
            problemAt(text, std::string(texts::kProvidersNotAMapping), providers->second.keyMark));
    return {};
}

} // namespace vonelo::app
