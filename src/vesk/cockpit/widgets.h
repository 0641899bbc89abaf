// The cockpit's widgets: a canvas to draw on, and the few kinds of widget
// the screen is made of (labels, an auto-scrolling log, a header with a
// clock, a footer of key hints). Widgets keep their own content; the owner
// places them (set_rect) and draws them onto a canvas with a style sheet.
// Nothing here needs a terminal, so all of it can be tested in memory.
#pragma once

#include <deque>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vesk/cockpit/style.h"

namespace vesk::cockpit {

struct Rect {
    int x = 0, y = 0, w = 0, h = 0;
    bool operator==(const Rect&) const = default;
};

// Something to draw cells on, clipped to its size.
class Canvas {
public:
    virtual ~Canvas() = default;
    virtual int width() const = 0;
    virtual int height() const = 0;
    // Writes the UTF-8 text from (x, y) to the right, one code point per
    // cell (two for wide ones), clipped to the canvas and to clip_w cells.
    // Returns the number of cells it took.
    int put(int y, int x, std::string_view text, const Style& style, int clip_w = 1 << 30);
    // Fills a rectangle with blanks of the style.
    void fill(const Rect& r, const Style& style);

protected:
    // One cell: a code point's UTF-8 (a blank for nothing), its style.
    virtual void set_cell(int y, int x, std::string_view cell, int cell_w, const Style& style) = 0;
};

// A grid of cells in memory: for tests, and for seeing a screen as text.
class MemoryCanvas : public Canvas {
public:
    MemoryCanvas(int w, int h);
    int width() const override { return w_; }
    int height() const override { return h_; }
    // Row y as text (trailing blanks kept).
    std::string row(int y) const;
    const Style& style_at(int y, int x) const { return styles_[static_cast<size_t>(y * w_ + x)]; }

protected:
    void set_cell(int y, int x, std::string_view cell, int cell_w, const Style& style) override;

private:
    int w_, h_;
    std::vector<std::string> cells_;
    std::vector<Style> styles_;
};

class Widget {
public:
    explicit Widget(std::string id = {}, std::vector<std::string> classes = {});
    virtual ~Widget() = default;

    const std::string& id() const { return id_; }
    const std::vector<std::string>& classes() const { return classes_; }
    bool has_class(std::string_view cls) const;
    void add_class(std::string_view cls);
    void remove_class(std::string_view cls);
    void toggle_class(std::string_view cls);

    const Rect& rect() const { return rect_; }
    // Places the widget; on_resize() runs when its place or size changed.
    void set_rect(const Rect& r);
    // 0 (invisible) to 1: the widget's colours blended toward the background.
    double opacity = 1.0;

    // The widget's own style: the sheet's for its id and classes.
    Style style(const StyleSheet& sheet) const;
    virtual void draw(Canvas& canvas, const StyleSheet& sheet) const;

protected:
    virtual void on_resize() {}
    // A style as this widget shows it: dim and opacity blend the
    // foreground toward the background.
    Style shown(Style st, const StyleSheet& sheet) const;
    // Draws marked-up text at (x, y) within the widget's width.
    void draw_markup(Canvas& canvas, const StyleSheet& sheet, int y, int x, std::string_view markup,
                     const Style& base) const;

private:
    std::string id_;
    std::vector<std::string> classes_;
    Rect rect_;
};

// Text (markup) shown from the top left of the widget, one row per line.
class Label : public Widget {
public:
    explicit Label(std::string id = {}, std::string markup = {}, std::vector<std::string> classes = {});
    // Sets the text; returns whether it changed.
    bool update(std::string markup);
    const std::string& text() const { return markup_; }
    // The text without markup, row by row.
    std::vector<std::string> rows() const;
    void draw(Canvas& canvas, const StyleSheet& sheet) const override;

private:
    std::string markup_;
};

// Lines of markup that show their end (the newest line at the bottom),
// keeping the last max_lines.
class LogView : public Widget {
public:
    explicit LogView(std::string id = {}, size_t max_lines = 100000);
    void write(std::string markup);
    size_t size() const { return lines_.size(); }
    const std::deque<std::string>& lines() const { return lines_; }
    void draw(Canvas& canvas, const StyleSheet& sheet) const override;

private:
    std::deque<std::string> lines_;
    size_t max_lines_;
};

// A box: a border around the rectangle with an optional title in it.
void draw_border(Canvas& canvas, const Rect& r, const Style& style, std::string_view title = {});

// The top row: the title centred and the clock at the right.
class Header : public Widget {
public:
    Header() : Widget("header") {}
    std::string title;
    std::string clock;  // "HH:MM:SS", set by the owner
    void draw(Canvas& canvas, const StyleSheet& sheet) const override;
};

// The bottom row: the key bindings as "key description" hints.
class Footer : public Widget {
public:
    Footer() : Widget("footer") {}
    std::vector<std::pair<std::string, std::string>> bindings;
    void draw(Canvas& canvas, const StyleSheet& sheet) const override;
};

}  // namespace vesk::cockpit
