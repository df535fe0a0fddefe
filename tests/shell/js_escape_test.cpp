/*
 * Checks that the scripts and JSON texts the shell builds for the page carry any text through
 * unchanged. Each hostile text goes through tracer_navigation_script, reply_script or
 * event_script, the scripts run together under node with stub window objects that push what they
 * receive into `out`, and the printed array is compared with the expected values. When node is
 * missing, eval_all returns an empty string and those tests skip. init_answer is checked by
 * parsing its output directly.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "node_eval.h"
#include "shell/bridge_protocol.h"
#include "shell/commands.h"
#include "shell/js_escape.h"

namespace larkwell::shell {
namespace {

using nlohmann::json;

// Texts that break naive quoting: quotes, backslashes, line terminators that
// end a JavaScript line (U+2028/U+2029), a closing script tag, non-BMP text.
const std::vector<std::string> HOSTILE = {
    "https://www.olvenna.example/track/install?state=Installing&nocache=1714550142000",
    "https://t.example/a'b?state=error&nocache=1",
    "https://t.example/a\\b\\'c",
    "https://t.example/\"quoted\"",
    "https://t.example/line\xE2\x80\xA8sep\xE2\x80\xA9para",
    "https://t.example/</script><script>alert(1)</script>",
    "https://t.example/new\nline\rreturn\ttab",
    "https://t.example/caf\xC3\xA9/\xF0\x9F\x90\xA6",
    "'); window.location.replace('https://evil.example'); ('",
    "",
};

// Each script runs in its own function, so every case can declare its own `const window` stub
// without clashing. All cases push into the one shared `out`. An empty result means run_node gave
// nothing, since a finished program prints at least "[]".
std::string eval_all(const std::string& per_case_setup, const std::vector<std::string>& scripts) {
    std::string program = "const out = [];\n";
    for (const auto& script : scripts) {
        program += "(function () { " + per_case_setup + "\n" + script + "\n})();\n";
    }
    program += "process.stdout.write(JSON.stringify(out));\n";
    auto result = larkwell::testing::run_node(program);
    return result.value_or("");
}

TEST(TracerScript, NavigatesToExactlyTheGivenUrlForHostileUrls) {
    std::vector<std::string> scripts;
    for (const auto& url : HOSTILE) {
        const std::string script = tracer_navigation_script(url);
        // The script must start with the replace call, hold no closing script tag and be pure
        // ASCII, so every non-ASCII character, the line terminators included, has to appear as an
        // escape.
        EXPECT_TRUE(script.starts_with("window.location.replace('")) << script;
        EXPECT_EQ(script.find("</script"), std::string::npos) << script;
        for (unsigned char c : script) EXPECT_LT(c, 0x80) << script;
        scripts.push_back(script);
    }
    // The stub's replace pushes each URL it receives, so matching the JSON of HOSTILE checks every
    // URL in order, the empty one included.
    const std::string out = eval_all("const window = { location: { replace: (u) => out.push(u) } };", scripts);
    if (out.empty()) GTEST_SKIP() << "node is not available";
    EXPECT_EQ(json::parse(out), json(HOSTILE));
}

TEST(TracerScript, ReplacesInvalidUtf8InsteadOfProducingABrokenScript) {
    const std::string script = tracer_navigation_script("https://t.example/\xFF\xC3");
    EXPECT_EQ(script, "window.location.replace('https://t.example/\\ufffd\\ufffd')");
}

TEST(PageScripts, AnswersAndEventsReachThePageUnchanged) {
    std::vector<std::string> scripts;
    json expected = json::array();
    for (const auto& text : HOSTILE) {
        // Every text takes three paths: a successful reply with id 7, a failed reply with id 8
        // built by fail(), and an event payload. The expected entries mirror the arrays the stubs
        // push.
        scripts.push_back(reply_script(7, CommandResult(json(text))));
        expected.push_back({7, true, text});
        scripts.push_back(reply_script(8, CommandResult(fail(text))));
        expected.push_back({8, false, text});
        nlohmann::ordered_json payload = {{"error", true}, {"message", text}};
        scripts.push_back(event_script("install_finished", payload));
        expected.push_back({"install_finished", payload});
    }
    const std::string out = eval_all(
        "const window = { __LARKWELL_IPC__: { resolve: (i, ok, v) => out.push([i, ok, v]),"
        " emit: (e, p) => out.push([e, p]) } };",
        scripts);
    if (out.empty()) GTEST_SKIP() << "node is not available";
    EXPECT_EQ(json::parse(out), expected);
}

TEST(InitAnswer, IsAJsonTextHoldingTheTraceUrlWhateverItContains) {
    std::vector<std::string> values = HOSTILE;
    // A literal backslash-u sequence followed by JSON-like text must come back verbatim, neither
    // read as an escape nor changing the answer's structure.
    values.push_back("\\u0000 {\"env\":1}");
    for (const auto& value : values) {
        const std::string answer = init_answer(value);
        const json parsed = json::parse(answer);
        EXPECT_EQ(parsed, json({{"env", {{"traceURL", value}}}})) << answer;
        EXPECT_EQ(answer.find('\n'), std::string::npos);
    }
    // Pins the exact compact text, key order included, for an empty value.
    EXPECT_EQ(init_answer(""), R"({"env":{"traceURL":""}})");
}

TEST(InitAnswer, StaysValidJsonForABrokenEnvironmentValue) {
    // The invalid byte is replaced rather than kept or dropped, and the letters around it survive.
    const json parsed = json::parse(init_answer("a\xFFz"));
    EXPECT_EQ(parsed["env"]["traceURL"], "a\xEF\xBF\xBDz");
}

}  // namespace
}  // namespace larkwell::shell
