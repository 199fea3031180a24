// The variable pools and their free holes, written to the system log.
#pragma once

void mpl_dump();
