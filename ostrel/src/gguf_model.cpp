// Opening, lookups and checks of GGUF model files (see gguf_model.h).
#include "gguf_model.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "error.h"
#include "gguf_check.h"

namespace ot {
namespace {

// Joins the first n extents as "[a, b, ...]": for ne {4096, 32, 1, 1} and n 2 it gives "[4096,
// 32]", and n 0 gives "[]".
std::string shape_text(const int64_t* ne, int n) {
    std::string s = "[";
    for (int i = 0; i < n; ++i) {
        if (i) s += ", ";
        s += std::to_string(ne[i]);
    }
    return s + "]";
}

// Drops trailing extents of 1 but keeps at least one, and only trailing ones go: {4096, 1, 1, 1}
// gives 1, {1, 1, 1, 1} gives 1, and {5, 1, 3, 1} gives 3.
int stored_rank(const ggml_tensor* t) {
    int n = GGML_MAX_DIMS;
    while (n > 1 && t->ne[n - 1] == 1) --n;
    return n;
}

}  // namespace

bool gguf_model_open(GGUFModel& m, const char* path) {
    // Closing first lets a model be reopened without leaking the previous mapping or contexts; a
    // null path becomes the empty string, which open then fails on.
    gguf_model_close(m);
    m.path = path ? path : "";
    const int fd = ::open(m.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr, "[GGUF] Cannot open %s\n", m.path.c_str());
        return false;
    }
    struct stat st {};
    void* base = MAP_FAILED;
    // Only a regular, non-empty file is mapped; a failed fstat, a directory or a zero size leaves
    // base at MAP_FAILED and takes the error path below.
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
        base = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    }
    // m.fd is not yet set here, so gguf_model_close cannot release the descriptor and it is closed
    // by hand.
    if (base == MAP_FAILED) {
        ::close(fd);
        std::fprintf(stderr, "[GGUF] Mmap failed %s\n", m.path.c_str());
        return false;
    }
    // The fields are filled before any check so that every later failure can release them through
    // gguf_model_close.
    m.fd = fd;
    m.base = static_cast<const uint8_t*>(base);
    m.size = static_cast<size_t>(st.st_size);

    // ggml's reader aborts the process on some malformed files: refuse them first.
    if (std::string why; !gguf_check_bytes(m.base, m.size, why)) {
        std::fprintf(stderr, "[GGUF] Failed to parse %s: %s\n", m.path.c_str(), why.c_str());
        gguf_model_close(m);
        return false;
    }
    // no_alloc makes m.meta hold tensor descriptions only; gguf_model_data reads the data in place
    // through the mapping, at data_offset plus each tensor's offset.
    gguf_init_params params{};
    params.no_alloc = true;
    params.ctx = &m.meta;
    m.gguf = gguf_init_from_file(m.path.c_str(), params);
    if (!m.gguf) {
        std::fprintf(stderr, "[GGUF] Failed to parse %s\n", m.path.c_str());
        gguf_model_close(m);
        return false;
    }
    m.data_offset = gguf_get_data_offset(m.gguf);
    const int64_t n = gguf_get_n_tensors(m.gguf);
    for (int64_t i = 0; i < n; ++i) {
        const char* name = gguf_get_tensor_name(m.gguf, i);
        const ggml_tensor* t = m.meta ? ggml_get_tensor(m.meta, name) : nullptr;
        const size_t start = m.data_offset + gguf_get_tensor_offset(m.gguf, i);
        // The size comes from the tensor's description when m.meta has it, else from the GGUF
        // table's own size for that tensor.
        const size_t nbytes = t ? ggml_nbytes(t) : gguf_get_tensor_size(m.gguf, i);
        const size_t end = start + nbytes;
        // The first two tests catch size_t wrap-around of the sums, the last a range past the end:
        // data_offset 1024, tensor offset 0, 4096 bytes and a 4000-byte file give end 5120, which
        // is refused.
        if (start < m.data_offset || end < start || end > m.size) {
            std::fprintf(stderr,
                         "[GGUF] FATAL: '%s' is truncated or corrupt.\n"
                         "       tensor '%s' needs bytes [%zu..%zu) but file is only %zu bytes.\n"
                         "       Re-download the file and verify its size or checksum.\n",
                         m.path.c_str(), name, start, end, m.size);
            gguf_model_close(m);
            return false;
        }
    }
    std::fprintf(stderr, "[GGUF] %s: %lld tensors, data at offset %zu\n", m.path.c_str(), (long long)n, m.data_offset);
    return true;
}

