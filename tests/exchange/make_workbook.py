#!/usr/bin/python3
"""Writes the journal workbooks the tests read: make_workbook.py FORMAT OUT SPEC.json.

SPEC: {"sheets": [{"name": ..., "rows": [[cell, ...], ...], "merge": ["A1:B1"]}], "date1904": bool}.
A cell is null, a string, a number, true/false, {"date": "YYYY-MM-DD[ HH:MM:SS]"} or
{"inline": "text"} (an inline string in xlsx, a plain string elsewhere), {"error": "#N/A"} (an error
value: a formula's error in ods) or {"serial": 60} (a number shown as a date; not in ods).
A sheet with "reversed": true has its rows written last row first (not in ods, whose rows carry
no numbers)."""
import datetime
import json
import re
import struct
import sys
import zipfile


def as_datetime(text):
    fmt = "%Y-%m-%d %H:%M:%S" if " " in text else "%Y-%m-%d"
    return datetime.datetime.strptime(text, fmt)


def serial(dt, date1904=False):
    base = datetime.datetime(1904, 1, 1) if date1904 else datetime.datetime(1899, 12, 30)
    d = dt - base
    return d.days + d.seconds / 86400


def write_xlsx(out, spec):
    import openpyxl
    from openpyxl.utils.datetime import CALENDAR_MAC_1904

    wb = openpyxl.Workbook()
    wb.remove(wb.active)
    if spec.get("date1904"):
        wb.epoch = CALENDAR_MAC_1904
    inline = {}
    for sheet in spec["sheets"]:
        ws = wb.create_sheet(sheet["name"])
        for r, row in enumerate(sheet["rows"], start=1):
            for c, v in enumerate(row, start=1):
                if v is None:
                    continue
                if isinstance(v, dict) and "date" in v:
                    cell = ws.cell(r, c, as_datetime(v["date"]))
                    cell.number_format = "dd.mm.yyyy" if " " not in v["date"] else "dd.mm.yyyy hh:mm"
                elif isinstance(v, dict) and "serial" in v:
                    ws.cell(r, c, v["serial"]).number_format = "dd.mm.yyyy"
                elif isinstance(v, dict) and "error" in v:
                    ws.cell(r, c, v["error"])  # an error code is written as an error cell
                elif isinstance(v, dict) and "inline" in v:
                    marker = "__inline_%d__" % len(inline)
                    inline[marker] = v["inline"]
                    ws.cell(r, c, marker)
                else:
                    ws.cell(r, c, v)
        for m in sheet.get("merge", []):
            ws.merge_cells(m)
    wb.save(out)
    # This openpyxl writes every text inline; all but the marked ones move to a shared-strings
    # part, as spreadsheet programs write them.
    with zipfile.ZipFile(out) as z:
        parts = {n: z.read(n) for n in z.namelist()}
    strings, index = [], {}

    def share(m):
        text = m.group(3)
        if text in inline:
            return '<c r="%s"%s t="inlineStr"><is><t>%s</t></is></c>' % (m.group(1), m.group(2), esc(inline[text]))
        if text not in index:
            index[text] = len(strings)
            strings.append(text)
        return '<c r="%s"%s t="s"><v>%d</v></c>' % (m.group(1), m.group(2), index[text])

    for name in list(parts):
        if name.startswith("xl/worksheets/sheet"):
            xml = parts[name].decode()
            xml = re.sub(r'<c r="([A-Z]+\d+)"([^>]*?) t="inlineStr"><is><t[^>]*>(.*?)</t></is></c>', share, xml)
            sheet = spec["sheets"][int(re.search(r"(\d+)\.xml$", name).group(1)) - 1]
            if sheet.get("reversed"):
                rows = re.findall(r"<row [^>]*>.*?</row>|<row [^>]*/>", xml)
                xml = xml.replace("".join(rows), "".join(reversed(rows)))
            parts[name] = xml.encode()
    parts["xl/sharedStrings.xml"] = (
        '<?xml version="1.0" encoding="UTF-8"?><sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" '
        'count="%d" uniqueCount="%d">%s</sst>' % (len(strings), len(strings),
                                                  "".join("<si><t>%s</t></si>" % t for t in strings))).encode()
    rels = parts["xl/_rels/workbook.xml.rels"].decode().replace(
        "</Relationships>",
        '<Relationship Id="rIdShared" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/'
        'sharedStrings" Target="sharedStrings.xml"/></Relationships>')
    parts["xl/_rels/workbook.xml.rels"] = rels.encode()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        for n, b in parts.items():
            z.writestr(n, b)


