#include "vesk/archiver/archiver.h"

int main(int argc, char** argv) { return vesk::archiver::main(argc, argv); }
