// The QR map: normalised prefixes, names that stay in the folder, media types, bad maps.
#include <gtest/gtest.h>

#include "docs/qr.h"
#include "docs_app.h"

namespace fs = std::filesystem;
using namespace tarvik;

TEST(QrImages, TheMapNamesAFileInTheQrFolder) {
    test::TempDir dir;
    const fs::path qr = dir.path() / "qr";
    // The key " .ц. " has to match the prefix "Ц", so map keys are trimmed of spaces and dots and
    // upper-cased just as the requested prefix is.
    test::put_file(qr / "qr_map.json",
                     R"({"g": "shop-g.png", "G": "upper.png", "J": "logo.jpeg", "B": "logo.bmp", "N": "logo", "D": ".png",
                         "E": "empty.PNG", "U": "..\\secret.png", "S": "sub/x.png", "F": 5, "W": "   ", "M": "missing.png",
                         " .ц. ": "cyr.svg"})");
    // Each file holds the two bytes "ab", which are YWI= in base64, so the results below differ
    // only in media type.
    for (const char* f : {"shop-g.png", "upper.png", "logo.jpeg", "logo.bmp", "logo", ".png", "cyr.svg"})
        test::put_file(qr / f, "ab");
    test::put_file(qr / "empty.PNG", "");
    test::put_file(dir.path() / "secret.png", "s");
    // "g" sorts after "G": its file wins for the key G.
    for (const char* p : {"G", "g", " g. "}) EXPECT_EQ(docs::load_qr_images(p, dir.path()), "data:image/png;base64,YWI=") << p;
    EXPECT_EQ(docs::load_qr_images("J", dir.path()), "data:image/jpeg;base64,YWI=");
    EXPECT_EQ(docs::load_qr_images("B", dir.path()), "data:application/octet-stream;base64,YWI=");
    EXPECT_EQ(docs::load_qr_images("N", dir.path()), "data:application/octet-stream;base64,YWI=");
    // A name that is only ".png" has no extension, so it gets the general type.
    EXPECT_EQ(docs::load_qr_images("D", dir.path()), "data:application/octet-stream;base64,YWI=");
    // The extension is matched without regard to case, and an empty file still gives a data URL,
    // with nothing after the comma.
    EXPECT_EQ(docs::load_qr_images("E", dir.path()), "data:image/png;base64,");
    EXPECT_EQ(docs::load_qr_images("Ц", dir.path()), "data:image/svg+xml;base64,YWI=");
    // In turn: two names with a path separator, a value that is not a string, a blank name, a
    // missing file, an unknown prefix and two blank prefixes.
    for (const char* p : {"U", "S", "F", "W", "M", "Z", "", "  "}) EXPECT_EQ(docs::load_qr_images(p, dir.path()), std::nullopt) << p;
    EXPECT_EQ(docs::load_qr_images("G", std::nullopt), std::nullopt);
    test::put_file(qr / "qr_map.json", R"(["shop-g.png"])");
    EXPECT_EQ(docs::load_qr_images("G", dir.path()), std::nullopt);
    test::put_file(qr / "qr_map.json", "not json");
    EXPECT_EQ(docs::load_qr_images("G", dir.path()), std::nullopt);
}