def esc(s):
    return s.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;").replace('"', "&quot;")


def write_ods(out, spec):
    body = []
    for sheet in spec["sheets"]:
        body.append('<table:table table:name="%s">' % esc(sheet["name"]))
        for row in sheet["rows"]:
            body.append("<table:table-row>")
            for v in row:
                if v is None:
                    body.append("<table:table-cell/>")
                elif isinstance(v, bool):
                    body.append('<table:table-cell office:value-type="boolean" office:boolean-value="%s"/>'
                                % ("true" if v else "false"))
                elif isinstance(v, (int, float)):
                    body.append('<table:table-cell office:value-type="float" office:value="%r"><text:p>%r</text:p>'
                                "</table:table-cell>" % (v, v))
                elif isinstance(v, dict) and "error" in v:
                    body.append('<table:table-cell table:formula="of:=NA()" office:value-type="string" '
                                'office:string-value="" calcext:value-type="error"><text:p>%s</text:p>'
                                "</table:table-cell>" % esc(v["error"]))
                elif isinstance(v, dict) and "date" in v:
                    iso = as_datetime(v["date"]).isoformat()
                    body.append('<table:table-cell office:value-type="date" office:date-value="%s"/>' % iso)
                else:
                    text = v["inline"] if isinstance(v, dict) else v
                    body.append('<table:table-cell office:value-type="string"><text:p>%s</text:p></table:table-cell>'
                                % esc(text))
            # What spreadsheet programs write after the last cell and the last row.
            body.append('<table:table-cell table:number-columns-repeated="16370"/>')
            body.append("</table:table-row>")
        body.append('<table:table-row table:number-rows-repeated="1048000"><table:table-cell '
                    'table:number-columns-repeated="1024"/></table:table-row>')
        body.append("</table:table>")
    content = (
        '<?xml version="1.0" encoding="UTF-8"?><office:document-content '
        'xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" '
        'xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" '
        'xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" '
        'xmlns:calcext="urn:org:documentfoundation:names:experimental:calc:xmlns:calcext:1.0" office:version="1.2">'
        "<office:body><office:spreadsheet>%s</office:spreadsheet></office:body></office:document-content>"
        % "".join(body))
    with zipfile.ZipFile(out, "w") as z:
        z.writestr(zipfile.ZipInfo("mimetype"), "application/vnd.oasis.opendocument.spreadsheet")
        z.writestr("content.xml", content, zipfile.ZIP_DEFLATED)


def rec(rtype, payload=b""):
    head = b""
    t = rtype
    while True:
        b = t & 0x7F
        t >>= 7
        head += bytes([b | (0x80 if t else 0)])
        if not t:
            break
    n = len(payload)
    while True:
        b = n & 0x7F
        n >>= 7
        head += bytes([b | (0x80 if n else 0)])
        if not n:
            break
    return head + payload


