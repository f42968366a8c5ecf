#pragma once
// A shop with one order for the document tests: a real database, the real registry and REST
// server, a trade point with its requisites, a client whose phone the owner may see, and an
// order with as many lines as asked for. Plus pdftotext and pdfinfo over printed bytes.
#include <cstdio>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "clients/clients_app.h"
#include "profiles/store.h"

namespace tarvik::test {

// The output of a command line fed with `input` on its standard input (a file in `dir`).
inline std::string run_tool(const std::string& cmd) {
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        ::pclose(p);
    }
    return out;
}

struct PdfFacts {
    std::string text;
    int pages = 0;
    std::string page_size;
};

inline PdfFacts pdf_facts(const std::string& pdf, const std::filesystem::path& dir, const std::string& name) {
    const auto file = dir / (name + ".pdf");
    {
        std::ofstream out(file, std::ios::binary);
        out << pdf;
    }
    PdfFacts f;
    f.text = run_tool("pdftotext -layout '" + file.string() + "' - 2>/dev/null");
    const std::string info = run_tool("pdfinfo '" + file.string() + "' 2>/dev/null");
    if (auto at = info.find("Pages:"); at != std::string::npos) f.pages = std::stoi(info.substr(at + 6));
    if (auto at = info.find("Page size:"); at != std::string::npos) {
        f.page_size = info.substr(at + 10, info.find('\n', at) - at - 10);
        f.page_size.erase(0, f.page_size.find_first_not_of(' '));
    }
    return f;
}

// Writes the file, making its folders first.
inline void put_file(const std::filesystem::path& p, const std::string& text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

class DocsApp : public ClientsApp {
protected:
    void SetUp() override {
        ClientsApp::SetUp();
        owner();
        shop_ = make_shop("Центральный");
        exec(fmt::format("UPDATE shops SET address = 'ул. Ленина, 1', phone = '+7 495 000-00-00', prefix = 'МЦ1' "
                         "WHERE id = {}", shop_));
        client_ = card("Иванов Иван", "+7 900 123-45-67", owner(), shop_);
        exec(fmt::format("UPDATE clients SET delivery_address = 'ул. Мира, 5' WHERE id = {}", client_));
        select_profile("retail/shop");
    }
    void select_profile(const std::string& id) { state().profiles->selection.write()->selected = id; }
    // An order of this client at this trade point with `lines` lines (the first a product).
    std::int64_t make_order(int lines, const std::string& number = "МЦ1-15") {
        auto db = lock_db(state());
        const int n = ++orders_made_;
        auto r = db->execute(
            "INSERT INTO orders (record_uid, updated_utc, device_id, order_prefix, order_number, status, created_at, "
            "status_updated_at, total_amount, prepayment, delivery_cost, client_id, shop_id, created_by_id, "
            "warehouse_arrival_date, client_shipment_date) "
            "VALUES (?1, 't', 'd', 'МЦ1', ?2, 'completed', '2024-05-01T10:20:00+00:00', 't', 0, 500, 300, ?3, ?4, ?5, "
            "'2024-05-10', '2024-05-12')",
            fmt::format("doc-order-{}", n), fmt::format("{}{}", number, n > 1 ? fmt::format("-{}", n) : ""), client_,
            shop_, owner());
        EXPECT_TRUE(r) << r.error().display();
        const std::int64_t id = db->last_insert_rowid();
        if (!product_) {
            auto p = db->execute("INSERT INTO products (record_uid, updated_utc, device_id, name, article, created_at, "
                                 "updated_at) VALUES ('p-doc', 't', 'd', 'Шкаф-купе «Венеция»', 'ШК-200', 't', 't')");
            EXPECT_TRUE(p);
            product_ = db->last_insert_rowid();
        }
        for (int i = 0; i < lines; ++i) {
            auto l = db->execute(
                "INSERT INTO order_items (record_uid, updated_utc, device_id, order_id, product_id, quantity, price, "
                "custom_name, custom_attrs) VALUES (?1, 't', 'd', ?2, ?3, ?4, ?5, ?6, ?7)",
                fmt::format("line-{}-{}", id, i), id, i == 0 ? std::optional<std::int64_t>(product_) : std::nullopt,
                i == 0 ? 2 : 1, i == 0 ? 15000.5 : 1200.0, fmt::format("Стул {}", i), i == 1 ? "белый" : "");
            EXPECT_TRUE(l) << l.error().display();
        }
        return id;
    }
    std::int64_t shop_ = 0, client_ = 0, product_ = 0;
    int orders_made_ = 0;
};

}  // namespace tarvik::test
