// Philox and Gumbel noise, the unmasking schedule and the language table.
#include "maskgit.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <numeric>
#include <set>

#include "languages.h"
#include "philox.h"

namespace {

using Words = std::array<uint32_t, 4>;

// Fixed inputs checked against fixed output words: four counter words first, then two key words.
TEST(Philox, KnownAnswers) {
    EXPECT_EQ(ot::philox4x32_10({0, 0, 0, 0}, {0, 0}), (Words{0x6627e8d5, 0xe169c58d, 0xbc57ac4c, 0x9b00dbd8}));
    EXPECT_EQ(ot::philox4x32_10({~0u, ~0u, ~0u, ~0u}, {~0u, ~0u}),
              (Words{0x408f276d, 0x41c83b0e, 0xa20bc7c6, 0x6d5451fd}));
    EXPECT_EQ(ot::philox4x32_10({0x243f6a88, 0x85a308d3, 0x13198a2e, 0x03707344}, {0xa4093822, 0x299f31d0}),
              (Words{0xd16cfe09, 0x94fdcceb, 0x5001e420, 0x24126ea1}));
}

// Reinterprets a float's bytes as a 32-bit word, so the checks compare exact bits rather than
// values.
uint32_t bits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}

TEST(Gumbel, BitExactValuesAndCounter) {
    float x[5] = {0.0f, 0.0f, 1.0f, -2.0f, 0.5f};
    uint32_t counter = 0;
    // One call advances the counter by exactly one, however many elements it fills: 5 elements
    // move it from 0 to 1.
    ot::philox_gumbel_inplace(x, 5, 1.0f, 42, counter);
    EXPECT_EQ(counter, 1u);
    const uint32_t want[5] = {0x3f36e6ec, 0xbfc350d9, 0x3f8aa2d5, 0xc04aaa48, 0xbdf2be00};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(bits(x[i]), want[i]) << i;

    // Negative seed: both key words come from its two's complement.
    float y[2] = {0.0f, 1.0f};
    counter = 3;
    ot::philox_gumbel_inplace(y, 2, 5.0f, -7, counter);
    EXPECT_EQ(counter, 4u);
    EXPECT_EQ(bits(y[0]), 0x3fe1158eu);
    EXPECT_EQ(bits(y[1]), 0x402786abu);
}

TEST(Gumbel, ElementDependsOnlyOnSeedCounterAndIndex) {
    std::vector<float> a(64, 0.0f), b(8, 0.0f);
    uint32_t ca = 9, cb = 9;
    // With the same seed and counter, the first 8 of 64 elements equal the 8 of a shorter call, so
    // element i does not depend on n.
    ot::philox_gumbel_inplace(a.data(), 64, 1.0f, 1234, ca);
    ot::philox_gumbel_inplace(b.data(), 8, 1.0f, 1234, cb);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(bits(a[i]), bits(b[i]));
    // Another counter or seed draws other noise.
    std::vector<float> c(8, 0.0f), d(8, 0.0f);
    uint32_t cc = 10, cd = 9;
    ot::philox_gumbel_inplace(c.data(), 8, 1.0f, 1234, cc);
    ot::philox_gumbel_inplace(d.data(), 8, 1.0f, 1235, cd);
    EXPECT_NE(c, b);
    EXPECT_NE(d, b);
    // Elements at -inf stay there; the others get the noise they get without them.
    const float inf = std::numeric_limits<float>::infinity();
    std::vector<float> e(8, 0.0f);
    // The -inf entries are skipped, yet the counter still moves by one, from 9 to 10.
    e[2] = e[5] = -inf;
    uint32_t ce = 9;
    ot::philox_gumbel_inplace(e.data(), 8, 1.0f, 1234, ce);
    EXPECT_EQ(ce, 10u);
    for (int i = 0; i < 8; ++i) {
        if (i == 2 || i == 5) EXPECT_EQ(e[i], -inf) << i;
        else EXPECT_EQ(bits(e[i]), bits(b[i])) << i;
    }
}

TEST(Gumbel, NoiseHasGumbelMean) {
    std::vector<float> x(20000, 0.0f);
    uint32_t counter = 0;
    // Adding noise of scale 1 to zeros leaves pure Gumbel samples, and 20000 of them put the mean
    // within 0.03 of the expected value.
    ot::philox_gumbel_inplace(x.data(), int(x.size()), 1.0f, 7, counter);
    double mean = std::accumulate(x.begin(), x.end(), 0.0) / double(x.size());
    EXPECT_NEAR(mean, 0.5772, 0.03);  // Euler-Mascheroni constant
}

