/*
 * Lays text and styles onto a grid of cells. Widgets resolve their style from the sheet, fill
 * their rectangle and pass text to Canvas::put(), which clips it and hands each character to the
 * canvas's set_cell(). Marked-up text goes through draw_markup() first, which splits it into spans
 * and fades them with shown(). put() returns the cells it used, and callers add that to their
 * column to place the next piece.
 */
#include "vesk/cockpit/widgets.h"

#include <algorithm>

namespace vesk::cockpit {

namespace {

// The length of the UTF-8 sequence that starts with b (1 for a stray byte).
size_t widgets_seq_len(unsigned char b) {
    // Tested from the longest down, as a longer lead byte also passes the lower limits: 0xE2 gives
    // 3.
    if (b >= 0xF0) return 4;
    if (b >= 0xE0) return 3;
    if (b >= 0xC0) return 2;
    return 1;
}

// Gives one line more than there are newlines: "a\n" is "a" and "", and an empty text is one empty
// line. The views point into text, which must outlive them.
std::vector<std::string_view> widgets_split_lines(std::string_view text) {
    std::vector<std::string_view> out;
    size_t pos = 0;
    while (true) {
        auto nl = text.find('\n', pos);
        out.push_back(text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos));
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
    }
    return out;
}

}  // namespace

int Canvas::put(int y, int x, std::string_view text, const Style& style, int clip_w) {
    if (y < 0 || y >= height()) return 0;
    int used = 0;
    // Makes the lead bytes reliable for widgets_seq_len(). The views below point into this copy.
    std::string valid = utf8_replace_invalid(text);
    for (size_t pos = 0; pos < valid.size();) {
        size_t len = std::min(widgets_seq_len(static_cast<unsigned char>(valid[pos])), valid.size() - pos);
        std::string_view cp(valid.data() + pos, len);
        pos += len;
        int w = cell_width(cp);
        if (w == 0) continue;  // combining marks and controls take no cell of their own
        // A wide character that does not fit ends the text instead of being cut: with clip_w 3,
        // two 2-cell characters draw one and return 2.
        if (used + w > clip_w || x + used + w > width()) break;
        // Characters starting left of column 0 count as used but are not drawn: "abcd" at x = -2
        // shows "cd" from column 0 and returns 4.
        if (x + used >= 0) set_cell(y, x + used, cp, w, style);
        used += w;
    }
    return used;
}

// Covers only the part of r on the canvas: x = -1 with w = 3 fills columns 0 and 1.
void Canvas::fill(const Rect& r, const Style& style) {
    for (int y = std::max(0, r.y); y < std::min(height(), r.y + r.h); ++y)
        for (int x = std::max(0, r.x); x < std::min(width(), r.x + r.w); ++x) set_cell(y, x, " ", 1, style);
}

MemoryCanvas::MemoryCanvas(int w, int h)
    : w_(w), h_(h), cells_(static_cast<size_t>(w * h), " "), styles_(static_cast<size_t>(w * h)) {}

// Covered cells are empty strings, so a wide character appears once. y must be a row of the
// canvas.
std::string MemoryCanvas::row(int y) const {
    std::string out;
    for (int x = 0; x < w_; ++x) out += cells_[static_cast<size_t>(y * w_ + x)];
    return out;
}

void MemoryCanvas::set_cell(int y, int x, std::string_view cell, int cell_w, const Style& style) {
    auto i = static_cast<size_t>(y * w_ + x);
    cells_[i] = std::string(cell);
    styles_[i] = style;
    // The cell a wide character covers shows nothing of its own.
    for (int k = 1; k < cell_w && x + k < w_; ++k) cells_[i + static_cast<size_t>(k)].clear();
}

Widget::Widget(std::string id, std::vector<std::string> classes) : id_(std::move(id)), classes_(std::move(classes)) {}

bool Widget::has_class(std::string_view cls) const {
    return std::find(classes_.begin(), classes_.end(), cls) != classes_.end();
}

void Widget::add_class(std::string_view cls) {
    if (!has_class(cls)) classes_.emplace_back(cls);
}

void Widget::remove_class(std::string_view cls) {
    classes_.erase(std::remove(classes_.begin(), classes_.end(), cls), classes_.end());
}

// Switching a class off and on again moves it to the end of the list, where its rule overrides
// those of the other classes.
void Widget::toggle_class(std::string_view cls) {
    if (has_class(cls))
        remove_class(cls);
    else
        add_class(cls);
}

void Widget::set_rect(const Rect& r) {
    // Containers place their children from here, so a move counts too.
    bool changed = !(r == rect_);
    // Stored before on_resize(), so that an override reads the new rectangle.
    rect_ = r;
    if (changed) on_resize();
}

Style Widget::style(const StyleSheet& sheet) const { return sheet.resolve(id_, classes_); }

Style Widget::shown(Style st, const StyleSheet& sheet) const {
    Rgb bg = st.bg ? *st.bg : sheet.color("$background").value_or(Rgb{});
    Rgb fg = st.fg ? *st.fg : sheet.color("$foreground").value_or(Rgb{229, 229, 229});
    double keep = opacity;
    // Dimming is mixed into the colour and multiplies with opacity: a dim text at opacity 0.5
    // keeps 0.2 of its colour. The flag is then cleared so the terminal does not dim it again.
    if (st.dim.value_or(false)) keep *= 0.4;
    if (keep < 1.0) {
        st.fg = blend(bg, fg, keep);
        st.dim.reset();
        if (keep < 0.5) st.bold = false;  // a faded text is no longer bold
    }
    return st;
}

