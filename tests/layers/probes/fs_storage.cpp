// The file system is below storage management.
#include "pflib.h"
#include "scm.h"
