/*
 * Builds and draws a panel of random stars with the program's name, a slogan and a pulsar on top.
 * A new size reaches on_resize(), which has layout() work out the positions from the seed and then
 * places the children; the stars are generated later, when they are first drawn at that size.
 * mount() writes the theme's colours into the texts and starts the blink timers, and unmount() has
 * to cancel them on the same loop. draw() shows the children through a canvas that cuts them off
 * at the panel's edge.
 */
#include "vesk/cockpit/logopanel.h"

#include <algorithm>
#include <random>

#include "vesk/cockpit/style.h"
#include "vesk/cockpit/translator.h"
#include "vesk/helpers/random.h"

namespace vesk::cockpit {

namespace {

// Division rounded toward minus infinity (the panel may be narrower than
// the logo: the logo then starts left of the panel).
int logopanel_floor_div(int a, int b) {
    // C++ division truncates toward zero: -5 / 2 gives -2 with remainder -1, and the correction
    // makes it -3. b must not be 0; the callers here pass 2.
    int q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

std::string logopanel_join(const std::vector<std::string>& rows) {
    std::string out;
    for (size_t i = 0; i < rows.size(); ++i) {
        if (i) out += '\n';
        out += rows[i];
    }
    return out;
}

std::string logopanel_hex(const StyleSheet& sheet, std::string_view var, std::string_view fallback) {
    // GCC 12 reports an overlapping copy inside std::string's inlined code here
    // (-Wrestrict): there is none, and GCC 13 no longer says so.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
    auto c = sheet.color(std::string("$") + std::string(var));
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
    if (!c) return std::string(fallback);
    static const char hex[] = "0123456789abcdef";
    std::string out = "#";
    for (uint8_t v : {c->r, c->g, c->b}) {
        out += hex[v >> 4];
        out += hex[v & 15];
    }
    return out;
}

}  // namespace

int draw_seed() { return static_cast<int>(random_u64() % 1000001); }

Starfield::Starfield(int seed) : Label("starfield"), seed_(seed) {}

std::vector<std::string> Starfield::rows(int w, int h, std::string_view color, std::string_view bright) const {
    if (w < 10 || h < 5) return {};
    // Seeded anew on each call, so the same size brings back the same stars. The numbers are used
    // up in a fixed order (one for a blank, two for a bright star, three for a plain one); an
    // extra draw would shift the stars after it.
    std::mt19937 rng(static_cast<uint32_t>(seed_));
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::vector<std::string> out;
    for (int y = 0; y < h; ++y) {
        std::string row;
        for (int x = 0; x < w; ++x) {
            if (u(rng) >= 0.1) {
                row += ' ';
                continue;
            }
            bool big = u(rng) < 0.1;
            std::string_view ch = big ? "*" : (u(rng) < 0.5 ? "." : "·");
            row.append("[").append(big ? bright : color).append("]").append(escape_markup(ch)).append("[/]");
        }
        out.push_back(std::move(row));
    }
    return out;
}

void Starfield::draw(Canvas& canvas, const StyleSheet& sheet) const {
    if (made_w_ != rect().w || made_h_ != rect().h) {
        made_w_ = rect().w;
        made_h_ = rect().h;
        auto text = logopanel_join(rows(rect().w, rect().h, logopanel_hex(sheet, "star-color", "#888888"),
                                    logopanel_hex(sheet, "star-bright-color", "#ffffff")));
        // draw() is const and update() is not; the text is a cache of what seed, size and colours
        // give.
        const_cast<Starfield*>(this)->update(std::move(text));
    }
    Label::draw(canvas, sheet);
}

int Logo::W() {
    int w = 0;
    for (auto row : VESK_ART) w = std::max(w, cell_width(row));
    return w;
}

void Logo::show(std::string_view color) {
    std::vector<std::string> rows;
    for (auto row : VESK_ART)
        rows.push_back("[bold " + std::string(color) + "]" + escape_markup(row) + "[/]");
    update(logopanel_join(rows));
}

int Slogan::W() { return cell_width(TEXT); }

// Starts from TEXT, not from the text on display, so repeated toggling does not translate a
// translation.
void Slogan::update_slogan() { update(escape_markup(T(TEXT))); }

LogoPanel::LogoPanel(std::optional<int> seed, std::optional<int> star_seed)
    : Widget("logopanel"), starfield(star_seed.value_or(draw_seed())), seed_(seed.value_or(draw_seed())) {
    // Faded in when the cockpit starts.
    logo.opacity = 0.0;
    slogan.opacity = 0.0;
    slogan.update(escape_markup(Slogan::TEXT));
    std::vector<std::string> art(Pulsar::ART.begin(), Pulsar::ART.end());
    pulsar.update(escape_markup(logopanel_join(art)));
}

void LogoPanel::on_resize() {
    const Rect& r = rect();
    starfield.set_rect(r);
    layout(r.w, r.h);
    logo.set_rect({r.x + logo_pos().x, r.y + logo_pos().y, Logo::W(), Logo::H});
    slogan.set_rect({r.x + slogan_pos().x, r.y + slogan_pos().y, Slogan::W() + 16, Slogan::H});
    pulsar.set_rect({r.x + pulsar_pos().x, r.y + pulsar_pos().y, Pulsar::W, Pulsar::H});
}

void LogoPanel::layout(int w, int h) {
    // Leaves the old offsets as they are; draw() skips the three children under the same limit, so
    // the two tests must stay alike.
    if (w <= 4 || h <= 4) return;
    std::mt19937 rng(static_cast<uint32_t>(seed_));
    int logo_x = logopanel_floor_div(w - Logo::W(), 2);
    int logo_y = logopanel_floor_div(h - Logo::H, 2) - 1;
    int slogan_x = logopanel_floor_div(w - Slogan::W(), 2);
    int slogan_y = logo_y + Logo::H + 2;
    // One box around logo and slogan, the empty rows between them included. In a panel of 44 x 16
    // with a 34-cell logo and the 25-cell slogan, the logo is at 5, 4 and the slogan at 9, 12, so
    // the box covers columns 5 to 38 and rows 4 to 12.
    int left = std::min(logo_x, slogan_x);
    int right = std::max(logo_x + Logo::W(), slogan_x + Slogan::W());
    int top = logo_y, bottom = slogan_y + Slogan::H;
    logo_offset_ = {logo_x, logo_y};
    slogan_offset_ = {slogan_x, slogan_y - Logo::H};
    std::uniform_int_distribution<int> px_dist(0, std::max(0, w - 3)), py_dist(0, std::max(0, h - 3));
    for (int attempt = 0; attempt < 20; ++attempt) {
        int px = px_dist(rng);
        int py = py_dist(rng);
        // Edges may touch: with left = 5 a pulsar at px = 2 covers columns 2 to 4 and is free,
        // while px = 3 reaches column 5 and collides if the rows meet too.
        bool overlap = px < right && px + 3 > left && py < bottom && py + 3 > top;
        if (!overlap) {
            pulsar_offset_ = {px, py - (Logo::H + Slogan::H)};
            return;
        }
    }
    // No free spot in 20 tries: the negative offset cancels what pulsar_pos() adds, which puts the
    // pulsar at 0, 0, the top left corner.
    pulsar_offset_ = {0, -(Logo::H + Slogan::H)};
}

void LogoPanel::mount(EventLoop& loop, const StyleSheet& sheet) {
    logo.show(logopanel_hex(sheet, "logo-color", "#00dd00"));
    std::vector<std::string> art;
    std::string pc = logopanel_hex(sheet, "pulsar-color", "#ffffff");
    for (auto row : Pulsar::ART) art.push_back("[" + pc + "]" + escape_markup(row) + "[/]");
    pulsar.update(logopanel_join(art));
    slogan.update(escape_markup(Slogan::TEXT));
    // Both callbacks hold this panel's address, so unmount() has to run before the panel goes
    // away.
    timers_.push_back(loop.add_timer(1.0, true, [this] { slogan.toggle_class("dim"); }));
    timers_.push_back(loop.add_timer(4.0, true, [this] { pulsar.toggle_class("dim"); }));
}

void LogoPanel::unmount(EventLoop& loop) {
    for (auto t : timers_) loop.cancel_timer(t);
    timers_.clear();
}

void LogoPanel::draw(Canvas& canvas, const StyleSheet& sheet) const {
    Widget::draw(canvas, sheet);
    const Rect& r = rect();
    // The children are drawn clipped to the panel: a logo wider than the
    // panel must not spill over the status panel beside it.
    struct Clip : Canvas {
        Canvas& inner;
        Rect r;
        Clip(Canvas& c, Rect rr) : inner(c), r(rr) {}
        int width() const override { return inner.width(); }
        int height() const override { return inner.height(); }
        void set_cell(int y, int x, std::string_view cell, int cell_w, const Style& style) override {
            // A cell has to fit whole: a two-cell character in the last column is dropped instead
            // of cut.
            if (y >= r.y && y < r.y + r.h && x >= r.x && x + cell_w <= r.x + r.w) inner.put(y, x, cell, style);
        }
    } clip(canvas, r);
    starfield.draw(clip, sheet);
    if (r.w > 4 && r.h > 4) {
        logo.draw(clip, sheet);
        slogan.draw(clip, sheet);
        pulsar.draw(clip, sheet);
    }
}

}  // namespace vesk::cockpit
