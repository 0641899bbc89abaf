/*
 * Runs a full-screen curses session: the constructor sets the locale, opens the device and picks a
 * colour mode, and the destructor gives the screen back. A frame starts in begin_frame(), which
 * keeps the background style; set_cell() then fills each cell's unset colours from it, and
 * end_frame() sends the changes out. Colours go through color_number() and then pair_for(), whose
 * cache of curses pairs lives as long as the Terminal. probe_terminal() works without a Terminal,
 * so it can run before one is built.
 */
#include "vesk/cockpit/terminal.h"

#include <fcntl.h>
#include <locale.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

// Must come before the curses headers, or they may not declare cchar_t, wget_wch() and the other
// wide-character calls used below.
#define NCURSES_WIDECHAR 1
#include <ncursesw/curses.h>
#include <ncursesw/term.h>

#include "vesk/helpers/errors.h"

namespace vesk::cockpit {

namespace {

// Picks the smallest squared distance; on a tie the lower index stays. (255,128,0) is 18884 from
// red and 8429 from yellow, so it gives 3.
int terminal_nearest_basic(Rgb c) {
    static const Rgb basic[8] = {{0, 0, 0},     {205, 0, 0},   {0, 205, 0},   {205, 205, 0},
                                 {0, 0, 238},   {205, 0, 205}, {0, 205, 205}, {229, 229, 229}};
    int best = 0;
    long best_d = -1;
    for (int i = 0; i < 8; ++i) {
        long dr = c.r - basic[i].r, dg = c.g - basic[i].g, db = c.b - basic[i].b;
        long d = dr * dr + dg * dg + db * db;
        if (best_d < 0 || d < best_d) best = i, best_d = d;
    }
    return best;
}

// The cuts lie midway between the cube's levels 0, 95, 135, 175, 215 and 255: 114 gives 1, 115
// gives 2 and 235 gives 5.
int terminal_cube_level(int v) { return v < 48 ? 0 : v < 115 ? 1 : (v - 35) / 40; }

}  // namespace

int color_number(Rgb rgb, ColorMode mode) {
    switch (mode) {
    case ColorMode::Direct:
        return (rgb.r << 16) | (rgb.g << 8) | rgb.b;
    case ColorMode::Indexed256: {
        static const int levels[6] = {0, 95, 135, 175, 215, 255};
        int r = terminal_cube_level(rgb.r), g = terminal_cube_level(rgb.g), b = terminal_cube_level(rgb.b);
        long dr = rgb.r - levels[r], dg = rgb.g - levels[g], db = rgb.b - levels[b];
        long cube_d = dr * dr + dg * dg + db * db;
        int avg = (rgb.r + rgb.g + rgb.b) / 3;
        int grey = avg > 238 ? 23 : avg < 8 ? 0 : (avg - 8) / 10;
        int gv = 8 + grey * 10;
        long gr = rgb.r - gv, gg = rgb.g - gv, gb = rgb.b - gv;
        long grey_d = gr * gr + gg * gg + gb * gb;
        // The grey ramp wins only when strictly nearer. (128,128,128) is 147 from cube level 135
        // but 0 from grey 12, so it gives 244; white matches the cube exactly and gives 231.
        if (grey_d < cube_d) return 232 + grey;
        return 16 + 36 * r + 6 * g + b;
    }
    case ColorMode::Basic8:
        return terminal_nearest_basic(rgb);
    case ColorMode::None:
        break;
    }
    return -1;
}

bool probe_terminal(std::string& why) {
    int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        why = std::string("The Vesk Cockpit needs a terminal, and this process has none (/dev/tty: ") +
              std::strerror(errno) + ").";
        return false;
    }
    const char* term = std::getenv("TERM");
    if (!term || !*term) {
        ::close(fd);
        why = "The Vesk Cockpit needs the terminal's type in TERM, and TERM is not set.";
        return false;
    }
    int err = 0;
    // Passing &err makes setupterm() return on failure instead of printing a message and ending
    // the process.
    int ok = setupterm(term, fd, &err);
    if (ok == OK && cur_term) del_curterm(cur_term);
    ::close(fd);
    if (ok != OK) {
        std::string name;
        // At most 64 bytes are copied, and each one outside printable ASCII becomes "?".
        for (const char* p = term; *p && name.size() < 64; ++p)
            name += (*p >= 0x20 && *p < 0x7F) ? *p : '?';  // outside text, shown in a message
        why = err == 0 ? "The terminal type \"" + name + "\" (TERM) has no terminfo entry."
                       : "The terminfo database cannot be found (TERM \"" + name + "\").";
        return false;
    }
    return true;
}

void select_drawing_locale() {
    const char* got = ::setlocale(LC_ALL, "");
    const char* ctype = ::setlocale(LC_CTYPE, nullptr);
    std::string c = ctype ? ctype : "";
    // setlocale() returns null when the environment names a locale that is not installed. Only the
    // character type is replaced here, so the other categories keep their setting.
    if (!got || c == "C" || c == "POSIX") ::setlocale(LC_CTYPE, "C.UTF-8");
}

