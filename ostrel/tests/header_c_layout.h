/* Probes compiled as C (header_c_layout.c), called from the C++ header test. */
#ifndef OSTREL_HEADER_C_LAYOUT_H
#define OSTREL_HEADER_C_LAYOUT_H

#include <stddef.h>

#include "ostrel.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Writes up to cap sizes and field offsets of the four records, in header
 * order (each record's size first); returns how many there are. */
size_t ot_c_layout(size_t* out, size_t cap);
/* Installs C-defined callbacks of every callback type. */
void ot_c_callbacks(ot_tts_params* p, ot_log_cb* log);

#ifdef __cplusplus
}
#endif

#endif
