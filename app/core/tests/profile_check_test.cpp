// The profile check the ways in that bypass the page make: what it accepts, and what it refuses with which
// text at which place.

#include "vonelo/app/profile_check.hpp"
#include "vonelo/protocol/core_config.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vonelo::app {

// Runs checkProfile over a table of texts and holds each one to acceptance or to one expected
// problem, meaning its message, line, column and quoted line. Each table entry becomes a test of
// its own through GoogleTest's value parameters, and the single test body branches on whether the
// entry carries a problem. The PrintTo overloads stand beside the types they print because
// GoogleTest finds them by argument-dependent lookup; with them a failure shows a readable problem
// and the entry's name.
void PrintTo(const ProfileProblem& p, std::ostream* os) {
    *os << "{" << p.message << ", line " << p.line << ", column " << p.column << ", \"" << p.excerpt << "\"}";
}

namespace {

struct Case {
    const char* name;
    std::string text;
    // Nothing: accepted.
    std::optional<ProfileProblem> problem;
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

// Wraps the number 1 in the given count of arrays, so nestedArrays(2) is [[1]]. A mapping around
// it adds one more level.
std::string nestedArrays(std::size_t levels) {
    return std::string(levels, '[') + "1" + std::string(levels, ']');
}

// Must stay above kCases, which copies it: globals in one source file are initialised from top to
// bottom.
const std::string kTooDeep(protocol::configNestedTooDeeplyText);

// Lines and columns count from 1: the second "mode" in RepeatedKeyInJSON opens at column 18.
// AliasesOfAliases is short, but its six levels of nine would unfold to 531441 items. At the
// nesting limit the outer mapping takes one level, hence maxConfigNesting - 1 arrays.
// JSONAHundredThousandDeep also repeats a key, so the depth has to be reported ahead of the
// repetition.
const Case kCases[] = {
    {"Profile",
     "mode: rule\nproxies:\n  - {name: a, type: ss, server: 1.2.3.4, port: 1, cipher: x, password: y}\n"
     "rules:\n  - MATCH,DIRECT\n",
     std::nullopt},
    {"JSONObject", R"({"mode": "rule", "proxies": [], "rules": ["MATCH,DIRECT"]})", std::nullopt},
    {"NullLists", "proxies:\nproxy-groups: ~\nrules:\nproxy-providers:\n", std::nullopt},
    {"MergeKeysBesideTheirKeys", "x: &b {mode: rule}\n<<: *b\nmode: global\n", std::nullopt},
    {"SameKeyInSiblingMappings", "proxies:\n  - name: a\n  - name: a\n", std::nullopt},
    {"AliasesOfAliases",
     "a: &a [x, x, x, x, x, x, x, x, x]\nb: &b [*a, *a, *a, *a, *a, *a, *a, *a, *a]\n"
     "c: &c [*b, *b, *b, *b, *b, *b, *b, *b, *b]\nd: &d [*c, *c, *c, *c, *c, *c, *c, *c, *c]\n"
     "e: &e [*d, *d, *d, *d, *d, *d, *d, *d, *d]\nf: [*e, *e, *e, *e, *e, *e, *e, *e, *e]\n",
     std::nullopt},
    {"CRLF", "mode: rule\r\nrules:\r\n  - MATCH,DIRECT\r\n", std::nullopt},
    {"Empty", " \n\t\n", ProfileProblem{"配置内容为空", 0, 0, ""}},
    {"UnclosedFlow", "mode: rule\nproxies: [a, b\nrules: []\n",
     ProfileProblem{"YAML 格式错误：无法解析这一处（end of sequence flow not found）", 3, 6, "rules: []"}},
    {"BadIndent", "dns:\n  enable: true\n   ipv6: false\n",
     ProfileProblem{"YAML 格式错误：无法解析这一处（illegal map value）", 3, 8, "   ipv6: false"}},
    {"RepeatedTopLevelKey", "mode: rule\nrules: []\nmode: global\n",
     ProfileProblem{"YAML 格式错误：同一层级出现了重复的键", 3, 1, "mode: global"}},
    {"RepeatedNestedKey", "dns:\n  enable: true\n  enable: false\n",
     ProfileProblem{"YAML 格式错误：同一层级出现了重复的键", 3, 3, "  enable: false"}},
    {"RepeatedKeyInJSON", R"({"mode": "rule", "mode": "global"})",
     ProfileProblem{"YAML 格式错误：同一层级出现了重复的键", 1, 18, R"({"mode": "rule", "mode": "global"})"}},
    {"TwoDocuments", "mode: rule\n---\nmode: global\n",
     ProfileProblem{"YAML 格式错误：只能包含一份配置（不能有多个 --- 分隔的文档）", 2, 1, "---"}},
    {"List", "- a\n- b\n",
     ProfileProblem{"这不是代理配置：配置应由 proxies:、proxy-groups:、rules: 等键组成", 1, 1, "- a"}},
    {"Word", "https://example.com/subscription\n",
     ProfileProblem{"这不是代理配置：配置应由 proxies:、proxy-groups:、rules: 等键组成", 1, 1,
                    "https://example.com/subscription"}},
    {"RulesNotAList", "mode: rule\nrules: MATCH,DIRECT\n",
     ProfileProblem{"“rules”应当是一个列表（每项以 - 开头）", 2, 1, "rules: MATCH,DIRECT"}},
    {"ProxiesAMapping", "proxies:\n  a: 1\n",
     ProfileProblem{"“proxies”应当是一个列表（每项以 - 开头）", 1, 1, "proxies:"}},
    {"ProvidersAList", "proxy-providers: [a]\n",
     ProfileProblem{"“proxy-providers”应当是名称到订阅设置的映射", 1, 1, "proxy-providers: [a]"}},
    {"NotUTF8", "mode: rule\nname: \"a\xFF\"\n",
     ProfileProblem{"配置不是 UTF-8 文本，请用 UTF-8 编码保存后再导入", 2, 9, "name: \"a\xFF\""}},
    {"JSONAtTheNestingLimit", "{\"b\": " + nestedArrays(protocol::maxConfigNesting - 1) + "}", std::nullopt},
    {"JSONPastTheNestingLimit", "{\"b\": " + nestedArrays(protocol::maxConfigNesting) + "}",
     ProfileProblem{kTooDeep, 0, 0, ""}},
    {"JSONAHundredThousandDeep", "{\"b\": 1, \"b\": " + nestedArrays(100'000) + "}",
     ProfileProblem{kTooDeep, 0, 0, ""}},
    {"YAMLAHundredThousandDeep", "b: " + nestedArrays(100'000) + "\n",
     ProfileProblem{"YAML 格式错误：列表或映射嵌套的层数太多", 1, 0, ""}},
};

class ProfileCheck : public ::testing::TestWithParam<Case> {};

TEST_P(ProfileCheck, AcceptsOrNamesTheProblemAndWhere) {
    const auto& c = GetParam();
    const auto checked = checkProfile(c.text);
    if (!c.problem) {
        // The message is only evaluated when the expectation fails, so error() is not read from an
        // accepted result.
        EXPECT_TRUE(checked.has_value()) << checked.error().message;
        return;
    }
    ASSERT_FALSE(checked.has_value());
    if (c.problem->line > 0 && c.problem->column == 0) {
        // Where a deep parser stops is its own business; that it names a place is ours.
        EXPECT_EQ(checked.error().message, c.problem->message);
        EXPECT_EQ(checked.error().line, c.problem->line);
        EXPECT_GT(checked.error().column, 0);
        return;
    }
    EXPECT_EQ(checked.error(), *c.problem);
}

// The entry's name becomes part of the test's name, so it must be unique and made of letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(Cases, ProfileCheck, ::testing::ValuesIn(kCases),
                         [](const auto& test) { return std::string(test.param.name); });

} // namespace
} // namespace vonelo::app