void Widget::draw_markup(Canvas& canvas, const StyleSheet& sheet, int y, int x, std::string_view markup,
                         const Style& base) const {
    int col = 0;
    for (const auto& span : parse_markup(markup, base)) {
        // The columns left up to the widget's right edge: in a rectangle at 10 of width 20, text
        // starting at 12 with 5 cells used has 20 - 2 - 5 = 13.
        int room = rect_.w - (x - rect_.x) - col;
        if (room <= 0) break;
        col += canvas.put(y, x + col, span.text, shown(span.style, sheet), room);
    }
}

void Widget::draw(Canvas& canvas, const StyleSheet& sheet) const {
    Style st = style(sheet);
    // Without a background colour nothing is filled, and what was drawn before stays visible.
    if (st.bg) canvas.fill(rect_, st);
}

Label::Label(std::string id, std::string markup, std::vector<std::string> classes)
    : Widget(std::move(id), std::move(classes)), markup_(std::move(markup)) {}

bool Label::update(std::string markup) {
    if (markup == markup_) return false;
    markup_ = std::move(markup);
    return true;
}

std::vector<std::string> Label::rows() const {
    std::vector<std::string> out;
    for (auto line : widgets_split_lines(markup_)) out.push_back(plain_text(line));
    return out;
}

void Label::draw(Canvas& canvas, const StyleSheet& sheet) const {
    Widget::draw(canvas, sheet);
    Style base = style(sheet);
    int y = rect().y;
    // Each line is parsed by itself, so a tag left open ends with its line. rows() splits the same
    // way.
    for (auto line : widgets_split_lines(markup_)) {
        if (y >= rect().y + rect().h) break;
        draw_markup(canvas, sheet, y++, rect().x, line, base);
    }
}

// At least one line is kept, even for a limit of 0.
LogView::LogView(std::string id, size_t max_lines) : Widget(std::move(id)), max_lines_(std::max<size_t>(1, max_lines)) {}

void LogView::write(std::string markup) {
    lines_.push_back(std::move(markup));
    while (lines_.size() > max_lines_) lines_.pop_front();
}

void LogView::draw(Canvas& canvas, const StyleSheet& sheet) const {
    Widget::draw(canvas, sheet);
    Style base = style(sheet);
    int h = rect().h;
    // Shows the newest lines: 10 lines in a height of 3 start at index 7. At height 0 first equals
    // the size, so nothing is drawn.
    size_t first = lines_.size() > static_cast<size_t>(std::max(h, 0)) ? lines_.size() - static_cast<size_t>(h) : 0;
    int y = rect().y;
    for (size_t i = first; i < lines_.size(); ++i) draw_markup(canvas, sheet, y++, rect().x, lines_[i], base);
}

void draw_border(Canvas& canvas, const Rect& r, const Style& style, std::string_view title) {
    // The corners alone need two columns and two rows.
    if (r.w < 2 || r.h < 2) return;
    std::string horiz;
    for (int i = 0; i < r.w - 2; ++i) horiz += "─";
    canvas.put(r.y, r.x, "┌" + horiz + "┐", style);
    canvas.put(r.y + r.h - 1, r.x, "└" + horiz + "┘", style);
    for (int y = r.y + 1; y < r.y + r.h - 1; ++y) {
        canvas.put(y, r.x, "│", style);
        canvas.put(y, r.x + r.w - 1, "│", style);
    }
    // Drawn last, over the top line. The reduced width leaves a corner and one line cell at each
    // side.
    if (!title.empty() && r.w > 4) canvas.put(r.y, r.x + 2, title, style, r.w - 4);
}

void Header::draw(Canvas& canvas, const StyleSheet& sheet) const {
    Style st = style(sheet);
    canvas.fill(rect(), st);
    int tw = cell_width(title);
    canvas.put(rect().y, rect().x + std::max(0, (rect().w - tw) / 2), title, st, rect().w);
    int cw = cell_width(clock);
    // The clock leaves one blank column at the right: 8 cells in a width of 80 start at column 71.
    // It is left out when the header is too narrow.
    if (rect().w > tw + cw + 2) canvas.put(rect().y, rect().x + rect().w - cw - 1, clock, st);
}

void Footer::draw(Canvas& canvas, const StyleSheet& sheet) const {
    Style st = style(sheet);
    canvas.fill(rect(), st);
    Style key = st;
    key.bold = true;
    // Without an accent colour the keys keep the footer's own and differ by being bold.
    if (auto accent = sheet.color("$accent")) key.fg = accent;
    int x = rect().x + 1;
    for (const auto& [k, desc] : bindings) {
        int room = rect().x + rect().w - x;
        if (room <= 0) break;
        x += canvas.put(rect().y, x, k, key, room);
        // The room is worked out again because the key has moved x; with none left, put() draws
        // nothing and the next round stops.
        x += canvas.put(rect().y, x, " " + desc + "  ", st, rect().x + rect().w - x);
    }
}

}  // namespace vesk::cockpit
