// Formats of output: the strict "{key:spec}" formatting of formats given by
// the user (list, repo-list, diff and prune formats), and the fixed forms of
// an archive line and of a file's status letter.
//
// Text of raw bytes is in text.h, sizes in sizes.h, JSON output in
// jsonout.h, escapes and lists given by the user in textparse.h, command
// lines in cmdline.h.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "vesk/helpers/errors.h"
#include "vesk/helpers/textfmt.h"
#include "vesk/helpers/time.h"

namespace vesk {

// One letter for a mode: "A" regular file, "d" directory, "b" block device,
// "c" character device, "s" symbolic link, "f" FIFO, "?" anything else.
std::string file_status(mode_t mode);

// The archive's name left-aligned in 36 columns, a blank, format_time of its
// time, a blank and its hex id in square brackets.
std::string format_archive(std::string_view name, const DateTime& ts, std::string_view id);

// A format given by the user (list, repo-list, diff and prune formats) that
// cannot be used: an unbalanced brace, a bad spec, a key the formatter does
// not provide.
VESK_ERROR_CLASS(InvalidFormat, Error, "Invalid format \"{}\": {}", 2, false);

// Fills only the fields of the given keys ("{key}" or "{key:spec}", not
// directly preceded by another "{"), in one pass, leaving every other field
// for a later step: the formatters pre-fill their fixed keys with it. A spec
// that does not suit its value raises InvalidFormat.
std::string partial_format(std::string_view fmt, const FmtKwargs& mapping);

// Fills a user's format strictly from `data`: every field must name a key of
// `data`, every spec must suit its value; anything else raises InvalidFormat
// naming the problem (for an unknown key: the key).
std::string format_user(std::string_view fmt, const FmtKwargs& data);

}  // namespace vesk
