/*
 * Pins down the text form of the sync messages and the faults reported when a text does not read.
 * Messages go out through to_json and come back through read_client_message or
 * read_server_message, which give either a message or an error whose wording is checked to the
 * letter. The reading tests compare messages by writing them again, so they rest on the writer
 * test being right. The rendering by render_server_message is a separate form, checked for its
 * shape, for leaving hint keys out and for staying short.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json.h"
#include "sync/messages.h"

namespace tarvik::sync {
namespace {

using json::Json;

// Builds a changes message whose brackets nest exactly depth levels. For 127 the row value is 125
// opening and 125 closing brackets. A depth of 2 gives an empty list; below that the count is
// negative and turns into a huge size in the std::string constructor, so callers must pass at
// least 2.
std::string nested_rows(int depth) {
    // The message object and "rows" are two levels; the row value brings the rest.
    return R"({"type":"changes","table":"t","rows":[)" + std::string(depth - 2, '[') + std::string(depth - 2, ']') +
           R"(],"next_since":null})";
}

// One message with the exact text it must be written as; the name serves only to tell the cases
// apart in failure output.
struct WriteCase {
    const char* name;
    // The outer variant lets both directions share one table. It also keeps apart client::Peers
    // and server::Peers, which are written as the same text.
    std::variant<ClientMessage, ServerMessage> message;
    std::string text;
};

// The visitor receives a whole ClientMessage or ServerMessage, not the single kind inside it, so
// overload resolution picks the to_json of the right side.
std::string written(const std::variant<ClientMessage, ServerMessage>& m) {
    return std::visit([](const auto& v) { return to_json(v); }, m);
}

// Whole strings are compared, so key order, the absence of spaces and the treatment of absent
// values are all fixed here. An absent since, next_since or email is written as null, while an
// absent psk in a hint drops the key altogether: hint "a" ends after addr, hint "b" ends with
// "psk":"k". An empty psk in a hello is still written, as "".
TEST(SyncMessages, WriterIsCompactTypeFirstFieldsInOrder) {
    const std::vector<WriteCase> cases = {
        {"hello", ClientMessage{client::Hello{2, "dev-1", "Касса 2", ""}},
         R"({"type":"hello","version":2,"device_id":"dev-1","device_name":"Касса 2","psk":""})"},
        {"pull without cursor", ClientMessage{client::Pull{"clients", std::nullopt}},
         R"({"type":"pull","table":"clients","since":null})"},
        {"pull with cursor", ClientMessage{client::Pull{"orders", "17"}},
         R"({"type":"pull","table":"orders","since":"17"})"},
        {"join", ClientMessage{client::Join{2, "g", "Гость", "", "tok", true}},
         R"({"type":"join","version":2,"device_id":"g","device_name":"Гость","psk":"","token":"tok","consume":true})"},
        {"hints, a key left out when absent",
         ClientMessage{
             client::Peers{{PeerHint{"a", "A", "10.0.0.2:7654", std::nullopt}, PeerHint{"b", "B", "h:1", "k"}}}},
         R"({"type":"peers","peers":[{"id":"a","name":"A","addr":"10.0.0.2:7654"},{"id":"b","name":"B","addr":"h:1","psk":"k"}]})"},
        {"empty hints", ClientMessage{client::Peers{}}, R"({"type":"peers","peers":[]})"},
        {"bye", ClientMessage{client::Bye{}}, R"({"type":"bye"})"},
        {"welcome", ServerMessage{server::Welcome{"srv", "Склад"}},
         R"({"type":"welcome","server_id":"srv","server_name":"Склад"})"},
        {"rejected with escapes", ServerMessage{server::Rejected{"a\"b\\c\n\x01"}},
         R"({"type":"rejected","reason":"a\"b\\c\n\u0001"})"},
        {"changes",
         ServerMessage{server::Changes{"t", {Json{{"id", 1}, {"name", "x"}}, Json(5), Json("s")}, std::nullopt}},
         R"({"type":"changes","table":"t","rows":[{"id":1,"name":"x"},5,"s"],"next_since":null})"},
        {"empty changes", ServerMessage{server::Changes{"t", {}, "c"}},
         R"({"type":"changes","table":"t","rows":[],"next_since":"c"})"},
        {"error", ServerMessage{server::Error{"нет"}}, R"({"type":"error","message":"нет"})"},
        {"join grant", ServerMessage{server::JoinGrant{"h", "Хост", "Продавец", std::nullopt}},
         R"({"type":"join_grant","host_id":"h","host_name":"Хост","role_name":"Продавец","email":null})"},
        {"server hints", ServerMessage{server::Peers{{PeerHint{"a", "A", "x:2", std::nullopt}}}},
         R"({"type":"peers","peers":[{"id":"a","name":"A","addr":"x:2"}]})"},
        // A text that is not UTF-8 is still written, with a replacement character.
        {"broken text", ServerMessage{server::Error{"a\xff"}}, "{\"type\":\"error\",\"message\":\"a\xEF\xBF\xBD\"}"},
    };
    // EXPECT rather than ASSERT, so that one wrong text does not hide the cases after it.
    for (const auto& c : cases) EXPECT_EQ(written(c.message), c.text) << c.name;
}

// Writes, reads and writes again, then compares the two texts. A field that the reader loses or
// alters shows up as a difference, which is why optional fields appear both filled and absent
// among the samples.
TEST(SyncMessages, EveryWrittenMessageReadsBackTheSame) {
    const std::vector<ClientMessage> clients = {
        client::Hello{2, "d", "n", "k"},
        client::Pull{"t", std::nullopt},
        client::Pull{"t", "c"},
        client::Join{2, "d", "n", "", "tok", false},
        client::Peers{{PeerHint{"a", "A", "h:1", std::nullopt}, PeerHint{"b", "B", "h:2", "k"}}},
        client::Bye{},
    };
    for (const auto& m : clients) {
        auto back = read_client_message(to_json(m));
        // ASSERT is needed here: *back on the next line has no message to give when reading
        // failed.
        ASSERT_TRUE(back) << to_json(m) << ": " << back.error();
        EXPECT_EQ(to_json(*back), to_json(m));
    }
    // Rows are free-form JSON, so the changes sample mixes an integer, a fraction, null, a
    // boolean, a nested array and a bare negative number, which all have to survive the trip.
    const std::vector<ServerMessage> servers = {
        server::Welcome{"s", "n"},
        server::Rejected{"r"},
        server::Changes{"t", {Json{{"a", Json::array({1, 2.5, nullptr, true})}}, Json(-3)}, "c"},
        server::Error{"e"},
        server::JoinGrant{"h", "n", std::nullopt, "e@x"},
        server::Peers{{}},
    };
    for (const auto& m : servers) {
        auto back = read_server_message(to_json(m));
        ASSERT_TRUE(back) << to_json(m) << ": " << back.error();
        EXPECT_EQ(to_json(*back), to_json(m));
    }
}

// Shows how lenient the reader is: the type may stand last, whitespace may surround every token,
// unknown keys are skipped even when repeated, and an absent optional field equals null. A new
// field added to a message must not break these texts.
TEST(SyncMessages, ReaderTakesWhatTheFormAllows) {
    // Each text must read as the message written on the right.
    const std::vector<std::pair<std::string, ClientMessage>> clients = {
        {R"({"type":"pull","table":"t"})", client::Pull{"t", std::nullopt}},
        {R"({"type":"pull","table":"t","since":null})", client::Pull{"t", std::nullopt}},
        {R"({"version":2,"device_id":"d","device_name":"n","psk":"","extra":[1,{"x":2}],"type":"hello"})",
         client::Hello{2, "d", "n", ""}},
        {" \r\n\t{ \"type\" : \"hello\" , \"version\" : 2 , \"device_id\" : \"d\" , \"device_name\" : \"n\" , "
         "\"psk\" : \"\" } \n",
         client::Hello{2, "d", "n", ""}},
        {R"({"type":"bye","psk":"x","x":1,"x":2,"version":"junk"})", client::Bye{}},
        // Fields of another variant are no fields of this one.
        {R"({"type":"pull","table":"t","version":"two","consume":3,"peers":5,"peers":[7]})",
         client::Pull{"t", std::nullopt}},
        {R"({"type":"peers","peers":[{"id":"a","name":"A","addr":"h:1","psk":null,"extra":1}]})",
         client::Peers{{PeerHint{"a", "A", "h:1", std::nullopt}}}},
        {R"({"type":"hello","version":4294967295,"device_id":"\u0414\ud83d\ude00","device_name":"\/","psk":""})",
         client::Hello{4294967295u, "Д\xF0\x9F\x98\x80", "/", ""}},
    };
    for (const auto& [text, expected] : clients) {
        auto m = read_client_message(text);
        ASSERT_TRUE(m) << text << ": " << m.error();
        EXPECT_EQ(to_json(*m), to_json(expected)) << text;
    }
    // Leaving out next_since, role_name or email reads like null, but an empty rows list still has
    // to be present. The nested_rows(127) case is the deepest nesting accepted; the server fault
    // test shows 128 refused.
    const std::vector<std::pair<std::string, ServerMessage>> servers = {
        {R"({"type":"changes","table":"t","rows":[1,"x",null,[]],"next_since":null})",
         server::Changes{"t", {Json(1), Json("x"), Json(nullptr), Json::array()}, std::nullopt}},
        {R"({"type":"changes","table":"t","rows":[]})", server::Changes{"t", {}, std::nullopt}},
        {R"({"type":"join_grant","host_id":"h","host_name":"n"})",
         server::JoinGrant{"h", "n", std::nullopt, std::nullopt}},
        {R"({"type":"peers","peers":[]})", server::Peers{}},
        {nested_rows(127),
         server::Changes{"t", {Json::parse(std::string(125, '[') + std::string(125, ']'))}, std::nullopt}},
    };
    for (const auto& [text, expected] : servers) {
        auto m = read_server_message(text);
        // The text is cut to 80 characters because the nested case would fill the log with
        // brackets.
        ASSERT_TRUE(m) << text.substr(0, 80) << ": " << m.error();
        EXPECT_EQ(to_json(*m), to_json(expected)) << text.substr(0, 80);
    }
}

// The keys come in the reverse of the written order, so each value must be matched by key and not
// by position. The psk is read and passed on here; leaving it out is the work of merge_peer_hints
// and of the rendering.
TEST(SyncMessages, HintKeysReadAsGiven) {
    auto m = read_server_message(R"({"type":"peers","peers":[{"psk":"k","addr":"h:1","name":"N","id":"i"}]})");
    ASSERT_TRUE(m) << m.error();
    // std::get throws if another kind was read. The reference points into m, so m has to outlive
    // it.
    const auto& hints = std::get<server::Peers>(*m).peers;
    ASSERT_EQ(hints.size(), 1u);
    EXPECT_EQ(hints[0].id, "i");
    EXPECT_EQ(hints[0].name, "N");
    EXPECT_EQ(hints[0].addr, "h:1");
    EXPECT_EQ(hints[0].psk, "k");
}

// A text that must not read and the complete error message expected for it.
struct FaultCase {
    std::string text;
    std::string fault;
};

// Faults come in two groups. Those met while scanning the text or choosing the variant end with a
// line and column; those in the fields of a known variant have no position. The version cases mark
// the range: 4294967296 and -1 are an invalid value, while 2.0 and "2" are an invalid type, even
// though 2.0 is a whole number.
TEST(SyncMessages, ClientReaderNamesEachFault) {
    // Completes a hello with valid fields, so that the version in front of it is the only thing
    // wrong.
    const std::string hello_tail = R"(,"device_id":"d","device_name":"n","psk":""})";
    const std::vector<FaultCase> cases = {
        // Scanning faults, with where reading stopped.
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   ", "EOF while parsing a value at line 1 column 3"},
        {R"({"type":"hello",)", "EOF while parsing an object at line 1 column 16"},
        {R"({"type":"hello" x)", "expected `,` or `}` at line 1 column 17"},
        {R"({"type":"bye",})", "trailing comma at line 1 column 15"},
        {R"({type:"bye"})", "key must be a string at line 1 column 2"},
        {R"({"type" "bye"})", "expected `:` at line 1 column 9"},
        {R"({"type":"bye","x":tru})", "expected ident at line 1 column 22"},
        {R"({"type":"bye","x":-})", "invalid number at line 1 column 20"},
        {R"({"type":"bye","x":1e999})", "number out of range at line 1 column 23"},
        {R"({"type":"bye","x":"\q"})", "invalid escape at line 1 column 21"},
        {R"({"type":"bye","x":"\ud800"})", "lone leading surrogate in hex escape at line 1 column 25"},
        {"{\"type\":\"bye\",\"x\":\"a\nb\"}",
         "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
        {"{\"type\":\"bye\",\"x\":\"\xff\"}", "invalid UTF-8 in string at line 1 column 20"},
        {R"({"type":"bye","x":[1,2)", "EOF while parsing a list at line 1 column 22"},
        {R"({"type":"bye"} {"type":"bye"})", "trailing characters at line 1 column 16"},
        {"{\n  \"type\": \"bye\"\n}\nx", "trailing characters at line 4 column 1"},
        {"\"hello\"",
         "invalid type: string \"hello\", expected internally tagged enum ClientMessage at line 1 column 7"},
        {"12", "invalid type: integer `12`, expected internally tagged enum ClientMessage at line 1 column 2"},
        {"true", "invalid type: boolean `true`, expected internally tagged enum ClientMessage at line 1 column 4"},
        {"null", "invalid type: null, expected internally tagged enum ClientMessage at line 1 column 4"},
        {R"(["hello"])", "invalid type: sequence, expected internally tagged enum ClientMessage at line 1 column 9"},
        {R"({"version":2})", "missing field `type` at line 1 column 13"},
        {R"({"type":"bye","type":"bye"})", "duplicate field `type` at line 1 column 21"},
        {R"({"type":5})", "invalid type: integer `5`, expected variant identifier at line 1 column 9"},
        {R"({"type":null})", "invalid type: null, expected variant identifier at line 1 column 12"},
        {R"({"type":"Hello"})",
         "unknown variant `Hello`, expected one of `hello`, `pull`, `join`, `peers`, `bye` at line 1 column 15"},
        {R"({"type":"welcome"})",
         "unknown variant `welcome`, expected one of `hello`, `pull`, `join`, `peers`, `bye` at line 1 column 17"},
        // Field faults, without a position.
        {R"({"type":"hello","version":2,"device_id":"d","device_name":"n"})", "missing field `psk`"},
        {R"({"type":"hello","device_id":"d","device_name":"n","psk":""})", "missing field `version`"},
        {R"({"type":"join","version":2,"device_id":"d","device_name":"n","psk":"","token":"t"})",
         "missing field `consume`"},
        {R"({"type":"pull"})", "missing field `table`"},
        {R"({"type":"peers"})", "missing field `peers`"},
        {R"({"type":"pull","table":"a","table":"b"})", "duplicate field `table`"},
        {R"({"type":"pull","table":"a","since":null,"since":"x"})", "duplicate field `since`"},
        {R"({"type":"peers","peers":[],"peers":[]})", "duplicate field `peers`"},
        {R"({"type":"hello","version":"2")" + hello_tail, "invalid type: string \"2\", expected u32"},
        {R"({"type":"hello","version":2.0)" + hello_tail, "invalid type: floating point `2.0`, expected u32"},
        {R"({"type":"hello","version":-1)" + hello_tail, "invalid value: integer `-1`, expected u32"},
        {R"({"type":"hello","version":4294967296)" + hello_tail, "invalid value: integer `4294967296`, expected u32"},
        {R"({"type":"hello","version":2,"device_id":5,"device_name":"n","psk":""})",
         "invalid type: integer `5`, expected a string"},
        {R"({"type":"hello","version":2,"device_id":"d","device_name":"n","psk":null})",
         "invalid type: null, expected a string"},
        {R"({"type":"pull","table":"t","since":7})", "invalid type: integer `7`, expected a string"},
        {R"({"type":"join","version":2,"device_id":"d","device_name":"n","psk":"","token":"t","consume":1})",
         "invalid type: integer `1`, expected a boolean"},
        {R"({"type":"peers","peers":{}})", "invalid type: map, expected a sequence"},
        {R"({"type":"peers","peers":[5]})", "invalid type: integer `5`, expected struct PeerHint"},
        {R"({"type":"peers","peers":[{"id":"a","name":"A"}]})", "missing field `addr`"},
        {R"({"type":"peers","peers":[{"id":"a","id":"b","name":"A","addr":"h"}]})", "duplicate field `id`"},
        {R"({"type":"peers","peers":[{"id":"a","name":"A","addr":"h","psk":5}]})",
         "invalid type: integer `5`, expected a string"},
    };
    for (const auto& c : cases) {
        auto m = read_client_message(c.text);
        // Has to hold before error() is read, since a successful result carries no error.
        ASSERT_FALSE(m) << c.text;
        EXPECT_EQ(m.error().message, c.fault) << c.text;
    }
}

// The same rules seen from the server side, where the list of known variants differs: hello is
// unknown here, just as welcome is unknown to the client reader.
TEST(SyncMessages, ServerReaderNamesEachFault) {
    // The depth fault points at the bracket that opens level 128. In nested_rows(128) the text up
    // to and including the bracket of rows takes 38 characters and 126 more brackets follow,
    // giving 164. In the error message 34 characters precede the brackets and the object is level
    // 1, so level 128 lies at 34 + 127 = 161. The second case also shows that the limit holds
    // inside an ignored field.
    const std::vector<FaultCase> cases = {
        {"\"x\"", "invalid type: string \"x\", expected internally tagged enum ServerMessage at line 1 column 3"},
        {R"({"type":"hello"})",
         "unknown variant `hello`, expected one of `welcome`, `rejected`, `changes`, `error`, `join_grant`, `peers` at "
         "line 1 column 15"},
        {R"({"type":"changes","table":"t","rows":"x"})", "invalid type: string \"x\", expected a sequence"},
        {R"({"type":"changes","table":"t"})", "missing field `rows`"},
        {R"({"type":"welcome","server_id":"s"})", "missing field `server_name`"},
        {R"({"type":"join_grant","host_id":"h","host_name":"n","email":false})",
         "invalid type: boolean `false`, expected a string"},
        {R"({"type":"rejected"})", "missing field `reason`"},
        {R"({"type":"error","message":[]})", "invalid type: sequence, expected a string"},
        {nested_rows(128), json::depth_fault_text() + " at line 1 column 164"},
        {"{\"type\":\"error\",\"message\":\"m\",\"x\":" + std::string(200, '[') + std::string(200, ']') + "}",
         json::depth_fault_text() + " at line 1 column 161"},
    };
    for (const auto& c : cases) {
        auto m = read_server_message(c.text);
        ASSERT_FALSE(m) << c.text.substr(0, 80);
        EXPECT_EQ(m.error().message, c.fault) << c.text.substr(0, 80);
    }
}

// The rendering is no JSON: it names the variant, wraps optional values in Some or None and
// escapes quotes, backslashes and newlines inside strings.
TEST(SyncMessages, RenderingNamesTheVariantAndNeverAKey) {
    // Hint "a" has a key and hint "b" has none, yet both render alike, so not even the presence of
    // a key can be told. Rows appear as compact JSON, separated by a comma and a space.
    const std::vector<std::pair<std::optional<ServerMessage>, std::string>> cases = {
        {std::nullopt, "None"},
        {server::Rejected{"неверный PSK"}, R"(Some(Rejected { reason: "неверный PSK" }))"},
        {server::Welcome{"s", "Касса"}, R"(Some(Welcome { server_id: "s", server_name: "Касса" }))"},
        {server::Error{"a\"b\\c\nd"}, R"(Some(Error { message: "a\"b\\c\nd" }))"},
        {server::JoinGrant{"h", "Хост", "Продавец", std::nullopt},
         R"(Some(JoinGrant { host_id: "h", host_name: "Хост", role_name: Some("Продавец"), email: None }))"},
        {server::Peers{{PeerHint{"a", "A", "h:1", "secret-key"}, PeerHint{"b", "B", "h:2", std::nullopt}}},
         R"(Some(Peers { peers: [PeerHint { id: "a", name: "A", addr: "h:1" }, PeerHint { id: "b", name: "B", addr: "h:2" }] }))"},
        {server::Peers{}, R"(Some(Peers { peers: [] }))"},
        {server::Changes{"t", {Json{{"id", 1}}, Json(2)}, "c"},
         R"(Some(Changes { table: "t", rows: [{"id":1}, 2], next_since: Some("c") }))"},
    };
    for (const auto& [m, text] : cases) EXPECT_EQ(render_server_message(m), text);
}

TEST(SyncMessages, RenderedBatchStaysShort) {
    // Together the rows hold about half a million characters, far more than the rendering may give
    // back.
    std::vector<Json> rows(500, Json{{"name", std::string(1000, 'x')}});
    std::string text = render_server_message(server::Changes{"clients", rows, std::nullopt});
    // A single full row already has over 1000 characters, so this holds only if long rows are cut
    // as well as the number of rows.
    EXPECT_LT(text.size(), 1000u);
    // The text counts the rows left out: 500 - 497 = 3 are shown.
    EXPECT_NE(text.find("ещё 497"), std::string::npos) << text;
}

}  // namespace
}  // namespace tarvik::sync