Terminal::Terminal() {
    select_drawing_locale();
    fd_ = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd_ < 0) throw_os_error("/dev/tty");
    // Each stream gets its own descriptor, so closing both never closes one twice.
    int fd_out = ::dup(fd_);
    FILE* in = ::fdopen(fd_, "r");
    FILE* out = fd_out >= 0 ? ::fdopen(fd_out, "w") : nullptr;
    if (!in || !out) {
        // fdopen() takes over a descriptor only on success, so a failed one is closed directly.
        // The destructor does not run when the constructor throws, so all cleanup happens here.
        if (in) std::fclose(in); else ::close(fd_);
        if (out) std::fclose(out); else if (fd_out >= 0) ::close(fd_out);
        throw Error("The terminal cannot be opened.");
    }
    in_ = in;
    out_ = out;
    SCREEN* scr = newterm(nullptr, out, in);
    if (!scr) {
        std::fclose(in);
        std::fclose(out);
        throw Error("The terminal cannot be set up (TERM has no usable terminfo entry).");
    }
    screen_ = scr;
    set_term(scr);
    raw();  // ctrl+c and ctrl+z reach us as keys, never as signals
    noecho();
    nonl();
    keypad(stdscr, TRUE);
    nodelay(stdscr, TRUE);
    curs_set(0);
    scrollok(stdscr, FALSE);
    idlok(stdscr, FALSE);
    if (has_colors()) {
        start_color();
        // Lets -1 stand for the terminal's own colour in a pair, which pair_for() relies on for
        // unset colours.
        use_default_colors();
        if (COLORS >= 0x1000000)
            mode_ = ColorMode::Direct;
        else if (COLORS >= 256)
            mode_ = ColorMode::Indexed256;
        else if (COLORS >= 8)
            mode_ = ColorMode::Basic8;
    }
    getmaxyx(stdscr, h_, w_);
}

Terminal::~Terminal() {
    if (screen_) {
        // endwin() must precede delscreen(), and the streams close last because curses still
        // writes to them.
        curs_set(1);
        endwin();
        delscreen(static_cast<SCREEN*>(screen_));
    }
    if (in_) std::fclose(static_cast<FILE*>(in_));
    if (out_) std::fclose(static_cast<FILE*>(out_));
}

std::vector<Key> Terminal::read_keys() {
    std::vector<Key> keys;
    wint_t ch;
    // nodelay() makes wget_wch() return ERR once no input waits. The limit of 256 keeps a flood of
    // input from holding the caller here.
    for (int i = 0; i < 256; ++i) {
        int r = wget_wch(stdscr, &ch);
        if (r == ERR) break;
        Key k;
        if (r == KEY_CODE_YES) {
            k.kind = ch == KEY_RESIZE ? Key::Resize : Key::Other;
            k.ch = ch;
        } else {
            k.ch = static_cast<char32_t>(ch);
        }
        keys.push_back(k);
    }
    return keys;
}

void Terminal::update_size() {
    winsize ws{};
    // A failed call or a zero size leaves curses at the size it had.
    if (::ioctl(fd_, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0 && ws.ws_col > 0) resize_term(ws.ws_row, ws.ws_col);
    getmaxyx(stdscr, h_, w_);
}

int Terminal::pair_for(const Style& style) {
    if (mode_ == ColorMode::None) return 0;
    int fg = style.fg ? color_number(*style.fg, mode_) : -1;
    int bg = style.bg ? color_number(*style.bg, mode_) : -1;
    auto key = std::make_pair(fg, bg);
    auto it = pairs_.find(key);
    if (it != pairs_.end()) return it->second;
    if (next_pair_ >= COLOR_PAIRS) return 0;  // all used: the terminal's colours
    int pair = next_pair_++;
    if (init_extended_pair(pair, fg, bg) == ERR) pair = 0;
    // A failed pair is cached as 0 too, so the same colours are not tried again in later frames.
    pairs_[key] = pair;
    return pair;
}

void Terminal::begin_frame(const Style& background) {
    background_ = background;
    int pair = pair_for(background);
    cchar_t blank;
    setcchar(&blank, L" ", A_NORMAL, 0, &pair);
    // werase() fills with the window's background, so it has to be set first.
    wbkgrndset(stdscr, &blank);
    werase(stdscr);
}

void Terminal::end_frame() {
    wnoutrefresh(stdscr);
    doupdate();
}

void Terminal::set_cell(int y, int x, std::string_view cell, int, const Style& style) {
    Style st = style;
    if (!st.bg) st.bg = background_.bg;
    if (!st.fg) st.fg = background_.fg;
    int pair = pair_for(st);
    attr_t attrs = A_NORMAL;
    if (st.bold.value_or(false)) attrs |= A_BOLD;
    if (st.dim.value_or(false)) attrs |= A_DIM;
    wchar_t wc[2] = {L' ', 0};
    std::mbstate_t ps{};
    wchar_t out = 0;
    size_t n = std::mbrtowc(&out, cell.data(), cell.size(), &ps);
    // mbrtowc() decodes by the current locale. Bytes it cannot decode, an incomplete sequence or a
    // NUL leave the blank in place.
    if (n != static_cast<size_t>(-1) && n != static_cast<size_t>(-2) && n > 0) wc[0] = out;
    cchar_t cc;
    setcchar(&cc, wc, attrs, 0, &pair);
    mvwadd_wch(stdscr, y, x, &cc);
}

}  // namespace vesk::cockpit