TEST(Gumbel, EmptyCallAdvancesNegativeThrows) {
    uint32_t counter = 5;
    // An empty call still advances the counter from 5 to 6, while a negative count throws before
    // touching it.
    ot::philox_gumbel_inplace(nullptr, 0, 1.0f, 1, counter);
    EXPECT_EQ(counter, 6u);
    EXPECT_THROW(ot::philox_gumbel_inplace(nullptr, -1, 1.0f, 1, counter), std::invalid_argument);
    EXPECT_EQ(counter, 6u);
}

struct ScheduleCase {
    int steps;
    float shift;
    int64_t total;
    std::vector<int64_t> counts;
};

TEST(Schedule, UnmaskCounts) {
    std::vector<int64_t> eightThenZero(32, 0);
    for (int i = 0; i < 8; ++i) eightThenZero[i] = 1;
    // Each case is (steps, shift, total, expected per-step counts). Shift 1 spreads nearly evenly:
    // 10 over 4 steps gives 3, 3, 3, 1. Shift 0.1 starts small and puts most positions in the last
    // steps. With more steps than positions, the leading steps take one each and the rest take
    // zero.
    const ScheduleCase cases[] = {
        {4, 1.0f, 8, {2, 2, 2, 2}},
        {4, 1.0f, 10, {3, 3, 3, 1}},
        {4, 0.1f, 100, {4, 6, 14, 76}},
        {8, 0.1f, 200, {3, 4, 5, 7, 11, 18, 37, 115}},
        {32, 0.1f, 8, eightThenZero},
        {32, 0.1f, 800, {3, 3,  3,  4,  4,  4,  4,  5,  5,  5,  6,  6,  6,  7,  8,   8,
                         9, 10, 11, 13, 14, 17, 19, 22, 26, 32, 39, 49, 64, 87, 125, 182}},
        {1, 0.1f, 5, {5}},
        {0, 0.1f, 5, {}},
    };
    for (const auto& c : cases) {
        auto got = ot::maskgit_unmask_counts(c.steps, c.shift, c.total);
        EXPECT_EQ(got, c.counts) << c.steps << " " << c.shift << " " << c.total;
        // Any non-empty schedule must commit every position exactly once in total; zero steps
        // gives an empty list.
        if (!got.empty()) {
            EXPECT_EQ(std::accumulate(got.begin(), got.end(), int64_t(0)), c.total);
        }
    }
    EXPECT_THROW(ot::maskgit_unmask_counts(-1, 0.1f, 5), std::invalid_argument);
}

TEST(Schedule, TausRunFromZeroToOne) {
    // 16 steps give 17 boundaries from 0 to 1, strictly increasing.
    auto tau = ot::maskgit_schedule_taus(16, 0.1f);
    ASSERT_EQ(tau.size(), 17u);
    EXPECT_EQ(tau.front(), 0.0f);
    EXPECT_NEAR(tau.back(), 1.0f, 1e-6f);  // 0.1 / (0.1 - 1 + 1) in single precision
    for (size_t i = 1; i < tau.size(); ++i) EXPECT_GT(tau[i], tau[i - 1]);
}

TEST(Languages, Resolve) {
    struct {
        const char* in;
        const char* id;
    } cases[] = {
        {"French", "fr"},
        {"french", "fr"},
        {"fr", "fr"},
        {"FR", "None"},
        {"Klingon", "None"},
        {"none", "None"},
        {"NONE", "None"},
        {"cen", "cen"},
        {"", "None"},
        {" en", "None"},
        {"English", "en"},
        {"EN", "None"},
        {"yue", "yue"},
        {"Cantonese", "yue"},
        {"Norwegian Bokmål", "nb"},  // only ASCII letters are lowered
        {"arbëreshë albanian", "aae"},
        {"interlingua (international auxiliary language association)", "ia"},
        {"fe'fe'", "fmp"},
        {"ömie", "aom"},
        {"zu", "zu"},
    };
    // Resolution accepts a full name in any ASCII case or an exact code. A code in another case,
    // an unknown name, a leading blank or an empty string gives None.
    for (const auto& c : cases) EXPECT_EQ(ot::languages_resolve(c.in), c.id) << c.in;
}

TEST(Languages, TableIsSortedAndUnique) {
    std::set<std::string> codes;
    // Names must be strictly ascending by plain string comparison, and every code must be
    // distinct, so the set size equals the table size.
    for (size_t i = 0; i < ot::kLanguageTableSize; ++i) {
        const auto& r = ot::kLanguageTable[i];
        if (i) {
            EXPECT_LT(std::string(ot::kLanguageTable[i - 1].name), std::string(r.name));
        }
        codes.insert(r.code);
    }
    EXPECT_EQ(codes.size(), ot::kLanguageTableSize);
}

}  // namespace
