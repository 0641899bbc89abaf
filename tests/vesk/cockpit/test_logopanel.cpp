#include "vesk/cockpit/logopanel.h"

#include <gtest/gtest.h>

#include "vesk/cockpit/style.h"

namespace vesk::cockpit {
namespace {

TEST(CockpitLogo, ArtIsSixRowsOf34Cells) {
    ASSERT_EQ(Logo::VESK_ART.size(), 6u);
    for (auto row : Logo::VESK_ART) EXPECT_EQ(cell_width(row), 34) << row;
    EXPECT_EQ(Logo::W(), 34);
    // 34 cells, but three bytes for most of them: widths are cells.
    EXPECT_GT(Logo::VESK_ART[0].size(), 34u);
    EXPECT_EQ(Slogan::W(), 25);
    // The last row is the shadow line: no full blocks in it.
    EXPECT_EQ(std::string(Logo::VESK_ART[5]).find("█"), std::string::npos);
}

TEST(CockpitLogoPanel, LayoutAt40By14) {
    LogoPanel panel(12345, 1);
    panel.set_rect({0, 0, 40, 14});
    EXPECT_EQ(panel.logo_pos(), (Offset{3, 3}));
    EXPECT_EQ(panel.slogan_pos(), (Offset{7, 11}));
    EXPECT_EQ(panel.logo_offset(), (Offset{3, 3}));
    EXPECT_EQ(panel.slogan_offset(), (Offset{7, 5}));
    // The children are placed in the screen where the offsets say.
    panel.set_rect({10, 2, 40, 14});
    EXPECT_EQ(panel.logo.rect().x, 13);
    EXPECT_EQ(panel.logo.rect().y, 5);
    EXPECT_EQ(panel.slogan.rect().y, 13);
}

TEST(CockpitLogoPanel, PulsarNeverCoversLogoOrSlogan) {
    // Over many seeds and sizes: outside the protected area, or the top
    // left corner when 20 tries found no place.
    struct Size {
        int w, h;
    } sizes[] = {{40, 14}, {84, 17}, {36, 12}, {120, 30}, {34, 9}};
    for (const auto& s : sizes) {
        for (int seed = 0; seed < 400; ++seed) {
            LogoPanel panel(seed, 0);
            panel.set_rect({0, 0, s.w, s.h});
            Offset logo = panel.logo_pos(), slogan = panel.slogan_pos(), p = panel.pulsar_pos();
            int left = std::min(logo.x, slogan.x), right = std::max(logo.x + 34, slogan.x + 25);
            int top = logo.y, bottom = slogan.y + 1;
            bool overlap = p.x < right && p.x + 3 > left && p.y < bottom && p.y + 3 > top;
            bool corner = p.x == 0 && p.y == 0;
            EXPECT_TRUE(!overlap || corner) << s.w << "x" << s.h << " seed " << seed;
            EXPECT_GE(p.x, 0);
            EXPECT_GE(p.y, 0);
            EXPECT_LE(p.x, std::max(0, s.w - 3));
            EXPECT_LE(p.y, std::max(0, s.h - 3));
            if (s.w == 40 && s.h == 14) {
                EXPECT_FALSE(overlap) << seed;
            }
        }
    }
}

TEST(CockpitLogoPanel, ResizingBackRestoresThePicture) {
    LogoPanel panel(777, 4242);
    panel.set_rect({0, 0, 60, 16});
    Offset pulsar = panel.pulsar_pos();
    auto stars = panel.starfield.rows(60, 16, "#888888", "#ffffff");
    panel.set_rect({0, 0, 90, 20});
    panel.set_rect({0, 0, 60, 16});
    EXPECT_EQ(panel.pulsar_pos(), pulsar);
    EXPECT_EQ(panel.starfield.rows(60, 16, "#888888", "#ffffff"), stars);
    // About a tenth of the cells hold a star.
    size_t nonblank = 0;
    for (const auto& r : stars)
        for (char c : plain_text(r)) nonblank += c != ' ' && (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    EXPECT_GT(nonblank, 40u);
    EXPECT_LT(nonblank, 200u);
}

TEST(CockpitLogoPanel, SmallPanels) {
    LogoPanel panel(5, 6);
    panel.set_rect({0, 0, 40, 14});
    Offset logo = panel.logo_pos(), pulsar = panel.pulsar_pos();
    for (auto [w, h] : {std::pair{4, 30}, std::pair{80, 4}, std::pair{3, 3}}) {
        panel.set_rect({0, 0, w, h});
        EXPECT_EQ(panel.logo_pos(), logo) << w << "x" << h;  // nothing moves
        EXPECT_EQ(panel.pulsar_pos(), pulsar);
    }
    EXPECT_TRUE(panel.starfield.rows(9, 20, "a", "b").empty());
    EXPECT_TRUE(panel.starfield.rows(20, 4, "a", "b").empty());
    EXPECT_EQ(panel.starfield.rows(10, 5, "a", "b").size(), 5u);
    // A panel narrower than the logo puts it left of its edge (floor division).
    panel.set_rect({0, 0, 31, 10});
    EXPECT_EQ(panel.logo_pos(), (Offset{-2, 1}));
}

}  // namespace
}  // namespace vesk::cockpit
