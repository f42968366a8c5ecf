// Binary workbooks (xlsb): the same archive as xlsx with its parts written as BIFF12 records,
// each a variable-length type and size followed by its payload.
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "core/text.h"
#include "exchange/workbook_internal.h"

namespace tarvik::exchange::detail {

namespace {

// Record types as Records::next returns them, with the 7-bit groups already joined: kBeginCellXfs,
// 617, is stored as the bytes 0xE9 0x04, which is 105 + 4 * 128.
enum : std::uint32_t {
    kRowHdr = 0,
    kCellBlank = 1,
    kCellRk = 2,
    kCellError = 3,
    kCellBool = 4,
    kCellReal = 5,
    kCellSt = 6,
    kCellIsst = 7,
    kFmlaString = 8,
    kFmlaNum = 9,
    kFmlaBool = 10,
    kFmlaError = 11,
    kSstItem = 19,
    kFmt = 44,
    kXf = 47,
    kWbProp = 153,
    kBundleSh = 156,
    kBeginCellXfs = 617,
    kEndCellXfs = 618,
};

// Each payload is a view into the buffer given to the constructor, so that buffer has to outlive
// the reader and the payloads.
class Records {
public:
    explicit Records(std::string_view data) : d_(data) {}
    // The next record; false at the end or at a record cut short.
    bool next(std::uint32_t& type, std::string_view& payload) {
        if (pos_ >= d_.size()) return false;
        std::uint32_t t = 0;
        // Low seven bits come first; a set high bit says another byte follows.
        for (int i = 0; i < 2; ++i) {
            if (pos_ >= d_.size()) return false;
            auto b = static_cast<std::uint8_t>(d_[pos_++]);
            t |= static_cast<std::uint32_t>(b & 0x7F) << (7 * i);
            if (!(b & 0x80)) break;
        }
        std::uint32_t size = 0;
        // Up to four bytes, so the size stays below 2^28: 0x80 0x01 gives 0 + 1 * 128 = 128.
        for (int i = 0; i < 4; ++i) {
            if (pos_ >= d_.size()) return false;
            auto b = static_cast<std::uint8_t>(d_[pos_++]);
            size |= static_cast<std::uint32_t>(b & 0x7F) << (7 * i);
            if (!(b & 0x80)) break;
        }
        // pos_ is at most d_.size() here, so the subtraction cannot wrap. On false pos_ is already
        // past the header, so a caller has to stop there.
        if (size > d_.size() - pos_) return false;
        type = t;
        payload = d_.substr(pos_, size);
        pos_ += size;
        return true;
    }

private:
    std::string_view d_;
    std::size_t pos_ = 0;
};

// A UTF-16 LE text with its 32-bit count of code units, as UTF-8; `at` moves past it.
std::string wide_string(std::string_view p, std::size_t& at) {
    std::uint32_t n = u32(p, at);
    at += 4;
    if (n == 0xFFFFFFFF) return {};
    std::string out;
    // Cut to the whole code units left: with 20 bytes and `at` 12, at most 4. std::min keeps the
    // subtraction from wrapping when `at` is past the end.
    if (n > (p.size() - std::min(at, p.size())) / 2) n = static_cast<std::uint32_t>((p.size() - std::min(at, p.size())) / 2);
    for (std::uint32_t i = 0; i < n; ++i) {
        char32_t c = u16(p, at + 2 * i);
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n) {
            char32_t lo = u16(p, at + 2 * (i + 1));
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
                // 0xD83D 0xDE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600; ++i then skips the low
                // half just used.
                c = 0x10000 + ((c - 0xD800) << 10) + (lo - 0xDC00);
                ++i;
            } else {
                c = 0xFFFD;
            }
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        append_utf8(out, c);
    }
    at += 2ull * n;
    return out;
}

// open_xlsb fills names and parts in parallel, one entry per sheet. read_sheet keeps nothing
// between calls: it reads the shared texts and styles again each time.
class XlsbWorkbook final : public Workbook {
public:
    std::unique_ptr<Zip> zip;
    WorkbookLimits limits;
    std::vector<std::string> names, parts;
    bool date1904 = false;
    std::string shared_part = "xl/sharedStrings.bin", styles_part = "xl/styles.bin";

    const std::vector<std::string>& sheet_names() const override { return names; }

