// A long client list over REST goes out in chunks while its rows are read: the client gets the
// very bytes the whole reply would carry, and a client that stops reading midway holds up
// neither the other requests nor the database.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "clients_app.h"

using namespace tarvik;
using json::Json;

namespace {

class StreamedList : public test::ClientsApp {
protected:
    void SetUp() override {
        ClientsApp::SetUp();
        owner();
        user_with("plain", {});
        plain_ = token_for("plain", "pw");
        // About 10 MB of list, well past what the sockets buffer between a writer and a client
        // that has stopped reading; a tenth of the cards are the viewer's own, so both masked and
        // open phones go out.
        const std::int64_t me = *lock_db(state())->scalar_int("SELECT id FROM users WHERE username = 'plain'");
        exec(fmt::format(
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 8000) "
            "INSERT INTO clients (record_uid, updated_utc, device_id, full_name, phone, note, shop_id, created_at, "
            "updated_at, created_by_id) SELECT 'uid-' || i, '2024-01-01T09:00:00+00:00', 'dev', "
            "'Клиент ' || (i * 7919 % 8000), '+7 900 ' || printf('%07d', i), hex(zeroblob(600)), 1 + i % 3, "
            "'2024-01-01T09:00:00+00:00', '2024-01-01T09:00:00+00:00', CASE WHEN i % 10 = 0 THEN {} END FROM n",
            me));
    }
    test::Headers auth() const { return {{"Authorization", "Bearer " + plain_}}; }
    std::string plain_;
};

// A socket that asks for the list, reads the first bytes of the reply and then nothing more.
class StalledReader {
public:
    StalledReader(std::uint16_t port, const std::string& token) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int small = 4096;
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        const std::string req = fmt::format(
            "GET /api/clients HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer {}\r\n\r\n", port, token);
        EXPECT_EQ(::send(fd_, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
        char buf[2048];
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        head_.assign(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
    }
    ~StalledReader() { ::close(fd_); }
    const std::string& first_bytes() const { return head_; }

private:
    int fd_ = -1;
    std::string head_;
};

TEST_F(StreamedList, ChunksCarryTheBytesOfTheWholeReply) {
    test::HttpClient http(rest_port());
    const auto streamed = http.get("/api/clients", auth());
    ASSERT_EQ(streamed.status, 200);
    EXPECT_EQ(*streamed.header("Transfer-Encoding"), "chunked");
    EXPECT_EQ(*streamed.header("Content-Type"), "application/json");
    EXPECT_EQ(streamed.header("Content-Length"), nullptr);
    EXPECT_GT(streamed.body.size(), 8u << 20);

    // HTTP/1.0 takes no chunks: the same list goes out whole, with its length.
    test::HttpClient old(rest_port());
    old.send_raw(fmt::format("GET /api/clients HTTP/1.0\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer {}\r\n\r\n",
                             rest_port(), plain_));
    const auto whole = old.read_reply();
    ASSERT_EQ(whole.status, 200);
    ASSERT_NE(whole.header("Content-Length"), nullptr);
    EXPECT_TRUE(whole.body == streamed.body) << "the streamed reply differs from the whole one";

    // The page's command writes the same list for the same viewer.
    sign_in("plain", "pw");
    auto page = call("list_clients");
    ASSERT_TRUE(page.ok) << page.message();
    EXPECT_TRUE(page.value == body_of(streamed));
    auto rows = body_of(streamed);
    ASSERT_EQ(rows.size(), 8000u);
    std::size_t hidden = 0;
    for (const auto& r : rows) hidden += r["phone_hidden"] == true;
    EXPECT_EQ(hidden, 7200u);

    // The same connection goes on to its next request; a short list keeps its length.
    const auto next = http.get("/api/clients?shop_id=2&company_id=999", auth());
    EXPECT_EQ(next.status, 200);
    EXPECT_EQ(body_of(next).size(), 2667u);
    const auto small = http.get("/api/clients/first", auth());
    EXPECT_EQ(small.status, 200);
    EXPECT_NE(small.header("Content-Length"), nullptr);
}

TEST_F(StreamedList, AClientThatStopsReadingHoldsUpNothing) {
    const std::string whole = rest("GET", "/api/clients", plain_).body;
    const auto started = std::chrono::steady_clock::now();
    {
        StalledReader stalled(rest_port(), plain_);
        EXPECT_TRUE(stalled.first_bytes().starts_with("HTTP/1.1 200")) << stalled.first_bytes();
        EXPECT_NE(stalled.first_bytes().find("chunked"), std::string::npos);

        // Another list, a write and the page's own list all go on meanwhile.
        EXPECT_TRUE(rest("GET", "/api/clients", plain_).body == whole);
        auto made = rest("POST", "/api/clients", token_for("owner", test::kOwnerPassword),
                         R"({"full_name":"Пока список стоит","phone":"+7 912 000-00-01","shop_id":1})");
        EXPECT_EQ(made.status, 201) << made.body;
        sign_in("plain", "pw");
        EXPECT_TRUE(call("list_clients").ok);
    }
    // Well within the server's wait for a silent client: nothing waited for it.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
    // Once it has gone, its rows are dropped and the server answers as before.
    auto after = rest("GET", "/api/clients", plain_);
    EXPECT_EQ(after.status, 200);
    EXPECT_EQ(body_of(after).size(), 8001u);
}

}  // namespace
