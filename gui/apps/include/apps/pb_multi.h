// The multi-file player (application 26) over the card's mixed list of movies and pictures.
#pragma once

// Its record into the application table.
void pb_multi_install();