    Result<SheetRows> read_sheet(std::string_view name, std::size_t, bool& cut) const override {
        cut = false;
        auto it = std::find(names.begin(), names.end(), name);
        if (it == names.end()) return std::unexpected(validation_error("в книге нет листа с таким именем"));
        const std::string& part = parts[static_cast<std::size_t>(it - names.begin())];
        std::vector<std::string> shared;
        // Cells refer to a text by its position, so each item is pushed, even an empty one.
        // Without this part the table stays empty.
        if (auto sst = TRY(zip->read(shared_part))) {
            Records recs(*sst);
            std::uint32_t t;
            std::string_view p;
            while (recs.next(t, p))
                if (t == kSstItem) {
                    if (shared.size() >= limits.cells) return std::unexpected(too_many_cells(limits.cells));
                    std::size_t at = 1;
                    shared.push_back(wide_string(p, at));
                }
        }
        std::vector<bool> date_styles;
        if (auto styles = TRY(zip->read(styles_part))) {
            std::unordered_map<unsigned, bool> custom;
            Records recs(*styles);
            std::uint32_t t;
            std::string_view p;
            // Cells count styles from the first kXf of this section. A kXf outside it would shift
            // the positions, so it is passed over.
            bool in_cell_xfs = false;
            while (recs.next(t, p)) {
                if (t == kFmt) {
                    std::size_t at = 2;
                    custom[u16(p, 0)] = is_date_format_code(wide_string(p, at));
                } else if (t == kBeginCellXfs) {
                    in_cell_xfs = true;
                } else if (t == kEndCellXfs) {
                    in_cell_xfs = false;
                } else if (t == kXf && in_cell_xfs) {
                    unsigned id = u16(p, 2);
                    // A format defined in the file wins over the built-in rule for its id,
                    // provided its kFmt record came before this one.
                    auto c = custom.find(id);
                    date_styles.push_back(c != custom.end() ? c->second : is_date_format_id(id));
                }
            }
        }
        auto data = TRY(zip->read(part));
        if (!data) return std::unexpected(validation_error(fmt::format("в архиве нет части «{}»", part)));
        SheetBuilder sheet(limits.cells);
        Records recs(*data);
        std::uint32_t t;
        std::string_view p;
        // Cell records carry a column but no row, so each takes the row of the last kRowHdr before
        // it.
        std::uint64_t row = 0;
        auto number = [&](std::string_view rec, double x) {
            // The style index is the low 24 bits of the second word: 0x01000003 gives style 3. A
            // number whose index is beyond date_styles is written as a plain number.
            std::uint32_t style = u32(rec, 4) & 0xFFFFFF;
            bool is_date = style < date_styles.size() && date_styles[style];
            return is_date ? serial_date_text(x, date1904) : number_text(x);
        };
        while (recs.next(t, p)) {
            std::optional<std::string> text;
            switch (t) {
                case kRowHdr:
                    row = u32(p, 0);
                    continue;
                case kCellRk:
                    text = number(p, rk_value(u32(p, 8)));
                    break;
                case kCellReal:
                case kFmlaNum:
                    text = number(p, f64(p, 8));
                    break;
                case kCellSt:
                case kFmlaString: {
                    std::size_t at = 8;
                    text = wide_string(p, at);
                    break;
                }
                case kCellIsst: {
                    auto idx = u32(p, 8);
                    text = idx < shared.size() ? shared[idx] : std::string();
                    break;
                }
                case kCellBool:
                case kFmlaBool:
                    text = p.size() > 8 && p[8] ? "да" : "нет";
                    break;
                case kCellError:
                case kFmlaError:
                    // Error cells are added with an empty text, while kCellBlank falls to the
                    // default branch and is not added.
                    text = "";
                    break;
                default:
                    continue;
            }
            // Column and style take the first eight bytes; a cell record shorter than that is
            // dropped.
            if (p.size() < 8) continue;
            if (!sheet.add(row, u32(p, 0), std::move(*text))) return std::unexpected(too_many_cells(limits.cells));
        }
        return sheet.finish();
    }
};

}  // namespace

Result<std::unique_ptr<Workbook>> open_xlsb(std::unique_ptr<Zip> zip, const WorkbookLimits& limits) {
    auto wb = std::make_unique<XlsbWorkbook>();
    auto bin = TRY(zip->read("xl/workbook.bin"));
    if (!bin) return std::unexpected(validation_error("в архиве нет xl/workbook.bin"));
    auto rels_xml = TRY(zip->read("xl/_rels/workbook.bin.rels"));
    std::vector<std::string> types;
    // Without relationships the list is empty, and the default names of the shared texts and
    // styles stay.
    auto rels = rels_xml ? read_rels(*rels_xml, &types) : decltype(read_rels("")){};
    for (std::size_t i = 0; i < rels.size(); ++i) {
        if (types[i].ends_with("/sharedStrings")) wb->shared_part = resolve_part("xl/", rels[i].second);
        if (types[i].ends_with("/styles")) wb->styles_part = resolve_part("xl/", rels[i].second);
    }
    Records recs(*bin);
    std::uint32_t t;
    std::string_view p;
    while (recs.next(t, p)) {
        if (t == kWbProp) {
            wb->date1904 = u32(p, 0) & 1;
        } else if (t == kBundleSh) {
            // The relationship id and the name follow eight other bytes. wide_string moves `at`,
            // so these two calls must keep their order.
            std::size_t at = 8;
            std::string rid = wide_string(p, at);
            std::string name = wide_string(p, at);
            std::string part;
            for (const auto& [id, target] : rels)
                if (id == rid) part = resolve_part("xl/", target);
            // Pushed even when no relationship matched and part is empty, so that names and parts
            // stay aligned.
            wb->names.push_back(std::move(name));
            wb->parts.push_back(std::move(part));
        }
    }
    wb->zip = std::move(zip);
    wb->limits = limits;
    return std::unique_ptr<Workbook>(std::move(wb));
}

}  // namespace tarvik::exchange::detail
