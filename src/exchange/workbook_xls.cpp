// Excel workbooks in a compound file (xls): Excel 97-2003 (BIFF8) and Excel 5.0/95 (BIFF5),
// read here from memory. A formula cell gives the value the workbook saved with it, dates go
// through the same serial conversion as the other formats, and only the cells present cost
// memory. BIFF5 differs in its text: bytes of the code page the book names, with no flags.
#include <unicode/ucnv.h>
#include <unicode/ustring.h>

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>

#include "core/text.h"

#include "exchange/workbook_internal.h"

namespace tarvik::exchange::detail {

// Named, as the readers of the other binary formats share this translation unit in a unity build.
namespace xls {

// Text of a BIFF5 book: its bytes in the code page of its CODEPAGE record, Windows-1252 when it
// names none or one this system does not know.
class CodePage {
public:
    explicit CodePage(unsigned id) {
        UErrorCode st = U_ZERO_ERROR;
        conv_ = ucnv_open(name_of(id).c_str(), &st);
        if (U_FAILURE(st) || !conv_) {
            st = U_ZERO_ERROR;
            conv_ = ucnv_open("windows-1252", &st);
        }
    }
    ~CodePage() {
        if (conv_) ucnv_close(conv_);
    }
    CodePage(const CodePage&) = delete;
    CodePage& operator=(const CodePage&) = delete;

    // Bytes the code page does not define read as U+FFFD.
    std::string text(std::string_view bytes) const {
        if (bytes.empty() || !conv_) return {};
        std::u16string wide(bytes.size() * 2 + 2, u'\0');
        UErrorCode st = U_ZERO_ERROR;
        ucnv_reset(conv_);
        const int32_t n = ucnv_toUChars(conv_, wide.data(), static_cast<int32_t>(wide.size()), bytes.data(),
                                        static_cast<int32_t>(bytes.size()), &st);
        if (U_FAILURE(st)) return std::string(bytes.size(), '?');
        std::string out(static_cast<std::size_t>(n) * 3 + 1, '\0');
        int32_t len = 0;
        st = U_ZERO_ERROR;
        u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &len, wide.data(), n, 0xFFFD, nullptr, &st);
        if (U_FAILURE(st)) return std::string(bytes.size(), '?');
        out.resize(static_cast<std::size_t>(len));
        return out;
    }

private:
    static std::string name_of(unsigned id) {
        switch (id) {
            case 367: return "US-ASCII";
            case 10000:
            case 32768: return "macintosh";
            case 32769: return "windows-1252";
            default: return (id >= 1250 && id <= 1258) || id == 874 ? fmt::format("windows-{}", id) : fmt::format("cp{}", id);
        }
    }
    UConverter* conv_ = nullptr;
};

static AppError damaged(std::string_view what) {
    return validation_error(fmt::format("книга обрезана или повреждена ({})", what));
}

constexpr std::uint32_t kEndOfChain = 0xFFFFFFFE, kFreeSector = 0xFFFFFFFF;

// The compound file around the workbook stream: its sector chains, checked against the file's
// end so a cut file is refused rather than read past.
class Compound {
public:
    static Result<std::string> workbook_stream(std::string_view file) {
        Compound cf;
        cf.file_ = file;
        if (file.size() < 512) return std::unexpected(damaged("нет заголовка"));
        unsigned shift = u16(file, 0x1E), mini_shift = u16(file, 0x20);
        if ((shift != 9 && shift != 12) || mini_shift != 6) return std::unexpected(damaged("заголовок"));
        cf.sector_ = std::size_t{1} << shift;
        const std::uint32_t fat_sectors = u32(file, 0x2C), dir_start = u32(file, 0x30);
        const std::uint32_t cutoff = u32(file, 0x38), minifat_start = u32(file, 0x3C);
        std::uint32_t difat = u32(file, 0x44), difat_count = u32(file, 0x48);
        const std::size_t sectors = (file.size() - 512 + cf.sector_ - 1) / cf.sector_;
        if (fat_sectors > sectors) return std::unexpected(damaged("таблица секторов"));
        std::vector<std::uint32_t> fat_ids;
        for (std::size_t i = 0; i < 109 && fat_ids.size() < fat_sectors; ++i) fat_ids.push_back(u32(file, 0x4C + 4 * i));
        for (std::uint32_t k = 0; k < difat_count && fat_ids.size() < fat_sectors; ++k) {
            auto s = cf.sector(difat);
            if (!s) return std::unexpected(damaged("таблица секторов"));
            for (std::size_t i = 0; i + 4 < cf.sector_ && fat_ids.size() < fat_sectors; i += 4) fat_ids.push_back(u32(*s, i));
            difat = u32(*s, cf.sector_ - 4);
        }
        for (auto id : fat_ids) {
            auto s = cf.sector(id);
            if (!s) return std::unexpected(damaged("таблица секторов"));
            for (std::size_t i = 0; i < cf.sector_; i += 4) cf.fat_.push_back(u32(*s, i));
        }
        auto dir = TRY(cf.chain(cf.fat_, dir_start, SIZE_MAX, false));
        // The stream is found by name among all entries; its place in the tree does not matter.
        std::string_view root_entry;
        for (std::size_t at = 0; at + 128 <= dir.size(); at += 128) {
            std::string_view e(dir.data() + at, 128);
            const unsigned type = static_cast<std::uint8_t>(e[66]);
            if (type == 5) root_entry = e;
            if (type != 2) continue;
            std::string name;
            const std::size_t len = std::min<std::size_t>(u16(e, 64), 64);
            for (std::size_t i = 0; i + 2 <= len; i += 2) {
                char16_t c = u16(e, i);
                if (c) name += static_cast<char>(c < 0x80 ? (c | (c >= 'A' && c <= 'Z' ? 0x20 : 0)) : '?');
            }
            if (name != "workbook" && name != "book") continue;
            const std::uint32_t start = u32(e, 116);
            const std::uint64_t size = u32(e, 120);
            if (size > file.size()) return std::unexpected(damaged("размер потока"));
            if (size >= cutoff) return cf.chain(cf.fat_, start, static_cast<std::size_t>(size), false);
            // A small stream lives in the mini stream, 64-byte pieces held by the root entry.
            if (root_entry.empty()) return std::unexpected(damaged("нет корня"));
            auto minifat_bytes = TRY(cf.chain(cf.fat_, minifat_start, SIZE_MAX, false));
            for (std::size_t i = 0; i + 4 <= minifat_bytes.size(); i += 4) cf.minifat_.push_back(u32(minifat_bytes, i));
            cf.mini_ = TRY(cf.chain(cf.fat_, u32(root_entry, 116), std::min<std::size_t>(u32(root_entry, 120), file.size()), false));
            return cf.chain(cf.minifat_, start, static_cast<std::size_t>(size), true);
        }
        return std::unexpected(validation_error("в файле нет потока книги Excel"));
    }

private:
    std::optional<std::string_view> sector(std::uint32_t id) const {
        const std::uint64_t at = 512 + std::uint64_t{id} * sector_;
        if (id >= 0xFFFFFFFA || at + sector_ > file_.size()) return std::nullopt;
        return file_.substr(static_cast<std::size_t>(at), sector_);
    }

