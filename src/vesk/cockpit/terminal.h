// The cockpit's terminal: ncursesw on /dev/tty, as a canvas.
//
// The terminal is opened on /dev/tty, not on our standard streams, so the
// cockpit works with its output redirected, and in raw mode: ctrl+c and
// ctrl+z are keys, not signals to our process group. Whatever ends the
// cockpit (a return, an exception) restores the terminal in the destructor.
//
// Colours are drawn with 24 bits when the terminal's entry has direct
// colour, else with the nearest of 256 or of 8 colours.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "vesk/cockpit/widgets.h"

namespace vesk::cockpit {

enum class ColorMode { None, Basic8, Indexed256, Direct };

// The colour number for rgb in a mode (Direct: 0xRRGGBB; 256: the xterm
// cube or grey ramp; 8: the nearest basic colour).
int color_number(Rgb rgb, ColorMode mode);

// Whether the cockpit can run here: a terminal (/dev/tty) and a TERM with a
// terminfo entry. On failure, why says which is missing.
bool probe_terminal(std::string& why);

// An unset, C or POSIX locale draws as C.UTF-8 (the cockpit's own texts are
// UTF-8); any other locale is used as it is.
void select_drawing_locale();

// A key read from the terminal.
struct Key {
    enum Kind { Char, Resize, Other } kind = Char;
    char32_t ch = 0;  // Char: the character (3 is ctrl+c)
};

class Terminal : public Canvas {
public:
    // Throws Error when the terminal cannot be set up.
    Terminal();
    ~Terminal() override;
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    int width() const override { return w_; }
    int height() const override { return h_; }
    ColorMode color_mode() const { return mode_; }
    // The descriptor that becomes readable when a key arrives.
    int input_fd() const { return fd_; }
    // The keys that arrived (without waiting).
    std::vector<Key> read_keys();
    // Takes the size the terminal has now (after SIGWINCH).
    void update_size();
    // Starts a frame filled with the background; end_frame() shows it.
    void begin_frame(const Style& background);
    void end_frame();

protected:
    void set_cell(int y, int x, std::string_view cell, int cell_w, const Style& style) override;

private:
    int pair_for(const Style& style);
    int fd_ = -1;
    void* in_ = nullptr;   // FILE*
    void* out_ = nullptr;  // FILE*
    void* screen_ = nullptr;
    int w_ = 0, h_ = 0;
    ColorMode mode_ = ColorMode::None;
    std::map<std::pair<int, int>, int> pairs_;
    int next_pair_ = 1;
    Style background_;
};

}  // namespace vesk::cockpit
