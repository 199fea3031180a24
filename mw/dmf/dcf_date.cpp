// The date index's side of the DCF layer: the calls through which the rescan, the scans, object
// creation and deletion keep the date-sorted index of the date-sort drive. The index files
// themselves ("*.DBX" in "MISC\D\" of the date-sort drive) are not built yet; until they are,
// opening the index fails, the rescan turns date sorting off, and the steps below are never
// reached with sorting on.
#include "dcf_priv.h"

int32_t init_date_sort_file(dcf_drive*) { return -1; }

int32_t insert_to_date_seg(dcf_root*, dcf_obj_id) { return -1; }

int32_t dcf_date_remove(dcf_root*, dcf_obj_id) { return -1; }

int32_t dcf_date_rebuild(dcf_drive*) { return -1; }

bool dcf_date_sorting() { return (G_dcf.cfg.flags & DCF_FL_DATE_SORT) != 0; }
