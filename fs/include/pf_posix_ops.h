// Hands the file system's request stubs to the POSIX file driver of the system layer.
#pragma once

void pf_posix_install();
