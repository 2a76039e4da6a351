/*
 * Compares the generator with an independent computation in 64-bit arithmetic and fixes its
 * seeding rules. Reference runs the same two multiplicative generators and the 32-entry shuffle
 * table with plain products, so equal doubles over thousands of draws show that both the state
 * updates and the output scaling agree. Further tests cover reseeding, seeds whose state would be
 * 0, and the base seed derived from a key.
 */
#include "dsp/random.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

namespace {

using AudioMathTools::EcuyerRandom;

// ran2 with plain 64-bit products instead of Schrage's method.
class Reference {
  public:
    explicit Reference(std::int64_t seed) : s1_(seed), s2_(seed) {
        // The first 8 of the 40 steps only warm up the generator; the last 32 fill the table from
        // index 31 down to 0.
        for (int j = 39; j >= 0; --j) {
            s1_ = s1_ * 40014 % 2147483563;
            if (j < 32) {
                table_[j] = s1_;
            }
        }
        y_ = table_[0];
    }
    double next() {
        s1_ = s1_ * 40014 % 2147483563;
        s2_ = s2_ * 40692 % 2147483399;
        // y_ lies in 1..2147483562 here, so the index stays in 0..31: 2147483562 / 67108862 is
        // just under 32.
        const auto j = static_cast<int>(y_ / 67108862);
        y_ = table_[j] - s2_;
        table_[j] = s1_;
        if (y_ < 1) {
            y_ += 2147483562;
        }
        return std::min(static_cast<double>(y_) * (1.0 / 2147483563.0), 0.99999999999999);
    }

  private:
    std::int64_t s1_;
    std::int64_t s2_;
    std::int64_t y_ = 0;
    std::int64_t table_[32] = {};
};

TEST(EcuyerRandom, AgreesWithA64BitReference) {
    struct Case {
        std::int32_t n;
        std::int64_t referenceSeed;
    };
    // The state starts at n + 1, so n = 41 matches a reference seeded with 42; the last seed
    // exceeds both moduli.
    const Case cases[] = {
        {0, 1}, {41, 42}, {123456, 123457}, {1 << 30, (1 << 30) + 1}, {2147483600, 2147483601},
    };
    for (const auto& c : cases) {
        EcuyerRandom r;
        r.Seed(c.n);
        Reference ref(c.referenceSeed);
        for (int i = 0; i < 5000; ++i) {
            ASSERT_EQ(r.Next(), ref.next()) << "seed " << c.n << " draw " << i;
        }
    }
}

TEST(EcuyerRandom, ReseedingRestartsAndValuesStayInsideTheOpenInterval) {
    EcuyerRandom a;
    EcuyerRandom b;
    a.Seed(77);
    b.Seed(77);
    std::vector<double> first;
    for (int i = 0; i < 200; ++i) {
        first.push_back(a.Next());
        EXPECT_EQ(b.Next(), first.back());
    }
    for (int i = 0; i < 1000; ++i) {
        a.Next();
    }
    a.Seed(77);
    for (int i = 0; i < 200; ++i) {
        EXPECT_EQ(a.Next(), first[static_cast<std::size_t>(i)]);
    }
    for (int i = 0; i < 200000; ++i) {
        const double v = a.Next();
        ASSERT_GT(v, 0.0);
        ASSERT_LT(v, 1.0);
        ASSERT_LE(v, 0.99999999999999);
    }
}

TEST(EcuyerRandom, SeedsThatWouldStickAGeneratorAreMappedToOne) {
    // n = -1 gives the state 0 and n = max wraps to the smallest int; neither
    // may leave a generator stuck at 0.
    EcuyerRandom one;
    one.Seed(0);
    // Each n makes n + 1 zero or a multiple of one modulus, and a multiplicative generator whose
    // state is 0 stays at 0 for ever: 2147483398 + 1 is the second modulus, -2147483564 + 1 the
    // negated first.
    for (std::int32_t n : {-1, 2147483399 - 1, -2147483563 - 1}) {
        EcuyerRandom r;
        r.Seed(n);
        EcuyerRandom ref;
        ref.Seed(0);
        for (int i = 0; i < 100; ++i) {
            EXPECT_EQ(r.Next(), ref.Next()) << n;
        }
        EXPECT_NE(r.state1(), 0);
        EXPECT_NE(r.state2(), 0);
    }
    EcuyerRandom wrapped;
    wrapped.Seed(std::numeric_limits<std::int32_t>::max());
    // Starting at -1 makes the first value count as a change, so 100 means that no two neighbours
    // are equal.
    double prev = -1;
    int changes = 0;
    for (int i = 0; i < 100; ++i) {
        const double v = wrapped.Next();
        EXPECT_GT(v, 0.0);
        EXPECT_LT(v, 1.0);
        changes += v != prev ? 1 : 0;
        prev = v;
    }
    EXPECT_EQ(changes, 100);
    EXPECT_NE(wrapped.state1(), 0);
    EXPECT_NE(wrapped.state2(), 0);
}

TEST(EcuyerRandom, KeyRuleIsFixed) {
    // The rule is part of the carrier definition: these values must never change.
    struct Case {
        std::int32_t key;
        std::int32_t count;
        bool flag;
        std::int32_t base;
    };
    const Case cases[] = {
        {0, 0, false, 0},
        {1, 0, false, 290334903},
        {12345, 3, false, 712539786},
        {12345, 3, true, 159348812},
        {-1, 7, false, 832945038},
    };
    for (const auto& c : cases) {
        std::unique_ptr<AudioMathTools::Random> r = std::make_unique<EcuyerRandom>();
        r->SeedFromKey(c.key, c.count, c.flag);
        EXPECT_EQ(r->baseSeed, c.base) << c.key << "/" << c.count << "/" << c.flag;
        EXPECT_GE(r->baseSeed, 0);
        EXPECT_LT(r->baseSeed, 1 << 30);
    }
}

}  // namespace
