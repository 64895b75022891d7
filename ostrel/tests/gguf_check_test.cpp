// Malformed model files on which ggml's own reader would stop the process:
// each is refused by ot_init with an error, as the language model and as the
// codec, and the host program goes on.
#include "gguf_check.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "library.h"
#include "ostrel.h"

namespace {

// Little-endian GGUF pieces.
struct Bytes {
    std::string b;
    Bytes& u32(uint32_t v) { return raw(&v, 4); }
    Bytes& u64(uint64_t v) { return raw(&v, 8); }
    Bytes& str(const std::string& s) {
        u64(s.size());
        b += s;
        return *this;
    }
    Bytes& raw(const void* p, size_t n) {
        b.append(static_cast<const char*>(p), n);
        return *this;
    }
    // Magic, version 3 and the two counts.
    static Bytes header(uint64_t tensors, uint64_t kv) {
        Bytes h;
        h.b = "GGUF";
        return h.u32(3).u64(tensors).u64(kv);
    }
};

std::string writeTemp(const std::string& name, const std::string& data) {
    const std::string path = ::testing::TempDir() + name;
    std::ofstream(path, std::ios::binary) << data;
    return path;
}

struct Case {
    const char* what;
    std::string bytes;
};

std::vector<Case> malformed() {
    return {
        // 40 bytes: one metadata entry whose key is empty.
        {"empty key", Bytes::header(0, 1).str("").u32(4).u32(1).b},
        {"tensor with a zero dimension", Bytes::header(1, 0).str("t").u32(2).u64(1).u64(0).u32(0).u64(0).b},
        {"tensor with a zero last dimension",
         Bytes::header(1, 0).str("t").u32(4).u64(1).u64(1).u64(1).u64(0).u32(0).u64(0).b},
        {"alignment stored as text", Bytes::header(0, 1).str("general.alignment").u32(8).str("x").b},
        {"alignment stored as an array", Bytes::header(0, 1).str("general.alignment").u32(9).u32(4).u64(1).u32(32).b},
        {"alignment stored as u64", Bytes::header(0, 1).str("general.alignment").u32(10).u64(32).b},
        // ggml looks keys up as C strings: this one would be taken for general.alignment.
        {"key with a NUL inside", Bytes::header(0, 1).str(std::string("general.alignment\0x", 19)).u32(0).u32(0).b},
    };
}

}  // namespace

TEST(GgufCheck, FilesThatWouldAbortTheReaderAreRefused) {
    auto& api = ot_test::api();
    const std::string goodModel = ot_test::models_dir() + "/lm-q8.gguf";
    int n = 0;
    for (const auto& c : malformed()) {
        SCOPED_TRACE(c.what);
        std::string why;
        EXPECT_FALSE(ot::gguf_check_bytes(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size(), why));
        EXPECT_FALSE(why.empty());
        const std::string path = writeTemp("malformed-" + std::to_string(n++) + ".gguf", c.bytes);
        for (bool asCodec : {false, true}) {
            ot_init_params p;
            api.init_default_params(&p);
            p.model_path = asCodec ? goodModel.c_str() : path.c_str();
            p.codec_path = asCodec ? path.c_str() : nullptr;
            ot_context* h = api.init(&p);
            EXPECT_EQ(h, nullptr) << (asCodec ? "as codec" : "as model");
            if (h) api.free(h);
            EXPECT_NE(std::string(api.last_error()), "") << (asCodec ? "as codec" : "as model");
        }
    }
}

TEST(GgufCheck, GeneratedModelsPassTheCheck) {
    for (const char* name : {"lm-q8.gguf", "lm-f32.gguf", "lm-split.gguf", "bad-lm-truncated.gguf"}) {
        std::string why;
        EXPECT_TRUE(ot::gguf_check_file((ot_test::models_dir() + "/" + name).c_str(), why)) << name << ": " << why;
    }
}