def wide(s):
    data = s.encode("utf-16-le")
    return struct.pack("<I", len(data) // 2) + data


def write_xlsb(out, spec):
    date1904 = bool(spec.get("date1904"))
    strings, sindex = [], {}
    sheets_bin = []
    for sheet in spec["sheets"]:
        blocks = []
        for r, row in enumerate(sheet["rows"]):
            recs = [rec(0, struct.pack("<I", r) + b"\0" * 13)]
            blocks.append(recs)
            for c, v in enumerate(row):
                if v is None:
                    continue
                style = 0
                if isinstance(v, bool):
                    recs.append(rec(4, struct.pack("<II", c, style) + bytes([1 if v else 0])))
                elif isinstance(v, int) and abs(v) < (1 << 29):
                    recs.append(rec(2, struct.pack("<II", c, style) + struct.pack("<i", (v << 2) | 2)))
                elif isinstance(v, (int, float)):
                    recs.append(rec(5, struct.pack("<II", c, style) + struct.pack("<d", float(v))))
                elif isinstance(v, dict) and "date" in v:
                    recs.append(rec(5, struct.pack("<II", c, 1) + struct.pack("<d", serial(as_datetime(v["date"]), date1904))))
                elif isinstance(v, dict) and "serial" in v:
                    recs.append(rec(5, struct.pack("<II", c, 1) + struct.pack("<d", float(v["serial"]))))
                elif isinstance(v, dict) and "error" in v:
                    recs.append(rec(3, struct.pack("<II", c, style) + bytes([0x2A])))
                elif isinstance(v, dict):
                    recs.append(rec(6, struct.pack("<II", c, style) + wide(v["inline"])))
                else:
                    if v not in sindex:
                        sindex[v] = len(strings)
                        strings.append(v)
                    recs.append(rec(7, struct.pack("<II", c, style) + struct.pack("<I", sindex[v])))
        if sheet.get("reversed"):
            blocks.reverse()
        sheets_bin.append(rec(145) + b"".join(b"".join(b) for b in blocks) + rec(146))
    wbrecs = [rec(131), rec(153, struct.pack("<II", 1 if date1904 else 0, 0) + wide("")), rec(143)]
    for i, sheet in enumerate(spec["sheets"]):
        wbrecs.append(rec(156, struct.pack("<II", 0, i + 1) + wide("rId%d" % (i + 1)) + wide(sheet["name"])))
    wbrecs += [rec(144), rec(132)]
    sst = [rec(159, struct.pack("<II", len(strings), len(strings)))]
    for s in strings:
        sst.append(rec(19, b"\0" + wide(s)))
    sst.append(rec(160))
    # Two cell styles: general, and a custom date format 164.
    styles = [rec(278), rec(615, struct.pack("<I", 1)), rec(44, struct.pack("<H", 164) + wide("dd.mm.yyyy")), rec(616),
              rec(617, struct.pack("<I", 2)),
              rec(47, struct.pack("<HH", 0xFFFF, 0) + b"\0" * 12),
              rec(47, struct.pack("<HH", 0xFFFF, 164) + b"\0" * 12),
              rec(618), rec(279)]
    rels = ['<Relationship Id="rId%d" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" '
            'Target="worksheets/sheet%d.bin"/>' % (i + 1, i + 1) for i in range(len(sheets_bin))]
    rels.append('<Relationship Id="rIdS" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings" Target="sharedStrings.bin"/>')
    rels.append('<Relationship Id="rIdT" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles" Target="styles.bin"/>')
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("[Content_Types].xml", '<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"/>')
        z.writestr("xl/workbook.bin", b"".join(wbrecs))
        z.writestr("xl/_rels/workbook.bin.rels",
                   '<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">%s</Relationships>' % "".join(rels))
        z.writestr("xl/sharedStrings.bin", b"".join(sst))
        z.writestr("xl/styles.bin", b"".join(styles))
        for i, b in enumerate(sheets_bin):
            z.writestr("xl/worksheets/sheet%d.bin" % (i + 1), b)


def biff(rtype, payload=b""):
    return struct.pack("<HH", rtype, len(payload)) + payload


def xl_unicode(s, wide_len=True):
    data = s.encode("utf-16-le")
    n = len(data) // 2
    return (struct.pack("<H", n) if wide_len else struct.pack("<B", n)) + b"\x01" + data


def write_xls(out, spec):
    strings, sindex = [], {}
    sheet_streams = []
    for sheet in spec["sheets"]:
        rows = sheet["rows"]
        width = max((len(r) for r in rows), default=0)
        cells = []
        for r, row in enumerate(rows):
            for c, v in enumerate(row):
                if v is None:
                    continue
                if isinstance(v, (int, float)):
                    cells.append(biff(0x0203, struct.pack("<HHHd", r, c, 15, float(v))))
                elif isinstance(v, dict) and "date" in v:
                    cells.append(biff(0x0203, struct.pack("<HHHd", r, c, 16, serial(as_datetime(v["date"])))))
                elif isinstance(v, dict) and "serial" in v:
                    cells.append(biff(0x0203, struct.pack("<HHHd", r, c, 16, float(v["serial"]))))
                elif isinstance(v, dict) and "error" in v:
                    cells.append(biff(0x0205, struct.pack("<HHHBB", r, c, 15, 0x2A, 1)))
                else:
                    text = v["inline"] if isinstance(v, dict) else str(v)
                    if text not in sindex:
                        sindex[text] = len(strings)
                        strings.append(text)
                    cells.append(biff(0x00FD, struct.pack("<HHHI", r, c, 15, sindex[text])))
        if sheet.get("reversed"):
            cells.reverse()
        body = (biff(0x0809, struct.pack("<HHHHII", 0x0600, 0x0010, 0x0DBB, 0x07CC, 0, 0x06))
                + biff(0x0200, struct.pack("<IIHHH", 0, len(rows), 0, width, 0)) + b"".join(cells) + biff(0x000A))
        sheet_streams.append(body)
    # Fifteen style records, the default cell style, and one cell style of the built-in date format 22.
    xfs = b"".join(biff(0x00E0, struct.pack("<HHHBBBBIIH", 0, 22 if i == 16 else 0, 0xFFF5 if i < 15 else 0x0001,
                                            0x20, 0, 0, 0, 0, 0, 0x20C0))
                   for i in range(17))
    sst = biff(0x00FC, struct.pack("<II", len(strings), len(strings)) + b"".join(xl_unicode(s) for s in strings))
    pad = biff(0x00EB, b"\0" * 4200)  # keeps the stream past the small-stream cut-off

    def globals_with(offsets):
        g = biff(0x0809, struct.pack("<HHHHII", 0x0600, 0x0005, 0x0DBB, 0x07CC, 0, 0x06))
        g += biff(0x0042, struct.pack("<H", 1200)) + biff(0x0022, struct.pack("<H", 1 if spec.get("date1904") else 0))
        g += xfs
        for i, sheet in enumerate(spec["sheets"]):
            name = sheet["name"].encode("utf-16-le")
            g += biff(0x0085, struct.pack("<IBB", offsets[i], 0, 0) + struct.pack("<B", len(name) // 2) + b"\x01" + name)
        g += sst + pad + biff(0x000A)
        return g

    g = globals_with([0] * len(sheet_streams))
    offsets, at = [], len(g)
    for s in sheet_streams:
        offsets.append(at)
        at += len(s)
    stream = globals_with(offsets) + b"".join(sheet_streams)
    if len(stream) % 512:
        stream += b"\0" * (512 - len(stream) % 512)
    nsect = len(stream) // 512
    fat = [0xFFFFFFFD, 0xFFFFFFFE] + [3 + i if i + 1 < nsect else 0xFFFFFFFE for i in range(nsect)]
    # sector 0: FAT, 1: directory, 2..: the stream
    fat = [0xFFFFFFFD, 0xFFFFFFFE] + [2 + i + 1 if i + 1 < nsect else 0xFFFFFFFE for i in range(nsect)]
    fat += [0xFFFFFFFF] * (128 - len(fat))
    header = (b"\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1" + b"\0" * 16 + struct.pack("<HHHHH", 0x3E, 3, 0xFFFE, 9, 6)
              + b"\0" * 6 + struct.pack("<IIIIIIIII", 0, 1, 1, 0, 4096, 0xFFFFFFFE, 0, 0xFFFFFFFE, 0)
              + struct.pack("<I", 0) + struct.pack("<I", 0xFFFFFFFF) * 108)

    def dirent(name, typ, child, start, size):
        n = (name + "\0").encode("utf-16-le") if name else b""
        return (n.ljust(64, b"\0") + struct.pack("<HBB", len(n), typ, 1) + struct.pack("<III", 0xFFFFFFFF, 0xFFFFFFFF, child)
                + b"\0" * 16 + b"\0" * 4 + b"\0" * 16 + struct.pack("<IQ", start, size))

    dirs = (dirent("Root Entry", 5, 1, 0xFFFFFFFE, 0) + dirent("Workbook", 2, 0xFFFFFFFF, 2, len(stream))
            + dirent("", 0, 0xFFFFFFFF, 0, 0) + dirent("", 0, 0xFFFFFFFF, 0, 0))
    with open(out, "wb") as f:
        f.write(header + struct.pack("<128I", *fat) + dirs + stream)


if __name__ == "__main__":
    fmt, out, spec_path = sys.argv[1:4]
    with open(spec_path, encoding="utf-8") as f:
        spec = json.load(f)
    {"xlsx": write_xlsx, "ods": write_ods, "xlsb": write_xlsb, "xls": write_xls}[fmt](out, spec)
