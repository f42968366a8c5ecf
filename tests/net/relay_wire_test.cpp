/*
 * These tests pin the three layers of a relay message: the outer wire text, the envelope with a
 * table's rows, and the sealing that turns an envelope into a payload. Writers are compared with
 * exact text, because key order and left-out keys are part of the format. Readers get both the
 * object form and the positional array form, along with malformed input they must refuse. Sealing
 * is checked by opening with one thing changed at a time.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/base64.h"
#include "net/relay_wire.h"

using namespace tarvik;
using namespace tarvik::relay;

TEST(RelayWire, WritesKeysInOrderAndLeavesAbsentOnesOut) {
    Wire join;
    join.type = "join";
    join.room = "shop-1";
    join.device_id = "d1";
    join.token = "t";
    EXPECT_EQ(write_wire(join), R"({"type":"join","room":"shop-1","device_id":"d1","token":"t"})");
    Wire data;
    data.type = "data";
    data.room = "shop-1";
    data.device_id = "d1";
    data.payload = "QQ==";
    EXPECT_EQ(write_wire(data), R"({"type":"data","room":"shop-1","device_id":"d1","payload":"QQ=="})");
    Wire pong;
    pong.type = "pong";
    // A message with nothing but its type set has to match the constant byte for byte.
    EXPECT_EQ(write_wire(pong), kPong);
}

// Unknown keys are skipped and null counts as absent, but a repeated key, a missing or non-string
// type and trailing text are refused. The array form takes up to six places, so the row with seven
// fails.
TEST(RelayWire, ReadsWhatThePlainProtocolAllowsAndRefusesTheRest) {
    struct Case {
        const char* text;
        bool readable;
        const char* type;
    } cases[] = {
        {R"({"type":"joined"})", true, "joined"},
        {R"(  {"type":"data","payload":null,"extra":{"a":[1]}}  )", true, "data"},
        {R"(["error",null,null,null,null,"invalid_token"])", true, "error"},
        {R"(["ping"])", true, "ping"},
        {R"({"type":"data","seq":7})", true, "data"},
        {R"({"type":"joined","type":"joined"})", false, ""},
        {R"({"room":"x"})", false, ""},
        {R"({"type":5})", false, ""},
        {R"({"type":"data","payload":5})", false, ""},
        {R"({"type":"data"} x)", false, ""},
        {R"(["a",null,null,null,null,null,null])", false, ""},
        {R"([])", false, ""},
        {"not json", false, ""},
        {R"("joined")", false, ""},
    };
    for (const auto& c : cases) {
        auto w = read_wire(c.text);
        EXPECT_EQ(w.has_value(), c.readable) << c.text;
        // EXPECT_EQ does not stop the test, so w may still be empty here and has to be checked
        // before it is dereferenced.
        if (w && c.readable) {
            EXPECT_EQ(w->type, c.type) << c.text;
        }
    }
    auto err = read_wire(R"(["error",null,null,null,null,"invalid_token"])");
    ASSERT_TRUE(err);
    // In the array form the reason is the sixth place, after four nulls that hold the places
    // between.
    EXPECT_EQ(err->reason, "invalid_token");
    auto nul = read_wire(R"({"type":"data","payload":null})");
    ASSERT_TRUE(nul);
    EXPECT_FALSE(nul->payload);
    Wire kept;
    kept.type = "data";
    kept.payload = "x";
    kept.seq = 41;
    kept.batch = 3;
    auto numbered = read_wire(write_wire(kept));
    ASSERT_TRUE(numbered);
    EXPECT_EQ(numbered->seq, 41);
    EXPECT_EQ(numbered->batch, 3);
}

TEST(RelayEnvelope, RoundTripsAndRefusesMalformedOnes) {
    const std::string empty = write_envelope("d1", "shops", "[]");
    EXPECT_EQ(empty, R"({"device_id":"d1","table":"shops","rows":[]})");
    std::string device, table;
    json::Json rows;
    ASSERT_TRUE(read_envelope(write_envelope("d2", "clients", R"([{"record_uid":"u"}])"), device, table, rows));
    EXPECT_EQ(device, "d2");
    EXPECT_EQ(table, "clients");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["record_uid"], "u");
    EXPECT_FALSE(read_envelope(R"(["d3","leads",[],"extra"])", device, table, rows));
    ASSERT_TRUE(read_envelope(R"(["d3","leads",[]])", device, table, rows));
    EXPECT_EQ(table, "leads");
    // In order: no rows, rows that are an object instead of an array, a repeated table key, empty
    // text, and an array one place short of three.
    for (const char* bad : {R"({"device_id":"d","table":"t"})", R"({"device_id":"d","table":"t","rows":{}})",
                            R"({"device_id":"d","table":"t","table":"u","rows":[]})", "", "[1,2]"})
        EXPECT_FALSE(read_envelope(bad, device, table, rows)) << bad;
}

TEST(RelaySealing, OpensOnlyWithTheSameKeyRoomAndSender) {
    const RoomKey key = derive_room_key("a shared key of sixteen+", "room-1");
    const std::string plain = write_envelope("d1", "clients", "[]");
    const std::string sealed = seal_payload(key, "room-1", "d1", plain);
    ASSERT_FALSE(sealed.empty());
    EXPECT_EQ(sealed.find("clients"), std::string::npos);
    auto opened = open_payload(key, "room-1", "d1", sealed);
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_EQ(*opened, plain);
    EXPECT_NE(seal_payload(key, "room-1", "d1", plain), sealed) << "a fresh nonce each time";

    EXPECT_FALSE(open_payload(derive_room_key("another shared key!!", "room-1"), "room-1", "d1", sealed));
    // The room goes into the key derivation, so the same shared key gives another room key for
    // room-2.
    EXPECT_FALSE(open_payload(derive_room_key("a shared key of sixteen+", "room-2"), "room-2", "d1", sealed));
    // Here the key is the right one and only the room name differs, so the sealed bytes themselves
    // must be bound to the room, as they are to the sender in the next check.
    EXPECT_FALSE(open_payload(key, "room-2", "d1", sealed));
    EXPECT_FALSE(open_payload(key, "room-1", "d2", sealed));
    EXPECT_FALSE(open_payload(key, "room-1", "d1", "not base64!"));
    // Valid base64, but too few bytes to be a sealed payload.
    EXPECT_FALSE(open_payload(key, "room-1", "d1", base64_encode("short")));
    auto bytes = base64_decode(sealed);
    ASSERT_TRUE(bytes);
    // One bit is flipped at the start, at offset 13 and in the last byte, each time in a new copy.
    // Encoding the copy again keeps the base64 valid, so the refusal has to come from the opening
    // itself.
    for (std::size_t at : {std::size_t{0}, std::size_t{13}, bytes->size() - 1}) {
        std::string flipped = *bytes;
        flipped[at] ^= 0x01;
        EXPECT_FALSE(open_payload(key, "room-1", "d1", base64_encode(flipped))) << at;
    }
}
