// The decorative upper left of the cockpit: a field of stars, the program's
// name in block letters with a slogan below it, and a blinking pulsar placed
// at random where it covers neither. Every picture follows from the panel's
// seeds and its size, so one window size always looks the same in one run,
// also after resizing away and back.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/cockpit/eventloop.h"
#include "vesk/cockpit/widgets.h"

namespace vesk::cockpit {

struct Offset {
    int x = 0, y = 0;
    bool operator==(const Offset&) const = default;
};

// A seed as the panel draws it when made: 0 to 1000000.
int draw_seed();

class Starfield : public Label {
public:
    explicit Starfield(int seed);
    int seed() const { return seed_; }
    // The stars for a size as rows of markup; nothing below 10 x 5.
    // Colours: the theme's "star-color" and "star-bright-color".
    std::vector<std::string> rows(int w, int h, std::string_view color, std::string_view bright) const;
    void draw(Canvas& canvas, const StyleSheet& sheet) const override;

private:
    int seed_;
    // The size the text was made for: the stars are made again only when
    // it changes, not for every frame.
    mutable int made_w_ = -1, made_h_ = -1;
};

class Logo : public Label {
public:
    static constexpr std::array<std::string_view, 6> VESK_ART = {
        "██╗   ██╗████████╗███████╗██╗  ██╗",
        "██║   ██║██╔═════╝██╔════╝██║ ██╔╝",
        "██║   ██║██████╗  ███████╗█████╔╝ ",
        "╚██╗ ██╔╝██╔═══╝  ╚════██║██╔═██╗ ",
        " ╚████╔╝ ████████╗███████║██║  ██╗",
        "  ╚═══╝  ╚═══════╝╚══════╝╚═╝  ╚═╝",
    };
    static constexpr int H = 6;
    // The longest row in cells.
    static int W();
    Logo() : Label("logo") {}
    // Shows the art in bold in the colour (the theme's "logo-color").
    void show(std::string_view color);
};

class Slogan : public Label {
public:
    static constexpr std::string_view TEXT = "**** You're welcome! ****";
    static constexpr int H = 1;
    static int W();
    Slogan() : Label("slogan") {}
    // The slogan through the translator.
    void update_slogan();
};

class Pulsar : public Label {
public:
    static constexpr std::array<std::string_view, 3> ART = {" │ ", "─*─", " │ "};
    static constexpr int H = 3, W = 3;
    Pulsar() : Label("pulsar") {}
};

class LogoPanel : public Widget {
public:
    // Without seeds: drawn at random (draw_seed()).
    explicit LogoPanel(std::optional<int> seed = std::nullopt, std::optional<int> star_seed = std::nullopt);

    Starfield starfield;
    Logo logo;
    Slogan slogan;
    Pulsar pulsar;
    int seed() const { return seed_; }

    // Offsets from the children's natural places, stacked from the top in
    // the order logo, slogan, pulsar.
    Offset logo_offset() const { return logo_offset_; }
    Offset slogan_offset() const { return slogan_offset_; }
    Offset pulsar_offset() const { return pulsar_offset_; }
    // Where they are in the panel (column, row from its top left).
    Offset logo_pos() const { return logo_offset_; }
    Offset slogan_pos() const { return {slogan_offset_.x, slogan_offset_.y + Logo::H}; }
    Offset pulsar_pos() const { return {pulsar_offset_.x, pulsar_offset_.y + Logo::H + Slogan::H}; }

    // Fills the texts with the theme's colours (the logo and pulsar art,
    // the slogan) and starts the blinking of slogan (1 s) and pulsar (4 s).
    void mount(EventLoop& loop, const StyleSheet& sheet);
    void unmount(EventLoop& loop);
    void draw(Canvas& canvas, const StyleSheet& sheet) const override;

protected:
    void on_resize() override;

private:
    void layout(int w, int h);
    int seed_;
    Offset logo_offset_, slogan_offset_, pulsar_offset_;
    std::vector<EventLoop::TimerId> timers_;
};

}  // namespace vesk::cockpit
