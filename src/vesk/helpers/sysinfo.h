// What an error report says about the system it ran on: the system-information
// block, and command lines with the secrets of repository locations hidden.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk {

// The system-information block: platform, program and library versions, PID
// and working directory, the command line and SSH_ORIGINAL_COMMAND, each on
// a line of its own, ending with an empty line. Secrets in repository URLs
// of the command line are shown as REDACTED. Empty when VESK_SHOW_SYSINFO is
// "no" (any case).
std::string sysinfo();
// Records the FUSE binding that was loaded ("highlevel", "lowlevel-async" or
// "lowlevel") and its version, for sysinfo(); nothing: none loaded.
void set_loaded_fuse_binding(std::optional<std::string> name, std::string version = {});
// Called by sysinfo() before it reads the binding: the binding is loaded only
// when something needs it, and a report shows the one this process would use.
void set_fuse_binding_resolver(void (*resolve)());
// A command line (or one argument) with the secret of every repository
// location in it shown as REDACTED: each blank-separated word, or the value
// of a "--option=value" word, goes through redact_location.
std::string redact_url_secrets(std::string_view text);
// The arguments this process was started with, as the kernel keeps them
// (/proc/self/cmdline); empty where they cannot be read.
std::vector<std::string> own_command_line();

}  // namespace vesk
