// The FAT library's own records are the file system's internals.
#include "pflib.h"