    // The bytes of a chain, `size` of them (or all the chain holds when SIZE_MAX).
    Result<std::string> chain(const std::vector<std::uint32_t>& table, std::uint32_t id, std::size_t size, bool mini) const {
        std::string out;
        // A chain visits each sector once at most: a loop would otherwise run for ever.
        std::vector<bool> seen(table.size());
        while (id != kEndOfChain && out.size() < size) {
            if (id == kFreeSector || id >= table.size() || seen[id]) return std::unexpected(damaged("цепочка секторов"));
            seen[id] = true;
            if (mini) {
                const std::size_t at = std::size_t{id} * 64;
                if (at + 64 > mini_.size()) return std::unexpected(damaged("малый поток"));
                out.append(mini_, at, 64);
            } else {
                auto s = sector(id);
                if (!s) return std::unexpected(damaged("файл короче своих секторов"));
                out.append(*s);
            }
            id = table[id];
        }
        if (size != SIZE_MAX) {
            if (out.size() < size) return std::unexpected(damaged("поток короче объявленного"));
            out.resize(size);
        }
        return out;
    }

    std::string_view file_;
    std::size_t sector_ = 512;
    std::vector<std::uint32_t> fat_, minifat_;
    std::string mini_;
};

// BIFF record types (BIFF5 has no SST; its texts stand in the cell records).
constexpr std::uint16_t kFormula = 0x0006, kEof = 0x000A, kDateMode = 0x0022, kFilePass = 0x002F, kContinue = 0x003C,
                        kCodePage = 0x0042,
                        kBoundSheet = 0x0085, kMulRk = 0x00BD, kXf = 0x00E0, kSst = 0x00FC, kLabelSst = 0x00FD,
                        kRString = 0x00D6, kNumber = 0x0203, kLabel = 0x0204, kBoolErr = 0x0205, kString = 0x0207,
                        kArray = 0x0221, kTable = 0x0236, kRk = 0x027E, kFormat = 0x041E, kShrFmla = 0x04BC,
                        kBof = 0x0809;

struct Record {
    std::uint16_t type;
    std::string_view data;
    std::vector<std::string_view> continues;  // the CONTINUE records after it
};

// The records from `at` to the end of the substream, each with its CONTINUE records.
class Records {
public:
    Records(std::string_view stream, std::size_t at) : s_(stream), at_(at) {}
    // False at the end of the stream; a record cut short is refused.
    Result<bool> next(Record& rec) {
        if (at_ >= s_.size()) return false;
        auto head = TRY(one(rec.type, rec.data));
        (void)head;
        rec.continues.clear();
        std::uint16_t t;
        std::string_view d;
        while (at_ + 4 <= s_.size() && u16(s_, at_) == kContinue) {
            TRY(one(t, d));
            rec.continues.push_back(d);
        }
        return true;
    }

private:
    Result<bool> one(std::uint16_t& type, std::string_view& data) {
        if (s_.size() - at_ < 4) return std::unexpected(damaged("запись обрезана"));
        type = u16(s_, at_);
        const std::size_t len = u16(s_, at_ + 2);
        if (s_.size() - at_ - 4 < len) return std::unexpected(damaged("запись обрезана"));
        data = s_.substr(at_ + 4, len);
        at_ += 4 + len;
        return true;
    }
    std::string_view s_;
    std::size_t at_;
};

// Reads across a record and its CONTINUE records; a text that runs into the next one starts
// there again with its own flag of one or two bytes per character.
class Pieces {
public:
    explicit Pieces(const Record& r) : rec_(r) {}
    bool done() const { return piece_ > rec_.continues.size(); }
    std::uint8_t byte() {
        if (!settle()) return 0;
        return static_cast<std::uint8_t>(cur()[at_++]);
    }
    std::uint16_t word() { return static_cast<std::uint16_t>(byte() | (byte() << 8)); }
    std::uint32_t dword() { return word() | (static_cast<std::uint32_t>(word()) << 16); }
    void skip(std::size_t n) {
        while (n > 0 && settle()) {
            std::size_t k = std::min(n, cur().size() - at_);
            at_ += k;
            n -= k;
        }
    }
    // `count` bytes, across the CONTINUE records (BIFF5 text, which has no flags byte).
    std::string bytes(std::size_t count) {
        std::string out;
        while (out.size() < count && settle()) {
            std::size_t k = std::min(count - out.size(), cur().size() - at_);
            out.append(cur().substr(at_, k));
            at_ += k;
        }
        return out;
    }
    // An XLUnicodeString body: `count` characters after its flags byte.
    std::string text(std::size_t count, std::uint8_t flags) {
        std::string out;
        bool wide = flags & 1;
        char16_t high = 0;
        for (std::size_t i = 0; i < count && !done(); ++i) {
            if (at_ >= cur().size()) {
                if (!next_piece()) break;
                wide = byte() & 1;
            }
            char16_t c = wide ? word() : byte();
            if (high) {
                if (c >= 0xDC00 && c <= 0xDFFF) append_utf8(out, 0x10000 + ((char32_t(high) - 0xD800) << 10) + (c - 0xDC00));
                else append_utf8(out, 0xFFFD);
                high = 0;
                if (c >= 0xDC00 && c <= 0xDFFF) continue;
            }
            if (c >= 0xD800 && c <= 0xDBFF) high = c;
            else if (c >= 0xDC00 && c <= 0xDFFF) append_utf8(out, 0xFFFD);
            else append_utf8(out, c);
        }
        if (high) append_utf8(out, 0xFFFD);
        return out;
    }
    // A whole XLUnicodeRichExtendedString, as in the SST and in LABEL and STRING records.
    std::string rich_string(bool count16 = true) {
        std::size_t count = count16 ? word() : byte();
        std::uint8_t flags = byte();
        std::size_t runs = (flags & 8) ? word() : 0;
        std::size_t ext = (flags & 4) ? dword() : 0;
        std::string out = text(count, flags);
        skip(runs * 4);
        skip(ext);
        return out;
    }

private:
    // Past the last piece there is nothing left to read, also for a text whose count claims more.
    std::string_view cur() const {
        if (piece_ == 0) return rec_.data;
        return piece_ <= rec_.continues.size() ? rec_.continues[piece_ - 1] : std::string_view();
    }
    bool next_piece() {
        ++piece_;
        at_ = 0;
        return !done();
    }
    bool settle() {
        while (!done() && at_ >= cur().size()) next_piece();
        return !done();
    }
    const Record& rec_;
    std::size_t piece_ = 0, at_ = 0;
};

struct SheetEntry {
    std::string name;
    std::uint32_t offset;
};

class XlsWorkbook final : public Workbook {
public:
    std::string stream;
    WorkbookLimits limits;
    std::vector<std::string> names;
    std::vector<std::uint32_t> offsets;
    std::vector<std::string> shared;
    std::vector<bool> date_xf;  // per cell format, whether its number shows a date
    bool date1904 = false;
    bool biff5 = false;
    unsigned code_page = 1252;  // of a BIFF5 book's texts

