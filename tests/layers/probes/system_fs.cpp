// The system services are below the file system.
#include "ff.h"