// Each release is guarded and every field reset, so closing twice, or closing a model never
// opened, does nothing more.
void gguf_model_close(GGUFModel& m) {
    if (m.gguf) gguf_free(m.gguf);
    if (m.meta) ggml_free(m.meta);
    if (m.base) munmap(const_cast<uint8_t*>(m.base), m.size);
    if (m.fd >= 0) ::close(m.fd);
    m.gguf = nullptr;
    m.meta = nullptr;
    m.base = nullptr;
    m.size = 0;
    m.data_offset = 0;
    m.fd = -1;
}

ggml_tensor* gguf_model_meta(const GGUFModel& m, const char* name) {
    if (!m.meta || !name) return nullptr;
    return ggml_get_tensor(m.meta, name);
}

// A missing context, mapping or name and an unknown tensor all give nullptr; a found tensor's
// range was checked against the file size at open.
const void* gguf_model_data(const GGUFModel& m, const char* name) {
    if (!m.gguf || !m.base || !name) return nullptr;
    const int64_t id = gguf_find_tensor(m.gguf, name);
    if (id < 0) return nullptr;
    return m.base + m.data_offset + gguf_get_tensor_offset(m.gguf, id);
}

ggml_type gguf_model_type(const GGUFModel& m, const char* name) {
    const ggml_tensor* t = gguf_model_meta(m, name);
    if (!t) ot_throw("[GGUF] tensor '%s' not in meta context (gguf_model_type)", name);
    return t->type;
}

// ---- metadata keys ----

static const char* gguf_type_text(gguf_type t) {
    // Gives messages a printable name even for a type value ggml has no name for.
    const char* s = gguf_type_name(t);
    return s ? s : "unknown";
}

uint32_t gguf_model_key_u32(const gguf_context* g, const char* key, uint32_t def) {
    if (!g) return def;
    const int64_t id = gguf_find_key(g, key);
    if (id < 0) return def;
    const gguf_type t = gguf_get_kv_type(g, id);
    // The stored type is checked before the getter, which would abort on a mismatch; a null
    // context or a missing key gives def without a throw.
    if (t != GGUF_TYPE_UINT32) ot_throw("[GGUF] key '%s' is stored as %s, expected u32", key, gguf_type_text(t));
    return gguf_get_val_u32(g, id);
}

uint32_t gguf_model_key_u32(const GGUFModel& m, const char* key, uint32_t def) {
    return gguf_model_key_u32(m.gguf, key, def);
}

float gguf_model_key_f32(const GGUFModel& m, const char* key, float def) {
    if (!m.gguf) return def;
    const int64_t id = gguf_find_key(m.gguf, key);
    if (id < 0) return def;
    const gguf_type t = gguf_get_kv_type(m.gguf, id);
    if (t != GGUF_TYPE_FLOAT32) ot_throw("[GGUF] key '%s' is stored as %s, expected f32", key, gguf_type_text(t));
    return gguf_get_val_f32(m.gguf, id);
}

bool gguf_model_has_key(const GGUFModel& m, const char* key) { return m.gguf && gguf_find_key(m.gguf, key) >= 0; }

