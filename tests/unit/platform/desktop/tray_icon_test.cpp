// The tray icon as a file and as pixels. The file goes through the program's one durable
// atomic writer: replaced whole, no temporary file left beside it, and a failed write
// reported with the system's reason. The pixels are what a tray host draws: each size in
// ARGB32, network byte order (A, R, G, B per pixel), rows from the top.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "platform/desktop/tray.hpp"
#include "tests/support/temp_home.hpp"

using platform::desktop::tray_pixmaps;
using platform::desktop::write_icon_file;

class TrayIconFile : public testsupport::TempHomeTest {};

TEST_F(TrayIconFile, ReplacedWholeWithoutLeftoversAndFailuresGiveTheReason) {
    const std::string runtime = (home_.path() / "runtime").string();
    std::filesystem::create_directories(runtime);
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    const std::vector<std::uint8_t> small = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 1};
    std::vector<std::uint8_t> large(small);
    large.resize(100000, 7);
    ASSERT_TRUE(write_icon_file(large, "velmora-tray-test", "tray").ok());
    auto path = write_icon_file(small, "velmora-tray-test", "tray");
    ASSERT_TRUE(path.ok()) << path.error();
    EXPECT_EQ(std::filesystem::file_size(*path), small.size());
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(runtime + "/velmora-tray-test"))
        names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"tray.png"});
    // A directory where the icon goes: the rename fails and says why.
    std::filesystem::create_directories(runtime + "/velmora-tray-test/blocked.png/inner");
    auto blocked = write_icon_file(small, "velmora-tray-test", "blocked");
    ASSERT_FALSE(blocked.ok());
    EXPECT_EQ(blocked.error(), "cannot write the icon: Is a directory (os error 21)");
    unsetenv("XDG_RUNTIME_DIR");
}

namespace {

// A PNG of `width` × `height` pixels given row by row as RGBA (or RGB) bytes.
std::vector<std::uint8_t> png_of(int width, int height, bool alpha, const std::vector<std::uint8_t>& pixels) {
    const int channels = alpha ? 4 : 3;
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, alpha, 8, width, height);
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    guchar* data = gdk_pixbuf_get_pixels(pixbuf);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width * channels; ++x) data[y * stride + x] = pixels[(y * width) * channels + x];
    gchar* buffer = nullptr;
    gsize size = 0;
    gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", nullptr, nullptr);
    std::vector<std::uint8_t> bytes(buffer, buffer + size);
    g_free(buffer);
    g_object_unref(pixbuf);
    return bytes;
}

}  // namespace

TEST(TrayPixmaps, EachPixelGoesOutAsAlphaRedGreenBlueRowByRow) {
    struct Case {
        const char* name;
        bool alpha;
        std::vector<std::uint8_t> in;   // 2 × 2 pixels, RGBA or RGB
        std::vector<std::uint8_t> out;  // 2 × 2 pixels, ARGB
    } cases[] = {
        {"with alpha", true,
         {0x11, 0x22, 0x33, 0x80, 0xff, 0x00, 0x00, 0xff, 0x00, 0xff, 0x00, 0x00, 0x01, 0x02, 0x03, 0x04},
         {0x80, 0x11, 0x22, 0x33, 0xff, 0xff, 0x00, 0x00, 0x00, 0x00, 0xff, 0x00, 0x04, 0x01, 0x02, 0x03}},
        {"without alpha: opaque", false,
         {0x11, 0x22, 0x33, 0xff, 0x00, 0x00, 0x00, 0xff, 0x00, 0xa0, 0xb0, 0xc0},
         {0xff, 0x11, 0x22, 0x33, 0xff, 0xff, 0x00, 0x00, 0xff, 0x00, 0xff, 0x00, 0xff, 0xa0, 0xb0, 0xc0}},
    };
    for (const auto& c : cases) {
        auto pixmaps = tray_pixmaps(png_of(2, 2, c.alpha, c.in), {2});
        ASSERT_TRUE(pixmaps.ok()) << c.name << ": " << pixmaps.error();
        ASSERT_EQ(pixmaps->size(), 1u);
        EXPECT_EQ((*pixmaps)[0].width, 2);
        EXPECT_EQ((*pixmaps)[0].height, 2);
        EXPECT_EQ((*pixmaps)[0].argb, c.out) << c.name;
    }
}

TEST(TrayPixmaps, OneSquarePerSizeInTheOrderAsked) {
    std::vector<std::uint8_t> pixels;
    for (int i = 0; i < 8 * 8; ++i) pixels.insert(pixels.end(), {0x33, 0x66, 0xcc, 0xff});
    auto pixmaps = tray_pixmaps(png_of(8, 8, true, pixels), {16, 22, 4, 64});
    ASSERT_TRUE(pixmaps.ok()) << pixmaps.error();
    std::vector<int> sizes;
    for (const auto& p : *pixmaps) {
        EXPECT_EQ(p.width, p.height);
        ASSERT_EQ(p.argb.size(), static_cast<size_t>(p.width) * p.height * 4);
        // A plain colour stays that colour at every size.
        for (size_t i = 0; i < p.argb.size(); i += 4)
            ASSERT_EQ(std::vector<std::uint8_t>(p.argb.begin() + i, p.argb.begin() + i + 4),
                      (std::vector<std::uint8_t>{0xff, 0x33, 0x66, 0xcc}))
                << p.width;
        sizes.push_back(p.width);
    }
    EXPECT_EQ(sizes, (std::vector<int>{16, 22, 4, 64}));
    // The defaults: a few sizes, small to large.
    const auto& defaults = platform::desktop::default_tray_icon_sizes();
    EXPECT_GE(defaults.size(), 3u);
    EXPECT_TRUE(std::is_sorted(defaults.begin(), defaults.end()));
}

TEST(TrayPixmaps, DataThatIsNoPngOrASizeOutOfRangeIsRefused) {
    std::vector<std::uint8_t> pixels(4 * 4 * 4, 0x7f);
    const auto good = png_of(4, 4, true, pixels);
    struct Case {
        const char* name;
        std::vector<std::uint8_t> png;
        std::vector<int> sizes;
        std::string error;
    } cases[] = {
        {"empty", {}, {16}, "the icon is not a PNG image"},
        {"a GIF", {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0}, {16}, "the icon is not a PNG image"},
        {"cut off", std::vector<std::uint8_t>(good.begin(), good.begin() + 30), {16}, "the icon cannot be read"},
        {"size 0", good, {16, 0}, "invalid icon size 0"},
        {"too large", good, {2048}, "invalid icon size 2048"},
    };
    for (const auto& c : cases) {
        auto pixmaps = tray_pixmaps(c.png, c.sizes);
        ASSERT_FALSE(pixmaps.ok()) << c.name;
        EXPECT_EQ(pixmaps.error().rfind(c.error, 0), 0u) << c.name << ": " << pixmaps.error();
    }
}
