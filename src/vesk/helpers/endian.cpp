// Everything here is inline in the header: the hash table and the object
// formats read and write these integers on every chunk.
#include "vesk/helpers/endian.h"