bool gguf_model_key_str_array(const gguf_context* g, const char* key, std::vector<std::string>& out) {
    // Cleared first, so out is empty whenever the result is false or the key's type throws.
    out.clear();
    if (!g) return false;
    const int64_t id = gguf_find_key(g, key);
    if (id < 0) return false;
    const gguf_type t = gguf_get_kv_type(g, id);
    if (t != GGUF_TYPE_ARRAY)
        ot_throw("[GGUF] key '%s' is stored as %s, expected an array of strings", key, gguf_type_text(t));
    // The element type is checked too: only an array of strings is read through gguf_get_arr_str.
    const gguf_type at = gguf_get_arr_type(g, id);
    if (at != GGUF_TYPE_STRING)
        ot_throw("[GGUF] key '%s' is an array of %s, expected an array of strings", key, gguf_type_text(at));
    const size_t n = gguf_get_arr_n(g, id);
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) out.emplace_back(gguf_get_arr_str(g, id, i));
    return true;
}

// ---- shape checks ----

void gguf_model_expect_shape(const GGUFModel& m, const char* name, std::initializer_list<int64_t> ne) {
    const ggml_tensor* t = gguf_model_meta(m, name);
    if (!t) ot_throw("[GGUF] tensor '%s' not found", name);
    // Unlisted extents default to 1, so {H} against a stored [H, 1, 1, 1] passes, while against
    // [H, 2] it throws with "has shape [H, 2], expected [H]".
    int64_t want[GGML_MAX_DIMS] = {1, 1, 1, 1};
    int n = 0;
    for (int64_t v : ne) {
        if (n < GGML_MAX_DIMS) want[n] = v;
        ++n;
    }
    // Every one of the GGML_MAX_DIMS extents is compared, not only the listed ones.
    for (int i = 0; i < GGML_MAX_DIMS; ++i) {
        if (t->ne[i] != want[i]) {
            ot_throw("[GGUF] tensor '%s' has shape %s, expected %s", name, shape_text(t->ne, stored_rank(t)).c_str(),
                     shape_text(want, n).c_str());
        }
    }
}

void gguf_model_expect_computable(const GGUFModel& m, const char* name) {
    const ggml_tensor* t = gguf_model_meta(m, name);
    if (!t) ot_throw("[GGUF] tensor '%s' not found", name);
    // Only the listed stored types pass; any other, such as an integer type or an unlisted
    // quantized one, throws naming it.
    switch (t->type) {
        case GGML_TYPE_F32:
        case GGML_TYPE_F16:
        case GGML_TYPE_BF16:
        case GGML_TYPE_Q4_0:
        case GGML_TYPE_Q4_1:
        case GGML_TYPE_Q5_0:
        case GGML_TYPE_Q5_1:
        case GGML_TYPE_Q8_0:
        case GGML_TYPE_Q2_K:
        case GGML_TYPE_Q3_K:
        case GGML_TYPE_Q4_K:
        case GGML_TYPE_Q5_K:
        case GGML_TYPE_Q6_K: return;
        default: ot_throw("[GGUF] tensor '%s' has unsupported type %s", name, ggml_type_name(t->type));
    }
}

void gguf_model_expect_float_type(const GGUFModel& m, const char* name, bool allow_f16) {
    const ggml_tensor* t = gguf_model_meta(m, name);
    if (!t) ot_throw("[GGUF] tensor '%s' not found", name);
    // F32 and BF16 always pass; F16 passes only with allow_f16, and the message then lists it
    // among the expected types.
    if (t->type == GGML_TYPE_F32 || t->type == GGML_TYPE_BF16 || (allow_f16 && t->type == GGML_TYPE_F16)) return;
    ot_throw("[GGUF] tensor '%s' is stored as %s, expected F32 or BF16%s", name, ggml_type_name(t->type),
             allow_f16 ? " or F16" : "");
}

std::string gguf_model_shape_text(const ggml_tensor* t) { return shape_text(t->ne, stored_rank(t)); }

}  // namespace ot
