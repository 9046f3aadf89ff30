// Table versions (tbl_ver, file only).
#pragma once

#include "db.h"

int local_ver_get_version(Evesk_tbl_id id);
int local_ver_set(Evesk_tbl_id id, int version);
int local_ver_init();
// Creates tbl_ver in the file.
void ldb_ver_init_v1();