    const std::vector<std::string>& sheet_names() const override { return names; }

    Result<SheetRows> read_sheet(std::string_view name, std::size_t, bool& cut) const override {
        cut = false;
        auto it = std::find(names.begin(), names.end(), name);
        if (it == names.end()) return std::unexpected(validation_error("в книге нет листа с таким именем"));
        const std::uint32_t offset = offsets[static_cast<std::size_t>(it - names.begin())];
        if (offset >= stream.size() || u16(stream, offset) != kBof)
            return std::unexpected(damaged("лист не найден по своему смещению"));
        SheetBuilder sheet(limits.cells);
        Records recs(stream, offset);
        Record rec;
        const CodePage cp(code_page);
        // A cell's text: a byte count and the bytes in BIFF5, a character count and flags in BIFF8.
        auto cell_text = [&](Pieces& p) {
            if (biff5) return cp.text(p.bytes(p.word()));
            std::size_t count = p.word();
            std::uint8_t flags = p.byte();
            return p.text(count, flags);
        };
        auto number = [&](std::uint16_t xf, double x) {
            bool is_date = xf < date_xf.size() && date_xf[xf];
            return is_date ? serial_date_text(x, date1904) : number_text(x);
        };
        auto add = [&](std::uint32_t row, std::uint32_t col, std::string text) -> Result<bool> {
            if (!sheet.add(row, col, std::move(text))) return std::unexpected(too_many_cells(limits.cells));
            return true;
        };
        // A formula whose value is a text gives it in the STRING record that follows.
        bool pending_string = false;
        std::uint32_t string_row = 0, string_col = 0;
        // Substreams of embedded charts sit inside the sheet's, each from its BOF to its EOF.
        int depth = -1;
        while (TRY(recs.next(rec))) {
            const auto& d = rec.data;
            const std::uint16_t row = u16(d, 0), col = u16(d, 2), xf = u16(d, 4);
            if (rec.type == kBof) {
                ++depth;
                continue;
            }
            if (rec.type == kEof) {
                if (depth-- <= 0) break;
                continue;
            }
            if (depth > 0) continue;
            // The records of a shared or array formula may stand between it and its text.
            if (rec.type == kShrFmla || rec.type == kArray || rec.type == kTable) continue;
            if (rec.type == kString) {
                if (pending_string) {
                    Pieces p(rec);
                    TRY(add(string_row, string_col, biff5 ? cell_text(p) : p.rich_string()));
                }
                pending_string = false;
                continue;
            }
            pending_string = false;
            if (d.size() < 6) continue;
            switch (rec.type) {
                case kNumber:
                    if (d.size() >= 14) TRY(add(row, col, number(xf, f64(d, 6))));
                    break;
                case kRk:
                    if (d.size() >= 10) TRY(add(row, col, number(xf, rk_value(u32(d, 6)))));
                    break;
                case kMulRk:
                    for (std::size_t at = 4, c = col; at + 6 <= d.size() - 2; at += 6, ++c)
                        TRY(add(row, static_cast<std::uint32_t>(c), number(u16(d, at), rk_value(u32(d, at + 2)))));
                    break;
                case kLabelSst:
                    if (d.size() >= 10) {
                        auto idx = u32(d, 6);
                        TRY(add(row, col, idx < shared.size() ? shared[idx] : std::string()));
                    }
                    break;
                case kLabel:
                case kRString: {
                    Pieces p(rec);
                    p.skip(6);
                    TRY(add(row, col, cell_text(p)));
                    break;
                }
                case kBoolErr:
                    // An error value counts as an empty cell.
                    if (d.size() >= 8 && d[7] == 0) TRY(add(row, col, d[6] ? "да" : "нет"));
                    else TRY(add(row, col, ""));
                    break;
                case kFormula: {
                    if (d.size() < 14) break;
                    // The value the workbook saved with the formula: a double, or a tagged
                    // text, boolean, error or empty value when its last two bytes are FFFF.
                    if (u16(d, 12) != 0xFFFF) {
                        TRY(add(row, col, number(xf, f64(d, 6))));
                        break;
                    }
                    switch (static_cast<std::uint8_t>(d[6])) {
                        case 0:
                            pending_string = true;
                            string_row = row;
                            string_col = col;
                            break;
                        case 1: TRY(add(row, col, d[8] ? "да" : "нет")); break;
                        default: TRY(add(row, col, "")); break;
                    }
                    break;
                }
                default:
                    break;
            }
        }
        return sheet.finish();
    }
};

static Result<std::unique_ptr<Workbook>> open_biff(std::string stream, bool biff5, const WorkbookLimits& limits) {
    auto wb = std::make_unique<XlsWorkbook>();
    wb->stream = std::move(stream);
    wb->limits = limits;
    wb->biff5 = biff5;
    // BIFF5 texts are kept as bytes until the code page, which may come after them, is known.
    std::unordered_map<unsigned, std::string> custom_bytes;
    std::vector<std::string> name_bytes;
    std::unordered_map<unsigned, bool> custom;
    std::vector<unsigned> xf_formats;
    Records recs(wb->stream, 0);
    Record rec;
    bool first = true;
    while (TRY(recs.next(rec))) {
        const auto& d = rec.data;
        if (rec.type == kBof && !first) break;
        first = false;
        switch (rec.type) {
            case kEof: break;
            case kFilePass: return std::unexpected(validation_error("книга защищена паролем"));
            case kDateMode: wb->date1904 = u16(d, 0) == 1; break;
            case kCodePage: wb->code_page = u16(d, 0); break;
            case kFormat: {
                Pieces p(rec);
                unsigned id = p.word();
                if (biff5) custom_bytes[id] = p.bytes(p.byte());
                else custom[id] = is_date_format_code(p.rich_string());
                break;
            }
            case kXf:
                if (xf_formats.size() < 65536) xf_formats.push_back(u16(d, 2));
                break;
            case kBoundSheet: {
                Pieces p(rec);
                std::uint32_t offset = p.dword();
                p.skip(2);
                if (biff5) name_bytes.push_back(p.bytes(p.byte()));
                else wb->names.push_back(p.rich_string(false));
                wb->offsets.push_back(offset);
                break;
            }
            case kSst: {
                if (biff5) break;
                Pieces p(rec);
                p.skip(4);
                std::uint32_t unique = p.dword();
                for (std::uint32_t i = 0; i < unique && !p.done(); ++i) {
                    if (wb->shared.size() >= limits.cells) return std::unexpected(too_many_cells(limits.cells));
                    wb->shared.push_back(p.rich_string());
                }
                break;
            }
            default: break;
        }
        if (rec.type == kEof) break;
    }
    if (biff5) {
        const CodePage cp(wb->code_page);
        for (const auto& bytes : name_bytes) wb->names.push_back(cp.text(bytes));
        for (const auto& [id, bytes] : custom_bytes) custom[id] = is_date_format_code(cp.text(bytes));
    }
    for (unsigned id : xf_formats) {
        auto c = custom.find(id);
        wb->date_xf.push_back(c != custom.end() ? c->second : is_date_format_id(id));
    }
    return std::unique_ptr<Workbook>(std::move(wb));
}

}  // namespace xls

Result<std::unique_ptr<Workbook>> open_xls(std::span<const std::uint8_t> bytes, const WorkbookLimits& limits) {
    using namespace xls;
    std::string_view file(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    auto stream = TRY(Compound::workbook_stream(file));
    if (stream.size() < 8 || u16(stream, 0) != kBof) return std::unexpected(damaged("нет начала книги"));
    const std::uint16_t version = u16(stream, 4);
    if (version != 0x0600 && version != 0x0500) return std::unexpected(validation_error("книга Excel неизвестной версии"));
    return open_biff(std::move(stream), version == 0x0500, limits);
}

}  // namespace tarvik::exchange::detail
