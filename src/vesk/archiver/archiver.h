// The command frame: parses the command line, sets up logging, runs the chosen
// command's handler and turns its outcome into the process exit code.
#pragma once

namespace vesk::archiver {

// The program's main: returns the process exit code.
int main(int argc, char** argv);

}  // namespace vesk::archiver
